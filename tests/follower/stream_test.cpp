// The sending side without a network: which frames each tick sends, how they are packed,
// how resend requests are answered from the history, and losses made on purpose.

#include "corvellink/follower/stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace corvellink::follower {
namespace {

struct PlanStep {
    TickInfo tick;
    std::uint64_t from;
    std::uint64_t to;
    std::uint64_t skipped;
};

struct PlanCase {
    const char* what;
    std::uint32_t margin;
    std::uint32_t max_ahead;
    std::uint64_t limit;
    std::vector<PlanStep> steps;
};

TEST(SendPlanner, Table) {
    const std::vector<PlanCase> cases{
        {"starts a block, the latency and the margin ahead, then follows the ticks",
         10,
         100000,
         0,
         {{{1000, 128, 480}, 1618, 1746, 0},
          {{1128, 128, 480}, 1746, 1874, 0},
          {{1256, 128, 480}, 1874, 2002, 0},
          {{1256, 128, 480}, 2002, 2002, 0}}},  // the same position again sends nothing
        {"a lost tick is made up by the next",
         0,
         100000,
         0,
         {{{0, 64, 200}, 264, 328, 0}, {{192, 64, 200}, 328, 520, 0}}},
        {"a larger latency sends further ahead, a smaller one waits",
         0,
         100000,
         0,
         {{{0, 100, 200}, 300, 400, 0},
          {{100, 100, 400}, 400, 700, 0},
          {{200, 100, 50}, 700, 700, 0},
          {{400, 100, 50}, 700, 700, 0},
          {{500, 100, 50}, 700, 750, 0}}},
        {"frames that can no longer arrive in time are skipped",
         0,
         100000,
         0,
         {{{0, 100, 200}, 300, 400, 0}, {{5000, 100, 200}, 5300, 5400, 4900}}},
        {"the lead is held whatever latency a tick claims",
         0,
         1000,
         0,
         {{{0, 100, 4000000000u}, 900, 1000, 0},
          {{100, 100, 4000000000u}, 1000, 1100, 0},
          {{200, 100, 4000000000u}, 1100, 1200, 0}}},
        {"a block longer than the lead never sends frames again",
         64,
         4096,
         0,
         {{{0, 256, 3000}, 3320, 3576, 0}, {{0, 10000, 0}, 3576, 4096, 0}}},
        {"a limited stream ends at its last frame",
         0,
         100000,
         250,
         {{{0, 100, 100}, 200, 300, 0},
          {{100, 100, 100}, 300, 400, 0},
          {{200, 100, 100}, 400, 450, 0},
          {{300, 100, 100}, 450, 450, 0},
          {{9000, 100, 100}, 450, 450, 0}}},  // finished: nothing skipped, nothing sent
    };
    for (const auto& c : cases) {
        SendPlanner planner(c.margin, c.max_ahead, c.limit);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            const PlanRange r = planner.on_tick(s.tick);
            EXPECT_EQ(r.from, s.from) << c.what << ", step " << i;
            EXPECT_EQ(r.to, s.to) << c.what << ", step " << i;
            EXPECT_EQ(r.skipped, s.skipped) << c.what << ", step " << i;
        }
    }
}

TEST(SendPlanner, FirstTickWithoutLatency) {
    SendPlanner planner(0, 1000, 0);
    const PlanRange r = planner.on_tick({0, 256, 0});
    EXPECT_EQ(r.from, 256u);
    EXPECT_EQ(r.to, 512u);  // the next block, nothing beyond it
    EXPECT_EQ(planner.first_frame(), std::optional<std::uint64_t>(256));
    EXPECT_FALSE(planner.end_frame());
}

// A source whose frame f, channel c is f * 10 + c, or silence in [silent_from, silent_to).
class Ramp final : public Source {
  public:
    Ramp(std::uint8_t channels, std::uint64_t silent_from = 0, std::uint64_t silent_to = 0)
        : channels_(channels), silent_from_(silent_from), silent_to_(silent_to) {}
    void render(std::uint64_t frame, std::uint64_t, std::span<float> out) noexcept override {
        for (std::size_t i = 0; i < out.size() / channels_; ++i) {
            for (std::size_t c = 0; c < channels_; ++c) {
                const std::uint64_t f = frame + i;
                const bool silent = f >= silent_from_ && f < silent_to_;
                out[i * channels_ + c] = silent ? 0.0f : static_cast<float>(f * 10 + c);
            }
        }
    }

  private:
    std::uint8_t channels_;
    std::uint64_t silent_from_;
    std::uint64_t silent_to_;
};

struct Sent {
    wire::DataHeader header;
    std::vector<float> samples;
    std::size_t bytes = 0;
};

