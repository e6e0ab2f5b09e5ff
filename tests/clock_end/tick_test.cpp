// The tick thread on its own: a hand-built ClockEndState with a holder put straight into its claim,
// tick_loop on a thread with a duplicated socket, a Peer as the holder, and blocks served
// by hand from the test (exact positions, a host that stalls between blocks, or a host's
// pace). The loop runs on a clock the test moves, shared with the host: the test moves it
// to a block's deadline, or wakes the loop, and goes on once the loop has run what came
// due. Where the real clock and the kernel's pace are the point (a full send buffer) a
// BlockDriver plays on the system clock. The test thread stands in for the receive thread
// where audio has to arrive.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "block_driver.hpp"
#include "clock_end/loops.hpp"
#include "corvellink/atomic_ops.hpp"
#include "corvellink/clock_end/audio_record.hpp"
#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/clock_end/serve.hpp"
#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"
#include "eventually.hpp"
#include "manual_pacer.hpp"
#include "peer.hpp"
#include "test_host.hpp"
#include "throttled_loopback.hpp"

namespace corvellink::clock_end {
namespace {

using namespace std::chrono_literals;
using test::BlockDriver;
using test::eventually;
using test::ManualPacer;
using test::PacedHost;
using test::Peer;
using test::TestHost;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t claim_id = 0x5150;
constexpr std::uint8_t channels = 2;
constexpr std::uint32_t largest_block = 8193;
constexpr std::uint64_t ms_ns = 1'000'000;
// The thread's deadline for a block: this long after the block is due.
constexpr std::uint64_t wake_after_due_ns = 30'000;
// Its longest wait while a holder listens.
constexpr std::uint64_t held_wait_ns = 5 * ms_ns;
// Its look every 250 us at a block that is late by less than 5 ms.
constexpr std::uint64_t late_look_ns = 250'000;

using Input = std::function<float(std::size_t channel, std::uint64_t frame)>;

// Everything the holder received, decoded into owned values.
struct AudioIn {
    wire::DataHeader header;
    std::vector<float> samples;
};
struct ControlIn {
    Clock::time_point at;
    wire::Control message;
};
struct Inbox {
    std::vector<wire::DataHeader> ticks;
    std::vector<ControlIn> controls;
    std::vector<AudioIn> audio;

    template <class T>
    [[nodiscard]] std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& c : controls) {
            if (const T* t = std::get_if<T>(&c.message)) out.push_back(*t);
        }
        return out;
    }
};

void sort_into(Inbox& inbox, const test::Received& r) {
    if (!r.packet) return;
    if (const auto* tick = r.tick()) {
        inbox.ticks.push_back(tick->header);
    } else if (const auto* audio = r.audio()) {
        AudioIn in{audio->header, std::vector<float>(audio->samples.size())};
        audio->samples.copy_to(in.samples);
        inbox.audio.push_back(std::move(in));
    } else if (const auto* control = std::get_if<wire::Control>(&*r.packet)) {
        inbox.controls.push_back({Clock::now(), *control});
    }
}

// A Host that also watches the tick thread's allocations from inside its iterations.
class CountingHost : public PacedHost {
  public:
    using PacedHost::PacedHost;
    void on_tick() override {
        TestHost::on_tick();
        if (counter != nullptr) allocations.store(counter->count());
    }
    test::CountAllocations* counter = nullptr;  // tick thread only
    std::atomic<std::size_t> allocations{0};
};

class TickTest : public ::testing::Test {
  protected:
    TickTest() {
        config.rate = rate;
        config.leeway = 960;  // 20 ms: a 10 s claim time-out, far beyond any test
        config.leeway_min = 48;
        config.leeway_max = 9600;
        config.channels_in = channels;
        config.channels_out = channels;
        config.network = "lo";
        config.ports = {peer.port()};
    }

    ~TickTest() override { stop(); }

    // A fresh host on a fresh clock of the test's.
    void fresh_host() {
        pacer = std::make_shared<ManualPacer>();
        host = std::make_shared<PacedHost>(pacer);
        next_block_ns = 0;
        host_frame = 0;
    }
    // The host and the loop on the system clock instead, for a BlockDriver.
    void use_real_time(std::shared_ptr<TestHost> real = std::make_shared<TestHost>()) {
        pacer.reset();
        host = std::move(real);
    }

    void make(bool with_out = false) {
        counted = std::make_shared<AudioRecord>(channels, incoming_ring_frames(rate));
        if (with_out) counted->with_out(channels, outgoing_ring_frames(rate));
        dev = std::make_shared<ClockEndState>(config, host, counted, std::uint16_t{0});
        outputs.assign(channels, std::vector<float>(largest_block));
        buffers.assign(channels, std::vector<float>(largest_block));
    }

    void install_holder(std::uint32_t id = claim_id) { install_holder(id, host->now_ns()); }
    void install_holder(std::uint32_t id, std::uint64_t heard_ns) {
        install_holder_at(peer.endpoint(), id, heard_ns);
    }
    void install_holder_at(const net::Endpoint& addr, std::uint32_t id, std::uint64_t heard_ns) {
        dev->claim.locked([&](std::optional<Claim>& claim) {
            claim = Claim{heard_ns, addr, wire::Name("holder"), id};
        });
    }
    bool has_claim() {
        return dev->claim.locked(
            [](const std::optional<Claim>& claim) { return claim.has_value(); });
    }

    void start() {
        ASSERT_FALSE(net::open(0, rx_socket));
        net::Socket tick_socket;
        ASSERT_FALSE(rx_socket.duplicate(tick_socket));
        loop_ended.store(false);
        thread = std::thread([this, d = dev, s = std::move(tick_socket), p = pacer]() mutable {
            if (p) {
                tick_loop(std::move(d), std::move(s), std::move(p));
            } else {
                tick_loop(std::move(d), std::move(s));
            }
            loop_ended.store(true);
        });
    }

