#include "corvellink/ring.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "wide.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if CORVELLINK_WIDE_AVX2
#include <immintrin.h>
#endif

namespace corvellink::ring {

namespace {

constexpr std::uint64_t max_frame = std::numeric_limits<std::uint64_t>::max();

constexpr std::align_val_t cache_line{64};

// `n` value-initialised objects on a cache-line boundary; freed by Ring::LineFree. Only for
// trivially destructible types, which LineFree does not destroy.
template <class T>
T* line_aligned(std::size_t n) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    T* const p = static_cast<T*>(::operator new(n * sizeof(T), cache_line));
    std::uninitialized_value_construct_n(p, n);
    return p;
}

// ThreadSanitizer does not model fences (and GCC refuses them under it), so a sanitizer build
// orders each stamp access itself, release stores and acquire loads: as strong as one fence
// per stretch or scan, and what the sanitizer can check.
#if defined(__SANITIZE_THREAD__)
constexpr bool stamp_fences = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool stamp_fences = false;
#else
constexpr bool stamp_fences = true;
#endif
#else
constexpr bool stamp_fences = true;
#endif
constexpr std::memory_order stamp_store =
    stamp_fences ? std::memory_order_relaxed : std::memory_order_release;
constexpr std::memory_order stamp_scan =
    stamp_fences ? std::memory_order_relaxed : std::memory_order_acquire;

// Silence is copied out of this block instead of a buffer built per call.
constexpr std::size_t zero_block_len = 256;
constexpr std::array<float, zero_block_len> zero_block{};

std::uint32_t clamp32(std::uint64_t n) noexcept {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFF'FFFFu));
}

// One past the last frame that may be written while the floor is `floor`; held at the
// largest frame number rather than wrapping.
std::uint64_t window_end(std::uint64_t floor, std::uint64_t capacity) noexcept {
    return floor > max_frame - capacity ? max_frame : floor + capacity;
}

// Writer side only: the writer alone stores stamps, so its own reads need no ordering.
bool is_stamp(const std::atomic<std::uint64_t>& stamp, std::uint64_t value) noexcept {
    return stamp.load(std::memory_order_relaxed) == value;
}

// Writer side: the first slot in [i, run) that already holds its frame (slot k holds it when
// its stamp is base + k), or run. Streaming writes meet fresh slots almost always, so eight
// stamps are compared per step without a branch between them.
[[gnu::always_inline]] inline std::size_t first_held(const std::atomic<std::uint64_t>* stamps,
                                                     std::uint64_t base, std::size_t i,
                                                     std::size_t run) noexcept {
    for (; i + 8 <= run; i += 8) {
        bool any = false;
#pragma GCC unroll 8
        for (std::size_t k = 0; k < 8; ++k)
            any |= is_stamp(stamps[i + k], base + i + k);
        if (any) break;
    }
    while (i < run && !is_stamp(stamps[i], base + i))
        ++i;
    return i;
}

// With fences, stamps are moved two to an aligned 16-byte vector access. A relaxed atomic
// access of one stamp is a plain aligned 8-byte move on x86-64; an aligned 16-byte move
// touches one cache line and writes or reads each aligned 8-byte half whole, so a stamp is
// never seen torn: each half is what a relaxed access of that stamp would have done. The
// fences around the stretch give the order, exactly as for the scalar loop. A sanitizer
// build keeps one ordered atomic access per stamp, which is what it can check.
#if defined(__SSE2__)
constexpr bool vector_stamps = stamp_fences;
static_assert(sizeof(std::atomic<std::uint64_t>) == 8 && alignof(std::atomic<std::uint64_t>) == 8 &&
              std::atomic<std::uint64_t>::is_always_lock_free);

inline bool is_16_aligned(const void* p) noexcept {
    return (reinterpret_cast<std::uintptr_t>(p) & 15u) == 0;
}
#else
constexpr bool vector_stamps = false;
#endif

#if CORVELLINK_WIDE_AVX2
// publish's vector loop four stamps to an aligned 32-byte store; returns where it stopped.
[[gnu::target("avx2")]] std::size_t publish_avx2(std::atomic<std::uint64_t>* stamps,
                                                 std::uint64_t base, std::size_t k,
                                                 std::size_t to) noexcept {
    while (k < to && (reinterpret_cast<std::uintptr_t>(stamps + k) & 31u) != 0) {
        stamps[k].store(base + k, stamp_store);
        ++k;
    }
    const __m256i four = _mm256_set1_epi64x(4);
    __m256i v = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(base + k)),
                                 _mm256_setr_epi64x(0, 1, 2, 3));
    for (; k + 8 <= to; k += 8) {
        auto* const at = reinterpret_cast<__m256i*>(stamps + k);
        _mm256_store_si256(at, v);
        v = _mm256_add_epi64(v, four);
        _mm256_store_si256(at + 1, v);
        v = _mm256_add_epi64(v, four);
    }
    return k;
}
#endif