class Capture {
  public:
    Streamer::SendFn fn() {
        return [this](std::span<const std::uint8_t> bytes) {
            const auto packet = wire::decode(bytes);
            ASSERT_TRUE(packet);
            const auto* audio = std::get_if<wire::Audio>(&*packet);
            ASSERT_NE(audio, nullptr);
            Sent s;
            s.header = audio->header;
            s.samples.resize(audio->samples.size());
            audio->samples.copy_to(s.samples);
            s.bytes = bytes.size();
            sent.push_back(std::move(s));
        };
    }
    std::vector<Sent> sent;
};

// A streamer's options for the tests that look at one stream: room to send far ahead and a
// history of `history` frames.
StreamOptions wide_options(std::uint8_t channels, std::uint32_t claim, std::size_t history) {
    StreamOptions o;
    o.channels = channels;
    o.claim = claim;
    o.max_ahead = 100000;
    o.history = history;
    return o;
}

struct PackCase {
    std::uint8_t channels;
    std::size_t per_packet;
};

// Frames go out once each, in order, in packets of at most 1400 bytes, with the claim and
// consecutive sequence numbers; silent stretches go as silence packets without samples.
TEST(Streamer, PacksFramesOnceEach) {
    for (const auto& c : std::vector<PackCase>{{1, 340}, {2, 170}, {8, 42}, {16, 21}}) {
        Ramp source(c.channels, 3000, 3900);
        Capture capture;
        Streamer streamer(wide_options(c.channels, 0xc1a1, 8192), source, capture.fn());
        EXPECT_EQ(streamer.frames_per_packet(), c.per_packet);
        std::uint64_t position = 0;
        for (int t = 0; t < 40; ++t, position += 128)
            streamer.on_tick({position, 128, 2000});

        std::map<std::uint64_t, bool> frames;  // frame -> silent
        std::uint32_t sequence = 0;
        for (const auto& s : capture.sent) {
            EXPECT_LE(s.bytes, Streamer::max_bytes);
            EXPECT_EQ(s.header.claim, 0xc1a1u);
            EXPECT_EQ(s.header.channels, c.channels);
            EXPECT_EQ(s.header.sequence, sequence++);
            EXPECT_EQ(s.header.flags & wire::flag_repeat, 0);
            const bool silent = (s.header.flags & wire::flag_silence) != 0;
            EXPECT_EQ(s.samples.size(), silent ? 0u : std::size_t{s.header.frames} * c.channels);
            for (std::uint64_t i = 0; i < s.header.frames; ++i) {
                const std::uint64_t f = s.header.first_frame + i;
                EXPECT_TRUE(frames.emplace(f, silent).second) << "frame " << f << " sent twice";
                if (!silent) {
                    const bool quiet = f >= 3000 && f < 3900;
                    EXPECT_EQ(s.samples[i * c.channels + c.channels - 1],
                              quiet ? 0.0f : static_cast<float>(f * 10 + c.channels - 1));
                }
            }
        }
        ASSERT_FALSE(frames.empty());
        const std::uint64_t first = frames.begin()->first;
        EXPECT_EQ(first, std::uint64_t{128 + 2000});
        EXPECT_EQ(frames.rbegin()->first + 1 - first, frames.size()) << "a gap in the stream";
        EXPECT_EQ(streamer.counts().frames_sent, frames.size());
        EXPECT_EQ(streamer.counts().packets_sent, capture.sent.size());
        // Only pieces inside the silent stretch may go as silence, and most of it does.
        std::size_t silent = 0;
        for (const auto& [f, is_silent] : frames) {
            if (is_silent) {
                EXPECT_TRUE(f >= 3000 && f < 3900) << f;
                ++silent;
            }
        }
        EXPECT_GT(silent, 900u - 2 * c.per_packet);
    }
}

