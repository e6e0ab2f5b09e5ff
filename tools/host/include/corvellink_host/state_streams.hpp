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

// Collects what the plug-in writes, at most `cap` bytes per call. After `fail_after` bytes
// every further write reports an error.
class CappedOutput {
  public:
    explicit CappedOutput(std::uint64_t cap = state_write_cap, std::uint64_t fail_after = never);
    CappedOutput(const CappedOutput&) = delete;
    CappedOutput& operator=(const CappedOutput&) = delete;

    [[nodiscard]] const clap::OutputStream* stream() const noexcept { return &stream_; }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::uint64_t calls() const noexcept { return calls_; }
    [[nodiscard]] bool misused() const noexcept { return misused_; }

  private:
    static std::int64_t write(const clap::OutputStream* stream, const void* buffer,
                              std::uint64_t size) noexcept;

    clap::OutputStream stream_{};
    std::uint64_t cap_;
    std::uint64_t fail_after_;
    std::uint64_t calls_ = 0;
    bool misused_ = false;  // a null buffer with a size, or a foreign stream pointer
    std::vector<std::uint8_t> bytes_;
};

// Hands out `bytes`, at most `cap` per call, then 0 for the end. After `fail_after` bytes
// every further read reports an error.
class CappedInput {
  public:
    explicit CappedInput(std::span<const std::uint8_t> bytes, std::uint64_t cap = state_read_cap,
                         std::uint64_t fail_after = never);
    CappedInput(const CappedInput&) = delete;
    CappedInput& operator=(const CappedInput&) = delete;

    [[nodiscard]] const clap::InputStream* stream() const noexcept { return &stream_; }
    [[nodiscard]] std::uint64_t consumed() const noexcept { return position_; }
    [[nodiscard]] std::uint64_t calls() const noexcept { return calls_; }
    [[nodiscard]] bool misused() const noexcept { return misused_; }

  private:
    static std::int64_t read(const clap::InputStream* stream, void* buffer,
                             std::uint64_t size) noexcept;

    clap::InputStream stream_{};
    std::span<const std::uint8_t> bytes_;
    std::uint64_t cap_;
    std::uint64_t fail_after_;
    std::uint64_t position_ = 0;
    std::uint64_t calls_ = 0;
    bool misused_ = false;
};

}  // namespace corvellink::host