// Writer side: publishes slots [from, to) of a run whose samples are all stored.
// The one release fence orders every sample store before every stamp store that follows
// it, so a reader whose acquire load sees one of these stamps sees that frame's samples
// (fence-to-acquire synchronisation); the stamps themselves then need only relaxed stores,
// which keeps the loop free of per-store ordering.
[[gnu::always_inline]] inline void publish(std::atomic<std::uint64_t>* stamps, std::uint64_t base,
                                           std::size_t from, std::size_t to) noexcept {
    if constexpr (stamp_fences) std::atomic_thread_fence(std::memory_order_release);
    std::size_t k = from;
#if defined(__SSE2__)
    if constexpr (vector_stamps) {
#if CORVELLINK_WIDE_AVX2
        if (wide::avx2) k = publish_avx2(stamps, base, k, to);
#endif
        if (k < to && !is_16_aligned(stamps + k)) {
            stamps[k].store(base + k, stamp_store);
            ++k;
        }
        // Stamps k and k + 1 as one vector, four vectors a step.
        const __m128i two = _mm_set1_epi64x(2);
        __m128i v =
            _mm_set_epi64x(static_cast<long long>(base + k + 1), static_cast<long long>(base + k));
        for (; k + 8 <= to; k += 8) {
            auto* const at = reinterpret_cast<__m128i*>(stamps + k);
            _mm_store_si128(at, v);
            v = _mm_add_epi64(v, two);
            _mm_store_si128(at + 1, v);
            v = _mm_add_epi64(v, two);
            _mm_store_si128(at + 2, v);
            v = _mm_add_epi64(v, two);
            _mm_store_si128(at + 3, v);
            v = _mm_add_epi64(v, two);
        }
        for (; k + 2 <= to; k += 2) {
            _mm_store_si128(reinterpret_cast<__m128i*>(stamps + k), v);
            v = _mm_add_epi64(v, two);
        }
    }
#endif
#pragma GCC unroll 4
    for (; k < to; ++k)
        stamps[k].store(base + k, stamp_store);
}

// Frames per tile of an interleaving copy: a tile of 16 channels is 4 KiB, so the frames
// being assembled stay in the first-level cache while each group of planes is laid in.
constexpr std::size_t tile_frames = 64;

// Channel c of frames 0 … count − 1 into `destination` (`stride` samples a frame), from
// `plane` or zeros without one.
void interleave_channel(float* destination, std::size_t stride, const float* plane,
                        std::size_t count) noexcept {
    if (plane == nullptr) {
        for (std::size_t i = 0; i < count; ++i)
            destination[i * stride] = 0.0f;
    } else {
        for (std::size_t i = 0; i < count; ++i)
            destination[i * stride] = plane[i];
    }
}