    // Woken, as a close wakes it: the stop is seen now, not at the end of the wait.
    void stop() {
        host->request_stop();
        if (dev) dev->wake();
        if (thread.joinable()) thread.join();
        rx_socket = net::Socket();
    }

    // Moves the clock `ns` on; a running loop has then run what that made due.
    void advance(std::uint64_t ns) {
        if (!pacer) {
            host->advance(ns);
            return;
        }
        pacer->advance(ns);
        if (thread.joinable()) {
            ASSERT_TRUE(pacer->settle(1)) << "the loop is not waiting";
        }
    }
    // Moves the clock on by `span` in steps of `step`, the loop running what each made due.
    void run_for(std::uint64_t span, std::uint64_t step = late_look_ns) {
        const std::uint64_t end = pacer->now_ns() + span;
        while (pacer->now_ns() < end) {
            ASSERT_TRUE(pacer->run_to(std::min(end, pacer->now_ns() + step), 1));
        }
    }

    // The host's audio thread, by hand: one block of silent input at the host clock's now
    // (or stamped at `at_ns`).
    void play(std::uint32_t frames) { play_at(frames, host->now_ns()); }
    void play_at(std::uint32_t frames, std::uint64_t at_ns) {
        std::vector<std::span<float>> outs;
        std::vector<std::span<float>> bufs;
        for (std::size_t c = 0; c < channels; ++c) {
            outs.emplace_back(std::span<float>(outputs[c]).first(frames));
            bufs.emplace_back(buffers[c]);
        }
        serve(*counted, at_ns, outs, bufs);
    }
    void play_blocks(std::size_t count, std::uint32_t frames = 256) {
        for (std::size_t i = 0; i < count; ++i)
            play(frames);
    }

    // The receive thread's part for the holder's audio: store the frames and mark the
    // stream as it does.
    void deliver(std::uint64_t first, std::uint64_t frames, float value = 0.25f) {
        const std::vector<float> samples(frames * channels, value);
        const ring::Tally tally = counted->ring.write(first, samples);
        atomic_max(dev->arrival_pos, counted->play_pos.load());
        if (tally.ahead < frames) atomic_max(dev->arrival_pos, first + frames - tally.ahead);
        dev->stream_tag.store(std::uint64_t{claim_id} | stream_tag_present);
        std::uint64_t expected = unset;
        counted->total_from.compare_exchange_strong(expected, first);
        expected = unset;
        counted->count_from.compare_exchange_strong(expected, first);
    }

    // Returns once the tick thread has run a whole iteration after this call: woken, it
    // runs one at once, on the clock as it stands.
    void settle() {
        const std::uint64_t seen = host->ticks.load();
        dev->wake();
        ASSERT_TRUE(pacer->settle(1)) << "the loop is not waiting";
        ASSERT_GT(host->ticks.load(), seen);
    }

