// The chores thread on its own: a hand-built ClockEndState, the loop on a thread, beacons caught by
// a Peer on loopback, and a clock the test moves, shared by the host and the loop's waits: each 100
// ms pass, summary and time-out comes when the test moves the clock to it, and the test goes on
// once the loop has run what came due, instead of sleeping.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "clock_end/leeway.hpp"
#include "clock_end/loops.hpp"
#include "corvellink/clock_end/clock_end_state.hpp"
#include "manual_pacer.hpp"
#include "peer.hpp"
#include "test_host.hpp"

namespace corvellink::clock_end {
namespace {

using namespace std::chrono_literals;
using test::ManualPacer;
using test::PacedHost;
using test::Peer;

constexpr std::uint64_t ms_ns = 1'000'000;
constexpr std::uint64_t s_ns = 1000 * ms_ns;
constexpr std::uint16_t receive_port = 4242;
constexpr std::uint64_t the_nonce = 0x0123456789abcdefULL;
constexpr wire::InstanceId the_instance{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The loop's passes come this far apart.
constexpr std::uint64_t pass_ns = 100 * ms_ns;
// Passes a wait for something the loop does may drive: ten seconds of its clock.
constexpr int passes_to_wait = 100;

class ChoresTest : public ::testing::Test {
  protected:
    // Also runs after a failed ASSERT has left the test body early. Without the join, destroying a
    // thread that is still joinable would terminate the whole test program.
    void TearDown() override { stop(); }

    // The starting point the tests vary: 4800 frames of leeway at 48000 frames a second is 100 ms,
    // so 48 frames make a millisecond in the sums below. The network is the loopback interface,
    // which is where the Peer listens.
    [[nodiscard]] Config config() const {
        Config c;
        c.thread_tag = "test";
        c.name = "Chores";
        c.network = "lo";
        c.ports = {peer.port()};
        c.instance = the_instance;
        c.rate = 48000;
        c.leeway = 4800;
        c.leeway_min = 12;
        c.leeway_max = 9600;
        return c;
    }

    // Builds a fresh ClockEndState on a fresh clock; the loop starts with run().
    void make(Config c) {
        stop();
        pacer = std::make_shared<ManualPacer>();
        host = std::make_shared<PacedHost>(pacer);
        counted = std::make_shared<AudioRecord>(2, 4096);
        dev = std::make_shared<ClockEndState>(std::move(c), host, counted, receive_port);
        status = dev->status;
    }

    void run(bool working_socket = true) {
        net::Socket socket;
        if (working_socket) {
            ASSERT_FALSE(net::open(0, socket));
        }
        thread = std::thread([d = dev, s = std::move(socket), p = pacer]() mutable {
            chores_loop(std::move(d), ChoresArgs{the_nonce, std::move(s), receive_port},
                        std::move(p));
        });
        // The loop's timers start from its first clock reading: let it take that before a
        // test moves the clock.
        ASSERT_TRUE(pacer->settle(1)) << "the loop's first pass";
    }

    // For tests that need nothing prepared before the first pass. Where the loop must find records
    // waiting, call make(), write them, then run().
    void start(Config c) {
        make(std::move(c));
        run();
    }

    void stop() {
        if (!thread.joinable()) return;
        host->request_stop();
        dev->wake();
        thread.join();
    }

    // The host plays a block now.
    void stamp() { counted->write_block_clock({0, host->now_ns(), 256}); }

    // Moves the clock `ns` on and returns once the loop has run what that made due.
    void advance(std::uint64_t ns) {
        ASSERT_TRUE(pacer->run_to(pacer->now_ns() + ns, 1)) << "the loop is not waiting";
    }
    // Returns once a whole pass has run after the call: the next 100 ms of the clock.
    void settle() { advance(pass_ns); }

    // Whether `pred` holds before the loop has run ten seconds more of its passes.
    template <class Pred>
    bool until(Pred&& pred) {
        for (int i = 0; i < passes_to_wait && !pred(); ++i) {
            settle();
        }
        return pred();
    }
    // The n-th event of type T, once the loop has raised it within ten seconds of passes.
    template <class T>
    std::optional<T> await(std::size_t n) {
        until([&] { return host->count_of<T>() >= n; });
        return host->wait_for<T>(n, 0ms);
    }

    // Moves the clock ten seconds on and returns the summary that brings.
    Summary next_summary() {
        const std::size_t n = host->count_of<Summary>();
        advance(10 * s_ns);
        const std::optional<Summary> found = host->wait_for<Summary>(n + 1, 0ms);
        EXPECT_TRUE(found) << "summary " << n + 1;
        return found.value_or(Summary{});
    }

    // What the loop sent `at` so far; a pass's beacons have arrived once the pass ended.
    static std::optional<wire::Beacon> sent_beacon(Peer& at) {
        const auto r = at.receive_control<wire::Beacon>(5ms);
        const wire::Beacon* beacon = r ? r->control<wire::Beacon>() : nullptr;
        if (beacon == nullptr) return std::nullopt;
        return *beacon;
    }
    // The next beacon at `at`, within three seconds of passes.
    std::optional<wire::Beacon> next_beacon(Peer& at, int passes = 30) {
        for (int i = 0;; ++i) {
            if (auto beacon = sent_beacon(at)) return beacon;
            if (i == passes) return std::nullopt;
            settle();
        }
    }
    // Beacons that arrive at `at` while the clock moves on by `window`, pass by pass.
    int beacons_within(Peer& at, std::chrono::milliseconds window) {
        int count = 0;
        const auto passes = static_cast<std::uint64_t>(window.count()) * ms_ns / pass_ns;
        for (std::uint64_t i = 0;; ++i) {
            while (sent_beacon(at))
                ++count;
            if (i == passes) return count;
            settle();
        }
    }

    Peer peer;
    std::shared_ptr<ManualPacer> pacer;
    std::shared_ptr<PacedHost> host;
    std::shared_ptr<AudioRecord> counted;
    std::shared_ptr<ClockEndState> dev;
    std::shared_ptr<Status> status;
    std::thread thread;
};

// ---- Beacons ----

TEST_F(ChoresTest, BeaconsOnlyWhileTheHostProcesses) {
    start(config());
    settle();
    settle();
    EXPECT_FALSE(peer.receive(50ms)) << "the host never processed";

    stamp();
    EXPECT_TRUE(next_beacon(peer));

    // Silent for 1.5 s on the host clock: the beacon is due, the host is not playing.
    advance(1500 * ms_ns);
    settle();
    peer.drain();
    settle();
    EXPECT_FALSE(peer.receive(50ms)) << "beacon while the host was silent";

    stamp();
    EXPECT_TRUE(next_beacon(peer)) << "no beacon once blocks came again";
}

// stamp() is never called here, so beacon_always alone has to let the beacon out.
TEST_F(ChoresTest, BeaconAlwaysAnnouncesAHostThatNeverProcessed) {
    Config c = config();
    c.beacon_always = true;
    start(c);
    EXPECT_TRUE(next_beacon(peer));
}

TEST_F(ChoresTest, BeaconCarriesTheInstance) {
    Config c = config();
    c.beacon_always = true;
    c.rate = 44100;
    c.channels_out = 4;
    c.channels_in = 2;
    c.beacon_flag = 1;
    start(c);

    const auto beacon = next_beacon(peer);
    ASSERT_TRUE(beacon);
    EXPECT_EQ(beacon->instance, the_instance);
    EXPECT_EQ(beacon->nonce, the_nonce);
    EXPECT_EQ(beacon->rate, 44100U);
    EXPECT_EQ(beacon->port, receive_port);
    EXPECT_EQ(beacon->channels_out, 4);
    EXPECT_EQ(beacon->channels_in, 2);
    EXPECT_EQ(beacon->beacon_version, 1);
    EXPECT_EQ(beacon->beacon_flag, 1);
    EXPECT_EQ(beacon->name.as_str(), "Chores");

    const std::string a63(63, 'a');
    const struct {
        std::string name;
        std::string announced;
    } cases[] = {
        {"Booth 2", "Booth 2"},
        {std::string("Kit\0chen", 8), "Kit"},  // cut at the first zero byte
        {a63 + "\xC3\xA9", a63},               // a two-byte character across byte 64
        {std::string(64, 'b') + "c", std::string(64, 'b')},
    };
    for (const auto& test_case : cases) {
        status->set_name(test_case.name);
        settle();
        peer.drain();
        advance(s_ns);
        const auto b = next_beacon(peer);
        ASSERT_TRUE(b) << test_case.announced;
        EXPECT_EQ(b->name.as_str(), test_case.announced);
    }
}

TEST_F(ChoresTest, BeaconsAtMostOncePerSecondToEveryPort) {
    Peer second;
    Config c = config();
    c.beacon_always = true;
    c.ports = {peer.port(), second.port()};
    start(c);

    // A beacon at the first pass and one a second later: at most two in 1.5 s.
    const int first = beacons_within(peer, 1500ms);
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 2);
    EXPECT_GE(beacons_within(second, 100ms), 1) << "every pass goes to both ports";

    settle();
    peer.drain();
    second.drain();
    advance(s_ns);
    EXPECT_TRUE(next_beacon(peer));
    EXPECT_TRUE(next_beacon(second));
}

TEST_F(ChoresTest, TargetsEventOnlyWhenTheListChanges) {
    Config c = config();
    c.beacon_always = true;
    start(c);

    const auto first = await<Targets>(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->targets, std::vector<net::Ipv4>{net::loopback});
    EXPECT_FALSE(status->no_targets.load());
    for (int i = 0; i < 2; ++i) {
        advance(s_ns);
        EXPECT_TRUE(next_beacon(peer));
    }
    EXPECT_EQ(host->count_of<Targets>(), 1U);

    // A network that no interface has: no targets, nothing sent, and that is news.
    status->set_network("cvlink-none0");
    settle();
    peer.drain();
    advance(s_ns);
    const auto none = await<Targets>(2);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->targets.empty());
    EXPECT_TRUE(until([&] { return status->no_targets.load(); }));
    EXPECT_FALSE(peer.receive(200ms));

