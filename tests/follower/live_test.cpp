// The live-audio path without a JACK server: the process callback's work on a group, and the
// two directions' resampling loops against a simulated JACK clock and a simulated host whose
// clock drifts, its blocks read late by a jittering wake-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "corvellink/follower/live/datagram_wait.hpp"
#include "corvellink/follower/live/frame_fifo.hpp"
#include "corvellink/follower/live/jack_link.hpp"
#include "corvellink/follower/live/live_capture.hpp"
#include "corvellink/follower/live/live_return.hpp"
#include "corvellink/follower/live/rate_loop.hpp"
#include "corvellink/follower/live/lock_notice.hpp"

namespace corvellink::follower::live {
namespace {

class FakeClock final : public LiveClock {
  public:
    std::uint64_t now = 1000;  // JACK frames
    std::uint32_t rate = 48000;
    std::uint32_t frames_per_period = 256;
    std::uint64_t xrun_count = 0;
    std::uint32_t change_count = 0;
    std::uint32_t frame_time() const noexcept override { return static_cast<std::uint32_t>(now); }
    std::uint32_t sample_rate() const noexcept override { return rate; }
    std::uint32_t period() const noexcept override { return frames_per_period; }
    std::uint64_t xruns() const noexcept override { return xrun_count; }
    std::uint32_t changes() const noexcept override { return change_count; }
    bool gone() const noexcept override { return false; }
};

// A sine at 997 Hz of JACK's clock on every channel, by JACK frame number.
float sine(std::uint64_t frame, std::uint32_t rate) {
    return static_cast<float>(
        0.5 * std::sin(2 * M_PI * std::fmod(997.0 * static_cast<double>(frame) / rate, 1.0)));
}

struct Scenario {
    const char* name;
    double host_ppm;  // the host's clock against JACK's
    std::uint32_t jack_rate;
    std::uint32_t period;  // JACK's
    std::uint32_t block;   // the host's
};

class Sim {
  public:
    Sim(const Scenario& s, double seconds) : s_(s), seconds_(seconds) {
        clock_.rate = s.jack_rate;
        clock_.frames_per_period = s.period;
        group_ = std::make_unique<JackGroup>(2, 2, 1 << 16);
        capture_ = std::make_unique<LiveCapture>(*group_, clock_, 48000);
        back_ = std::make_unique<LiveReturn>(*group_, clock_, 48000, s.block);
        in_.assign(2, std::vector<float>(s.period));
        out_.assign(2, std::vector<float>(s.period));
        block_.resize(std::size_t{s.block} * 2);
    }

