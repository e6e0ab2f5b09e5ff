#pragma once
// A lock-free single-producer single-consumer queue of interleaved audio frames between a JACK
// process callback and a session thread. One thread writes, one reads; neither ever waits,
// locks or allocates after construction.
//
// The producer owns `write_`, the consumer owns `read_`; each publishes its index with a
// release store and reads the other's with an acquire load, so the frames between them are
// whole when the other side sees them. Each side keeps a copy of the other's index and reads
// the shared one only when its copy says the queue looks full (or empty).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvellink::follower::live {

class FrameFifo {
  public:
    // Room for at least `min_frames` frames of `channels` samples (allocated and touched here,
    // so that no page is first touched on the real-time thread).
    FrameFifo(std::uint32_t channels, std::size_t min_frames);
    FrameFifo(const FrameFifo&) = delete;
    FrameFifo& operator=(const FrameFifo&) = delete;

    [[nodiscard]] std::uint32_t channels() const noexcept { return channels_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

    // Producer only. Interleaves `frames` frames of the planes (a null plane is silence) and
    // queues as many as fit; returns how many. Real-time: no lock, no allocation.
    [[nodiscard]] std::size_t try_write_planar(const float* const* planes,
                                               std::size_t frames) noexcept;
    // Producer only. Queues whole interleaved frames as far as they fit; returns how many.
    [[nodiscard]] std::size_t try_write(const float* interleaved, std::size_t frames) noexcept;
    // Consumer only. Takes up to `frames` frames into `interleaved`; returns how many.
    [[nodiscard]] std::size_t try_read(float* interleaved, std::size_t frames) noexcept;
    // Consumer only. Takes up to `frames` frames into the planes; the planes' frames past what
    // the queue held are left alone. Returns how many were taken. Real-time.
    [[nodiscard]] std::size_t try_read_planar(float* const* planes, std::size_t frames) noexcept;
    // Consumer only. Drops up to `frames` of the oldest frames; returns how many.
    std::size_t discard(std::size_t frames) noexcept;

    // Either side: frames queued now (exact for the consumer, a lower bound for the producer).
    [[nodiscard]] std::size_t readable() const noexcept;
    [[nodiscard]] std::size_t writable() const noexcept;

  private:
    // g++ 12 warns about the standard's interference size in headers.
    static constexpr std::size_t cache_line = 64;

    [[nodiscard]] float* frame(std::uint64_t index) const noexcept {
        return samples_.get() + (index & mask_) * channels_;
    }

    std::uint32_t channels_;
    std::size_t capacity_;  // frames, a power of two
    std::uint64_t mask_;
    std::unique_ptr<float[]> samples_;
    alignas(cache_line) std::atomic<std::uint64_t> write_{0};  // frames written, ever
    std::uint64_t read_seen_ = 0;                              // producer's copy of read_
    alignas(cache_line) std::atomic<std::uint64_t> read_{0};   // frames taken, ever
    std::uint64_t write_seen_ = 0;                             // consumer's copy of write_
};

}  // namespace corvellink::follower::live
