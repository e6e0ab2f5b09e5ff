#include "corvellink_host/frame_ring.hpp"

#include <algorithm>

namespace corvellink::host {

FrameRing::FrameRing(std::uint32_t channels, std::size_t frames)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      capacity_(std::max<std::size_t>(frames, 1)),
      samples_(capacity_ * channels_) {}

// Audio thread: no locks, no allocation.
std::size_t FrameRing::writable() const noexcept {
    const std::uint64_t used =
        written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire);
    return capacity_ - static_cast<std::size_t>(used);
}

// Audio thread: no locks, no allocation.
void FrameRing::put(std::uint32_t channel, std::span<const float> samples) noexcept {
    if (channel >= channels_) return;
    const std::uint64_t start = written_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(samples.size(), writable());
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t slot = static_cast<std::size_t>((start + i) % capacity_);
        samples_[slot * channels_ + channel] = samples[i];
    }
}

// Audio thread: no locks, no allocation.
void FrameRing::commit(std::size_t frames) noexcept {
    const std::size_t n = std::min(frames, writable());
    // Release: the reader that sees the new count sees the samples.
    written_.fetch_add(n, std::memory_order_release);
}

std::size_t FrameRing::take(std::span<float> out) noexcept {
    const std::uint64_t start = read_.load(std::memory_order_relaxed);
    const std::uint64_t available = written_.load(std::memory_order_acquire) - start;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(available, out.size() / channels_));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t slot = static_cast<std::size_t>((start + i) % capacity_);
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(slot * channels_), channels_,
                    out.begin() + static_cast<std::ptrdiff_t>(i * channels_));
    }
    // Release: the writer that sees the slots free sees them read.
    read_.fetch_add(n, std::memory_order_release);
    return n;
}

}  // namespace corvellink::host
