#include "corvellink/clock_end/serve.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "corvellink/units.hpp"
#include "wide.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if CORVELLINK_WIDE_AVX2
#include <immintrin.h>
#endif

namespace corvellink::clock_end {

namespace {

// A ring has at most 255 channels; one pointer per channel fits on the stack.
constexpr std::size_t max_channels = 256;

// A sample that is infinite or NaN is played as silence. NaN fails the comparison.
inline float finite_or_zero(float x) noexcept {
    return std::fabs(x) <= std::numeric_limits<float>::max() ? x : 0.0f;
}

// The gain of a faded chunk: frame t (0-based in the chunk) gets h + (t + 1) × step, held
// to [0, 1], in 32-bit floats.
struct Ramp {
    float h = 1.0f;
    float step = 0.0f;
    [[nodiscard]] float at(std::size_t t) const noexcept {
        return std::clamp(h + static_cast<float>(t + 1) * step, 0.0f, 1.0f);
    }
};

// Where one stretch of held frames goes: `count` frames of interleaved samples at `src`
// (`stride` samples a frame), into output channels 0 … `channels` − 1 from frame `at` on.
// `t0` is the first frame's place in its chunk (for the ramp).
struct Stretch {
    const float* src;
    std::size_t stride;
    const std::span<float>* outputs;
    std::size_t channels;
    std::size_t at;
    std::size_t count;
    std::size_t t0;
};

template <bool Faded>
void play_channel_scalar(const Stretch& s, std::size_t c, std::size_t from, const Ramp& ramp) {
    const float* src = s.src + c;
    float* out = s.outputs[c].data() + s.at;
    for (std::size_t i = from; i < s.count; ++i) {
        float x = src[i * s.stride];
        if constexpr (Faded) x *= ramp.at(s.t0 + i);
        out[i] = finite_or_zero(x);
    }
}

#if defined(__SSE2__)

inline __m128 finite_or_zero4(__m128 x) noexcept {
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
    return _mm_and_ps(x, _mm_cmple_ps(_mm_and_ps(x, abs_mask), largest));
}

// The gains of frames t … t + 3 of the chunk, computed exactly as Ramp::at does.
inline __m128 ramp4(const Ramp& ramp, std::size_t t) noexcept {
    const float first = static_cast<float>(t + 1);
    const __m128 index = _mm_add_ps(_mm_set1_ps(first), _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f));
    const __m128 gain = _mm_add_ps(_mm_set1_ps(ramp.h), _mm_mul_ps(index, _mm_set1_ps(ramp.step)));
    return _mm_min_ps(_mm_max_ps(gain, _mm_setzero_ps()), _mm_set1_ps(1.0f));
}

template <bool Faded>
inline __m128 shape4(__m128 x, const Ramp& ramp, std::size_t t) noexcept {
    if constexpr (Faded) x = _mm_mul_ps(x, ramp4(ramp, t));
    return finite_or_zero4(x);
}

#if CORVELLINK_WIDE_AVX2
// Stereo without a fade, eight frames a step, the same comparison as finite_or_zero4;
// returns how many frames (a multiple of eight) it played.
[[gnu::target("avx2")]] std::size_t play_stereo_avx2(const float* src, float* left, float* right,
                                                     std::size_t count) noexcept {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 largest = _mm256_set1_ps(std::numeric_limits<float>::max());
    const std::size_t octets = count / 8 * 8;
    for (std::size_t i = 0; i < octets; i += 8) {
        const __m256 a = _mm256_loadu_ps(src + 2 * i);
        const __m256 b = _mm256_loadu_ps(src + 2 * i + 8);
        // Within each 128-bit half: frames 0, 1, 4, 5 then 2, 3, 6, 7; the 64-bit permute
        // puts them in order.
        const __m256 l = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 r = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 lo =
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(l), _MM_SHUFFLE(3, 1, 2, 0)));
        const __m256 ro =
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), _MM_SHUFFLE(3, 1, 2, 0)));
        const __m256 lo_ok = _mm256_cmp_ps(_mm256_and_ps(lo, abs_mask), largest, _CMP_LE_OS);
        const __m256 ro_ok = _mm256_cmp_ps(_mm256_and_ps(ro, abs_mask), largest, _CMP_LE_OS);
        _mm256_storeu_ps(left + i, _mm256_and_ps(lo, lo_ok));
        _mm256_storeu_ps(right + i, _mm256_and_ps(ro, ro_ok));
    }
    return octets;
}
#endif