    status->set_network("lo");
    settle();
    advance(s_ns);
    const auto back = await<Targets>(3);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->targets, std::vector<net::Ipv4>{net::loopback});
    EXPECT_TRUE(until([&] { return !status->no_targets.load(); }));
    EXPECT_TRUE(next_beacon(peer));
}

TEST_F(ChoresTest, FailedLoopbackBeaconIsReportedAndCounted) {
    Config c = config();
    c.beacon_always = true;
    make(c);
    run(/*working_socket=*/false);

    const auto failed = await<BeaconFailed>(1);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->error);

    // Every failure before the summary is in its count.
    const Summary summary = next_summary();
    std::uint64_t failures_before = 0;
    for (const Event& e : host->events()) {
        if (std::holds_alternative<Summary>(e)) break;
        if (std::holds_alternative<BeaconFailed>(e)) ++failures_before;
    }
    EXPECT_GE(failures_before, 1U);
    EXPECT_EQ(summary.beacon_errors, failures_before);
}

// ---- Names, ids and latency requests ----

// Every pass publishes the editor's view whole: a holder and a count changed between two
// passes show together after the next one, and the dropout history as of that pass.
TEST_F(ChoresTest, EachPassPublishesTheEditorsView) {
    start(config());
    EXPECT_EQ(status->view().peer, clock_end::Peer{});
    status->set_peer(wire::Name("Studio"), net::Endpoint{net::Ipv4::of(127, 0, 0, 1), 40000});
    status->late.store(3);
    status->push_dropout(host->now_ns(), 480);
    EXPECT_EQ(status->view().peer, clock_end::Peer{}) << "not before the next pass";
    settle();
    const StatusView view = status->view();
    EXPECT_EQ(view.peer.name, "Studio");
    EXPECT_EQ(view.peer.address, "127.0.0.1:40000");
    EXPECT_EQ(view.late, 3U);
    EXPECT_EQ(view.last_hour, (LastHour{1, 480}));
    advance(clock_end::one_hour_ns);
    EXPECT_EQ(status->view().last_hour, LastHour{}) << "an hour on, the dropout is gone";
}

