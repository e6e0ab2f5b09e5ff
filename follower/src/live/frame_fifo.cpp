#include "corvellink/follower/live/frame_fifo.hpp"

#include <algorithm>
#include <bit>

namespace corvellink::follower::live {

FrameFifo::FrameFifo(std::uint32_t channels, std::size_t min_frames)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      capacity_(std::bit_ceil(std::max<std::size_t>(min_frames, 2))),
      mask_(capacity_ - 1),
      samples_(new float[capacity_ * channels_]()) {}

// Either side. For the producer a lower bound (the consumer may take more meanwhile), for the
// consumer exact up to what the producer adds.
std::size_t FrameFifo::readable() const noexcept {
    const std::uint64_t written = write_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(written - read_.load(std::memory_order_acquire));
}

std::size_t FrameFifo::writable() const noexcept {
    return capacity_ - readable();
}

// Real-time (JACK process callback or session): no lock, no allocation.
std::size_t FrameFifo::try_write(const float* interleaved, std::size_t frames) noexcept {
    const std::uint64_t at = write_.load(std::memory_order_relaxed);
    if (at + frames - read_seen_ > capacity_) read_seen_ = read_.load(std::memory_order_acquire);
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(frames, capacity_ - (at - read_seen_)));
    for (std::size_t i = 0; i < n; ++i)
        std::copy_n(interleaved + i * channels_, channels_, frame(at + i));
    write_.store(at + n, std::memory_order_release);
    return n;
}

// Real-time (JACK process callback): no lock, no allocation.
std::size_t FrameFifo::try_write_planar(const float* const* planes, std::size_t frames) noexcept {
    const std::uint64_t at = write_.load(std::memory_order_relaxed);
    if (at + frames - read_seen_ > capacity_) read_seen_ = read_.load(std::memory_order_acquire);
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(frames, capacity_ - (at - read_seen_)));
    for (std::size_t i = 0; i < n; ++i) {
        float* to = frame(at + i);
        for (std::uint32_t c = 0; c < channels_; ++c)
            to[c] = planes[c] ? planes[c][i] : 0.0f;
    }
    write_.store(at + n, std::memory_order_release);
    return n;
}

// Real-time: no lock, no allocation.
std::size_t FrameFifo::try_read(float* interleaved, std::size_t frames) noexcept {
    const std::uint64_t at = read_.load(std::memory_order_relaxed);
    if (write_seen_ - at < frames) write_seen_ = write_.load(std::memory_order_acquire);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, write_seen_ - at));
    for (std::size_t i = 0; i < n; ++i)
        std::copy_n(frame(at + i), channels_, interleaved + i * channels_);
    read_.store(at + n, std::memory_order_release);
    return n;
}

// Real-time (JACK process callback): no lock, no allocation.
std::size_t FrameFifo::try_read_planar(float* const* planes, std::size_t frames) noexcept {
    const std::uint64_t at = read_.load(std::memory_order_relaxed);
    if (write_seen_ - at < frames) write_seen_ = write_.load(std::memory_order_acquire);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, write_seen_ - at));
    for (std::size_t i = 0; i < n; ++i) {
        const float* from = frame(at + i);
        for (std::uint32_t c = 0; c < channels_; ++c) {
            if (planes[c]) planes[c][i] = from[c];
        }
    }
    read_.store(at + n, std::memory_order_release);
    return n;
}

std::size_t FrameFifo::discard(std::size_t frames) noexcept {
    const std::uint64_t at = read_.load(std::memory_order_relaxed);
    write_seen_ = write_.load(std::memory_order_acquire);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, write_seen_ - at));
    read_.store(at + n, std::memory_order_release);
    return n;
}

}  // namespace corvellink::follower::live
