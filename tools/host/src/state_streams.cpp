/*
 * In-memory CLAP streams for saving and loading state that move data in small pieces and can fail
 * at a chosen byte. The plug-in calls the static write or read, which finds its object through ctx
 * and asks admit how many bytes may move. The object then copies that many, and the plug-in has to
 * call again for the rest.
 */
#include "corvellink_host/state_streams.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace corvellink::host {

// A cap of 0 would let no call make progress, and a plug-in that loops until it is done would
// never finish, so it is raised to 1.
CappedStream::CappedStream(std::uint64_t cap, std::uint64_t fail_after) noexcept
    : cap_(std::max<std::uint64_t>(cap, 1)), fail_after_(fail_after) {}

// Returns the bytes this call may move, 0 at the end of the data or -1 for a failure. With a cap
// of 16, fail_after 40 and 32 bytes moved, a request for 100 gets 8 if that much is left, and the
// next one gets -1.
std::int64_t CappedStream::admit(const void* buffer, std::uint64_t size, std::uint64_t moved,
                                 std::uint64_t left) noexcept {
    ++calls_;
    if (size == 0) return 0;
    if (buffer == nullptr) {
        misused_ = true;
        return -1;
    }
    // Also keeps the subtraction below from wrapping.
    if (moved >= fail_after_) return -1;
    return static_cast<std::int64_t>(std::min({size, cap_, left, fail_after_ - moved}));
}

CappedOutput::CappedOutput(std::uint64_t cap, std::uint64_t fail_after)
    : CappedStream(cap, fail_after) {
    // ctx points back at this object, so it must stay at one address while the plug-in uses the
    // stream.
    stream_.ctx = this;
    stream_.write = &write;
}

std::int64_t CappedOutput::write(const clap::OutputStream* stream, const void* buffer,
                                 std::uint64_t size) noexcept {
    auto* self = owner<CappedOutput>(stream);
    if (self == nullptr) return -1;
    const std::int64_t n = self->admit(buffer, size, self->bytes_.size(), never);
    if (n <= 0) return n;
    // Growing the vector can throw, and an exception must not travel through the plug-in's C call,
    // so it becomes a stream error.
    try {
        const auto* from = static_cast<const std::uint8_t*>(buffer);
        self->bytes_.insert(self->bytes_.end(), from, from + n);
    } catch (const std::exception&) {
        return -1;
    }
    return n;
}

CappedInput::CappedInput(std::span<const std::uint8_t> bytes, std::uint64_t cap,
                         std::uint64_t fail_after)
    : CappedStream(cap, fail_after), bytes_(bytes) {
    stream_.ctx = this;
    stream_.read = &read;
}

std::int64_t CappedInput::read(const clap::InputStream* stream, void* buffer,
                               std::uint64_t size) noexcept {
    auto* self = owner<CappedInput>(stream);
    if (self == nullptr) return -1;
    const std::int64_t n =
        self->admit(buffer, size, self->position_, self->bytes_.size() - self->position_);
    if (n <= 0) return n;
    std::memcpy(buffer, self->bytes_.data() + self->position_, static_cast<std::size_t>(n));
    self->position_ += static_cast<std::uint64_t>(n);
    return n;
}

}  // namespace corvellink::host