#if CORVELLINK_WIDE_AVX2
// Groups of four channels without a fade, eight frames a step: frames i … i + 3 go in the
// low halves, i + 4 … i + 7 in the high halves, so one in-lane 4 × 4 transpose gives each
// channel of a group its eight frames in order. Every group of a step is played before the
// next step, so each frame's samples are read while their cache line is at hand. The same
// finite check as finite_or_zero4. Returns how many frames (a multiple of eight) it played
// for channels 0 … 4 × groups − 1.
[[gnu::target("avx2")]] std::size_t play_quads_avx2(const float* src, std::size_t stride,
                                                    float* const* out, std::size_t groups,
                                                    std::size_t count) noexcept {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 largest = _mm256_set1_ps(std::numeric_limits<float>::max());
    const std::size_t octets = count / 8 * 8;
    for (std::size_t i = 0; i < octets; i += 8) {
        for (std::size_t g = 0; g < groups; ++g) {
            const float* row = src + i * stride + 4 * g;
            const float* high = row + 4 * stride;
            __m256 r0 = _mm256_loadu2_m128(high, row);
            __m256 r1 = _mm256_loadu2_m128(high + stride, row + stride);
            __m256 r2 = _mm256_loadu2_m128(high + 2 * stride, row + 2 * stride);
            __m256 r3 = _mm256_loadu2_m128(high + 3 * stride, row + 3 * stride);
            const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
            const __m256 t1 = _mm256_unpacklo_ps(r2, r3);
            const __m256 t2 = _mm256_unpackhi_ps(r0, r1);
            const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
            r0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
            r1 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
            r2 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
            r3 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
            const __m256 ok0 = _mm256_cmp_ps(_mm256_and_ps(r0, abs_mask), largest, _CMP_LE_OS);
            const __m256 ok1 = _mm256_cmp_ps(_mm256_and_ps(r1, abs_mask), largest, _CMP_LE_OS);
            const __m256 ok2 = _mm256_cmp_ps(_mm256_and_ps(r2, abs_mask), largest, _CMP_LE_OS);
            const __m256 ok3 = _mm256_cmp_ps(_mm256_and_ps(r3, abs_mask), largest, _CMP_LE_OS);
            float* const* o = out + 4 * g;
            _mm256_storeu_ps(o[0] + i, _mm256_and_ps(r0, ok0));
            _mm256_storeu_ps(o[1] + i, _mm256_and_ps(r1, ok1));
            _mm256_storeu_ps(o[2] + i, _mm256_and_ps(r2, ok2));
            _mm256_storeu_ps(o[3] + i, _mm256_and_ps(r3, ok3));
        }
    }
    return octets;
}
#endif

// Plays whole groups of four frames with vector loads; returns how many frames it played
// and how many channels (from 0) it covered. The rest is left to the scalar loop.
template <bool Faded>
std::size_t play_vector(const Stretch& s, const Ramp& ramp, std::size_t& channels_done) {
    const std::size_t quads = s.count / 4 * 4;
    if (s.stride == 1) {
        const float* src = s.src;
        float* out = s.outputs[0].data() + s.at;
        for (std::size_t i = 0; i < quads; i += 4) {
            _mm_storeu_ps(out + i, shape4<Faded>(_mm_loadu_ps(src + i), ramp, s.t0 + i));
        }
        channels_done = 1;
        return quads;
    }
    if (s.stride == 2 && s.channels == 2) {
        const float* src = s.src;
        float* left = s.outputs[0].data() + s.at;
        float* right = s.outputs[1].data() + s.at;
        std::size_t i = 0;
#if CORVELLINK_WIDE_AVX2
        if (!Faded && wide::avx2) i = play_stereo_avx2(src, left, right, quads);
#endif
        for (; i < quads; i += 4) {
            const __m128 a = _mm_loadu_ps(src + 2 * i);
            const __m128 b = _mm_loadu_ps(src + 2 * i + 4);
            const __m128 l = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 r = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            _mm_storeu_ps(left + i, shape4<Faded>(l, ramp, s.t0 + i));
            _mm_storeu_ps(right + i, shape4<Faded>(r, ramp, s.t0 + i));
        }
        channels_done = 2;
        return quads;
    }
    // Four channels at a time: a 4 × 4 transpose turns four frames into four channel runs.
    std::size_t c = 0;
    std::size_t avx_frames = 0;  // frames the wide path played for every whole group
#if CORVELLINK_WIDE_AVX2
    if (!Faded && wide::avx2 && s.channels >= 4) {
        std::array<float*, max_channels> out;  // only the first 4 × groups are used
        const std::size_t groups = s.channels / 4;
        for (std::size_t k = 0; k < groups * 4; ++k)
            out[k] = s.outputs[k].data() + s.at;
        avx_frames = play_quads_avx2(s.src, s.stride, out.data(), groups, quads);
    }
#endif
    for (; c + 4 <= s.channels; c += 4) {
        const float* src = s.src + c;
        float* o0 = s.outputs[c].data() + s.at;
        float* o1 = s.outputs[c + 1].data() + s.at;
        float* o2 = s.outputs[c + 2].data() + s.at;
        float* o3 = s.outputs[c + 3].data() + s.at;
        std::size_t i = avx_frames;
        for (; i < quads; i += 4) {
            const float* row = src + i * s.stride;
            __m128 r0 = _mm_loadu_ps(row);
            __m128 r1 = _mm_loadu_ps(row + s.stride);
            __m128 r2 = _mm_loadu_ps(row + 2 * s.stride);
            __m128 r3 = _mm_loadu_ps(row + 3 * s.stride);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(o0 + i, shape4<Faded>(r0, ramp, s.t0 + i));
            _mm_storeu_ps(o1 + i, shape4<Faded>(r1, ramp, s.t0 + i));
            _mm_storeu_ps(o2 + i, shape4<Faded>(r2, ramp, s.t0 + i));
            _mm_storeu_ps(o3 + i, shape4<Faded>(r3, ramp, s.t0 + i));
        }
    }
    channels_done = c;
    return c == 0 ? 0 : quads;
}

