/*
 * Judges recorded audio against what was sent by comparing sample bits, so a change of gain, a
 * resample or a shift by one frame counts as a difference. check_stream is not told where the
 * stream lies in the recording: it finds one frame that matches exactly, takes frame number minus
 * recording index as the offset, and holds the rest of the stream to that one offset.
 * check_returned searches for nothing and relies on an offset of the same sense from its caller.
 * Both put failures into the result's problem text, which stays empty when the check held, and
 * keep no state between calls.
 */
#include "corvellink/selftest/check.hpp"

#include <algorithm>
#include <bit>
#include <unordered_map>

namespace corvellink::selftest {
namespace {

// Compared by bits: -0 is not 0 here, and a NaN equals only the same NaN.
std::uint32_t bits(float sample) noexcept {
    return std::bit_cast<std::uint32_t>(sample);
}

std::string frames_text(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

}  // namespace

StreamCheck check_stream(const Recording& played, const StreamExpect& expect) {
    StreamCheck r;
    if (expect.frames == 0 || expect.signal == nullptr) {
        r.problem = "nothing was sent";
        return r;
    }
    // A width of 0 has to stop here, since exact() would hold for any frame with no channel to
    // compare.
    if (played.width == 0 || played.first_channel + played.width > played.channels) {
        r.problem = "the recording has no such channels";
        return r;
    }
    // Frame numbers by the first channel's sample, over the first 2^20 frames of the stream.
    const std::uint64_t window = std::min<std::uint64_t>(expect.frames, std::uint64_t{1} << 20);
    std::unordered_map<std::uint32_t, std::uint64_t> frame_of;
    frame_of.reserve(static_cast<std::size_t>(window));
    for (std::uint64_t k = 0; k < window; ++k) {
        const std::uint64_t n = expect.first_frame + k;
        // emplace keeps the earliest frame number when a first-channel value repeats, so a later
        // frame with the same value is looked up under the earlier number.
        frame_of.emplace(bits(expect.signal(n, 0)), n);
    }
    const auto exact = [&](std::uint64_t index, std::uint64_t n) {
        for (std::uint32_t c = 0; c < played.width; ++c) {
            if (bits(played.at(index, c)) != bits(expect.signal(n, c))) return false;
        }
        return true;
    };
    const std::uint64_t frames = played.frames();
    // The first channel only nominates a frame number; the other channels must agree before it is
    // believed. If frame 48000 is found at index 1000, the offset is 47000 and index 1500 must
    // hold frame 48500.
    for (std::uint64_t i = 0; i < frames && !r.aligned; ++i) {
        const auto it = frame_of.find(bits(played.at(i, 0)));
        if (it == frame_of.end() || !exact(i, it->second)) continue;
        r.aligned = true;
        r.start = it->second;
        r.offset = static_cast<std::int64_t>(it->second) - static_cast<std::int64_t>(i);
    }
    if (!r.aligned) {
        r.problem = "no frame of the stream was played exactly";
        return r;
    }
    const std::uint64_t stream_end = expect.first_frame + expect.frames;
    const auto number_of = [&](std::uint64_t index) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(index) + r.offset);
    };
    // The recording holds frame numbers [offset, offset + frames).
    const std::uint64_t rec_from = r.offset < 0 ? 0 : number_of(0);
    const std::uint64_t rec_to = number_of(frames);
    const std::uint64_t lo = std::max(rec_from, expect.first_frame);
    const std::uint64_t hi = std::min(rec_to, stream_end);
    r.played = hi > lo ? hi - lo : 0;

    // The edges are left out of the comparison, and nothing before the aligned frame is compared,
    // which also keeps the index computed in the loop from going below zero.
    r.checked_from = std::max(r.start, expect.first_frame + expect.edge_in);
    const std::uint64_t wanted_to =
        stream_end > expect.edge_out ? stream_end - expect.edge_out : expect.first_frame;
    r.checked_to = std::min(wanted_to, rec_to);
    // The map holds no frame before first_frame, so this unsigned difference cannot wrap. The
    // first condition that holds names the problem, but the loop below still fills in the counts.
    if (r.start - expect.first_frame > expect.start_within) {
        r.problem = "the stream played exactly only from frame " + std::to_string(r.start) + ", " +
                    frames_text(r.start - expect.first_frame) + " after its first";
    } else if (rec_to < wanted_to) {
        r.problem =
            "the recording ends " + frames_text(wanted_to - rec_to) + " before the stream does";
    } else if (r.checked_to <= r.checked_from) {
        r.problem = "no frame of the stream is left to compare";
    }
    for (std::uint64_t n = r.checked_from; n < r.checked_to; ++n) {
        const std::uint64_t index =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(n) - r.offset);
        if (exact(index, n)) {
            ++r.matched;
            continue;
        }
        bool silent = true;
        // Compared by value, unlike exact(), so -0 counts as silence too.
        for (std::uint32_t c = 0; c < played.width && silent; ++c)
            silent = played.at(index, c) == 0.0f;
        ++(silent ? r.silent : r.wrong);
        if (!r.first_bad) r.first_bad = n;
    }
    if (r.problem.empty() && r.first_bad) {
        r.problem = frames_text(r.silent + r.wrong) + " of " +
                    std::to_string(r.checked_to - r.checked_from) + " differ (" +
                    std::to_string(r.silent) + " silent), the first at frame " +
                    std::to_string(*r.first_bad);
    }
    return r;
}

ReturnCheck check_returned(const Recording& returned, std::uint64_t returned_first,
                           const Recording& input, std::int64_t offset, bool absent_allowed) {
    ReturnCheck r;
    if (returned.width == 0 || returned.width != input.width) {
        r.problem = "the returned audio has " + std::to_string(returned.width) +
                    " channels, the host's input " + std::to_string(input.width);
        return r;
    }
    r.frames = returned.frames();
    if (r.frames == 0) {
        r.problem = "no audio came back";
        return r;
    }
    const std::int64_t input_frames = static_cast<std::int64_t>(input.frames());
    for (std::uint64_t k = 0; k < r.frames; ++k) {
        // With returned_first 48000 and offset 47000, the first returned frame is held against
        // input index 1000. The index is signed because it can fall before the input, where
        // silence is expected, as it is past the end.
        const std::int64_t i = static_cast<std::int64_t>(returned_first + k) - offset;
        bool same = true;
        bool zeros = true;
        for (std::uint32_t c = 0; c < returned.width; ++c) {
            const float fed =
                i >= 0 && i < input_frames ? input.at(static_cast<std::uint64_t>(i), c) : 0.0f;
            same = same && bits(returned.at(k, c)) == bits(fed);
            zeros = zeros && bits(returned.at(k, c)) == 0;
        }
        // Tested before the absent case, so zeros that answer a silent input count as matched, not
        // absent.
        if (same) {
            ++r.matched;
        } else if (absent_allowed && zeros) {
            ++r.absent;
        } else if (!r.first_bad) {
            r.first_bad = returned_first + k;
        }
    }
    if (r.first_bad) {
        r.problem = frames_text(r.frames - r.matched - r.absent) + " of " +
                    std::to_string(r.frames) +
                    " returned differ from the host's input, the first at frame " +
                    std::to_string(*r.first_bad);
    }
    return r;
}

}  // namespace corvellink::selftest
