// The self-test's checker against recordings made up here: it must find the stream wherever
// it lies, pass exact audio, and catch every kind of damage.

#include "corvellink/selftest/check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corvellink/follower/source.hpp"
#include "corvellink/selftest/rig.hpp"

namespace corvellink::selftest {
namespace {

// Serves both as the source of the recorded samples and, through its address in expect(), as the
// reference they are compared with, so undamaged frames at full gain can match exactly.
float signal(std::uint64_t n, std::uint32_t c) {
    return follower::test_signal(n, c);
}

// A recording of `channels` channels whose frame i plays frame number i + offset of the test
// signal in channels [first, first + width), from `from` up to `to` (frame numbers), silence
// elsewhere, with a linear fade of `fade` frames at both ends of the stream.
struct Fixture {
    // The defaults put the stream in channels 2 and 3 of four. Frame 3000 lies at recording index
    // 2000 and the last one, 14999, at index 13999, with silence on both sides.
    std::uint32_t channels = 4;
    std::uint32_t first = 2;
    std::uint32_t width = 2;
    std::int64_t offset = 1000;
    std::uint64_t frames = 20000;
    std::uint64_t from = 3000;
    std::uint64_t to = 15000;
    std::uint32_t fade = 0;
    std::vector<float> samples;

    // Rebuilds every sample from the fields, so offset and fade must be set before the call and
    // any damage to the samples done after it.
    void make() {
        samples.assign(frames * channels, 0.0f);
        for (std::uint64_t i = 0; i < frames; ++i) {
            // With a negative offset the first indices give a negative frame number, which wraps
            // to a huge unsigned value and is dropped as past `to`. At offset -500, indices 0 to
            // 499 stay silent this way.
            const std::uint64_t n =
                static_cast<std::uint64_t>(static_cast<std::int64_t>(i) + offset);
            if (n < from || n >= to) continue;
            float gain = 1.0f;
            if (fade > 0) {
                // The two ramps differ by one frame. With fade 240 the first frame has gain 1/240
                // and frame from + 239 already reaches 1, while the last 240 frames run from
                // 240/241 down to 1/241, so all of them are below full gain.
                gain = std::min({1.0f, static_cast<float>(n - from + 1) / static_cast<float>(fade),
                                 static_cast<float>(to - n) / static_cast<float>(fade + 1)});
            }
            for (std::uint32_t c = 0; c < width; ++c)
                samples[i * channels + first + c] = signal(n, c) * gain;
        }
    }
    // Takes a stream frame number, not a recording index: at(9000, 0) is sample (9000 - 1000) * 4
    // + 2 = 32002. There is no bounds check, so make() must have run and the frame must lie inside
    // the recording.
    [[nodiscard]] float& at(std::uint64_t n, std::uint32_t c) {
        return samples[static_cast<std::uint64_t>(static_cast<std::int64_t>(n) - offset) *
                           channels +
                       first + c];
    }
    [[nodiscard]] Recording recording() const { return {samples, channels, first, width}; }
    // Describes the stream from the current fields, with the fades as edges and a start allowed up
    // to 10 frames after the fade-in. Fields changed after this call do not reach the result
    // already returned.
    [[nodiscard]] StreamExpect expect() const {
        StreamExpect e;
        e.signal = &signal;
        e.first_frame = from;
        e.frames = to - from;
        e.edge_in = fade;
        e.edge_out = fade;
        e.start_within = fade + 10;
        return e;
    }
};

TEST(CheckStream, FindsTheStreamAndPassesExactAudio) {
    struct Case {
        const char* label;
        std::int64_t offset;
        std::uint32_t fade;
    };
    for (const Case c : {Case{"ahead", 1000, 0}, Case{"at zero", 0, 0}, Case{"faded", 1000, 240},
                         Case{"behind", -500, 64}}) {
        SCOPED_TRACE(c.label);
        Fixture f;
        f.offset = c.offset;
        f.fade = c.fade;
        if (c.offset < 0) f.from = 3000, f.to = 15000;
        f.make();
        const StreamCheck r = check_stream(f.recording(), f.expect());
        EXPECT_TRUE(r.ok()) << r.problem;
        EXPECT_TRUE(r.aligned);
        // The offset is frame number minus recording index, the same sense as in the fixture, so a
        // stream lying later in the recording than its frame numbers gives a negative value.
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.played, f.to - f.from);
        // Faded frames cannot match exactly, so the compared range leaves out both edges. For the
        // 240-frame fade it ends at 14760, and it begins at 3240 or at the reported start,
        // whichever is later.
        EXPECT_EQ(r.checked_from, std::max<std::uint64_t>(r.start, f.from + c.fade));
        EXPECT_EQ(r.checked_to, f.to - c.fade);
        EXPECT_EQ(r.matched, r.checked_to - r.checked_from);
        EXPECT_LE(r.start, f.from + c.fade);
    }
}

TEST(CheckStream, CatchesDamage) {
    // Each case spoils a single frame, and the counts are in frames, not samples. A frame with
    // zeros in both channels is expected as silent; one with any other mismatch, even a single
    // zeroed channel, as wrong.
    struct Case {
        const char* label;
        void (*damage)(Fixture&);
        std::uint64_t silent;
        std::uint64_t wrong;
        std::uint64_t first_bad;
    };
    const Case cases[] = {
        {"a hole", [](Fixture& f) { f.at(9000, 0) = f.at(9000, 1) = 0.0f; }, 1, 0, 9000},
        {"one channel silent", [](Fixture& f) { f.at(9000, 1) = 0.0f; }, 0, 1, 9000},
        {"lowest bit", [](Fixture& f) { f.at(8000, 0) = std::nextafter(f.at(8000, 0), 1.0f); }, 0,
         1, 8000},
        {"negative zero for a zero sample",
         [](Fixture& f) {
             // Minus zero compares equal to zero, so a frame holding one of each must still count
             // as silent and not as wrong.
             f.at(7000, 0) = 0.0f;
             f.at(7000, 1) = -0.0f;
         },
         1, 0, 7000},
        {"channels swapped", [](Fixture& f) { std::swap(f.at(6000, 0), f.at(6000, 1)); }, 0, 1,
         6000},
        {"a frame from elsewhere",
         [](Fixture& f) {
             f.at(5000, 0) = signal(5001, 0);
             f.at(5000, 1) = signal(5001, 1);
         },
         0, 1, 5000},
        {"NaN", [](Fixture& f) { f.at(4000, 1) = std::numeric_limits<float>::quiet_NaN(); }, 0, 1,
         4000},
        {"the last frame", [](Fixture& f) { f.at(14999, 0) = 0.5f; }, 0, 1, 14999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        f.make();
        // Must follow make(), which would overwrite the damage, and come before the check reads
        // the samples.
        c.damage(f);
        const StreamCheck r = check_stream(f.recording(), f.expect());
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.silent, c.silent);
        EXPECT_EQ(r.wrong, c.wrong);
        EXPECT_EQ(r.first_bad, c.first_bad);
        // The three counts must add up to the whole compared range, so no frame can drop out of
        // the tally unnoticed.
        EXPECT_EQ(r.matched + r.silent + r.wrong, r.checked_to - r.checked_from);
    }
}

TEST(CheckStream, RefusesWhatCannotBeVerified) {
    struct Case {
        const char* label;
        void (*change)(Fixture&, StreamExpect&);
        const char* problem_start;
    };
    const Case cases[] = {
        {"nothing played",
         [](Fixture& f, StreamExpect&) { std::fill(f.samples.begin(), f.samples.end(), 0.0f); },
         "no frame of the stream was played exactly"},
        {"nothing sent", [](Fixture&, StreamExpect& e) { e.frames = 0; }, "nothing was sent"},
        {"a late start: the first second missing",
         [](Fixture& f, StreamExpect&) {
             // Frames 3000 to 3999 are silenced, so the first exact frame is 4000, far beyond the
             // 10 frames of delay that expect() allows when there is no fade.
             for (std::uint64_t n = f.from; n < f.from + 1000; ++n)
                 f.at(n, 0) = f.at(n, 1) = 0.0f;
         },
         "the stream played exactly only from frame 4000"},
        {"the recording ends early",
         [](Fixture& f, StreamExpect&) { f.samples.resize((12000 - 1000) * f.channels); },
         "the recording ends 3000 frames"},
        {"another channel pair", [](Fixture& f, StreamExpect&) { f.first = 0; },
         "no frame of the stream was played exactly"},
        {"channels beyond the recording", [](Fixture& f, StreamExpect&) { f.first = 3; },
         "the recording has no such channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        f.make();
        // Taken before the change, so a case can alter the recording or the expectation
        // independently. Changing `first` after make() moves only where the checker looks: the
        // audio stays in channels 2 and 3. With `first` at 3, a width of 2 would need a fifth
        // channel.
        StreamExpect e = f.expect();
        c.change(f, e);
        const StreamCheck r = check_stream(f.recording(), e);
        EXPECT_FALSE(r.ok());
        // Searching backwards from position 0 can only match at the very start, so this tests a
        // prefix and leaves the rest of the message free.
        EXPECT_EQ(r.problem.rfind(c.problem_start, 0), 0u) << r.problem;
    }
}

TEST(CheckReturned, InputUnderTheFrameNumbersItWasPlayedWith) {
    // The host's input: frame index i; played as frame number i + 1000.
    const std::uint32_t width = 2;
    const std::int64_t offset = 1000;
    std::vector<float> input(6000 * width);
    // Every sample is distinct, nonzero and exactly representable as a float. A shifted, repeated
    // or swapped frame therefore can't match by chance, and a zero can't be mistaken for input.
    for (std::size_t k = 0; k < input.size(); ++k)
        input[k] = -static_cast<float>(k + 1) / 65536.0f;
    const Recording fed{input, width, 0, width};
    // What came back: frame numbers 2000 ... 7999, past the input's end as silence.
    const std::uint64_t returned_first = 2000;
    const auto returned_of = [&]() {
        std::vector<float> back(6000 * width, 0.0f);
        for (std::uint64_t k = 0; k < 6000; ++k) {
            // Frame 2000 carries input index 1000. The index reaches 6000 at k = 5000, so the last
            // 1000 returned frames stay zero.
            const std::int64_t i = static_cast<std::int64_t>(returned_first + k) - offset;
            for (std::uint32_t c = 0; c < width; ++c) {
                if (i < 6000)
                    back[k * width + c] = input[static_cast<std::uint64_t>(i) * width + c];
            }
        }
        return back;
    };
    {
        const auto back = returned_of();
        const ReturnCheck r = check_returned({back, width, 0, width}, returned_first, fed, offset);
        EXPECT_TRUE(r.ok()) << r.problem;
        EXPECT_EQ(r.frames, 6000u);
        // The 1000 silent frames past the end of the input count as matched too, because silence
        // is what belongs there.
        EXPECT_EQ(r.matched, 6000u);
    }
    struct Case {
        const char* label;
        std::int64_t offset;
        std::size_t damaged;  // sample index made 0, or none
        // Zero marks the case that is checked with one channel instead of two; for it only the
        // failure is tested, not the position.
        std::uint64_t first_bad;
    };
    for (const Case c : {Case{"one frame off", offset + 1, SIZE_MAX, 2000},
                         Case{"a dropped sample", offset, 2 * 100 + 1, 2100},
                         Case{"channels of another width", offset, SIZE_MAX, 0}}) {
        SCOPED_TRACE(c.label);
        auto back = returned_of();
        // Sample 2 * 100 + 1 is the second channel of returned frame 100, hence the expected first
        // bad frame 2000 + 100.
        if (c.damaged != SIZE_MAX) back[c.damaged] = 0.0f;
        const std::uint32_t w = c.first_bad == 0 ? 1 : width;
        const ReturnCheck r = check_returned({back, w, 0, w}, returned_first, fed, c.offset);
        EXPECT_FALSE(r.ok());
        if (c.first_bad != 0) {
            EXPECT_EQ(r.first_bad, c.first_bad);
        }
    }
    const ReturnCheck none = check_returned({{}, width, 0, width}, 0, fed, offset);
    EXPECT_EQ(none.problem, "no audio came back");

    // Over a lossy network frames that never came are zeros and may be allowed; a frame that
    // came twice or in another's place never is.
    {
        auto back = returned_of();
        std::fill_n(back.begin() + 300 * width, 40 * width, 0.0f);  // a packet lost
        const ReturnCheck lost =
            check_returned({back, width, 0, width}, returned_first, fed, offset, true);
        EXPECT_TRUE(lost.ok()) << lost.problem;
        // Only the 40 zeroed frames that had input to carry are absent; the silence after the
        // input's end still counts as matched.
        EXPECT_EQ(lost.absent, 40u);
        EXPECT_EQ(lost.matched, 6000u - 40u);
        EXPECT_FALSE(check_returned({back, width, 0, width}, returned_first, fed, offset).ok())
            << "zeros count as wrong unless allowed";
        // Frames 500 ... 539 written again where 540 ... 579 belong, and two frames swapped.
        std::copy_n(back.begin() + 500 * width, 40 * width, back.begin() + 540 * width);
        // The loss from above is still in the buffer. The copy spoils 40 frames and this swap two
        // more, giving the 42 that are neither matched nor absent. The first bad frame is 2540,
        // not 2300, since allowed losses are not bad.
        std::swap_ranges(back.begin() + 900 * width, back.begin() + 901 * width,
                         back.begin() + 901 * width);
        const ReturnCheck doubled =
            check_returned({back, width, 0, width}, returned_first, fed, offset, true);
        EXPECT_FALSE(doubled.ok());
        EXPECT_EQ(doubled.first_bad, returned_first + 540);
        EXPECT_EQ(doubled.frames - doubled.matched - doubled.absent, 42u);
    }
}

// The host's stop line is read back from its standard error: the last one counts (a host
// that stopped twice says so twice), and a line cut short or reworded reads as none rather
// than as made-up times.
TEST(StopTimes, ReadFromTheHostsLastStopLine) {
    const std::string line =
        "corvel-host: stop: 64 instance(s) in 183.5 ms, slowest deactivation 4.10 ms, "
        "slowest destruction 0.25 ms\n";
    const auto t = read_stop_times("corvel-host: interrupted, stopping\n" + line);
    // Has to be an ASSERT: it leaves the test when nothing was read, before the empty optional
    // would be dereferenced below.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->instances, 64u);
    EXPECT_DOUBLE_EQ(t->total_ms, 183.5);
    EXPECT_DOUBLE_EQ(t->slowest_deactivation_ms, 4.10);
    EXPECT_DOUBLE_EQ(t->slowest_destruction_ms, 0.25);

    // Stop lines with 1 and then 64 instances are followed by an unrelated message, so the reader
    // must pick the last stop line rather than the first one or simply the last line of the text.
    const auto last = read_stop_times(
        "corvel-host: stop: 1 instance(s) in 9.0 ms, slowest deactivation 1.00 ms, slowest "
        "destruction 1.00 ms\n" +
        line + "corvel-host: contract violation (module): something\n");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->instances, 64u);

    // In turn: empty text, no stop line at all, a line missing its final figure, extra words after
    // a complete line, and a word where the count belongs. None may yield partial values.
    for (const char* bad :
         {"", "corvel-host: 1000 frames at 48000 Hz\n",
          "corvel-host: stop: 64 instance(s) in 183.5 ms, slowest deactivation 4.10 ms\n",
          "corvel-host: stop: 64 instance(s) in 183.5 ms, slowest deactivation 4.10 ms, slowest "
          "destruction 0.25 ms and more\n",
          "corvel-host: stop: many instance(s) in 1 ms, slowest deactivation 1 ms, slowest "
          "destruction 1 ms\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_stop_times(bad).has_value());
    }
}

}  // namespace
}  // namespace corvellink::selftest