#endif

// Copies a stretch of held frames, de-interleaving them into the output channels.
template <bool Faded>
void play_stretch(const Stretch& s, const Ramp& ramp) {
    std::size_t vector_channels = 0;
    std::size_t vector_frames = 0;
#if defined(__SSE2__)
    vector_frames = play_vector<Faded>(s, ramp, vector_channels);
#endif
    for (std::size_t c = 0; c < s.channels; ++c) {
        play_channel_scalar<Faded>(s, c, c < vector_channels ? vector_frames : 0, ramp);
    }
}

// How many frames from f + from on (up to f + n) the ring holds without a gap.
std::size_t held_end(const ring::Ring& ring, std::uint64_t f, std::size_t from,
                     std::size_t n) noexcept {
    return from >= n ? from : from + ring.held_from(f + from, n - from);
}

struct Missing {
    std::uint64_t holes = 0;
    std::uint64_t dry = 0;
};

// Plays frames f … f + n − 1 of the ring into output frames done … done + n − 1 and counts
// the frames it lacks. Frames 0 … known_held − 1 of the chunk are already known to be held.
// Held frames are gathered into stretches first, so a chunk whose frames are all present is
// one stamp scan followed by tight copy loops.
template <bool Faded>
Missing play_chunk(const ring::Ring& ring, std::uint64_t f, std::size_t n, std::uint64_t top,
                   std::span<const std::span<float>> outputs, std::size_t channels,
                   std::size_t done, std::size_t known_held, const Ramp& ramp) {
    Missing missing;
    const std::size_t capacity = ring.capacity();
    std::size_t t = 0;
    std::size_t held = std::min(known_held, n);
    while (t < n) {
        held = held_end(ring, f, held, n);
        // The held frames t … held − 1 occupy at most two contiguous runs of slots.
        while (t < held) {
            const std::uint64_t v = f + t;
            const std::size_t slot = static_cast<std::size_t>(v & ring.mask());
            const std::size_t count = std::min(held - t, capacity - slot);
            play_stretch<Faded>(Stretch{ring.frame_samples(v), ring.channels(), outputs.data(),
                                        channels, done + t, count, t},
                                ramp);
            t += count;
        }
        std::size_t gap_end = t;
        while (gap_end < n && !ring.holds(f + gap_end))
            ++gap_end;
        if (gap_end > t) {
            const std::uint64_t first = f + t;
            const std::uint64_t frames = gap_end - t;
            // Frames below top were passed over by later ones (holes); the rest has simply
            // not arrived yet (dry).
            const std::uint64_t holes =
                top > first ? std::min<std::uint64_t>(top - first, frames) : 0;
            missing.holes += holes;
            missing.dry += frames - holes;
            for (std::size_t c = 0; c < channels; ++c) {
                std::fill_n(outputs[c].data() + done + t, gap_end - t, 0.0f);
            }
            t = gap_end;
        }
        held = t;
    }
    return missing;
}

// The lengths one call works with: `total` frames to play, `kept` channels whose input is
// returned, and at most `chunk_max` frames at a time (the scratch buffers' length). A total
// or chunk of 0 means there is nothing to do.
struct BlockShape {
    std::size_t total = 0;
    std::size_t kept = 0;
    std::size_t chunk_max = 0;
};

// Audio thread: no locks, no allocation.
BlockShape block_shape(std::span<const std::span<float>> outputs,
                       std::span<const std::span<float>> buffers) noexcept {
    BlockShape shape;
    // The framework hands every channel the same length; should one be shorter, no index
    // may pass it.
    shape.total = outputs[0].size();
    for (const std::span<float>& output : outputs)
        shape.total = std::min(shape.total, output.size());
    shape.kept = std::min({outputs.size(), buffers.size(), max_channels});
    shape.chunk_max = buffers[0].size();
    for (std::size_t k = 0; k < shape.kept; ++k)
        shape.chunk_max = std::min(shape.chunk_max, buffers[k].size());
    return shape;
}