// A resend request is answered from the history with repeat-flagged packets carrying the
// very samples sent first; what was never sent, or is no longer kept, is not answered.
TEST(Streamer, AnswersResendsFromHistory) {
    Ramp source(2, 6200, 6300);
    Capture capture;
    Streamer streamer(wide_options(2, 7, 4096), source, capture.fn());
    std::uint64_t position = 0;
    for (; position < 6000; position += 256)
        streamer.on_tick({position, 256, 512});
    const std::uint64_t first = *streamer.planner().first_frame();
    const std::uint64_t next = streamer.planner().next_frame();
    ASSERT_GT(next, first + 4096);  // some frames have left the history already

    struct ResendCase {
        const char* what;
        std::uint64_t from;
        std::uint64_t to;
        std::uint64_t answered;
    };
    const std::vector<ResendCase> cases{
        {"a short range", next - 1000, next - 990, 10},
        {"across packets", next - 2000, next - 1500, 500},
        {"a silent stretch", 6200, 6300, 100},
        {"beyond what was sent", next - 5, next + 500, 5},
        {"all of it, long gone", 0, ~0ULL, 4096},
        {"only frames no longer kept", first, first + 10, 0},
        {"empty", 100, 100, 0},
    };
    for (const auto& c : cases) {
        capture.sent.clear();
        EXPECT_EQ(streamer.on_resend(c.from, c.to), c.answered) << c.what;
        std::uint64_t frames = 0;
        for (const auto& s : capture.sent) {
            EXPECT_NE(s.header.flags & wire::flag_repeat, 0) << c.what;
            EXPECT_GE(s.header.first_frame, c.from) << c.what;
            EXPECT_LE(s.header.first_frame + s.header.frames, c.to) << c.what;
            EXPECT_LE(s.bytes, Streamer::max_bytes);
            const bool silent = (s.header.flags & wire::flag_silence) != 0;
            for (std::uint64_t i = 0; i < s.header.frames && !silent; ++i) {
                const std::uint64_t f = s.header.first_frame + i;
                const bool quiet = f >= 6200 && f < 6300;
                EXPECT_EQ(s.samples[i * 2 + 1], quiet ? 0.0f : static_cast<float>(f * 10 + 1))
                    << c.what;
            }
            if (silent) {
                EXPECT_TRUE(s.header.first_frame >= 6200 && s.header.first_frame < 6300) << c.what;
            }
            frames += s.header.frames;
        }
        EXPECT_EQ(frames, c.answered) << c.what;
    }
    EXPECT_EQ(streamer.counts().resends_answered, 10u + 500 + 100 + 5 + 4096);
    // Asked: what lay within the frames sent, answered or not (no longer kept).
    EXPECT_EQ(streamer.counts().resends_asked, 10u + 500 + 100 + 5 + (next - first) + 10);
    EXPECT_EQ(streamer.counts().resend_requests, cases.size() - 1);  // the empty one is no request
}

// A request for frames whose last copy went out less than the hold-back ago is not answered
// (the copy and the request may have crossed); once that time has passed it is, and the
// answer starts the wait again. Frames sent at different times are judged one by one.
TEST(Streamer, HoldsBackFramesWhoseCopyMayStillBeOnItsWay) {
    constexpr std::uint64_t ms = 1'000'000;
    constexpr std::uint64_t hold = 10 * ms;
    Ramp source(2);
    Capture capture;
    Streamer streamer(wide_options(2, 7, 4096), source, capture.fn());
    // One block a millisecond: the frames of tick k went out at k ms.
    std::uint64_t t = 100 * ms;
    for (std::uint64_t position = 0; position < 2560; position += 256, t += ms)
        streamer.on_tick({position, 256, 0}, t);
    const std::uint64_t first = *streamer.planner().first_frame();
    const auto at = [&](std::uint64_t k) { return first + k * 256; };  // sent at 100 + k ms
    const std::uint64_t sent_last = t - ms;

    struct HoldCase {
        const char* what;
        std::uint64_t from;
        std::uint64_t to;
        std::uint64_t now;
        std::uint64_t hold_back;
        std::uint64_t answered;
    };
    for (const HoldCase& c : std::vector<HoldCase>{
             {"just sent", at(9), at(10), sent_last + ms, hold, 0},
             {"no hold-back", at(9), at(10), sent_last + ms, 0, 256},
             {"resent just now", at(9), at(10), sent_last + 2 * ms, hold, 0},
             {"sent long enough ago", at(0), at(1), 100 * ms + hold, hold, 256},
             {"the older half of a range", at(1), at(5), 102 * ms + hold, hold, 512},
             {"once the wait has passed again", at(9), at(10), sent_last + ms + hold, hold, 256},
         }) {
        capture.sent.clear();
        const std::uint64_t held_before = streamer.counts().resends_held_back;
        EXPECT_EQ(streamer.on_resend(c.from, c.to, c.now, c.hold_back), c.answered) << c.what;
        EXPECT_EQ(streamer.counts().resends_held_back - held_before, (c.to - c.from) - c.answered)
            << c.what;
        for (const auto& s : capture.sent)
            EXPECT_LT(s.header.first_frame, c.from + c.answered) << c.what;
    }
}

