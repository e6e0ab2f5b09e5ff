#include "corvellink/follower/live/frame_fifo.hpp"

#include <jack/ringbuffer.h>

#include <algorithm>
#include <stdexcept>

namespace corvellink::follower::live {
namespace {

jack_ringbuffer_t* as_ring(void* ring) noexcept { return static_cast<jack_ringbuffer_t*>(ring); }

}  // namespace

FrameFifo::FrameFifo(std::uint32_t channels, std::size_t min_frames)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      frame_bytes_(sizeof(float) * channels_),
      write_chunk_(chunk_frames * channels_),
      read_chunk_(chunk_frames * channels_) {
    // The ring keeps one byte free to tell full from empty.
    ring_ = jack_ringbuffer_create(std::max<std::size_t>(min_frames, 1) * frame_bytes_ + 1);
    if (ring_ == nullptr) throw std::runtime_error("cannot allocate an audio queue");
    (void)jack_ringbuffer_mlock(as_ring(ring_));  // best effort: unlocked pages only cost a page fault
    capacity_ = (jack_ringbuffer_write_space(as_ring(ring_))) / frame_bytes_;
}

FrameFifo::~FrameFifo() { jack_ringbuffer_free(as_ring(ring_)); }

std::size_t FrameFifo::readable() const noexcept {
    return jack_ringbuffer_read_space(as_ring(ring_)) / frame_bytes_;
}

std::size_t FrameFifo::writable() const noexcept {
    return jack_ringbuffer_write_space(as_ring(ring_)) / frame_bytes_;
}

// Real-time (JACK process callback or session): no lock, no allocation.
std::size_t FrameFifo::try_write(const float* interleaved, std::size_t frames) noexcept {
    const std::size_t n = std::min(frames, writable());
    jack_ringbuffer_write(as_ring(ring_), reinterpret_cast<const char*>(interleaved), n * frame_bytes_);
    return n;
}

// Real-time (JACK process callback): no lock, no allocation.
std::size_t FrameFifo::try_write_planar(const float* const* planes, std::size_t frames) noexcept {
    const std::size_t n = std::min(frames, writable());
    for (std::size_t done = 0; done < n;) {
        const std::size_t step = std::min(chunk_frames, n - done);
        float* out = write_chunk_.data();
        for (std::uint32_t c = 0; c < channels_; ++c) {
            const float* plane = planes[c];
            for (std::size_t i = 0; i < step; ++i)
                out[i * channels_ + c] = plane ? plane[done + i] : 0.0f;
        }
        jack_ringbuffer_write(as_ring(ring_), reinterpret_cast<const char*>(out), step * frame_bytes_);
        done += step;
    }
    return n;
}

// Real-time: no lock, no allocation.
std::size_t FrameFifo::try_read(float* interleaved, std::size_t frames) noexcept {
    const std::size_t n = std::min(frames, readable());
    jack_ringbuffer_read(as_ring(ring_), reinterpret_cast<char*>(interleaved), n * frame_bytes_);
    return n;
}

// Real-time (JACK process callback): no lock, no allocation.
std::size_t FrameFifo::try_read_planar(float* const* planes, std::size_t frames) noexcept {
    const std::size_t n = std::min(frames, readable());
    for (std::size_t done = 0; done < n;) {
        const std::size_t step = std::min(chunk_frames, n - done);
        float* in = read_chunk_.data();
        jack_ringbuffer_read(as_ring(ring_), reinterpret_cast<char*>(in), step * frame_bytes_);
        for (std::uint32_t c = 0; c < channels_; ++c) {
            float* plane = planes[c];
            if (plane == nullptr) continue;
            for (std::size_t i = 0; i < step; ++i)
                plane[done + i] = in[i * channels_ + c];
        }
        done += step;
    }
    return n;
}

std::size_t FrameFifo::discard(std::size_t frames) noexcept {
    const std::size_t n = std::min(frames, readable());
    jack_ringbuffer_read_advance(as_ring(ring_), n * frame_bytes_);
    return n;
}

}  // namespace corvellink::follower::live