TEST_F(ChoresTest, PushedNameAndIdAreApplied) {
    start(config());

    ASSERT_TRUE(status->requests.put_name(wire::Name("Booth 2")));
    const auto pushed = await<NamePushed>(1);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->name, "Booth 2");
    EXPECT_EQ(status->name(), "Booth 2");

    ASSERT_TRUE(status->requests.put_name(wire::Name("Booth 2")));
    settle();
    EXPECT_EQ(host->count_of<NamePushed>(), 1U) << "the same name again is no news";
    EXPECT_FALSE(status->requests.take_name()) << "the request was taken all the same";

    const wire::InstanceId fresh{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(status->requests.put_id(fresh));
    const auto id = await<NewId>(1);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->id, fresh);
    EXPECT_EQ(status->instance(), fresh);

    ASSERT_TRUE(status->requests.put_id(fresh));
    settle();
    EXPECT_EQ(host->count_of<NewId>(), 1U);
}

TEST_F(ChoresTest, NamesAndRequestsStayPutWhenNotAccepted) {
    Config c = config();
    c.accept_names = false;
    c.accept_asks = false;
    start(c);
    ASSERT_TRUE(status->requests.put_name(wire::Name("Booth 2")));
    ASSERT_TRUE(status->requests.put_id(wire::InstanceId{7}));
    ASSERT_TRUE(status->requests.put_ask({3, {0, 0, true}}));
    settle();
    settle();
    EXPECT_TRUE(host->events().empty());
    EXPECT_EQ(status->name(), "Chores");
    EXPECT_EQ(status->instance(), the_instance);
    EXPECT_EQ(status->ask_result.load(), 0U);
    EXPECT_TRUE(status->requests.take_name());
    EXPECT_TRUE(status->requests.take_id());
    EXPECT_TRUE(status->requests.take_ask());
}