// Audio thread: no locks, no allocation. Plays one chunk of `n` frames from frame `f`,
// faded around gaps when the leeway leaves room for a fade on each side of the chunk.
Missing play_faded_or_plain(AudioRecord& counted, std::uint64_t f, std::size_t n, std::uint64_t top,
                            std::span<const std::span<float>> outputs, std::size_t channels,
                            std::size_t done, std::uint64_t fade, std::uint64_t leeway) noexcept {
    const ring::Ring& ring = counted.ring;
    if (fade == 0 || n + 2 * fade > leeway) {
        return play_chunk<false>(ring, f, n, top, outputs, channels, done, 0, Ramp{});
    }
    // Look `fade` frames past the chunk: a gap there starts the fade-out now, so the gain
    // reaches 0 by the time it is played.
    const std::size_t ahead = n + static_cast<std::size_t>(fade);
    const std::size_t held_run = ring.held_from(f, ahead);
    const float g = static_cast<float>(fade);
    const float step = held_run >= ahead ? 1.0f / g : -1.0f / g;
    const Ramp ramp{counted.fade_gain, step};
    counted.fade_gain = std::clamp(ramp.h + static_cast<float>(n) * step, 0.0f, 1.0f);
    if (ramp.h >= 1.0f && step > 0.0f) {
        // Fully open and staying open: every gain is exactly 1.
        return play_chunk<false>(ring, f, n, top, outputs, channels, done, held_run, ramp);
    }
    return play_chunk<true>(ring, f, n, top, outputs, channels, done, held_run, ramp);
}

// Audio thread: atomics only. Frames missing from the stream's start on are counted; the
// holes and dry split only from the counting mark on.
void count_missing(AudioRecord& counted, std::uint64_t f, const Missing& missing) noexcept {
    if (missing.holes + missing.dry > 0 &&
        f >= counted.total_from.load(std::memory_order_relaxed)) {
        counted.missing_frames.fetch_add(missing.holes + missing.dry, std::memory_order_relaxed);
    }
    if (f < counted.count_from.load(std::memory_order_relaxed)) return;
    if (missing.holes != 0) {
        counted.holes_frames.fetch_add(missing.holes, std::memory_order_relaxed);
    }
    if (missing.dry != 0) counted.dry_frames.fetch_add(missing.dry, std::memory_order_relaxed);
}

}  // namespace

// Audio thread: no locks, no allocation, no system call.
void serve(AudioRecord& counted, std::uint64_t now_ns, std::span<const std::span<float>> outputs,
           std::span<const std::span<float>> buffers) noexcept {
    if (outputs.empty() || buffers.empty()) return;
    const BlockShape shape = block_shape(outputs, buffers);
    if (shape.total == 0 || shape.chunk_max == 0) return;

    ring::Ring& ring = counted.ring;
    // The process call is the only writer of play_pos.
    std::uint64_t f = counted.play_pos.load(std::memory_order_relaxed);
    counted.write_block_clock(BlockClock{f, now_ns, held<std::uint32_t>(shape.total)});

    const std::uint64_t fade = counted.fade_frames.load(std::memory_order_relaxed);
    const std::uint64_t leeway = counted.leeway.load(std::memory_order_relaxed);
    // Output channels beyond the ring's play silence rather than pass their input through.
    const std::size_t channels = std::min(outputs.size(), ring.channels());
    std::array<const float*, max_channels> planes;  // only the first `kept` are used
    const std::span<const float* const> inputs(planes.data(), shape.kept);
    ring::Ring* const out_ring = counted.out_ring ? &*counted.out_ring : nullptr;

    for (std::size_t done = 0; done < shape.total;) {
        const std::size_t n = std::min(shape.total - done, shape.chunk_max);
        // The input goes back under the frame numbers of the output played with it, taken
        // straight from the outputs before they are played over. The tick thread reads the
        // outgoing ring only below out_pos, which is raised after the chunk is played.
        if (out_ring != nullptr) {
            for (std::size_t k = 0; k < shape.kept; ++k)
                planes[k] = outputs[k].data() + done;
            out_ring->write_planar(f, inputs, n);
        }
        const Missing missing =
            play_faded_or_plain(counted, f, n, ring.top(), outputs, channels, done, fade, leeway);
        for (std::size_t c = channels; c < outputs.size(); ++c) {
            std::fill_n(outputs[c].data() + done, n, 0.0f);
        }
        // Only now may the receive thread reuse the slots just played.
        ring.raise_floor(f + n);
        counted.play_pos.store(f + n, std::memory_order_release);
        count_missing(counted, f, missing);
        f += n;
        counted.out_pos.store(f, std::memory_order_release);
        done += n;
    }
}

}  // namespace corvellink::clock_end