    // The host's audio thread at its pace on the test's clock, for `blocks` blocks of 256
    // frames: each is played when it is due, with `input`'s samples (silence without),
    // and the clock then moves to the loop's deadline for it, 30 us later. `each` runs
    // after every block.
    void play_at_pace(std::size_t blocks, const std::function<void()>& each = {},
                      const Input& input = {}) {
        constexpr std::uint32_t frames = 256;
        const std::uint64_t period = std::uint64_t{frames} * 1'000'000'000 / rate;
        if (next_block_ns == 0) next_block_ns = pacer->now_ns();
        for (std::size_t b = 0; b < blocks; ++b) {
            ASSERT_TRUE(pacer->run_to(next_block_ns, 1));
            for (std::size_t c = 0; c < channels; ++c) {
                for (std::uint32_t i = 0; i < frames; ++i)
                    outputs[c][i] = input ? input(c, host_frame + i) : 0.0f;
            }
            play_at(frames, next_block_ns);
            host_frame += frames;
            if (each) each();
            ASSERT_TRUE(pacer->run_to(next_block_ns + wake_after_due_ns, 1));
            next_block_ns += period;
        }
    }
    // Blocks at the host's pace for `span` of its clock.
    void play_for(std::uint64_t span, const std::function<void()>& each = {},
                  const Input& input = {}) {
        play_at_pace(static_cast<std::size_t>(span * rate / 256 / 1'000'000'000), each, input);
    }

    // The first T the holder receives while the clock moves on by up to `span`, a look at
    // a time, and the clock's time when it came.
    template <class T>
    std::optional<std::pair<T, std::uint64_t>> next_on_clock(std::uint64_t span) {
        const std::uint64_t end = pacer->now_ns() + span;
        for (;;) {
            while (queued()) {
                const auto r = peer.receive(1ms);
                if (!r) break;
                if (const T* message = r->template control<T>()) {
                    return std::pair<T, std::uint64_t>{*message, pacer->now_ns()};
                }
            }
            if (pacer->now_ns() >= end) return std::nullopt;
            run_for(std::min(late_look_ns, end - pacer->now_ns()));
        }
    }

    // Whether a datagram waits at the holder. A loop that has run its pass has sent
    // everything of it: on loopback it is queued by then.
    bool queued() {
        pollfd fd{peer.socket().fd(), POLLIN, 0};
        return ::poll(&fd, 1, 0) == 1;
    }
    // What is queued now.
    Inbox pending() {
        Inbox inbox;
        while (auto r = peer.receive(5ms))
            sort_into(inbox, *r);
        return inbox;
    }
    template <class T>
    std::optional<T> next(std::chrono::milliseconds timeout = 3s) {
        auto r = peer.template receive_control<T>(timeout);
        if (!r) return std::nullopt;
        const T* message = r->template control<T>();
        if (message == nullptr) return std::nullopt;
        return *message;
    }

    Peer peer;
    Config config;
    std::shared_ptr<ManualPacer> pacer = std::make_shared<ManualPacer>();
    std::shared_ptr<TestHost> host = std::make_shared<PacedHost>(pacer);
    std::uint64_t next_block_ns = 0;  // the next block of play_at_pace, on the clock
    std::uint64_t host_frame = 0;     // frames play_at_pace played
    std::shared_ptr<AudioRecord> counted;
    std::shared_ptr<ClockEndState> dev;
    net::Socket rx_socket;
    std::thread thread;
    std::atomic<bool> loop_ended{false};  // start's loop has returned
    std::vector<std::vector<float>> outputs;
    std::vector<std::vector<float>> buffers;
};

// ---- Tick headers ----------------------------------------------------------------------

TEST_F(TickTest, FixedBlocksAtHostPaceGiveOneTickPerBlockOnTheBlockGrid) {
    config.varying_blocks = false;
    make();
    counted->block_allowance.store(999);  // only added when blocks may vary
    install_holder();
    start();
    play_for(500 * ms_ns);
    // The thread counts a header after sending it: its counters are final once it ended.
    stop();
    const Inbox inbox = pending();

    ASSERT_GE(inbox.ticks.size(), 10U);
    for (std::size_t i = 0; i < inbox.ticks.size(); ++i) {
        const wire::DataHeader& t = inbox.ticks[i];
        EXPECT_EQ(t.claim, claim_id);
        EXPECT_EQ(t.frames, 256) << "period";
        EXPECT_EQ(t.first_frame % 256, 0U) << "position";
        EXPECT_EQ(t.latency, 960U);
        EXPECT_EQ(t.sequence, i) << "tick numbers count the headers";
        if (i > 0) {
            ASSERT_GT(t.first_frame, inbox.ticks[i - 1].first_frame);
        }
    }
    EXPECT_GE(dev->stats.ticks.load(), inbox.ticks.size());
    EXPECT_EQ(dev->stats.tick_send_errors.load(), 0U);
    EXPECT_GT(dev->stats.lag_max.load(), 0U);
}

struct PeriodCase {
    const char* name;
    bool varying;
    std::uint32_t min_period;
    std::vector<std::uint32_t> blocks;
    // Per block: the header it sends (position, period), or none.
    std::vector<std::optional<std::pair<std::uint64_t, std::uint16_t>>> headers;
};

TEST_F(TickTest, PositionAndPeriodFollowTheBlocksOneHeaderPerNewPosition) {
    using H = std::pair<std::uint64_t, std::uint16_t>;
    const std::vector<PeriodCase> cases{
        {"fixed 256", 0, 1, {256, 256, 256}, {H{0, 256}, H{256, 256}, H{512, 256}}},
        {"fixed, min period 512",
         0,
         512,
         {256, 256, 256, 256},
         {H{0, 512}, std::nullopt, H{512, 512}, std::nullopt}},
        {"varying 128/512",
         1,
         1,
         {128, 512, 128, 512, 128},
         {H{0, 128}, H{128, 512}, H{640, 512}, H{768, 512}, H{1280, 512}}},
    };
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_host();
        config.varying_blocks = c.varying;
        config.min_period = c.min_period;
        make();
        counted->block_allowance.store(300);
        install_holder();
        start();
        std::uint32_t expected_no = 0;
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            play(c.blocks[i]);
            // Several iterations see this block; it still gives at most one header.
            settle();
            settle();
            const Inbox inbox = pending();
            if (!c.headers[i]) {
                EXPECT_TRUE(inbox.ticks.empty()) << "block " << i;
                continue;
            }
            ASSERT_EQ(inbox.ticks.size(), 1U) << "block " << i;
            const wire::DataHeader& t = inbox.ticks[0];
            EXPECT_EQ(t.first_frame, c.headers[i]->first) << "block " << i;
            EXPECT_EQ(t.frames, c.headers[i]->second) << "block " << i;
            EXPECT_EQ(t.sequence, expected_no++);
            EXPECT_EQ(t.latency, c.varying ? 960U + 300U : 960U);
        }
        stop();
        peer.drain();
    }
}

TEST_F(TickTest, BufferedCountsTheHeldRunFromTheFloor) {
    make();
    install_holder();
    deliver(0, 1000);
    deliver(1100, 400);
    start();
    play(256);
    settle();
    auto r = peer.receive_until([](const test::Received& x) { return x.tick() != nullptr; });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tick()->header.buffered, 1000U - 256U);

    deliver(1000, 100);  // the gap filled: the run reaches the top
    play(256);
    settle();
    r = peer.receive_until([](const test::Received& x) { return x.tick() != nullptr; });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tick()->header.buffered, 1500U - 512U);

    // A tick that reads the clock while the block still plays: the process call has
    // stamped it but not yet raised the floor.
    counted->write_block_clock(BlockClock{512, host->now_ns(), 256});
    settle();
    r = peer.receive_until([](const test::Received& x) { return x.tick() != nullptr; });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tick()->header.first_frame, 512U);
    EXPECT_EQ(r->tick()->header.buffered, 1500U - 768U) << "the playing block is not buffered";

    // Each tick builds on what the one before found: once playback has passed that run, and
    // then on, the run counted is the one where the floor now stands, and nothing of before.
    deliver(2048, 300);  // [1500, 2048) never comes
    const auto tick_at = [&](std::uint64_t first) {
        return peer.receive_until([first](const test::Received& x) {
            return x.tick() != nullptr && x.tick()->header.first_frame == first;
        });
    };
    const auto play_and_tick = [&](std::size_t blocks) {
        for (std::size_t i = 0; i < blocks; ++i) {
            play(256);
            settle();
        }
    };
    play_and_tick(4);  // floor 1536, past the run
    r = tick_at(1280);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tick()->header.buffered, 0U);
    play_and_tick(2);  // floor 2048: the new run
    r = tick_at(1792);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tick()->header.buffered, 2348U - 2048U);
    deliver(2348, 52);  // the run grows at its end between two ticks
    play_and_tick(1);
    r = tick_at(2048);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tick()->header.buffered, 2400U - 2304U);
}

