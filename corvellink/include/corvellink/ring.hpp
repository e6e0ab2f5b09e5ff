#pragma once
// The jitter buffer between the network and the host's audio thread: a power-of-two ring
// of audio frames addressed by absolute 64-bit frame numbers. Each slot's stamp says
// which frame it holds, so frames may arrive in any order, twice, or never.
//
// Ownership: one writer thread stores frames and alone raises `top`; one reader thread
// plays frames and alone raises `floor`; any thread may scan stamps (holes, held_from).
// A writer stores a frame's samples before publishing its stamp (release); a reader
// loads the stamp (acquire) before the samples. A write only replaces frames below
// `floor`, so the writer never touches a slot the reader is still playing.
// Nothing here blocks or allocates, except the constructor.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace corvellink::ring {

struct Tally {
    std::uint32_t written = 0;   // stored
    std::uint32_t repeated = 0;  // already held; left as they were
    std::uint32_t late = 0;      // below floor
    std::uint32_t ahead = 0;     // beyond the window, or past the frame-number range
    Tally& operator+=(const Tally& other) noexcept;
    friend bool operator==(const Tally&, const Tally&) = default;
};

// A half-open range [from, to) of missing frames.
struct Range {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    friend bool operator==(const Range&, const Range&) = default;
};

inline constexpr std::size_t max_holes = 8;

class Ring {
  public:
    // Capacity: the smallest power of two >= min_frames, at least 2. Channels 0 is taken as 1.
    Ring(std::uint8_t channels, std::size_t min_frames);
    // The capacity a ring made for `min_frames` has (0 where none can be made).
    [[nodiscard]] static std::size_t capacity_for(std::size_t min_frames) noexcept;

    // Only while no other thread uses the ring: empty again as when it was made, every stamp
    // 0, floor and top 0. The samples stay as they are: none is read before a write stamps
    // its slot again, so clearing them would only cost the time.
    void clear() noexcept;

    // Writer thread. Stores consecutive frames from `start` out of interleaved samples; a
    // trailing partial frame is ignored.
    Tally write(std::uint64_t start, std::span<const float> samples) noexcept;
    // Writer thread. Stores `count` frames of zeros from `start` on.
    Tally write_silence(std::uint64_t start, std::uint16_t count) noexcept;
    // Writer thread. Stores `frames` frames from per-channel buffers (the host's layout):
    // planes[c][i] is channel c of frame start + i. Same rules as write.
    Tally write_planar(std::uint64_t start, std::span<const float* const> planes,
                       std::size_t frames) noexcept;

    // Any thread. Fills `out` with at most 8 missing ranges below top. Does not allocate
    // when `out` has room for max_holes entries.
    void holes(std::vector<Range>& out) const;
    // The same, for a caller that knows frames [known_from, known_to) were all held at a
    // moment when none of them was below the floor (a frame keeps its stamp until the
    // floor passes it): those are not looked at again.
    void holes(std::vector<Range>& out, std::uint64_t known_from, std::uint64_t known_to) const;
    // Any thread. How many frames from `start` on are held without a gap (at most capacity).
    [[nodiscard]] std::size_t held_from(std::uint64_t start, std::size_t count) const noexcept;

    // Reader side: play by stamps, then raise the floor past what was played.
    // The last frame number can never be stored (its stamp would wrap to the "never
    // written" 0), so it is never held.
    [[nodiscard]] bool holds(std::uint64_t frame) const noexcept {
        const std::uint64_t stamp = frame + 1;
        return stamp != 0 && stamps_[frame & mask_].load(std::memory_order_acquire) == stamp;
    }
    // The samples of the slot that holds (or will hold) `frame`; read them only after
    // holds(frame) was true.
    [[nodiscard]] const float* frame_samples(std::uint64_t frame) const noexcept {
        return &samples_[(frame & mask_) * channels_];
    }
    void raise_floor(std::uint64_t frame) noexcept;

    [[nodiscard]] std::uint64_t floor() const noexcept {
        return floor_.load(std::memory_order_acquire);
    }
    [[nodiscard]] std::uint64_t top() const noexcept {
        return top_.load(std::memory_order_acquire);
    }
    [[nodiscard]] std::size_t capacity() const noexcept { return mask_ + 1; }
    [[nodiscard]] std::size_t mask() const noexcept { return mask_; }
    [[nodiscard]] std::size_t channels() const noexcept { return channels_; }

  private:
    // copy_run(index, slot, count) copies input frames index … index + count - 1 into the
    // contiguous slots slot … slot + count - 1.
    template <class CopyRun>
    Tally store(std::uint64_t start, std::size_t n, CopyRun&& copy_run) noexcept;
    void raise_top(std::uint64_t frame) noexcept;

    // Frees storage allocated on a cache-line boundary.
    struct LineFree {
        void operator()(void* p) const noexcept;
    };

    std::size_t channels_;
    std::size_t mask_;
    // Both start on a cache line, so a frame of 4, 8 or 16 channels never straddles two
    // lines and the vector copies in and out of the ring stay aligned.
    std::unique_ptr<std::atomic<std::uint64_t>[], LineFree> stamps_;
    std::unique_ptr<float[], LineFree> samples_;
    alignas(64) std::atomic<std::uint64_t> floor_{0};
    alignas(64) std::atomic<std::uint64_t> top_{0};
};

}  // namespace corvellink::ring