    // Runs the two clocks side by side; `late` gives each block's read delay in JACK frames.
    // A JACK period at `lost_period_at` seconds is lost (an xrun: its audio never arrives);
    // from `stall_at` seconds JACK's callback runs `stall` frames late once (its audio comes,
    // but after the session needed it).
    // At `raise_at` seconds the link's latency rises by `raise` frames (the instance's).
    template <class Late>
    void run(Late late, double lost_period_at = -1, double stall_at = -1, std::uint64_t stall = 0,
             double raise_at = -1, std::uint32_t raise = 0) {
        const double host_frames_per_jack_frame = 48000.0 * (1 + s_.host_ppm * 1e-6) / s_.jack_rate;
        const auto end = static_cast<std::uint64_t>(seconds_ * s_.jack_rate);
        std::uint64_t next_period = clock_.now;
        double next_block = static_cast<double>(clock_.now) + 10;
        std::uint64_t frame = 100000;
        std::uint64_t returned = 0;
        while (clock_.now < end) {
            const auto block_at = static_cast<std::uint64_t>(next_block) + late();
            if (stall_at >= 0 &&
                next_period >= static_cast<std::uint64_t>(stall_at * s_.jack_rate)) {
                stall_at = -1;
                stalled_until_ = next_period + stall;
            }
            if (next_period <= block_at && stalled_until_ <= block_at) {
                // Not before the handling of the last block is over.
                clock_.now = std::max({clock_.now, next_period, stalled_until_});
                if (lost_period_at >= 0 &&
                    next_period >= static_cast<std::uint64_t>(lost_period_at * s_.jack_rate)) {
                    lost_period_at = -1;
                    jack_frame_ += s_.period;  // what it would have captured is gone
                    ++clock_.xrun_count;
                } else {
                    cycle_ = next_period;
                    period();
                }
                next_period += s_.period;
                continue;
            }
            clock_.now = block_at;
            if (raise_at >= 0 && block_at >= static_cast<std::uint64_t>(raise_at * s_.jack_rate)) {
                // The link's latency rises: this block's range is that much longer.
                raise_at = -1;
                capture_->latency_rose(raise);
                std::vector<float> longer(std::size_t{raise} * 2);
                capture_->render(frame, 0, longer);
                frame += raise;
            }
            const std::uint64_t read_at = clock_.now;  // the tick's
            capture_->render(frame, 0, block_);
            busy(s_.block);
            for (std::size_t i = 0; i < s_.block; ++i)
                rendered_.push_back(block_[i * 2]);
            // The instance returns what it got, a block at a time, in packets of at most
            // `packet_frames`; each is read once the session has handled the one before.
            const std::uint32_t piece = packet_frames > 0 ? packet_frames : s_.block;
            for (std::uint32_t at = 0; at < s_.block; at += piece) {
                const std::uint32_t n = std::min(piece, s_.block - at);
                wire::Audio audio;
                std::vector<float> samples(block_.begin() + at * 2, block_.begin() + (at + n) * 2);
                audio.header.first_frame = returned + at;
                audio.header.frames = static_cast<std::uint16_t>(n);
                audio.header.channels = 2;
                audio.samples = wire::Samples(std::span<const std::uint8_t>(
                    reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 4));
                const std::uint64_t waited =
                    (clock_.now - read_at) * std::uint64_t{1'000'000'000} / s_.jack_rate;
                back_->on_audio(audio, waited);
                busy(n);
            }
            returned += s_.block;
            frame += s_.block;
            next_block += s_.block / host_frames_per_jack_frame;
        }
    }

    // The session's handling of `frames` takes time: JACK's clock moves on meanwhile, by
    // `busy_per_frame` of a frame each, the share swinging by `busy_swing` of itself every
    // 37 s (the load beside it coming and going).
    void busy(std::uint32_t frames) {
        const double t = static_cast<double>(clock_.now) / s_.jack_rate;
        const double share = busy_per_frame * (1 + busy_swing * std::sin(2 * M_PI * t / 37));
        busy_carry_ += frames * share;
        const auto whole = static_cast<std::uint64_t>(busy_carry_);
        busy_carry_ -= static_cast<double>(whole);
        clock_.now += whole;
    }

    void period() {
        const float* in[2] = {in_[0].data(), in_[1].data()};
        float* out[2] = {out_[0].data(), out_[1].data()};
        for (std::uint32_t i = 0; i < s_.period; ++i)
            in_[0][i] = in_[1][i] = sine(jack_frame_++, s_.jack_rate);
        serve_period(*group_, static_cast<std::uint32_t>(cycle_), s_.period, in, out);
        played_.insert(played_.end(), out_[0].begin(), out_[0].end());
    }

    const Scenario& s_;
    double seconds_;
    FakeClock clock_;
    std::unique_ptr<JackGroup> group_;
    std::unique_ptr<LiveCapture> capture_;
    std::unique_ptr<LiveReturn> back_;
    std::vector<std::vector<float>> in_, out_;
    std::vector<float> block_;
    std::uint32_t packet_frames = 0;  // of the returned audio; 0: a block a packet
    double busy_per_frame = 0;
    double busy_swing = 0;
    double busy_carry_ = 0;
    std::uint64_t jack_frame_ = 0;
    std::uint64_t stalled_until_ = 0;
    std::uint64_t cycle_ = 0;      // the frame time of the period being served
    std::vector<float> rendered_;  // what went to the instance, channel 0
    std::vector<float> played_;    // what JACK played back, channel 0
};

constexpr Scenario scenarios[] = {
    {"same clocks", 0, 48000, 256, 128},
    {"host 1000 ppm fast", 1000, 48000, 256, 128},
    {"host 1000 ppm slow", -1000, 48000, 256, 128},
    {"44.1 kHz JACK", 100, 44100, 256, 128},
    {"long period, short block", -100, 48000, 1024, 64},
    {"short period, long block", 100, 48000, 32, 512},
};

// The age of the audio the instance got, second by second, in JACK frames up to a constant:
// where the phase of JACK's 997 Hz stands in each second of what was rendered.
std::vector<double> age_per_second(const std::vector<float>& rendered, const Scenario& s) {
    const double cycles_per_frame = 997.0 / (48000.0 * (1 + s.host_ppm * 1e-6));
    std::vector<double> age;
    double turns_before = 0;
    for (std::size_t begin = 0; begin + 48000 <= rendered.size(); begin += 48000) {
        double re = 0, im = 0;
        for (std::size_t n = begin; n < begin + 48000; ++n) {
            const double turn =
                2 * M_PI * std::fmod(cycles_per_frame * static_cast<double>(n), 1.0);
            re += rendered[n] * std::cos(turn);
            im += rendered[n] * std::sin(turn);
        }
        double turns = std::atan2(re, im) / (2 * M_PI);
        if (!age.empty()) turns += std::round(turns_before - turns);
        turns_before = turns;
        age.push_back(-turns * s.jack_rate / 997.0);
    }
    return age;
}

// Once locked, the audio the instance gets is as old as it was at the lock, whatever JACK's
// period and the host's block: its sine neither drifts in phase nor in frequency.
// A lock is told once; after JACK changes, the direction's old lock still shows until the
// direction has started again, and only the lock after that is told as the re-lock.
TEST(LockNotice, TellsEachLockOnceAndTheReLockOnlyAfterTheRestart) {
    LiveFigures f;
    LockNotice notice;
    EXPECT_FALSE(notice.due(f)) << "not locked yet";
    f.lock_s = 5.1;
    EXPECT_TRUE(notice.due(f));
    EXPECT_FALSE(notice.due(f)) << "told once";
    // The session has seen JACK's change; the direction has not re-locked yet.
    EXPECT_FALSE(notice.due(f)) << "the old lock is not the re-lock";
    f.relocks = 1;
    f.lock_s.reset();
    EXPECT_FALSE(notice.due(f));
    f.lock_s = 7.4;
    EXPECT_TRUE(notice.due(f));
    EXPECT_FALSE(notice.due(f));
    // A re-lock that came and went between two looks still starts over.
    f.relocks = 2;
    EXPECT_TRUE(notice.due(f));
}

TEST(LiveLoops, TheAudioKeepsItsAgeOnceLocked) {
    constexpr Scenario cases[] = {
        {"period 128, blocks of 64", -100, 48000, 128, 64},
        {"period 32, blocks of 64", -100, 48000, 32, 64},
        {"period 128, blocks of 128", -100, 48000, 128, 128},
        {"period 256, blocks of 128", 100, 48000, 256, 128},
    };
    for (const auto& s : cases) {
        SCOPED_TRACE(s.name);
        Sim sim(s, 90);
        std::mt19937 random(7);
        std::exponential_distribution<double> delay(1.0 / (0.0001 * s.jack_rate));
        sim.run([&] { return static_cast<std::uint64_t>(delay(random)); });
        const LiveFigures f = sim.capture_->finish();
        ASSERT_TRUE(f.lock_s.has_value());
        EXPECT_EQ(f.frames_lost(), 0u);
        const std::vector<double> age = age_per_second(sim.rendered_, s);
        ASSERT_GT(age.size(), 80u);
        const auto from = static_cast<std::size_t>(*f.lock_s) + 5;
        const auto [lo, hi] =
            std::minmax_element(age.begin() + static_cast<std::ptrdiff_t>(from), age.end());
        EXPECT_LT(*hi - *lo, 2.0) << "from second " << from << ": " << *lo << " to " << *hi;
    }
}

// Handling a block takes the session a while (rendering it, then resampling each packet that
// comes back, every one read only after the one before), and how long swings with the load.
// What JACK plays back keeps its age all the same, and the ratio its steadiness: the return's
// queue is read as of when its packets came, not as of when the session got to them.
TEST(LiveLoops, TheReturnKeepsItsAgeWhileHandlingABlockTakesLonger) {
    constexpr Scenario cases[] = {
        {"period 1024, blocks of 512", -100, 48000, 1024, 512},
        {"period 128, blocks of 512", -100, 48000, 128, 512},
        {"period 1024, blocks of 128", 100, 48000, 1024, 128},
        {"period 256, blocks of 128", 100, 48000, 256, 128},
    };
    for (const auto& s : cases) {
        SCOPED_TRACE(s.name);
        Sim sim(s, 90);
        sim.packet_frames = 170;
        // About 0.6 ms for a block of 512 and its packets, from a fifth of that to nearly twice.
        sim.busy_per_frame = 0.03;
        sim.busy_swing = 0.8;
        std::mt19937 random(7);
        std::exponential_distribution<double> delay(1.0 / (0.0001 * s.jack_rate));
        sim.run([&] { return static_cast<std::uint64_t>(delay(random)); });
        const LiveFigures in = sim.capture_->finish();
        const LiveFigures back = sim.back_->finish();
        ASSERT_TRUE(in.lock_s.has_value());
        ASSERT_TRUE(back.lock_s.has_value());
        EXPECT_LT(*back.lock_s, 10.0);
        EXPECT_NEAR(back.drift_ppm, s.host_ppm, 0.5);
        EXPECT_LT(back.drift_spread_ppm, 1.0);
        EXPECT_EQ(back.frames_lost(), 0u) << back.frames_inserted << " in, " << back.frames_dropped
                                          << " dropped, " << back.frames_short << " short";
        // JACK's sine, there and back: both directions' latencies, by JACK's clock.
        const std::vector<double> age =
            age_per_second(sim.played_, Scenario{"JACK", 0, 48000, s.period, s.block});
        ASSERT_GT(age.size(), 80u);
        const auto from = static_cast<std::size_t>(std::max(*in.lock_s, *back.lock_s)) + 5;
        const auto [lo, hi] =
            std::minmax_element(age.begin() + static_cast<std::ptrdiff_t>(from), age.end());
        EXPECT_LT(*hi - *lo, 2.0) << "from second " << from << ": " << *lo << " to " << *hi;
    }
}

TEST(LiveLoops, LockWithinTenSecondsAndHoldTheDriftSteady) {
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        Sim sim(s, 60);
        std::mt19937 random(7);
        // Most blocks are read within 100 us, a few up to 3 ms late.
        std::exponential_distribution<double> delay(1.0 / (0.0001 * s.jack_rate));
        sim.run([&] {
            double d = delay(random);
            if (random() % 500 == 0) d += 0.003 * s.jack_rate;
            return static_cast<std::uint64_t>(d);
        });
        for (const LiveFigures& f : {sim.capture_->finish(), sim.back_->finish()}) {
            ASSERT_TRUE(f.lock_s.has_value());
            EXPECT_LT(*f.lock_s, 10.0);
            EXPECT_NEAR(f.drift_ppm, s.host_ppm, 0.5);
            EXPECT_LT(f.drift_spread_ppm, 1.0);
            EXPECT_EQ(f.frames_lost(), 0u) << f.frames_inserted << " in, " << f.frames_dropped
                                           << " dropped, " << f.frames_short << " short";
        }
    }
}

// An xrun loses a period of JACK's audio on its way in: it is counted, the gap is made up with
// silence (never played as garbage, never pulled in by bending the ratio), and the drift and
// the latency stay where they were.
TEST(LiveLoops, LostPeriodIsFilledWithSilenceWithoutMovingTheRatio) {
    const Scenario s{"xrun", 100, 48000, 256, 128};
    Sim sim(s, 40);
    std::mt19937 random(3);
    std::exponential_distribution<double> delay(1.0 / (0.0001 * s.jack_rate));
    sim.run([&] { return static_cast<std::uint64_t>(delay(random)); }, 25.0);
    const LiveFigures f = sim.capture_->finish();
    ASSERT_TRUE(f.lock_s.has_value());
    EXPECT_EQ(f.xruns, 1u);
    EXPECT_NEAR(static_cast<double>(f.frames_inserted), 256.0, 2.0);
    EXPECT_EQ(f.frames_dropped + f.frames_short, 0u);
    EXPECT_LT(f.drift_spread_ppm, 1.0);
    // Around the loss, second by second.
    for (std::size_t i = 22; i < 30 && i < f.drift_per_second.size(); ++i)
        EXPECT_NEAR(f.drift_per_second[i], f.drift_ppm, 1.0) << "second " << i;
}

// JACK's callback comes 10 ms late once: the session finds the queue dry for a moment. What
// that costs is played as silence and taken out again after, counted; the ratio stays put.
TEST(LiveLoops, LateCallbackCostsFramesNotTheRatio) {
    const Scenario s{"late callback", -100, 48000, 256, 128};
    Sim sim(s, 40);
    std::mt19937 random(5);
    std::exponential_distribution<double> delay(1.0 / (0.0001 * s.jack_rate));
    sim.run([&] { return static_cast<std::uint64_t>(delay(random)); }, -1, 25.0, 480);
    const LiveFigures f = sim.capture_->finish();
    ASSERT_TRUE(f.lock_s.has_value());
    EXPECT_GT(f.frames_short, 0u);
    EXPECT_EQ(f.frames_dropped, f.frames_short);
    EXPECT_LT(f.drift_spread_ppm, 1.0);
    for (std::size_t i = 22; i < 35 && i < f.drift_per_second.size(); ++i)
        EXPECT_NEAR(f.drift_per_second[i], f.drift_ppm, 1.0) << "second " << i;
}

// The link's latency rises mid-stream (the host's blocks grew irregular): the stream's next
// range is that much longer at once. The input takes the rise in silence, counted apart from
// what was lost, and neither the lock nor the ratio moves: below half a long period the rise
// once looked like drift, which the loop chased by hundreds of ppm for tens of seconds.
TEST(LiveLoops, LatencyRiseIsSilenceWithoutMovingTheRatio) {
    for (const Scenario& s : {Scenario{"short period", 1000, 48000, 256, 128},
                              Scenario{"long period", 100, 48000, 1024, 128}}) {
        SCOPED_TRACE(s.name);
        Sim sim(s, 40);
        std::mt19937 random(11);
        std::exponential_distribution<double> delay(1.0 / (0.0001 * s.jack_rate));
        sim.run([&] { return static_cast<std::uint64_t>(delay(random)); }, -1, -1, 0, 20.0, 256);
        const LiveFigures f = sim.capture_->finish();
        ASSERT_TRUE(f.lock_s.has_value());
        EXPECT_EQ(f.relocks, 0u);
        EXPECT_EQ(f.frames_latency, 256u);
        EXPECT_EQ(f.frames_lost(), 0u) << f.frames_inserted << " in, " << f.frames_dropped
                                       << " dropped, " << f.frames_short << " short";
        EXPECT_NEAR(f.drift_ppm, s.host_ppm, 0.5);
        EXPECT_LT(f.drift_spread_ppm, 1.0);
        for (std::size_t i = 17; i < 30 && i < f.drift_per_second.size(); ++i)
            EXPECT_NEAR(f.drift_per_second[i], f.drift_ppm, 1.0) << "second " << i;
    }
}

// The stream starts before JACK has served the new group's first period (a long period): the
// marks say nothing yet, so the start waits for them instead of taking the server's whole life
// as audio lost.
TEST(LiveLoops, StartBeforeTheFirstPeriodLosesNothing) {
    const Scenario s{"first period late", 100, 48000, 1024, 64};
    Sim sim(s, 30);
    sim.run([] { return std::uint64_t{0}; }, -1, 0.0, 4096);
    const LiveFigures f = sim.capture_->finish();
    ASSERT_TRUE(f.lock_s.has_value());
    EXPECT_EQ(f.frames_lost(), 0u) << f.frames_inserted << " in, " << f.frames_dropped
                                   << " dropped, " << f.frames_short << " short";
}

// The paths that run once a period or once a block allocate nothing once running.
TEST(LiveLoops, WarmPathsAllocateNothing) {
    FakeClock clock;
    JackGroup group(2, 2, 1 << 16);
    LiveCapture capture(group, clock, 48000);
    LiveReturn back(group, clock, 48000, 128);
    std::vector<float> in(256, 0.25f), out0(256), out1(256), block(256);
    const float* planes[2] = {in.data(), in.data()};
    float* outs[2] = {out0.data(), out1.data()};
    std::vector<float> samples(256, 0.125f);
    wire::Audio audio;
    audio.header.frames = 128;
    audio.header.channels = 2;
    audio.samples = wire::Samples(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 4));
    std::uint64_t frame = 1000;
    const auto step = [&] {
        clock.now += 128;
        if (clock.now % 256 == 0) serve_period(group, clock.frame_time(), 256, planes, outs);
        capture.render(frame, 0, block);
        audio.header.first_frame = frame;
        back.on_audio(audio);
        frame += 128;
    };
    for (int i = 0; i < 48000 * 3 / 128; ++i)  // past the return's start and the first windows
        step();
    test::CountAllocations count;
    for (int i = 0; i < 48000 / 128; ++i)
        step();
    EXPECT_EQ(count.count(), 0u);
}

// The drift is noted once a second passed, every second a value; a clock that leaps by years
// (or to infinity) fills what room there is and returns at once rather than stepping through.
TEST(LiveFigures, NotesEverySecondPassedAndSurvivesALeapingClock) {
    RateLoop loop;
    LiveFigures f;
    f.drift_per_second.reserve(8);
    double next = 1.0;
    f.note(0.5, next, loop);
    EXPECT_TRUE(f.drift_per_second.empty());
    f.note(3.2, next, loop);
    EXPECT_EQ(f.drift_per_second.size(), 3u);
    EXPECT_EQ(next, 4.0);
    for (const double leap : {1e15, std::numeric_limits<double>::infinity()}) {
        f.note(leap, next, loop);
        EXPECT_EQ(f.drift_per_second.size(), 8u);
        EXPECT_EQ(f.drift_per_second.capacity(), 8u);
    }
}

// A tick and the packets returned with it are read one after another, each once the one before
// was handled: those read at once after the last was handled count from the first of the run;
// one read after a pause (the session waited for it) starts a run of its own.
TEST(DatagramWait, CountsFromTheFirstOfTheDatagramsThatCameTogether) {
    struct Step {
        const char* what;
        std::uint64_t read_us, handled_us, waited_us;
    };
    constexpr Step steps[] = {
        {"the first datagram", 1000, 1300, 0},
        {"read at once after it", 1305, 1400, 305},
        {"and the next", 1420, 1500, 420},
        {"the next block, after a wait", 11000, 11200, 0},
        {"read 60 us after that was handled", 11260, 11300, 0},
        {"read 40 us after", 11340, 11350, 80},
        {"the clock behind the last handling", 11340, 11400, 0},
    };
    DatagramWait wait;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(wait.read(step.read_us * 1000), step.waited_us * 1000);
        wait.handled(step.handled_us * 1000);
    }
}

