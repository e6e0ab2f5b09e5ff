#pragma once
// A lock-free single-producer single-consumer queue of interleaved audio frames between a JACK
// process callback and a session thread. One thread writes, one reads; neither ever waits,
// locks or allocates after construction. Built on JACK's own ring buffer, which both JACK and
// PipeWire's JACK library provide.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvellink::follower::live {

class FrameFifo {
  public:
    // Room for at least `min_frames` frames of `channels` samples. Allocates (and locks the
    // storage in memory where allowed); throws std::runtime_error when it cannot.
    FrameFifo(std::uint32_t channels, std::size_t min_frames);
    ~FrameFifo();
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
    static constexpr std::size_t chunk_frames = 256;

    void* ring_ = nullptr;  // JACK's ring buffer (its type has no name to declare)
    std::uint32_t channels_;
    std::size_t frame_bytes_;
    std::size_t capacity_;
    // Each side's own staging for the (de)interleave, so that neither touches the other's.
    std::vector<float> write_chunk_;
    std::vector<float> read_chunk_;
};

}  // namespace corvellink::follower::live