TEST_F(ChoresTest, LatencyRequests) {
    Config c = config();
    c.leeway = 480;
    c.leeway_ceiling = 0;
    start(c);
    const std::uint32_t v0 = status->version.load();
    auto ask = [&](std::uint32_t sequence, std::uint32_t leeway, bool automatic) {
        ASSERT_TRUE(status->requests.put_ask({sequence, {leeway, 0, automatic}}));
    };
    auto answered = [&](std::uint32_t sequence, std::uint8_t code) {
        return until([&] { return status->ask_result.load() == ask_result_word(sequence, code); });
    };
    auto version_is = [&](std::uint32_t version) {
        return until([&] { return status->version.load() == version; });
    };

    // Automatic at 48 kHz: 100 ms, adapting up to 500 ms.
    ask(1, 0, true);
    const auto set = await<LatencySet>(1);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->leeway, 4800U);
    EXPECT_EQ(set->ceiling, 24000U);
    EXPECT_TRUE(answered(1, wire::Report::code_applied));
    EXPECT_EQ(status->leeway.load(), 4800U);
    EXPECT_EQ(status->leeway_base.load(), 4800U);
    EXPECT_EQ(status->leeway_ceiling.load(), 24000U);
    EXPECT_EQ(counted->leeway.load(), 4800U);
    EXPECT_EQ(counted->fade_frames.load(), 240U);
    EXPECT_TRUE(status->leeway_by_holder.load());
    EXPECT_TRUE(version_is(v0 + 2)) << "one for the setting, one for the answer";

    // Already adaptive: answered, nothing changes.
    ask(2, 0, true);
    EXPECT_TRUE(answered(2, wire::Report::code_applied));
    EXPECT_TRUE(version_is(v0 + 3));
    EXPECT_EQ(status->leeway_ceiling.load(), 24000U);

    // A change within a second of the last one.
    ask(3, 720, false);
    EXPECT_TRUE(answered(3, wire::Report::code_too_soon));
    EXPECT_TRUE(version_is(v0 + 4));
    EXPECT_EQ(status->leeway.load(), 4800U);
    EXPECT_EQ(status->leeway_ceiling.load(), 24000U);

    advance(s_ns);
    ask(4, 720, false);
    const auto fixed = await<LatencySet>(2);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->leeway, 720U);
    EXPECT_EQ(fixed->ceiling, 0U);
    EXPECT_TRUE(answered(4, wire::Report::code_applied));
    EXPECT_EQ(status->leeway.load(), 720U);
    EXPECT_EQ(status->leeway_base.load(), 720U);
    EXPECT_EQ(status->leeway_ceiling.load(), 0U);
    EXPECT_EQ(counted->leeway.load(), 720U);
    EXPECT_EQ(counted->fade_frames.load(), 0U) << "15 ms is below the fade threshold";
    EXPECT_TRUE(version_is(v0 + 6));

    // What is already in force is not too soon.
    ask(5, 720, false);
    EXPECT_TRUE(answered(5, wire::Report::code_applied));
    EXPECT_EQ(host->count_of<LatencySet>(), 2U);
    EXPECT_TRUE(version_is(v0 + 7));
}