// What the process callback does with a group: a port without a connection is silence, a
// full queue drops the newest audio and says how much, and the return plays silence when it
// has nothing, counted only once it has begun.
TEST(ServePeriod, SilenceForAMissingPortAndCountsForFullAndEmptyQueues) {
    JackGroup group(2, 2, 512);
    std::vector<float> left(256, 0.5f), got0(256, 9.0f), got1(256, 9.0f);
    const float* planes[2] = {left.data(), nullptr};
    float* outs[2] = {got0.data(), got1.data()};
    serve_period(group, 100, 256, planes, outs);
    EXPECT_EQ(group.disconnected.load(), 1u);
    std::vector<float> read(512);
    ASSERT_EQ(group.to_instance.try_read(read.data(), 256), 256u);
    for (std::size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(read[i * 2], 0.5f);
        ASSERT_EQ(read[i * 2 + 1], 0.0f);
    }
    EXPECT_EQ(got0[0], 0.0f);  // nothing to return yet: silence, not what the buffer held
    EXPECT_EQ(group.back_short.load(), 0u);
    group.back_started.store(true);
    serve_period(group, 356, 256, planes, outs);
    EXPECT_EQ(group.back_short.load(), 256u);
    // The queue holds what it has room for and counts the rest as dropped; its count (what
    // the session steers by) is what went in.
    const std::size_t room = group.to_instance.capacity() - group.to_instance.readable();
    const std::size_t periods = room / 256 + 2;
    std::uint32_t at = 356;
    for (std::size_t i = 0; i < periods; ++i)
        serve_period(group, at += 256, 256, planes, outs);
    EXPECT_EQ(group.capture_dropped.load(), periods * 256 - room);
    const Mark mark = Mark::unpack(group.captured.load());
    EXPECT_EQ(mark.frame_time, at);
    EXPECT_EQ(mark.count, 2 * 256 + room);
}

}  // namespace
}  // namespace corvellink::follower::live