#if CORVELLINK_WIDE_AVX2
// Stereo, eight frames a step: how many frames (a multiple of eight) it interleaved.
[[gnu::target("avx2")]] std::size_t interleave_stereo_avx2(float* destination, const float* left,
                                                           const float* right,
                                                           std::size_t count) noexcept {
    const std::size_t octets = count / 8 * 8;
    for (std::size_t i = 0; i < octets; i += 8) {
        const __m256 l = _mm256_loadu_ps(left + i);
        const __m256 r = _mm256_loadu_ps(right + i);
        // Within each 128-bit half: frames 0, 1 and 4, 5 (lo), frames 2, 3 and 6, 7 (hi).
        const __m256 lo = _mm256_unpacklo_ps(l, r);
        const __m256 hi = _mm256_unpackhi_ps(l, r);
        _mm256_storeu_ps(destination + 2 * i, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(destination + 2 * i + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    return octets;
}
#endif

#if CORVELLINK_WIDE_AVX2
// Eight planes at a time, four frames a step, for channel counts that are a multiple of
// eight: planes c and c + 4 share a vector (low and high half), so one in-lane 4 × 4
// transpose yields whole eight-channel rows, each stored with one 32-byte store. The frames
// go outermost, so a frame's row (one cache line at 16 channels) is written in one go.
// Returns how many frames (a multiple of four) it interleaved, 0 when a plane is missing.
[[gnu::target("avx2")]] std::size_t interleave_octets_avx2(float* destination, std::size_t channels,
                                                           const float* const* planes,
                                                           std::size_t count) noexcept {
    for (std::size_t c = 0; c < channels; ++c)
        if (planes[c] == nullptr) return 0;
    const std::size_t quads = count / 4 * 4;
    for (std::size_t i = 0; i < quads; i += 4) {
        float* const row = destination + i * channels;
        for (std::size_t c = 0; c < channels; c += 8) {
            const float* const* p = planes + c;
            const __m256 a0 = _mm256_loadu2_m128(p[4] + i, p[0] + i);
            const __m256 a1 = _mm256_loadu2_m128(p[5] + i, p[1] + i);
            const __m256 a2 = _mm256_loadu2_m128(p[6] + i, p[2] + i);
            const __m256 a3 = _mm256_loadu2_m128(p[7] + i, p[3] + i);
            const __m256 t0 = _mm256_unpacklo_ps(a0, a1);
            const __m256 t1 = _mm256_unpacklo_ps(a2, a3);
            const __m256 t2 = _mm256_unpackhi_ps(a0, a1);
            const __m256 t3 = _mm256_unpackhi_ps(a2, a3);
            _mm256_storeu_ps(row + c, _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0)));
            _mm256_storeu_ps(row + channels + c,
                             _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2)));
            _mm256_storeu_ps(row + 2 * channels + c,
                             _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0)));
            _mm256_storeu_ps(row + 3 * channels + c,
                             _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2)));
        }
    }
    return quads;
}
#endif

// Frames 0 … count − 1 of `channels` planes (null: zeros) into `destination`, interleaved.
// Stereo goes two frames to a vector store; eight planes (with AVX2, when the count is a
// multiple of eight and every plane is there) or four at a time go through 4 × 4 transposes;
// what is left, channel by channel.
void interleave(float* destination, std::size_t channels, const float* const* planes,
                std::size_t count) noexcept {
    if (channels == 1) {
        if (planes[0] == nullptr) {
            std::memset(destination, 0, count * sizeof(float));
        } else {
            std::memcpy(destination, planes[0], count * sizeof(float));
        }
        return;
    }
    std::size_t c = 0;
    std::size_t done = 0;  // frames of channels 0 … c − 1 done by vectors
#if defined(__SSE2__)
    const std::size_t quads = count / 4 * 4;
    if (channels == 2 && planes[0] != nullptr && planes[1] != nullptr) {
        const float* left = planes[0];
        const float* right = planes[1];
        std::size_t i = 0;
#if CORVELLINK_WIDE_AVX2
        if (wide::avx2) i = interleave_stereo_avx2(destination, left, right, quads);
#endif
        for (; i < quads; i += 4) {
            const __m128 l = _mm_loadu_ps(left + i);
            const __m128 r = _mm_loadu_ps(right + i);
            _mm_storeu_ps(destination + 2 * i, _mm_unpacklo_ps(l, r));
            _mm_storeu_ps(destination + 2 * i + 4, _mm_unpackhi_ps(l, r));
        }
        c = 2;
        done = quads;
    } else if (channels >= 4) {
#if CORVELLINK_WIDE_AVX2
        if (wide::avx2 && channels % 8 == 0 &&
            interleave_octets_avx2(destination, channels, planes, quads) == quads) {
            c = channels;
            done = quads;
        }
#endif
        for (std::size_t t = done; t < quads; t += tile_frames) {
            const std::size_t tile_end = std::min(quads, t + tile_frames);
            for (c = 0; c + 4 <= channels; c += 4) {
                const float* const* p = planes + c;
                if (p[0] == nullptr || p[1] == nullptr || p[2] == nullptr || p[3] == nullptr) break;
                for (std::size_t i = t; i < tile_end; i += 4) {
                    __m128 r0 = _mm_loadu_ps(p[0] + i);
                    __m128 r1 = _mm_loadu_ps(p[1] + i);
                    __m128 r2 = _mm_loadu_ps(p[2] + i);
                    __m128 r3 = _mm_loadu_ps(p[3] + i);
                    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                    float* frame = destination + i * channels + c;
                    _mm_storeu_ps(frame, r0);
                    _mm_storeu_ps(frame + channels, r1);
                    _mm_storeu_ps(frame + 2 * channels, r2);
                    _mm_storeu_ps(frame + 3 * channels, r3);
                }
            }
        }
        done = quads;
    }
#endif
    // Channels from c on for every frame, and the frames the vectors left of channels below c.
    for (std::size_t k = 0; k < channels; ++k) {
        const std::size_t from = k < c ? done : 0;
        const float* plane = planes[k];
        interleave_channel(destination + from * channels + k, channels,
                           plane == nullptr ? nullptr : plane + from, count - from);
    }
}