// ---- Expiries and refusals ----

TEST_F(ChoresTest, SilentFreedOncePerLook) {
    start(config());
    dev->stats.silent_frees.fetch_add(3);
    ASSERT_TRUE(await<SilentFreed>(1));
    settle();
    EXPECT_EQ(host->count_of<SilentFreed>(), 1U);
    EXPECT_EQ(dev->stats.silent_frees.load(), 0U);

    dev->stats.silent_frees.fetch_add(1);
    EXPECT_TRUE(await<SilentFreed>(2));
}

TEST_F(ChoresTest, ClaimsRefusedOncePerChange) {
    start(config());
    dev->refused_block.store(9000);
    const auto first = await<ClaimsRefused>(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->block, 9000U);
    EXPECT_EQ(first->max_block, 8192U);
    settle();
    EXPECT_EQ(host->count_of<ClaimsRefused>(), 1U);

    dev->refused_block.store(0);
    settle();
    EXPECT_EQ(host->count_of<ClaimsRefused>(), 1U);

    dev->refused_block.store(9000);
    ASSERT_TRUE(await<ClaimsRefused>(2));
    dev->refused_block.store(16384);
    const auto third = await<ClaimsRefused>(3);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->block, 16384U);
}

// ---- Summary ----

TEST_F(ChoresTest, SummaryTakesTheCountersEveryTenSeconds) {
    start(config());
    dev->stats.margin_min.store(-1500);
    dev->stats.gap_max.store(123'456'789);
    status->set_peer(wire::Name("Mixer"), net::Endpoint{net::Ipv4::of(127, 0, 0, 1), 5000});
    dev->stats.claims.store(1);
    dev->stats.releases.store(2);
    dev->stats.ticks.store(3);
    dev->stats.lag_max.store(4'500'999);
    dev->stats.packets_in.store(5);
    dev->stats.frames_written.store(6);
    dev->stats.frames_repeated.store(8);
    dev->stats.frames_ahead.store(10);
    dev->stats.beacon_errors.store(13);
    dev->stats.tick_send_errors.store(14);
    dev->stats.settles.store(15);
    dev->stats.gaps_50ms.store(17);
    dev->stats.gaps_100ms.store(18);
    dev->stats.gaps_200ms.store(19);
    dev->stats.gaps_500ms.store(20);
    dev->stats.gaps_1s.store(21);
    dev->stats.resend_requests.store(22);
    dev->stats.dropouts.store(23);
    dev->stats.dropout_max.store(4800);
    dev->stats.out_frames.store(25);
    dev->stats.send_buffer_full.store(26);
    counted->holes_frames.store(11);
    counted->dry_frames.store(12);
    status->repaired.store(30);
    status->late.store(7);

    settle();
    EXPECT_EQ(host->count_of<Summary>(), 0U) << "nothing before ten seconds";

    const Summary s = next_summary();
    EXPECT_EQ(s.margin_min_us, std::optional<std::int64_t>(-1500));
    EXPECT_EQ(s.holder_address, "127.0.0.1:5000");
    EXPECT_EQ(s.claims, 1U);
    EXPECT_EQ(s.releases, 2U);
    EXPECT_EQ(s.ticks, 3U);
    EXPECT_EQ(s.lag_max_us, 4500U);
    EXPECT_EQ(s.packets_in, 5U);
    EXPECT_EQ(s.frames_written, 6U);
    EXPECT_EQ(s.resent, 30U);
    EXPECT_EQ(s.frames_repeated, 8U);
    EXPECT_EQ(s.late, 7U);
    EXPECT_EQ(s.frames_ahead, 10U);
    EXPECT_EQ(s.holes_frames, 11U);
    EXPECT_EQ(s.dry_frames, 12U);
    EXPECT_EQ(s.beacon_errors, 13U);
    EXPECT_EQ(s.tick_send_errors, 14U);
    EXPECT_EQ(s.settles, 15U);
    EXPECT_EQ(s.gap_max_ms, 123U);
    EXPECT_EQ(s.gaps_50ms, 17U);
    EXPECT_EQ(s.gaps_100ms, 18U);
    EXPECT_EQ(s.gaps_200ms, 19U);
    EXPECT_EQ(s.gaps_500ms, 20U);
    EXPECT_EQ(s.gaps_1s, 21U);
    EXPECT_EQ(s.resend_requests, 22U);
    EXPECT_EQ(s.dropouts, 23U);
    EXPECT_EQ(s.dropout_max_ms, 100U);
    EXPECT_EQ(s.out_frames, 25U);
    EXPECT_EQ(s.send_buffer_full, 26U);

    // Taken: the device's counters start again; the loss counters and the stream's
    // frame counters are only read, and reported as their growth.
    EXPECT_EQ(dev->stats.margin_min.load(), no_margin);
    EXPECT_EQ(dev->stats.gap_max.load(), 0U);
    EXPECT_EQ(dev->stats.ticks.load(), 0U);
    EXPECT_EQ(dev->stats.out_frames.load(), 0U);
    EXPECT_EQ(dev->stats.send_buffer_full.load(), 0U);
    EXPECT_EQ(counted->holes_frames.load(), 11U);
    EXPECT_EQ(status->repaired.load(), 30U);

    // Growth since the last summary; a counter that went down was reset by a new claim.
    status->repaired.store(50);
    status->late.store(2);
    dev->stats.ticks.store(4);
    const Summary t = next_summary();
    EXPECT_FALSE(t.margin_min_us);
    EXPECT_EQ(t.ticks, 4U);
    EXPECT_EQ(t.claims, 0U);
    EXPECT_EQ(t.gap_max_ms, 0U);
    EXPECT_EQ(t.resent, 20U);
    EXPECT_EQ(t.late, 2U);
    EXPECT_EQ(t.holes_frames, 0U) << "per window, not a running total";
    EXPECT_EQ(t.dry_frames, 0U);

    // Loss that a paused stream's roll-back took back is no loss of the next window.
    counted->holes_frames.store(40);
    counted->dry_frames.store(5);
    const Summary u = next_summary();
    EXPECT_EQ(u.holes_frames, 29U);
    EXPECT_EQ(u.dry_frames, 0U);
}

