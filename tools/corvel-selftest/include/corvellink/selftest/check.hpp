#pragma once
// The self-test's checker: finds where a known stream lies in a host's recorded output and
// tells, frame by frame, whether it was played bit for bit; and whether the audio a follower
// got back is the host's input under the frame numbers it was played with.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvellink::selftest {

// The sample of channel `c` at frame number `n` of a known signal.
using Signal = float (*)(std::uint64_t n, std::uint32_t c);

// Interleaved frames of a recording, and which of its channels belong to one instance.
struct Recording {
    std::span<const float> samples;
    std::uint32_t channels = 0;       // channels of a frame in `samples`
    std::uint32_t first_channel = 0;  // the instance's first channel among them
    std::uint32_t width = 0;          // the instance's channel count

    [[nodiscard]] std::uint64_t frames() const noexcept {
        return channels == 0 ? 0 : samples.size() / channels;
    }
    [[nodiscard]] float at(std::uint64_t frame, std::uint32_t c) const noexcept {
        return samples[frame * channels + first_channel + c];
    }
};

struct StreamExpect {
    Signal signal = nullptr;
    std::uint64_t first_frame = 0;  // first frame number sent
    std::uint64_t frames = 0;       // frames sent from there on
    std::uint32_t edge_in = 0;      // frames at the stream's start that may be faded
    std::uint32_t edge_out = 0;     // frames before the stream's end that may be faded or cut
    // How far into the stream the first exact frame may lie; later counts as not delivered.
    std::uint64_t start_within = 0;
};

struct StreamCheck {
    bool aligned = false;
    std::int64_t offset = 0;   // frame number minus the recording's frame index
    std::uint64_t start = 0;   // first frame number played exactly
    std::uint64_t played = 0;  // frames of the stream's range that the recording holds
    std::uint64_t checked_from = 0;
    std::uint64_t checked_to = 0;  // frame numbers [checked_from, checked_to) were compared
    std::uint64_t matched = 0;     // of those, frames equal in every channel
    std::uint64_t silent = 0;      // of those, frames played as silence
    std::uint64_t wrong = 0;       // of those, frames with other samples
    std::optional<std::uint64_t> first_bad;  // frame number of the first frame that differs
    std::string problem;                     // why the check failed, empty when it passed

    [[nodiscard]] bool ok() const noexcept { return problem.empty(); }
};

// Finds the first frame of the recording that is exactly the signal at a frame number of the
// stream (searching the first 2^20 frame numbers of it, within which the signal's first
// channel must not repeat), then compares every frame from there to the end of the stream,
// leaving out the edges.
[[nodiscard]] StreamCheck check_stream(const Recording& played, const StreamExpect& expect);

struct ReturnCheck {
    std::uint64_t frames = 0;   // returned frames compared
    std::uint64_t matched = 0;  // equal to the host's input under their frame numbers
    std::uint64_t absent = 0;   // never came (all zero where the input was not), when allowed
    std::optional<std::uint64_t> first_bad;
    std::string problem;

    [[nodiscard]] bool ok() const noexcept { return problem.empty(); }
};

// The returned audio (frame k has frame number `returned_first` + k) against what the host fed
// in: its input frame index i was played as frame number i + `offset`, and frames beyond the
// input's end were fed as silence. With `absent_allowed` (a lossy network on the way back, which
// the returned audio is not repaired over) a frame of zeros is counted as absent, not as wrong;
// every frame that did come must still be the input of its own frame number, so a frame
// recorded twice or out of its place still fails.
[[nodiscard]] ReturnCheck check_returned(const Recording& returned, std::uint64_t returned_first,
                                         const Recording& input, std::int64_t offset,
                                         bool absent_allowed = false);

}  // namespace corvellink::selftest
