#pragma once
// The byte streams the host hands to state save and load. They move few bytes per call on
// purpose, so a plug-in that does not loop over short reads and writes is caught.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "corvellink_plugin/clap/stream.hpp"

namespace corvellink::host {

inline constexpr std::uint64_t state_read_cap = 17;
inline constexpr std::uint64_t state_write_cap = 23;
inline constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

// What both streams count and the rules every call of either follows.
class CappedStream {
  public:
    [[nodiscard]] std::uint64_t calls() const noexcept { return calls_; }
    // A null buffer with a size, or a foreign stream pointer.
    [[nodiscard]] bool misused() const noexcept { return misused_; }

  protected:
    CappedStream(std::uint64_t cap, std::uint64_t fail_after) noexcept;
    ~CappedStream() = default;
    CappedStream(const CappedStream&) = delete;
    CappedStream& operator=(const CappedStream&) = delete;

    // The stream object behind `stream`, or null (recorded as misuse when the context is
    // another stream's).
    template <class Self, class Stream>
    static Self* owner(const Stream* stream) noexcept {
        if (stream == nullptr || stream->ctx == nullptr) return nullptr;
        auto* self = static_cast<Self*>(stream->ctx);
        if (stream != &self->stream_) {
            self->misused_ = true;
            return nullptr;
        }
        return self;
    }
    // Counts a call that asks to move `size` bytes after `moved`, with `left` to move; how
    // many it moves now (at most the cap), or -1 for a missing buffer or once the failure
    // point is reached.
    std::int64_t admit(const void* buffer, std::uint64_t size, std::uint64_t moved,
                       std::uint64_t left) noexcept;

  private:
    std::uint64_t cap_;
    std::uint64_t fail_after_;
    std::uint64_t calls_ = 0;
    bool misused_ = false;
};

// Collects what the plug-in writes, at most `cap` bytes per call. After `fail_after` bytes
// every further write reports an error.
class CappedOutput final : public CappedStream {
  public:
    explicit CappedOutput(std::uint64_t cap = state_write_cap, std::uint64_t fail_after = never);

    [[nodiscard]] const clap::OutputStream* stream() const noexcept { return &stream_; }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

  private:
    friend class CappedStream;
    static std::int64_t write(const clap::OutputStream* stream, const void* buffer,
                              std::uint64_t size) noexcept;

    clap::OutputStream stream_{};
    std::vector<std::uint8_t> bytes_;
};

// Hands out `bytes`, at most `cap` per call, then 0 for the end. After `fail_after` bytes
// every further read reports an error.
class CappedInput final : public CappedStream {
  public:
    explicit CappedInput(std::span<const std::uint8_t> bytes, std::uint64_t cap = state_read_cap,
                         std::uint64_t fail_after = never);

    [[nodiscard]] const clap::InputStream* stream() const noexcept { return &stream_; }
    [[nodiscard]] std::uint64_t consumed() const noexcept { return position_; }

  private:
    friend class CappedStream;
    static std::int64_t read(const clap::InputStream* stream, void* buffer,
                             std::uint64_t size) noexcept;

    clap::InputStream stream_{};
    std::span<const std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

}  // namespace corvellink::host
