#include "corvellink_host/state_streams.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace corvellink::host {

CappedOutput::CappedOutput(std::uint64_t cap, std::uint64_t fail_after)
    : cap_(std::max<std::uint64_t>(cap, 1)), fail_after_(fail_after) {
    stream_.ctx = this;
    stream_.write = &write;
}

std::int64_t CappedOutput::write(const clap::OutputStream* stream, const void* buffer,
                                 std::uint64_t size) noexcept {
    if (stream == nullptr || stream->ctx == nullptr) return -1;
    auto* self = static_cast<CappedOutput*>(stream->ctx);
    if (stream != &self->stream_) {
        self->misused_ = true;
        return -1;
    }
    ++self->calls_;
    if (size == 0) return 0;
    if (buffer == nullptr) {
        self->misused_ = true;
        return -1;
    }
    const std::uint64_t written = self->bytes_.size();
    if (written >= self->fail_after_) return -1;
    const std::uint64_t n = std::min({size, self->cap_, self->fail_after_ - written});
    try {
        const auto* from = static_cast<const std::uint8_t*>(buffer);
        self->bytes_.insert(self->bytes_.end(), from, from + n);
    } catch (const std::exception&) {
        return -1;
    }
    return static_cast<std::int64_t>(n);
}

CappedInput::CappedInput(std::span<const std::uint8_t> bytes, std::uint64_t cap,
                         std::uint64_t fail_after)
    : bytes_(bytes), cap_(std::max<std::uint64_t>(cap, 1)), fail_after_(fail_after) {
    stream_.ctx = this;
    stream_.read = &read;
}

std::int64_t CappedInput::read(const clap::InputStream* stream, void* buffer,
                               std::uint64_t size) noexcept {
    if (stream == nullptr || stream->ctx == nullptr) return -1;
    auto* self = static_cast<CappedInput*>(stream->ctx);
    if (stream != &self->stream_) {
        self->misused_ = true;
        return -1;
    }
    ++self->calls_;
    if (size == 0) return 0;
    if (buffer == nullptr) {
        self->misused_ = true;
        return -1;
    }
    if (self->position_ >= self->fail_after_) return -1;
    const std::uint64_t left = self->bytes_.size() - self->position_;
    const std::uint64_t n = std::min({size, self->cap_, left, self->fail_after_ - self->position_});
    if (n > 0) {
        std::memcpy(buffer, self->bytes_.data() + self->position_, static_cast<std::size_t>(n));
    }
    self->position_ += n;
    return static_cast<std::int64_t>(n);
}

}  // namespace corvellink::host