#if CORVELLINK_WIDE_AVX2
// held_vector's loop with aligned 32-byte loads, from slot k on; returns where it stopped.
[[gnu::target("avx2")]] std::size_t held_avx2(const std::atomic<std::uint64_t>* stamps,
                                              std::uint64_t base, std::size_t k,
                                              std::size_t run) noexcept {
    while (k < run && (reinterpret_cast<std::uintptr_t>(stamps + k) & 31u) != 0) {
        if (stamps[k].load(stamp_scan) != base + k) return k;
        ++k;
    }
    const __m256i four = _mm256_set1_epi64x(4);
    const __m256i eight = _mm256_set1_epi64x(8);
    __m256i want = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(base + k)),
                                    _mm256_setr_epi64x(0, 1, 2, 3));
    for (; k + 16 <= run; k += 16) {
        const auto* const at = reinterpret_cast<const __m256i*>(stamps + k);
        const __m256i want2 = _mm256_add_epi64(want, eight);
        const __m256i d0 = _mm256_xor_si256(_mm256_load_si256(at), want);
        const __m256i d1 =
            _mm256_xor_si256(_mm256_load_si256(at + 1), _mm256_add_epi64(want, four));
        const __m256i d2 = _mm256_xor_si256(_mm256_load_si256(at + 2), want2);
        const __m256i d3 =
            _mm256_xor_si256(_mm256_load_si256(at + 3), _mm256_add_epi64(want2, four));
        const __m256i any = _mm256_or_si256(_mm256_or_si256(d0, d1), _mm256_or_si256(d2, d3));
        if (_mm256_testz_si256(any, any) == 0) break;
        want = _mm256_add_epi64(want2, eight);
    }
    return k;
}
#endif

#if defined(__SSE2__)
// Reader side, with fences: how many of the slots 0 … run − 1 from the start hold their
// frames (slot k holds it when its stamp is base + k), counted in whole steps of eight; the
// scalar loop finishes from there. Per step, each stamp is XORed with the one it should be
// and the results ORed together: the step is held only if that comes out zero.
[[gnu::always_inline]] inline std::size_t held_vector(const std::atomic<std::uint64_t>* stamps,
                                                      std::uint64_t base,
                                                      std::size_t run) noexcept {
    std::size_t k = 0;
    if (run == 0 || !is_16_aligned(stamps)) {
        if (run == 0 || stamps[0].load(stamp_scan) != base) return 0;
        k = 1;
    }
    const __m128i two = _mm_set1_epi64x(2);
    const __m128i four = _mm_set1_epi64x(4);
    const __m128i eight = _mm_set1_epi64x(8);
    __m128i want =
        _mm_set_epi64x(static_cast<long long>(base + k + 1), static_cast<long long>(base + k));
    for (; k + 8 <= run; k += 8) {
        const auto* const at = reinterpret_cast<const __m128i*>(stamps + k);
        const __m128i want2 = _mm_add_epi64(want, four);
        const __m128i d0 = _mm_xor_si128(_mm_load_si128(at), want);
        const __m128i d1 = _mm_xor_si128(_mm_load_si128(at + 1), _mm_add_epi64(want, two));
        const __m128i d2 = _mm_xor_si128(_mm_load_si128(at + 2), want2);
        const __m128i d3 = _mm_xor_si128(_mm_load_si128(at + 3), _mm_add_epi64(want2, two));
        const __m128i any = _mm_or_si128(_mm_or_si128(d0, d1), _mm_or_si128(d2, d3));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xFFFF) break;
        want = _mm_add_epi64(want, eight);
    }
    return k;
}
#endif