// Frames skipped after a stall are made afresh when the clock end asks for them while it
// still has room: the source renders by frame number, so they are the frames they would have
// been. Asked again, they come from the history.
TEST(Streamer, AnswersResendsForFramesSkippedAfterAStall) {
    Ramp source(2);
    Capture capture;
    Streamer streamer(wide_options(2, 7, 8192), source, capture.fn());
    streamer.on_tick({0, 256, 512});
    const PlanRange stalled = streamer.on_tick({4096, 256, 512});  // sixteen blocks later
    ASSERT_GT(stalled.skipped, 0u);
    const std::uint64_t gap = stalled.from - stalled.skipped;
    for (int round = 0; round < 2; ++round) {
        capture.sent.clear();
        EXPECT_EQ(streamer.on_resend(gap, stalled.from), stalled.skipped) << "round " << round;
        std::uint64_t expected = gap;
        for (const auto& sent : capture.sent) {
            EXPECT_NE(sent.header.flags & wire::flag_repeat, 0);
            EXPECT_EQ(sent.header.first_frame, expected);
            for (std::uint64_t i = 0; i < sent.header.frames; ++i) {
                EXPECT_EQ(sent.samples[i * 2 + 1], static_cast<float>((expected + i) * 10 + 1));
            }
            expected += sent.header.frames;
        }
        EXPECT_EQ(expected, stalled.from) << "round " << round;
    }
}

// Withheld packets are first transmissions only, about the share asked for, the same for
// the same seed; resends of withheld frames always go out.
TEST(Streamer, DropsOnPurposeOnlyFirstTransmissions) {
    Ramp source(2);
    const auto run = [&source](double percent, std::uint64_t seed, Capture& capture) {
        StreamOptions o;
        o.channels = 2;
        o.max_ahead = 100000;
        o.history = 65536;
        o.drop_percent = percent;
        o.seed = seed;
        auto streamer = std::make_unique<Streamer>(o, source, capture.fn());
        for (std::uint64_t p = 0; p < 40000; p += 256)
            streamer->on_tick({p, 256, 0});
        return streamer;
    };
    Capture a;
    Capture b;
    Capture c;
    auto sa = run(10, 42, a);
    auto sb = run(10, 42, b);
    auto sc = run(10, 43, c);
    const auto& counts = sa->counts();
    const std::uint64_t total = counts.packets_sent + counts.packets_dropped;
    EXPECT_GT(counts.packets_dropped, total * 6 / 100);
    EXPECT_LT(counts.packets_dropped, total * 14 / 100);
    EXPECT_EQ(a.sent.size(), b.sent.size());
    for (std::size_t i = 0; i < std::min(a.sent.size(), b.sent.size()); ++i) {
        ASSERT_EQ(a.sent[i].header, b.sent[i].header) << i;
    }
    EXPECT_NE(sa->counts().packets_dropped, sc->counts().packets_dropped);

    // Every frame that was withheld comes back when asked for.
    std::vector<bool> seen(sa->planner().next_frame(), false);
    for (const auto& s : a.sent) {
        for (std::uint64_t i = 0; i < s.header.frames; ++i)
            seen[s.header.first_frame + i] = true;
    }
    const std::uint64_t first = *sa->planner().first_frame();
    a.sent.clear();
    const std::uint64_t answered = sa->on_resend(first, sa->planner().next_frame());
    EXPECT_EQ(answered, sa->planner().next_frame() - first);
    EXPECT_EQ(sa->counts().packets_dropped, counts.packets_dropped);  // resends never withheld
    for (const auto& s : a.sent) {
        for (std::uint64_t i = 0; i < s.header.frames; ++i)
            seen[s.header.first_frame + i] = true;
    }
    for (std::uint64_t f = first; f < seen.size(); ++f)
        ASSERT_TRUE(seen[f]) << f;
}

// On a real network every packet goes twice, the copy repeat-flagged; a packet withheld
// on purpose is withheld with its copy.
TEST(Streamer, TwiceSendsCopies) {
    Ramp source(1);
    Capture capture;
    StreamOptions o;
    o.channels = 1;
    o.max_ahead = 100000;
    o.history = 4096;
    o.twice = true;
    Streamer streamer(o, source, capture.fn());
    streamer.on_tick({0, 340, 340});
    ASSERT_EQ(capture.sent.size(), 2u);
    EXPECT_EQ(capture.sent[0].header.sequence, capture.sent[1].header.sequence);
    EXPECT_EQ(capture.sent[0].header.flags, 0);
    EXPECT_EQ(capture.sent[1].header.flags, wire::flag_repeat);

    Capture dropped;
    o.drop_percent = 100;
    Streamer all_dropped(o, source, dropped.fn());
    all_dropped.on_tick({0, 340, 340});
    EXPECT_TRUE(dropped.sent.empty());
    EXPECT_EQ(all_dropped.counts().packets_dropped, 2u);
}

}  // namespace
}  // namespace corvellink::follower
