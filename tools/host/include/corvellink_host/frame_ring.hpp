#pragma once
// Hands output frames from the audio thread to the thread that writes them out: one
// writer, one reader, no locks.

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace corvellink::host {

class FrameRing {
  public:
    FrameRing(std::uint32_t channels, std::size_t frames);

    [[nodiscard]] std::uint32_t channels() const noexcept { return channels_; }

    // Audio thread: no locks, no allocation. Frames the writer may add now.
    [[nodiscard]] std::size_t writable() const noexcept;
    // Audio thread: puts `samples` into channel `channel` of the next frames, from the
    // write position on; only frames below writable().
    void put(std::uint32_t channel, std::span<const float> samples) noexcept;
    // Audio thread: publishes `frames` frames written by put.
    void commit(std::size_t frames) noexcept;

    // Reader: takes up to out.size() / channels() frames, interleaved. Frames taken.
    std::size_t take(std::span<float> out) noexcept;

  private:
    std::uint32_t channels_;
    std::size_t capacity_;  // frames
    std::vector<float> samples_;
    std::atomic<std::uint64_t> written_{0};  // frames published, written by the writer
    std::atomic<std::uint64_t> read_{0};     // frames taken, written by the reader
};

}  // namespace corvellink::host