// Raises a word that one thread alone raises (top by the writer, floor by the reader):
// no other thread stores it, so a plain release store suffices where a compare-and-swap
// would stall on every store still queued before it.
void raise_to(std::atomic<std::uint64_t>& word, std::uint64_t value) noexcept {
    if (word.load(std::memory_order_relaxed) < value) word.store(value, std::memory_order_release);
}

}  // namespace

Tally& Tally::operator+=(const Tally& other) noexcept {
    written += other.written;
    repeated += other.repeated;
    late += other.late;
    ahead += other.ahead;
    return *this;
}

Ring::Ring(std::uint8_t channels, std::size_t min_frames)
    : channels_(channels == 0 ? 1 : channels) {
    // A request beyond the largest power of two of a machine word cannot be met; fail the
    // way any other impossible allocation does.
    const std::size_t capacity = capacity_for(min_frames);
    if (capacity == 0) throw std::bad_alloc();
    if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(float) / channels_) {
        throw std::bad_alloc();
    }
    mask_ = capacity - 1;
    // Value-initialised: every stamp 0 (never written), every sample 0.
    stamps_.reset(line_aligned<std::atomic<std::uint64_t>>(capacity));
    samples_.reset(line_aligned<float>(capacity * channels_));
}

std::size_t Ring::capacity_for(std::size_t min_frames) noexcept {
    constexpr std::size_t largest = std::size_t{1}
                                    << (std::numeric_limits<std::size_t>::digits - 1);
    if (min_frames > largest) return 0;
    return std::bit_ceil(std::max<std::size_t>(min_frames, 2));
}

void Ring::clear() noexcept {
    std::atomic<std::uint64_t>* const stamps = stamps_.get();
    for (std::size_t i = 0; i <= mask_; ++i)
        stamps[i].store(0, std::memory_order_relaxed);
    floor_.store(0, std::memory_order_relaxed);
    top_.store(0, std::memory_order_relaxed);
}

void Ring::LineFree::operator()(void* p) const noexcept {
    ::operator delete(p, cache_line);
}