TEST_F(TickTest, BlockAboveMaxBlockReleasesTheHolderAndSendsNoTicks) {
    make();
    install_holder();
    play(largest_block);
    start();
    const auto release = next<wire::Release>();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->claim, claim_id);
    EXPECT_TRUE(eventually([&] { return !has_claim(); }));
    EXPECT_EQ(dev->refused_block.load(), largest_block);

    settle();
    const Inbox after = pending();
    EXPECT_TRUE(after.ticks.empty());
    EXPECT_TRUE(after.all<wire::Report>().empty());
    EXPECT_EQ(dev->stats.ticks.load(), 0U);

    play(256);
    settle();
    EXPECT_EQ(dev->refused_block.load(), 0U);
}

// ---- Reports ---------------------------------------------------------------------------

struct ReportCase {
    const char* name;
    PeriodFlag period_flag;
    std::uint32_t min_period;
    bool cap_flag;
    std::uint32_t ceiling;
    bool varying;
    bool by_holder;
    std::int64_t margin;
    std::uint64_t late;
    std::uint64_t ask_result;
    // expected
    std::uint16_t min_period_sent;
    std::uint16_t flags;
    std::uint32_t allowance;
    std::int32_t margin_sent;
    std::uint16_t late_sent;
};

TEST_F(TickTest, ReportCarriesTheLatencyStateAndTakesTheMargin) {
    constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();
    const std::uint64_t ask = (std::uint64_t{77} << 32) | (std::uint64_t{4} << 24) | 0x123456;
    const std::vector<ReportCase> cases{
        {"plain, no margin", PeriodFlag::fixed, 1, 1, 0, 1, false, no_margin, 12, 0, 0, 2, 300,
         i32_max, 12},
        {"everything on", PeriodFlag::periods, 70000, 0, 4800, 0, true, -1234, 70000, ask, 65535,
         1 | 4 | 16 | 32, 0, -1234, 65535},
        {"margin above 32 bits", PeriodFlag::fixed, 1, 1, 0, 1, false, 5'000'000'000, 0, 0, 0,
         2 | 32, 300, i32_max, 0},
        {"margin below 32 bits", PeriodFlag::fixed, 1, 1, 0, 1, false, -5'000'000'000, 0, 0, 0,
         2 | 32, 300, i32_min, 0},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_host();
        config.period_flag = c.period_flag;
        config.min_period = c.min_period;
        config.cap_flag = c.cap_flag;
        config.leeway_ceiling = c.ceiling;
        config.varying_blocks = c.varying;
        make();
        Status& status = *dev->status;
        status.leeway.store(1500);  // adapted away from the base
        status.leeway_by_holder.store(c.by_holder);
        status.margin_since_report.store(c.margin);
        status.late.store(c.late);
        status.ask_result.store(c.ask_result);
        status.version.store(3);
        counted->block_allowance.store(300);
        install_holder();
        play(256);
        start();

        const auto report = next<wire::Report>();
        ASSERT_TRUE(report);
        wire::Report expected;
        expected.claim = claim_id;
        expected.version = 3;
        expected.leeway_base = 960;
        expected.leeway = 1500;
        expected.allowance = c.allowance;
        expected.leeway_ceiling = c.ceiling;
        expected.leeway_min = 48;
        expected.leeway_max = 9600;
        expected.min_period = c.min_period_sent;
        expected.report_flags = c.flags;
        expected.ask_seq = static_cast<std::uint32_t>(c.ask_result >> 32);
        expected.ask_code = static_cast<std::uint8_t>(c.ask_result >> 24);
        expected.ask_detail = static_cast<std::uint32_t>(c.ask_result & 0xFFFFFF);
        expected.margin = c.margin_sent;
        expected.late = c.late_sent;
        expected.missed = 0;
        EXPECT_EQ(*report, expected);
        EXPECT_EQ(status.margin_since_report.load(), no_margin) << "the margin is taken";
        stop();
        peer.drain();
    }
}

TEST_F(TickTest, ReportIsDueFirstOnChangeAndOnceASecond) {
    make();
    install_holder();
    play(256);
    start();
    auto report = next<wire::Report>();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->version, 0U);

    // Nothing changed and less than a second passed: ticks go on, reports do not.
    play_for(300 * ms_ns);
    const Inbox quiet = pending();
    EXPECT_FALSE(quiet.ticks.empty());
    EXPECT_TRUE(quiet.all<wire::Report>().empty());

    dev->status->version.fetch_add(1);
    settle();
    report = next<wire::Report>(500ms);
    ASSERT_TRUE(report) << "a version change makes a report due at once";
    EXPECT_EQ(report->version, 1U);

    // A second on the host clock, not on the wall clock.
    advance(1'000'000'000);
    report = next<wire::Report>(500ms);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->version, 1U);

    install_holder(claim_id + 1);
    settle();
    report = next<wire::Report>(500ms);
    ASSERT_TRUE(report) << "a new holder gets a report at once";
    EXPECT_EQ(report->claim, claim_id + 1);
}