// ---- Adaptive leeway ----

TEST_F(ChoresTest, AdaptiveLeewayRisesAfterLoss) {
    const struct {
        const char* what;
        std::uint32_t ceiling;
        std::uint64_t gap_ns;
        std::uint64_t new_missing;
        std::uint32_t expected;  // 4800 = unchanged
        double expected_ms;      // in tenths, rounded down
        std::uint64_t host_stall_ns = 0;
    } cases[] = {
        {"120 ms gap with loss", 24000, 120 * ms_ns, 100, 4800 + 5760, 220.0},
        {"capped at the ceiling", 8000, 120 * ms_ns, 100, 8000, 166.6},
        {"half a second still bridged", 24000, 500 * ms_ns, 100, 24000, 500.0},
        {"600 ms is an outage", 24000, 600 * ms_ns, 100, 4800, 0},
        {"no loss", 24000, 120 * ms_ns, 0, 4800, 0},
        {"fixed leeway", 0, 120 * ms_ns, 100, 4800, 0},
        // The host paused 110 ms: its holder's stream paused with it, not the network.
        {"the host's own stall", 24000, 120 * ms_ns, 100, 4800, 0, 110 * ms_ns},
        {"a host hiccup under a network gap", 24000, 120 * ms_ns, 100, 4800 + 5760, 220.0,
         15 * ms_ns},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        Config c = config();
        c.leeway = 4800;
        c.leeway_ceiling = test_case.ceiling;
        start(c);
        dev->stats.gap_max.store(test_case.gap_ns);
        dev->stats.host_stall_max.store(test_case.host_stall_ns);
        counted->missing_frames.fetch_add(test_case.new_missing);
        const Summary s = next_summary();
        EXPECT_EQ(s.gap_max_ms, test_case.gap_ns / ms_ns);
        settle();

        EXPECT_EQ(status->leeway.load(), test_case.expected);
        EXPECT_EQ(status->leeway_base.load(), 4800U) << "only the current leeway moves";
        EXPECT_EQ(counted->leeway.load(), 4800U);
        const auto raised = host->events_of<LatencyRaised>();
        if (test_case.expected == 4800) {
            EXPECT_TRUE(raised.empty());
        } else {
            ASSERT_EQ(raised.size(), 1U);
            EXPECT_DOUBLE_EQ(raised[0].old_ms, 100.0);
            EXPECT_DOUBLE_EQ(raised[0].new_ms, test_case.expected_ms);
            EXPECT_EQ(raised[0].worst_gap_ms, test_case.gap_ns / ms_ns);
        }
    }
}