// Writer thread: no locks, no allocation.
// The frames below the floor come first, then those inside the window, then those beyond
// it, so each group is one stretch of the input. Inside the window the slots form at most
// two contiguous runs (the window is one capacity long); each run is cut into stretches of
// fresh frames, whose samples are copied at once before their stamps are published.
template <class CopyRun>
Tally Ring::store(std::uint64_t start, std::size_t n, CopyRun&& copy_run) noexcept {
    Tally tally;
    if (n == 0) return tally;
    if (start > max_frame - n) {
        // The last frame's stamp would wrap past the largest frame number.
        tally.ahead = clamp32(n);
        return tally;
    }
    const std::uint64_t end = start + n;
    const std::uint64_t floor = floor_.load(std::memory_order_acquire);
    const std::uint64_t lo = std::min(std::max(start, floor), end);
    const std::uint64_t hi = std::max(std::min(end, window_end(floor, capacity())), lo);
    tally.late = clamp32(lo - start);
    tally.ahead = clamp32(end - hi);

    std::atomic<std::uint64_t>* const stamps = stamps_.get();
    // Every frame ever stored lies below top, and only this thread raises it: a frame at or
    // above it is certainly fresh, so its stamp need not be looked at. A stream written in
    // order starts every write at top and skips the check altogether.
    const std::uint64_t known_top = top_.load(std::memory_order_relaxed);
    // The common case of a stream in order: every frame inside the window, all of them at or
    // above top, in one run of slots. One copy, one publication.
    if (lo == start && hi == end && start >= known_top && (start & mask_) + n <= capacity()) {
        const std::size_t slot = start & mask_;
        copy_run(0, slot, n);
        publish(stamps + slot, start + 1, 0, n);
        tally.written = clamp32(n);
        raise_top(end);
        return tally;
    }
    std::uint64_t written = 0;
    std::uint64_t repeated = 0;
    std::uint64_t new_top = 0;
    for (std::uint64_t f = lo; f < hi;) {
        // One contiguous run of slots; slot + i holds frame f + i, whose stamp is base + i.
        const std::size_t slot = f & mask_;
        const auto run =
            static_cast<std::size_t>(std::min<std::uint64_t>(hi - f, capacity() - slot));
        std::atomic<std::uint64_t>* const run_stamps = stamps + slot;
        const std::uint64_t base = f + 1;
        const auto index = static_cast<std::size_t>(f - start);
        // Slots from `checked` on hold frames at or above top: none of them is held.
        const auto checked = static_cast<std::size_t>(
            known_top > f ? std::min<std::uint64_t>(known_top - f, run) : 0);
        std::size_t i = 0;
        while (i < run) {
            const std::size_t held_from_i = i;
            while (i < checked && is_stamp(run_stamps[i], base + i))
                ++i;
            repeated += i - held_from_i;
            const std::size_t fresh = i;
            i = first_held(run_stamps, base, i, checked);
            if (i == checked) i = run;
            if (i == fresh) continue;
            // Samples first, then their stamps.
            copy_run(index + fresh, slot + fresh, i - fresh);
            publish(run_stamps, base, fresh, i);
            written += i - fresh;
            new_top = f + i;
        }
        f += run;
    }
    tally.written = clamp32(written);
    tally.repeated = clamp32(repeated);
    // Frames are visited in ascending order, so the last stretch stored ends highest.
    if (written != 0) raise_top(new_top);
    return tally;
}

// Writer thread: no locks, no allocation.
Tally Ring::write(std::uint64_t start, std::span<const float> samples) noexcept {
    const std::size_t n = samples.size() / channels_;
    const float* const source = samples.data();
    return store(start, n, [&](std::size_t index, std::size_t slot, std::size_t count) {
        std::memcpy(&samples_[slot * channels_], source + index * channels_,
                    count * channels_ * sizeof(float));
    });
}

// Writer thread: no locks, no allocation.
Tally Ring::write_silence(std::uint64_t start, std::uint16_t count) noexcept {
    Tally tally;
    if (start > max_frame - count) {
        tally.ahead = count;
        return tally;
    }
    const std::uint64_t end = start + count;
    const std::uint64_t floor = floor_.load(std::memory_order_acquire);
    const std::uint64_t wend = window_end(floor, capacity());
    const std::uint64_t lo = std::max(start, floor);
    const std::uint64_t hi = std::min(end, wend);
    tally.late = clamp32(std::min(end, floor) > start ? std::min(end, floor) - start : 0);
    tally.ahead = clamp32(end > std::max(start, wend) ? end - std::max(start, wend) : 0);

    const std::size_t chunk = zero_block_len / channels_;
    for (std::uint64_t f = lo; f < hi;) {
        const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(hi - f, chunk));
        tally += write(f, std::span<const float>(zero_block.data(), frames * channels_));
        f += frames;
    }
    return tally;
}

