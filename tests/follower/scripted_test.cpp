// The follower's session against a scripted instance on 127.0.0.1: a peer that grants the
// claim and then ticks, answers, pauses or falls silent exactly when a case says so, which a
// real clock end on a loaded machine cannot be made to do on cue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvellink/follower/session.hpp"
#include "corvellink/units.hpp"
#include "peer.hpp"

namespace corvellink::follower {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t rate = 48000;
constexpr std::uint16_t period = 128;
constexpr std::uint32_t start_latency = 48;

struct Script {
    int queued_ticks = 0;     // ticks sent in one burst right after the grant, as if queued up
    bool answer_asks = true;  // a Report applies a latency request, as a clock end's chores
                              // thread does, a while after it came
    std::optional<std::chrono::milliseconds> pause_after;  // ticks stop then, renewals answered
    std::optional<std::chrono::milliseconds> pause_for;    // and start again after this long
    std::optional<std::chrono::milliseconds> die_after;    // nothing at all is sent any more
    std::uint32_t latency = start_latency;                 // the instance's own latency
    // The block allowance the ticks carry beyond it, and what it grows to later.
    std::uint32_t allowance = 0;
    std::optional<std::chrono::milliseconds> allowance_grows_after;
    std::uint32_t allowance_then = 0;
    bool reports = false;        // a Report at the grant and every second, as a clock end's
    bool returns_audio = false;  // a block of returned (silent) audio with every tick
};

// Scripts of one change each.
template <class Field, class Value>
Script with(Field Script::*field, Value value) {
    Script s;
    s.*field = value;
    return s;
}

// What the scripted instance saw of the follower's stream.
struct Seen {
    std::optional<std::uint64_t> first_audio;          // first frame of the first audio packet
    std::uint64_t position_then = 0;                   // of the last tick sent before it
    std::uint32_t latency_then = 0;                    // in force when it came
    std::optional<Clock::duration> first_audio_after;  // since the grant
    int holds = 0;
    int asks = 0;
    std::uint64_t returned_frames = 0;
};

// Grants any claim, then ticks a period every 2.67 ms (a 128-frame host at 48 kHz).
class ScriptedInstance {
  public:
    explicit ScriptedInstance(Script script) : script_(script) {
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedInstance() {
        quit_.store(true);
        thread_.join();
    }
    ScriptedInstance(const ScriptedInstance&) = delete;
    ScriptedInstance& operator=(const ScriptedInstance&) = delete;

    [[nodiscard]] net::Endpoint endpoint() const { return peer_.endpoint(); }
    [[nodiscard]] Seen seen() const {
        const std::lock_guard lock(mutex_);
        Seen s = seen_;
        s.returned_frames = returned_frames_.load();
        return s;
    }
    // Until every tick of the script's burst is out, so that all of them wait in the
    // follower's queue: sent while the follower reads, the burst's later ticks would come
    // after its stream had begun, late for real.
    void wait_queued() const {
        std::unique_lock lock(mutex_);
        queued_.wait_for(lock, 5s, [this] { return burst_sent_; });
    }

  private:
    void tick(const net::Endpoint& to) {
        wire::DataHeader h;
        h.kind = wire::DataKind::tick;
        h.claim = claim_;
        h.sequence = sequence_++;
        h.first_frame = position_;
        h.frames = period;
        h.latency = latency_ + allowance_;
        wire::encode(bytes_, h, {});
        peer_.send(bytes_, to);
        if (script_.returns_audio) {
            wire::DataHeader a;
            a.kind = wire::DataKind::audio;
            a.claim = claim_;
            a.channels = 2;
            a.first_frame = position_;
            a.frames = period;
            a.flags = wire::flag_silence;
            wire::encode(bytes_, a, {});
            peer_.send(bytes_, to);
            returned_frames_.fetch_add(period);
        }
        last_tick_position_ = position_;
        position_ += period;
    }

    void run() {
        const auto tick_every =
            std::chrono::nanoseconds(std::uint64_t{period} * 1'000'000'000 / rate);
        std::optional<net::Endpoint> holder;
        Clock::time_point granted_at;
        Clock::time_point next_tick;
        Clock::time_point next_report;
        while (!quit_.load()) {
            const auto now = Clock::now();
            const auto since = now - granted_at;
            const bool dead = holder && script_.die_after && since >= *script_.die_after;
            const bool paused =
                holder && script_.pause_after && since >= *script_.pause_after &&
                (!script_.pause_for || since < *script_.pause_after + *script_.pause_for);
            if (answer_at_ && now >= *answer_at_ && holder) {
                answer_at_.reset();
                latency_ = answer_.leeway;
                answered_ = answer_;
                peer_.send(wire::Control{answer_}, *holder);
            }
            if (holder && script_.allowance_grows_after &&
                since >= *script_.allowance_grows_after) {
                allowance_ = script_.allowance_then;
            }
            if (holder && script_.reports && !dead && now >= next_report) {
                report(*holder);
                next_report += 1s;
            }
            if (holder && !dead && !paused && now >= next_tick) {
                tick(*holder);
                next_tick += tick_every;
                if (next_tick < now) next_tick = now + tick_every;
            }
            auto received = peer_.receive(1ms);
            if (!received || !received->packet || dead) continue;
            const std::lock_guard lock(mutex_);
            if (const auto* hold = received->control<wire::Hold>()) {
                ++seen_.holds;
                peer_.send(wire::Control{wire::Granted{hold->claim, rate, 2, 2, 4096, 0}},
                           received->from);
                if (!holder) {
                    holder = received->from;
                    claim_ = hold->claim;
                    granted_at = Clock::now();
                    next_tick = granted_at + tick_every;
                    next_report = granted_at;
                    for (int i = 0; i < script_.queued_ticks; ++i)
                        tick(*holder);
                    burst_sent_ = true;
                    queued_.notify_all();
                }
            } else if (const auto* ask = received->control<wire::Ask>()) {
                ++seen_.asks;
                if (script_.answer_asks && answer_.ask_seq != ask->sequence) {
                    answer_.claim = claim_;
                    answer_.leeway = ask->leeway;
                    answer_.ask_seq = ask->sequence;
                    answer_.ask_code = wire::Report::code_applied;
                    answer_at_ = Clock::now() + 100ms;
                }
            } else if (const auto* audio = received->audio(); audio && !seen_.first_audio) {
                seen_.first_audio = audio->header.first_frame;
                seen_.position_then = last_tick_position_;
                seen_.latency_then = latency_;
                seen_.first_audio_after = Clock::now() - granted_at;
            }
        }
    }

    // The latency state as a clock end's Report tells it, with the last answer given.
    void report(const net::Endpoint& to) {
        wire::Report r = answered_;
        r.claim = claim_;
        r.leeway_base = latency_;
        r.leeway = latency_;
        r.allowance = allowance_;
        peer_.send(wire::Control{r}, to);
    }

    Script script_;
    test::Peer peer_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable queued_;
    bool burst_sent_ = false;
    Seen seen_;
    std::atomic<std::uint64_t> returned_frames_{0};
    wire::Bytes bytes_;
    std::uint32_t claim_ = 0;
    std::uint32_t sequence_ = 0;
    std::uint64_t position_ = 1'000'000;
    std::uint64_t last_tick_position_ = 0;
    std::uint32_t latency_ = script_.latency;
    std::uint32_t allowance_ = script_.allowance;
    wire::Report answer_;
    wire::Report answered_;
    std::optional<Clock::time_point> answer_at_;
};

struct Followed {
    RunResult result;
    std::string log;
};

Followed follow(const ScriptedInstance& instance, Options o, const std::atomic<bool>& stop) {
    o.to = instance.endpoint();
    o.instance = "";
    o.source.kind = SourceKind::test;
    o.wait_seconds = 2;
    o.realtime = false;
    Followed f;
    std::mutex mutex;
    Output output;
    output.log = [&](std::string_view line) {
        // The session logs the grant before it reads anything more: it stays there, as a
        // session still getting ready would, until the instance's queued ticks are all out.
        if (line.starts_with("granted: ")) instance.wait_queued();
        const std::lock_guard lock(mutex);
        f.log += std::string(line) + "\n";
    };
    f.result = run(o, stop, output);
    return f;
}

// --- The stream's start --------------------------------------------------------------------

struct StartCase {
    const char* what;
    Script script;
    std::optional<double> latency_ms;
    std::uint32_t latency;               // the stream must start under this one
    std::chrono::milliseconds earliest;  // and not before this long after the grant
    const char* log;                     // a line that must be logged, if any
};

// The stream starts a block, the latency and the margin after the newest tick: never after a
// tick that waited in the queue behind others (its block began long ago), and, when a latency
// was asked for, under the latency the instance answered with (or, should no answer come, the
// one in force after a bounded wait, said so in the log).
TEST(ScriptedStart, FromTheNewestTickUnderTheLatencyAskedFor) {
    const std::uint32_t margin = rate * 2 / 1000;
    for (const StartCase& c : {
             StartCase{"twelve ticks queued up", with(&Script::queued_ticks, 12), std::nullopt,
                       start_latency, 0ms, nullptr},
             StartCase{"20 ms asked for and applied", Script(), 20.0, rate / 50, 100ms,
                       "latency request: answer 1 (applied)"},
             StartCase{"20 ms asked for, never answered", with(&Script::answer_asks, false), 20.0,
                       start_latency, 1900ms,
                       "latency request: no answer within 2000 ms; starting at the "
                       "instance's latency of 48 frames"},
         }) {
        SCOPED_TRACE(c.what);
        ScriptedInstance instance(c.script);
        Options o;
        o.seconds = 0.2;
        o.latency_ms = c.latency_ms;
        const std::atomic<bool> stop{false};
        const Followed f = follow(instance, o, stop);
        EXPECT_EQ(f.result.exit_code, exit_ok) << f.log;
        const Seen seen = instance.seen();
        ASSERT_TRUE(seen.first_audio) << f.log;
        EXPECT_EQ(seen.latency_then, c.latency);
        // The block after the tick it started from, the latency and the margin on; that tick
        // is the newest, or the one before should another have gone out meanwhile.
        const std::uint64_t from = *seen.first_audio - (period + c.latency + margin);
        EXPECT_EQ(from % period, 1'000'000u % period);
        EXPECT_LE(seen.position_then - from, period) << "started from a tick that had queued up";
        EXPECT_GE(*seen.first_audio_after, c.earliest);
        if (c.log) {
            EXPECT_NE(f.log.find(c.log), std::string::npos) << f.log;
        }
        EXPECT_EQ(f.result.summary.first_frame, seen.first_audio);
    }
}

// The tick lag is the stream's: a hundred ticks that queued up before it (267 ms of blocks,
// all arriving at once) neither count as late nor pull down the line that the on-time ticks
// after them are measured against.
TEST(ScriptedStart, TicksQueuedBeforeTheStreamAreNoLag) {
    ScriptedInstance instance(with(&Script::queued_ticks, 100));
    Options o;
    o.seconds = 0.3;
    const std::atomic<bool> stop{false};
    const Followed f = follow(instance, o, stop);
    EXPECT_EQ(f.result.exit_code, exit_ok) << f.log;
    EXPECT_GT(f.result.summary.tick_lag.ticks, 0u);
    EXPECT_LT(f.result.summary.tick_lag.ticks, f.result.summary.ticks);
    EXPECT_LT(f.result.summary.tick_lag.max_us, 100'000) << f.log;
}

// --- What the summary and the log tell ---------------------------------------------------

// The latency in milliseconds with its parts, as a user matches it to the editor's 20 ms: at
// the start, when the host's blocks grow more irregular (told once the instance's Report
// explains the change), and in the summary; and the returned audio that came back unrecorded.
TEST(ScriptedTelling, LatencyPartsAndUnrecordedReturnedAudio) {
    Script script;
    script.latency = rate / 50;  // 20 ms: 960 frames
    script.allowance = 512;
    script.allowance_grows_after = 600ms;
    script.allowance_then = 768;
    script.reports = true;
    script.returns_audio = true;
    ScriptedInstance instance(script);
    Options o;
    o.seconds = 1.0;
    const std::atomic<bool> stop{false};
    const Followed f = follow(instance, o, stop);
    EXPECT_EQ(f.result.exit_code, exit_ok) << f.log;
    for (const char* line : {
             "streaming at a latency of 1472 frames (30.7 ms) = 20.0 ms instance latency + 10.7 "
             "ms block allowance (the host's blocks vary)\n",
             "latency now 1728 frames (36.0 ms) = 20.0 ms instance latency + 16.0 ms block "
             "allowance (the host's blocks vary)\n",
             ", latency 1472 -> 1728 frames (30.7 ms -> 36.0 ms)\n",
             "  latency: 1728 frames (36.0 ms) = 20.0 ms instance latency + 16.0 ms block "
             "allowance",
             " frames came back from frame ",
         }) {
        EXPECT_NE(f.log.find(line), std::string::npos) << line << "\n" << f.log;
    }
    const Summary& s = f.result.summary;
    EXPECT_FALSE(s.returned_recorded);
    EXPECT_EQ(s.returned_frames, 0u);
    EXPECT_GT(s.returned_heard, 0u);
    EXPECT_EQ(s.returned_heard % period, 0u);
    EXPECT_LE(s.returned_heard, instance.seen().returned_frames);
    EXPECT_NE(f.log.find("  returned: " + std::to_string(s.returned_heard) + " frames came back"),
              std::string::npos)
        << f.log;
}

// --- A host that stops, a host that is gone ----------------------------------------------

struct SilenceCase {
    const char* what;
    Script script;
    std::optional<double> seconds;
    int exit_code;
    std::chrono::milliseconds at_least;  // the run lasts this long
    std::chrono::milliseconds at_most;
    std::vector<const char*> lines;  // logged
    const char* never;               // not logged
};

// A host that stops processing sends no ticks, but its instance still answers the claim's
// renewals: the follower waits, for longer than a claim time-out, and carries on when the
// blocks come again. An instance that answers nothing any more is lost after the claim
// time-out (3 s at this latency), with or without a stream length.
TEST(ScriptedSilence, APausedHostIsWaitedForALostInstanceIsNot) {
    Script pause = with(&Script::pause_after, std::chrono::milliseconds(300));
    pause.pause_for = 4500ms;
    const Script die = with(&Script::die_after, std::chrono::milliseconds(300));
    for (const SilenceCase& c : {
             SilenceCase{"paused 4.5 s within a 1 s stream",
                         pause,
                         1.0,
                         exit_ok,
                         5300ms,
                         9000ms,
                         {"host paused: no blocks for 1 s (the instance still answers)",
                          "host resumed after 45"},
                         "instance lost"},
             SilenceCase{"gone, no stream length",
                         die,
                         std::nullopt,
                         exit_error,
                         3000ms,
                         5000ms,
                         {"instance lost: no ticks and no answers for 3 s"},
                         "host paused"},
             SilenceCase{"gone within a 30 s stream",
                         die,
                         30.0,
                         exit_error,
                         3000ms,
                         5000ms,
                         {"instance lost: no ticks and no answers for 3 s"},
                         "host paused"},
         }) {
        SCOPED_TRACE(c.what);
        ScriptedInstance instance(c.script);
        Options o;
        o.seconds = c.seconds;
        const std::atomic<bool> stop{false};
        const auto started = Clock::now();
        const Followed f = follow(instance, o, stop);
        const auto took = Clock::now() - started;
        EXPECT_EQ(f.result.exit_code, c.exit_code) << f.log;
        EXPECT_GE(took, c.at_least) << f.log;
        EXPECT_LE(took, c.at_most) << f.log;
        for (const char* line : c.lines)
            EXPECT_NE(f.log.find(line), std::string::npos) << line << "\n" << f.log;
        EXPECT_EQ(f.log.find(c.never), std::string::npos) << f.log;
    }
}

}  // namespace
}  // namespace corvellink::follower