TEST_F(TickTest, PeriodFlagTwoSendsNoReports) {
    config.period_flag = PeriodFlag::ignore_asks;
    make();
    install_holder();
    play(256);
    start();
    advance(2'000'000'000);
    play_for(300 * ms_ns);
    const Inbox inbox = pending();
    EXPECT_FALSE(inbox.ticks.empty());
    EXPECT_TRUE(inbox.all<wire::Report>().empty());
}

// ---- Resend and Missing ----------------------------------------------------------------

TEST_F(TickTest, HolesAreAskedForAgainFromThreeMillisecondsOfLeeway) {
    const std::uint32_t three_ms = rate * 3 / 1000;
    for (const std::uint32_t leeway : {three_ms, three_ms - 1}) {
        SCOPED_TRACE(leeway);
        fresh_host();
        config.leeway = leeway;
        make();
        install_holder();
        play(256);  // floor 256; the host stalls from here on, so the holes stay
        // [256, 1050), then nine runs of 50 frames 50 apart: nine gaps of 50 frames.
        deliver(256, 794);
        for (std::uint64_t k = 1; k <= 9; ++k) {
            deliver(1000 + k * 100, 50);
        }
        start();
        ASSERT_TRUE(pacer->settle(1));
        const std::uint64_t began = pacer->now_ns();
        run_for(200 * ms_ns);
        stop();
        const std::uint64_t elapsed_ms = (pacer->now_ns() - began) / ms_ns;
        const Inbox inbox = pending();  // everything sent, now that the thread has ended
        const auto resends = inbox.all<wire::Resend>();
        EXPECT_FALSE(inbox.ticks.empty());
        if (leeway < three_ms) {
            EXPECT_TRUE(resends.empty());
            EXPECT_EQ(dev->stats.resend_requests.load(), 0U);
            continue;
        }
        // Every scan: the first eight gaps in order; the ninth is never reached while they stay.
        ASSERT_GE(resends.size(), 8U);
        for (std::uint64_t j = 0; j < 8; ++j) {
            EXPECT_EQ(resends[j], (wire::Resend{claim_id, 1050 + j * 100, 1100 + j * 100}));
        }
        for (const auto& r : resends) {
            EXPECT_NE(r.from, 1850U);
        }
        EXPECT_EQ(resends.size() % 8, 0U);
        EXPECT_EQ(dev->stats.resend_requests.load(), resends.size());
        // Scans come at most every 5 ms.
        EXPECT_LE(resends.size(), 8U * static_cast<std::size_t>(elapsed_ms / 5 + 2));
    }
}

TEST_F(TickTest, MissingIsSentOnlyWhenTheLossChangesAndAtMostEvery100ms) {
    make();
    install_holder();
    play(256);
    start();
    settle();

    // A stream starts without loss: (0, 0) is not worth a message.
    deliver(256, 2048);  // [256, 2304)
    settle();
    run_for(250 * ms_ns);
    EXPECT_TRUE(pending().all<wire::Missing>().empty());

    // 256 holes: [2304, 2560) never arrives while later frames do.
    deliver(2560, 256);
    play_blocks(9);      // plays 256 … 2559
    deliver(2816, 256);  // the next arrival publishes the loss
    const auto first = next_on_clock<wire::Missing>(2000 * ms_ns);
    ASSERT_TRUE(first);
    const std::uint64_t first_at = first->second;
    EXPECT_EQ(first->first, (wire::Missing{claim_id, 0, 256}));

    // More holes at once: the message waits for the next 100 ms check.
    deliver(3328, 256);
    play_blocks(3);      // 2560 … 3327, of which [3072, 3328) is missing
    deliver(3584, 256);  // [3584, 3840)
    const auto second = next_on_clock<wire::Missing>(2000 * ms_ns);
    ASSERT_TRUE(second);
    EXPECT_GE(second->second - first_at, 80 * ms_ns);
    EXPECT_EQ(second->first, (wire::Missing{claim_id, 0, 512}));

    // Dry frames: played before anything at or after them arrived.
    play_blocks(3);  // 3328 … 4095, of which [3840, 4096) is dry
    deliver(4096, 256);
    const auto third = next_on_clock<wire::Missing>(2000 * ms_ns);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->first, (wire::Missing{claim_id, 256, 512}));
    EXPECT_EQ(dev->status->stream_dry.load(), 256U);
    EXPECT_EQ(dev->status->stream_holes.load(), 512U);

    // Unchanged: nothing more.
    run_for(300 * ms_ns);
    EXPECT_TRUE(pending().all<wire::Missing>().empty());
}

// ---- Pauses ----------------------------------------------------------------------------

TEST_F(TickTest, PausedStreamDoesNotCountItsSilenceAsLoss) {
    make();
    install_holder();
    start();
    play_at_pace(1);

    std::uint64_t next_frame = 0;
    // Keeps 50 ms of audio ahead of playback, as a holder's stream would.
    auto feed = [&](std::uint64_t span) {
        play_for(span, [&] {
            const std::uint64_t target = counted->play_pos.load() + 2400;
            next_frame = std::max(next_frame, counted->play_pos.load() + 480);
            if (next_frame < target) {
                deliver(next_frame, target - next_frame);
                next_frame = target;
            }
        });
    };
    // While paused, the published loss must stay where it stood at the last arrival.
    auto pause_until_settled = [&](std::uint64_t settles) {
        settle();
        const std::uint64_t holes = dev->status->stream_holes.load();
        const std::uint64_t dry = dev->status->stream_dry.load();
        const std::uint64_t dry_frames = counted->dry_frames.load();
        // Within five seconds of the host's blocks.
        for (int block = 0; block < 940 && dev->stats.settles.load() < settles; ++block) {
            play_at_pace(1);
            EXPECT_EQ(dev->status->stream_holes.load(), holes);
            EXPECT_EQ(dev->status->stream_dry.load(), dry);
        }
        EXPECT_GE(dev->stats.settles.load(), settles);
        EXPECT_EQ(counted->count_from.load(), unset);
        EXPECT_EQ(counted->dry_frames.load(), dry_frames)
            << "the pause's dry frames are rolled back";
        play_for(300 * ms_ns);
        EXPECT_EQ(dev->stats.settles.load(), settles) << "one settle per pause";
        EXPECT_EQ(counted->dry_frames.load(), dry_frames);
        EXPECT_EQ(dev->status->stream_dry.load(), dry);
    };

    feed(300 * ms_ns);
    pause_until_settled(1);
    next_frame = 0;
    feed(300 * ms_ns);
    EXPECT_EQ(dev->stats.settles.load(), 1U);
    pause_until_settled(2);
}