TEST_F(ChoresTest, LossOfThePreviousPeriodStillCounts) {
    Config c = config();
    c.leeway_ceiling = 24000;
    start(c);
    counted->missing_frames.fetch_add(100);
    next_summary();  // loss, but no gap to bridge
    dev->stats.gap_max.store(200 * ms_ns);
    next_summary();  // no new loss: the last period's counts
    settle();
    EXPECT_EQ(status->leeway.load(), 4800U + 9600U);
    dev->stats.gap_max.store(300 * ms_ns);
    next_summary();  // two periods without loss
    settle();
    EXPECT_EQ(status->leeway.load(), 4800U + 9600U);
    EXPECT_EQ(host->count_of<LatencyRaised>(), 1U);

    // Remembered while the leeway was fixed, too.
    c.leeway_ceiling = 0;
    start(c);
    counted->missing_frames.fetch_add(100);
    next_summary();
    apply_leeway(*dev, 4800, 24000);
    dev->stats.gap_max.store(120 * ms_ns);
    next_summary();
    settle();
    EXPECT_EQ(status->leeway.load(), 4800U + 5760U);
}

TEST_F(ChoresTest, AnOpenGapCountsAsTheWorst) {
    Config c = config();
    c.leeway_ceiling = 24000;
    start(c);
    counted->missing_frames.fetch_add(100);
    // The holder's last packet came 50 ms before the summary is due.
    dev->gap_start.store(host->now_ns() + 10 * s_ns - 50 * ms_ns);
    next_summary();
    const auto raised = await<LatencyRaised>(1);
    ASSERT_TRUE(raised);
    EXPECT_GE(raised->worst_gap_ms, 50U);
    EXPECT_GE(status->leeway.load(), 4800U + 2400U);
}

TEST_F(ChoresTest, LeewayComesDownOnlyAfterHalfAnHourWithAHolder) {
    Config c = config();
    c.leeway_ceiling = 24000;
    start(c);
    status->leeway.store(14400);  // raised earlier

    // Nobody holds the clock end: these do not count as quiet.
    constexpr int unheld = 5;
    for (int i = 0; i < unheld; ++i)
        next_summary();
    status->set_peer(wire::Name("Mixer"), net::Endpoint{net::Ipv4::of(127, 0, 0, 1), 5000});
    for (int i = 1; i <= 180; ++i) {
        if (i == 5)
            dev->stats.gap_max.store(50 * ms_ns);  // the half hour's worst need: 2400 frames
        next_summary();
    }

    const auto lowered = await<LatencyLowered>(1);
    ASSERT_TRUE(lowered);
    EXPECT_DOUBLE_EQ(lowered->old_ms, 300.0);
    EXPECT_DOUBLE_EQ(lowered->new_ms, 150.0);
    EXPECT_DOUBLE_EQ(lowered->need_ms, 50.0);
    EXPECT_EQ(status->leeway.load(), 4800U + 2400U);
    EXPECT_EQ(status->leeway_base.load(), 4800U);

    std::size_t summaries_before = 0;
    for (const Event& e : host->events()) {
        if (std::holds_alternative<LatencyLowered>(e)) break;
        if (std::holds_alternative<Summary>(e)) ++summaries_before;
    }
    EXPECT_EQ(summaries_before, static_cast<std::size_t>(unheld + 180));
    EXPECT_EQ(host->count_of<LatencyLowered>(), 1U);
}

// ---- Dropouts and arrivals ----