// Writer thread (the process call for the outgoing ring): no locks, no allocation.
// Channels without a plane (fewer planes than channels, or a null plane) are stored as
// zeros; planes beyond the ring's channels are ignored.
Tally Ring::write_planar(std::uint64_t start, std::span<const float* const> planes,
                         std::size_t frames) noexcept {
    // One pointer per channel (null: zeros); a ring has at most 255 channels.
    std::array<const float*, 256> given;  // only the first channels_ are used
    for (std::size_t c = 0; c < channels_; ++c)
        given[c] = c < planes.size() ? planes[c] : nullptr;
    return store(start, frames, [&](std::size_t index, std::size_t slot, std::size_t count) {
        std::array<const float*, 256> from;
        for (std::size_t c = 0; c < channels_; ++c)
            from[c] = given[c] == nullptr ? nullptr : given[c] + index;
        interleave(&samples_[slot * channels_], channels_, from.data(), count);
    });
}

// Any thread: no locks; no allocation while `out` has room for max_holes ranges.
void Ring::holes(std::vector<Range>& out) const {
    holes(out, 0, 0);
}

// Any thread: no locks; no allocation while `out` has room for max_holes ranges.
void Ring::holes(std::vector<Range>& out, std::uint64_t known_from, std::uint64_t known_to) const {
    out.clear();
    const std::uint64_t floor = floor_.load(std::memory_order_acquire);
    const std::uint64_t top = top_.load(std::memory_order_acquire);
    const std::uint64_t scan_end = std::min(top, window_end(floor, capacity()));
    std::uint64_t f = floor;
    // Each stamp is looked at once: the writer may store a frame between two looks, and a
    // range must never come out empty. Every frame scanned lies below top, so f + 1 never
    // wraps. A streaming ring is nearly all held: held_from strides over those runs, where
    // a look at each frame in turn cost the tick thread more than anything but its sends.
    // What the caller knows to be held is skipped.
    while (f < scan_end && out.size() < max_holes) {
        if (f >= known_from && f < known_to) f = known_to;
        const std::uint64_t stop = f < known_from ? std::min(known_from, scan_end) : scan_end;
        f += held_from(f, static_cast<std::size_t>(stop - f));
        if (f >= scan_end) break;
        if (f == stop) continue;  // the known run begins here
        // held_from stopped at f because it did not hold it: that was its look.
        const std::uint64_t from = f;
        do {
            ++f;
        } while (f < scan_end && !holds(f));
        out.push_back(Range{from, f});
    }
}

// Any thread: no locks, no allocation.
// The stamps are loaded relaxed, eight to a step without a branch between them, and one
// acquire fence follows the scan: a stamp seen there was stored after the writer's release
// fence, so the fence makes the samples of every frame counted visible, as an acquire load
// of each stamp would.
std::size_t Ring::held_from(std::uint64_t start, std::size_t count) const noexcept {
    const std::size_t limit = std::min(count, capacity());
    const std::atomic<std::uint64_t>* const stamps = stamps_.get();
    std::size_t held = 0;
    while (held < limit) {
        const std::uint64_t f = start + held;
        const std::size_t slot = f & mask_;
        // The last frame number is never held (its stamp would wrap to 0), so a run ends
        // before it and f never wraps.
        const auto run = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::min(limit - held, capacity() - slot), max_frame - f));
        const std::atomic<std::uint64_t>* const s = stamps + slot;
        const std::uint64_t base = f + 1;
        std::size_t k = 0;
#if defined(__SSE2__)
        if constexpr (vector_stamps) {
#if CORVELLINK_WIDE_AVX2
            if (wide::avx2) k = held_avx2(s, base, 0, run);
#endif
            if (k == 0) k = held_vector(s, base, run);
        }
#endif
        for (; k + 8 <= run; k += 8) {
            bool all = true;
#pragma GCC unroll 8
            for (std::size_t j = 0; j < 8; ++j)
                all &= s[k + j].load(stamp_scan) == base + k + j;
            if (!all) break;
        }
        while (k < run && s[k].load(stamp_scan) == base + k)
            ++k;
        held += k;
        if (k < run || run == 0) break;
    }
    if constexpr (stamp_fences) std::atomic_thread_fence(std::memory_order_acquire);
    return held;
}

// Reader thread: no locks, no allocation.
void Ring::raise_floor(std::uint64_t frame) noexcept {
    raise_to(floor_, frame);
}

// Writer thread: no locks, no allocation.
void Ring::raise_top(std::uint64_t frame) noexcept {
    raise_to(top_, frame);
}

}  // namespace corvellink::ring