// ---- Dropouts --------------------------------------------------------------------------

TEST_F(TickTest, MissingFramesLessThanASecondApartFormOneDropout) {
    make();
    dev->stats.gap_max_recent.store(250'000'000);
    install_holder();
    play(256);
    start();
    settle();
    deliver(256, 2048);  // [256, 2304)
    settle();
    play(256);  // floor 512: the next header says 1792 frames are buffered
    settle();
    deliver(2304, 256);  // an arrival remembers that level
    settle();
    play_blocks(8);  // up to 2560, all held
    settle();

    play(256);  // [2560, 2816) dry: the dropout begins at 2560
    settle();
    deliver(2816, 25600);
    play_blocks(100);  // 25600 frames of playback later, still within a second
    settle();
    play(256);  // [28416, 28672) dry: the same dropout
    settle();
    EXPECT_EQ(dev->dropout_count.load(), 0U);

    deliver(28672, 48256);
    play_blocks(187);  // 47872 frames after the last missing one: not yet a second
    settle();
    EXPECT_EQ(dev->dropout_count.load(), 0U);
    play(256);  // 48128 frames: the dropout is over
    settle();

    ASSERT_EQ(dev->dropout_count.load(), 1U);
    const DropoutRecord& r = dev->dropout_records[0];
    EXPECT_EQ(r.start.load(), 2560U);
    EXPECT_EQ(r.missing.load(), 512U);
    EXPECT_EQ(r.span.load(), 28672U - 2560U);
    EXPECT_EQ(r.gap_ms.load(), 250U);
    EXPECT_EQ(r.held.load(), 1792U);
    EXPECT_EQ(dev->stats.dropouts.load(), 1U);
    EXPECT_EQ(dev->stats.dropout_max.load(), 512U);
    EXPECT_EQ(dev->stats.gap_max_recent.load(), 0U) << "taken for the record";
}

TEST_F(TickTest, DropoutIsRecordedAtOnceWhenTheHolderGoes) {
    make();
    install_holder();
    play(256);
    start();
    deliver(256, 512);  // [256, 768)
    play_blocks(2);
    settle();
    play(256);  // [768, 1024) dry
    settle();
    EXPECT_EQ(dev->dropout_count.load(), 0U);

    ASSERT_TRUE(dev->claim.release(peer.endpoint(), claim_id));
    settle();
    ASSERT_EQ(dev->dropout_count.load(), 1U);
    EXPECT_EQ(dev->dropout_records[0].start.load(), 768U);
    EXPECT_EQ(dev->dropout_records[0].missing.load(), 256U);
    EXPECT_EQ(dev->dropout_records[0].span.load(), 256U);
}

// A holder's Release after its stream's last frame ends the stream: the dry blocks before
// the Release are not lost audio. A claim that ends otherwise, or audio missing before the
// stream's last frame, is still a dropout.
TEST_F(TickTest, StreamEndBeforeAReleaseIsNoDropout) {
    struct Case {
        const char* what;
        bool released_by_holder;
        bool hole_mid_stream;
        std::uint64_t dropouts;
    };
    for (const Case c : {Case{"released after the last frame", true, false, 0},
                         Case{"claim ended without a Release", false, false, 1},
                         Case{"released after a mid-stream loss", true, true, 1}}) {
        SCOPED_TRACE(c.what);
        fresh_host();
        make();
        install_holder();
        play(256);
        start();
        settle();  // the thread has taken the counters' starting values
        if (c.hole_mid_stream) {
            deliver(256, 512);   // [256, 768)
            deliver(1024, 256);  // [1024, 1280): [768, 1024) never came
        } else {
            deliver(256, 1024);  // [256, 1280)
        }
        play_blocks(4);  // up to 1280
        settle();
        play(256);  // [1280, 1536) dry: the stream has ended
        settle();
        ASSERT_TRUE(dev->claim.release(peer.endpoint(), claim_id));
        dev->released_by_holder.store(c.released_by_holder);
        dev->wake();
        settle();
        EXPECT_EQ(dev->dropout_count.load(), c.dropouts)
            << "missing " << counted->missing_frames.load() << " play " << counted->play_pos.load()
            << " arrival " << dev->arrival_pos.load();
        stop();
    }
}