void write_dropout(ClockEndState& dev, std::uint64_t k, std::uint64_t start, std::uint64_t missing,
                   std::uint64_t span, std::uint64_t gap_ms, std::uint64_t held) {
    DropoutRecord& r = dev.dropout_records[k % dropout_slots];
    r.start.store(start);
    r.missing.store(missing);
    r.span.store(span);
    r.gap_ms.store(gap_ms);
    r.held.store(held);
    dev.dropout_count.store(k + 1, std::memory_order_release);
}

TEST_F(ChoresTest, OnlyTheFourNewestDropoutRecordsAreReported) {
    make(config());
    // Five records before the first look: the first is overwritten.
    const std::uint64_t missing[] = {96000, 25, 480, 1000, 48000};
    for (std::uint64_t k = 0; k < 5; ++k) {
        write_dropout(*dev, k, 1000 * (k + 1), missing[k], 960 * k, 10 + k, 2400);
    }
    run();

    ASSERT_TRUE(await<Dropout>(4));
    settle();
    const auto events = host->events_of<Dropout>();
    ASSERT_EQ(events.size(), 4U);
    const double missing_ms[] = {0.5, 10.0, 20.8, 1000.0};  // tenths, rounded down
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint64_t k = i + 1;
        EXPECT_EQ(events[i].start, 1000 * (k + 1));
        EXPECT_DOUBLE_EQ(events[i].missing_ms, missing_ms[i]);
        EXPECT_DOUBLE_EQ(events[i].span_ms, 20.0 * static_cast<double>(k));
        EXPECT_EQ(events[i].gap_ms, 10 + k);
        EXPECT_DOUBLE_EQ(events[i].held_ms, 50.0);
        EXPECT_DOUBLE_EQ(events[i].leeway_ms, 100.0);
    }
    EXPECT_EQ(status->last_hour(host->now_ns()), (LastHour{4, 48000}));

    write_dropout(*dev, 5, 7000, 480, 0, 0, 0);
    const auto sixth = await<Dropout>(5);
    ASSERT_TRUE(sixth);
    EXPECT_EQ(sixth->start, 7000U);
    settle();
    EXPECT_EQ(host->count_of<Dropout>(), 5U);
    EXPECT_EQ(status->last_hour(host->now_ns()).count, 5U);
}

TEST_F(ChoresTest, ArrivalsOncePerStream) {
    start(config());
    settle();
    settle();
    EXPECT_EQ(host->count_of<Arrivals>(), 0U) << "no stream yet";

    auto new_stream = [&](std::int64_t margin_base) {
        const std::size_t reported = host->count_of<Arrivals>();
        dev->arrivals_sent.store(false);
        dev->arrival_count.store(0);
        for (std::size_t i = 0; i < arrival_records; ++i) {
            ArrivalRecord& r = dev->arrivals[i];
            r.offset.store(480 * i);
            r.margin_us.store(margin_base - 50 * static_cast<std::int64_t>(i));
            r.packed.store(pack_arrival(480, static_cast<std::uint32_t>(i % 3),
                                        static_cast<std::uint32_t>(i % 5), i % 7 == 0));
            if (i == 10) {
                settle();
                EXPECT_EQ(host->count_of<Arrivals>(), reported) << "a stream part way";
            }
            dev->arrival_count.store(i + 1, std::memory_order_release);
        }
    };

    new_stream(1000);
    const auto first = await<Arrivals>(1);
    ASSERT_TRUE(first);
    for (std::size_t i = 0; i < arrival_records; ++i) {
        const Arrival& a = first->records[i];
        EXPECT_EQ(a.offset, 480 * i);
        EXPECT_EQ(a.margin_us, 1000 - 50 * static_cast<std::int64_t>(i));
        EXPECT_EQ(a.written, 480U);
        EXPECT_EQ(a.late, i % 3);
        EXPECT_EQ(a.repeated, i % 5);
        EXPECT_EQ(a.repeat, i % 7 == 0);
    }
    settle();
    EXPECT_EQ(host->count_of<Arrivals>(), 1U);
    EXPECT_TRUE(dev->arrivals_sent.load());

    new_stream(-200);
    const auto second = await<Arrivals>(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->records[0].margin_us, -200);
    settle();
    EXPECT_EQ(host->count_of<Arrivals>(), 2U);
}

}  // namespace
}  // namespace corvellink::clock_end