// A host that stops processing while a holder listens is seen as the host's own stall,
// for the log and for the adaptive leeway, which must not charge it to the network.
TEST_F(TickTest, AHostThatStopsProcessingIsSeenAsItsOwnStall) {
    make();
    install_holder();
    play(256);
    start();
    settle();
    advance(2'000'000'000);  // two seconds without a block
    play(256);
    settle();
    EXPECT_GE(dev->host_stall_to_log.load(), 1'990'000'000U);
    EXPECT_GE(dev->stats.host_stall_max.load(), 1'990'000'000U);
}

// ---- Returned audio --------------------------------------------------------------------

float input_sample(std::size_t channel, std::uint64_t frame) {
    if (frame >= 9600 && frame < 14400) return 0.0f;  // a silent stretch
    const float v = static_cast<float>(frame % 4096 + 1) / 4096.0f;
    return channel == 0 ? v : -v;
}

TEST_F(TickTest, HostInputGoesBackToTheHolderUnderThePlayedFrameNumbers) {
    make(true);
    install_holder();
    start();
    settle();  // the thread is past its start, where it takes out_pos as sent
    Inbox inbox;
    // Until the silent stretch is well behind, within ten seconds of the host's blocks.
    for (int block = 0;
         block < 1875 &&
         (inbox.audio.empty() ||
          inbox.audio.back().header.first_frame + inbox.audio.back().header.frames < 20000);
         ++block) {
        play_at_pace(1, {}, input_sample);
        while (queued()) {
            if (auto r = peer.receive(1ms)) sort_into(inbox, *r);
        }
    }
    // The thread counts frames after sending them: its counters are final once it ended.
    stop();

    ASSERT_FALSE(inbox.audio.empty());
    EXPECT_EQ(inbox.audio.front().header.first_frame, 0U);
    std::uint64_t expected_first = 0;
    std::uint32_t expected_sequence = inbox.audio.front().header.sequence;
    std::size_t silent_packets = 0;
    for (const AudioIn& a : inbox.audio) {
        const wire::DataHeader& h = a.header;
        ASSERT_EQ(h.first_frame, expected_first) << "contiguous, each frame once";
        ASSERT_EQ(h.sequence, expected_sequence) << "no second copies on loopback";
        EXPECT_EQ(h.claim, claim_id);
        EXPECT_EQ(h.channels, channels);
        EXPECT_EQ(h.flags & wire::flag_repeat, 0);
        if ((h.flags & wire::flag_silence) != 0) {
            ++silent_packets;
            EXPECT_TRUE(a.samples.empty());
            for (std::uint64_t f = h.first_frame; f < h.first_frame + h.frames; ++f) {
                ASSERT_EQ(input_sample(0, f), 0.0f) << "frame " << f;
            }
        } else {
            ASSERT_EQ(a.samples.size(), std::size_t{h.frames} * channels);
            for (std::size_t i = 0; i < h.frames; ++i) {
                for (std::size_t c = 0; c < channels; ++c) {
                    ASSERT_EQ(a.samples[i * channels + c], input_sample(c, h.first_frame + i))
                        << "frame " << h.first_frame + i << " channel " << c;
                }
            }
        }
        expected_first += h.frames;
        ++expected_sequence;
    }
    EXPECT_GT(silent_packets, 0U);
    EXPECT_GE(dev->stats.out_frames.load(), expected_first);
    // Sent frames free their slots in the outgoing ring.
    EXPECT_GE(counted->out_ring->floor(), expected_first);
}

// A block the ring refused (written while the idle thread had left the floor too far
// behind) moved out_pos on with no frame stored: the new holder's stream begins after it,
// with what the host really played, not with silence in its place.
TEST_F(TickTest, ANewHoldersStreamStartsAtItsFirstRecordedFrame) {
    make(true);
    play(256);
    start();
    settle();
    install_holder();
    dev->wake();
    settle();  // the thread has taken the holder, from out_pos on
    ASSERT_EQ(counted->out_pos.load(), 256U);
    counted->play_pos.store(512);
    counted->out_pos.store(512);  // [256, 512): refused
    for (auto& o : outputs)       // the host's input, processed in place
        std::fill(o.begin(), o.end(), 0.5f);
    play(256);  // [512, 768)
    settle();
    stop();
    const Inbox inbox = pending();
    ASSERT_FALSE(inbox.audio.empty());
    const wire::DataHeader& first = inbox.audio.front().header;
    EXPECT_EQ(first.first_frame, 512U);
    EXPECT_EQ(first.flags & wire::flag_silence, 0);
    ASSERT_FALSE(inbox.audio.front().samples.empty());
    EXPECT_EQ(inbox.audio.front().samples[0], 0.5f);
}

// The host's first block can land between the thread's read of the block clock and its
// look at the outgoing ring: the clock says the host never processed, yet out_pos has
// moved. A block stamped at host time 0 holds the thread in that view for good.
TEST_F(TickTest, InputPlayedWhileTheClockLooksUnstampedStillGoesBack) {
    make(true);
    install_holder();
    start();
    settle();
    play_at(256, 0);
    settle();
    EXPECT_TRUE(pending().audio.empty()) << "no holder is served before the host's first block";
    play(256);

    std::uint64_t frames = 0;
    std::optional<std::uint64_t> first;
    for (int looks = 0; frames < 512; ++looks) {
        auto r =
            peer.receive_until([](const test::Received& x) { return x.audio() != nullptr; }, 5ms);
        if (!r) {
            ASSERT_LT(looks, 100) << "only " << frames << " frames came back";
            settle();
            continue;
        }
        const wire::DataHeader& h = r->audio()->header;
        if (!first) first = h.first_frame;
        frames += h.frames;
    }
    EXPECT_EQ(*first, 0U) << "the frames played before the first stamped block are not dropped";
    EXPECT_EQ(frames, 512U);
}

TEST_F(TickTest, WithoutAHolderTheHostInputIsOnlyDrained) {
    make(true);
    start();
    play_for(200 * ms_ns, {}, input_sample);
    const Inbox inbox = pending();
    EXPECT_TRUE(inbox.audio.empty());
    EXPECT_EQ(dev->stats.out_frames.load(), 0U);
    // Drained at the idle wait's end, a second on.
    run_for(1000 * ms_ns, held_wait_ns);
    EXPECT_GE(counted->out_ring->floor(), 256U * 10);
}

// ---- Exit ------------------------------------------------------------------------------

TEST_F(TickTest, StopSendsReleaseToTheHolderPromptly) {
    for (const bool by_dev : {false, true}) {
        SCOPED_TRACE(by_dev ? "ClockEndState.stop" : "Host::stopping");
        fresh_host();
        make();
        install_holder();
        play(256);
        start();
        ASSERT_TRUE(
            peer.receive_until([](const test::Received& r) { return r.tick() != nullptr; }));
        const auto asked = Clock::now();
        // Nobody wakes the thread: its wait with a holder (5 ms at most) must end in time.
        if (by_dev) {
            dev->stop.store(true);
        } else {
            host->request_stop();
        }
        pacer->advance(held_wait_ns);
        EXPECT_TRUE(eventually([&] { return loop_ended.load(); }, 1s))
            << "the stop waited for a wake-up";
        stop();
        EXPECT_LT(Clock::now() - asked, 1s);
        const auto release = next<wire::Release>(2s);
        ASSERT_TRUE(release);
        EXPECT_EQ(release->claim, claim_id);
        EXPECT_TRUE(has_claim()) << "the claim stays stored";
        EXPECT_EQ(host->stopped_calls.load(), 1);
        EXPECT_EQ(host->promotions.load(), 1);
        peer.drain();
    }
}

TEST_F(TickTest, StopReleasesAHolderWhoseClaimExpiredButIsStillStored) {
    make();
    install_holder();
    advance(60'000'000'000);  // far past any time-out; nobody has looked yet
    host->request_stop();
    start();
    thread.join();
    const auto release = next<wire::Release>(2s);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->claim, claim_id);
    EXPECT_TRUE(has_claim());
    EXPECT_EQ(host->stopped_calls.load(), 1);
}

TEST_F(TickTest, WithoutAHolderStopSendsNothing) {
    make();
    play(256);
    start();
    settle();
    stop();
    const Inbox inbox = pending();
    EXPECT_TRUE(inbox.ticks.empty());
    EXPECT_TRUE(inbox.controls.empty());
    EXPECT_EQ(host->stopped_calls.load(), 1);
}

// ---- Real-time discipline --------------------------------------------------------------

// A holder whose datagrams pile up in a full send buffer (the throttled loopback, where the
// holder's address lives too): the thread drops what does not fit, counts it, and keeps
// looking at every block instead of waiting for room.
TEST_F(TickTest, AFullSendBufferCostsDatagramsNotThePace) {
    use_real_time();
    make(true);
    std::promise<std::string> ready;
    thread = std::thread([this, &ready] {
        std::string why = test::enter_throttled_loopback();
        net::Socket socket;
        net::Socket holder;  // never reads
        std::uint16_t holder_port = 0;
        if (why.empty() &&
            (net::open(0, socket) || net::open(0, holder) || holder.local_port(holder_port))) {
            why = "sockets on the throttled loopback";
        }
        const int smallest = 1;
        if (why.empty() &&
            setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest) != 0) {
            why = "SO_SNDBUF";
        }
        if (!why.empty()) {
            ready.set_value(why);
            return;
        }
        install_holder_at(net::Endpoint{net::loopback, holder_port}, claim_id, host->now_ns());
        ready.set_value({});
        tick_loop(dev, std::move(socket));
    });
    const std::string why = ready.get_future().get();
    if (!why.empty()) {
        if (test::throttled_loopback_required()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    BlockDriver driver(*host, counted, channels, 256, rate, input_sample);
    driver.start();

    ASSERT_TRUE(eventually([&] { return dev->stats.send_buffer_full.load() > 0; }));
    const std::uint64_t iterations = host->ticks.load();
    const std::uint64_t headers = dev->stats.ticks.load();
    // Nearly 190 blocks a second; a send that waited for room would hold the thread for
    // seconds (the loopback lets a datagram through every eleven).
    EXPECT_TRUE(eventually([&] { return host->ticks.load() >= iterations + 100; }));
    EXPECT_TRUE(eventually([&] { return dev->stats.ticks.load() >= headers + 50; }))
        << "one header per block goes on";
    EXPECT_TRUE(eventually([&] { return dev->stats.tick_send_errors.load() > 0; }))
        << "a tick the buffer had no room for is a failed tick";
    EXPECT_GT(dev->stats.out_frames.load(), 0U);
    driver.stop();
    stop();  // the closing Release finds the buffer full as well, and does not wait either
    EXPECT_GE(dev->stats.send_buffer_full.load(), dev->stats.tick_send_errors.load());
}

TEST_F(TickTest, IterationsDoNotAllocate) {
    auto counting = std::make_shared<CountingHost>(pacer);
    host = counting;
    make(true);
    install_holder();
    ASSERT_FALSE(net::open(0, rx_socket));
    net::Socket tick_socket;
    ASSERT_FALSE(rx_socket.duplicate(tick_socket));
    thread = std::thread([d = dev, s = std::move(tick_socket), p = pacer, counting]() mutable {
        test::CountAllocations allocations;
        counting->counter = &allocations;
        tick_loop(std::move(d), std::move(s), std::move(p));
    });
    // Audio with holes, so ticks, reports, Missing, Resend and returned audio all run.
    std::uint64_t next_frame = 512;
    auto feed = [&](std::uint64_t span) {
        play_for(
            span,
            [&] {
                const std::uint64_t target = counted->play_pos.load() + 2400;
                next_frame = std::max(next_frame, counted->play_pos.load() + 480);
                if (next_frame < target) {
                    deliver(next_frame, std::min<std::uint64_t>(target - next_frame, 200));
                    next_frame = target;  // leaves holes behind
                }
                dev->status->version.fetch_add(1);
            },
            input_sample);
    };
    feed(300 * ms_ns);
    const std::size_t warm = counting->allocations.load();
    const std::uint64_t ticks_then = host->ticks.load();
    feed(700 * ms_ns);
    EXPECT_GT(host->ticks.load(), ticks_then + 50);
    EXPECT_GT(dev->stats.resend_requests.load(), 0U);
    EXPECT_GT(dev->stats.out_frames.load(), 0U);
    EXPECT_EQ(counting->allocations.load(), warm);
    stop();
}

}  // namespace
}  // namespace corvellink::clock_end
