#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/settings.hpp"
#include "test_host.hpp"

namespace corvellink::clock_end {
namespace {

using test::TestHost;

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t s = 1'000'000'000;
constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t leeway_20ms = rate * 20 / 1000;  // 960 frames

const net::Endpoint holder_addr{net::Ipv4::of(127, 0, 0, 1), 40000};
constexpr std::uint32_t holder_id = 77;

class DevTest : public ::testing::Test {
  protected:
    std::shared_ptr<ClockEndState> make_dev(std::uint32_t leeway) {
        Config config;
        config.name = "Deck";
        config.network = "lo";
        config.instance[1] = 0x42;
        config.rate = rate;
        config.leeway = leeway;
        config.leeway_ceiling = 4 * leeway;
        return std::make_shared<ClockEndState>(config, host, counted, 5555);
    }

    // A holder heard just now, as the receive thread leaves it after a fresh claim.
    void hold(ClockEndState& dev) {
        dev.claim.locked([&](std::optional<Claim>& claim) {
            claim = Claim{host->now_ns(), holder_addr, wire::Name("Mixer"), holder_id};
        });
        dev.status->set_peer(wire::Name("Mixer"), holder_addr);
        counted->count_from.store(100);
        counted->total_from.store(100);
    }

    std::uint64_t heard_ns(ClockEndState& dev) {
        return dev.claim.locked(
            [](const std::optional<Claim>& claim) { return claim ? claim->heard_ns : 0; });
    }

    // What the end of a claim leaves behind.
    void expect_freed(ClockEndState& dev) {
        EXPECT_FALSE(dev.claim.locked([](const std::optional<Claim>& claim) { return claim; }));
        EXPECT_EQ(dev.status->peer().address, "");
        EXPECT_EQ(dev.status->peer().name, "");
        EXPECT_EQ(counted->count_from.load(), unset);
        EXPECT_EQ(counted->total_from.load(), unset);
        EXPECT_EQ(dev.gap_start.load(), 0U);
    }

    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<AudioRecord> counted = std::make_shared<AudioRecord>(2, 1024);
};

TEST_F(DevTest, NewTakesStatusAndCountedFromTheConfig) {
    struct Case {
        std::uint32_t leeway;
        std::uint32_t fade;
    };
    // Fades start at exactly 20 ms of leeway.
    for (const Case c :
         {Case{0, 0}, Case{leeway_20ms - 1, 0}, Case{leeway_20ms, 240}, Case{4800, 240}}) {
        SCOPED_TRACE(c.leeway);
        const auto dev = make_dev(c.leeway);
        EXPECT_EQ(dev->status->name(), "Deck");
        EXPECT_EQ(dev->status->network(), "lo");
        EXPECT_EQ(dev->status->instance()[1], 0x42);
        EXPECT_EQ(dev->status->leeway.load(), c.leeway);
        EXPECT_EQ(dev->status->leeway_base.load(), c.leeway);
        EXPECT_EQ(dev->status->leeway_ceiling.load(), 4 * c.leeway);
        EXPECT_EQ(counted->leeway.load(), c.leeway);
        EXPECT_EQ(counted->fade_frames.load(), c.fade);
        EXPECT_EQ(dev->port, 5555);
        EXPECT_FALSE(dev->claim.locked([](const std::optional<Claim>& claim) { return claim; }));
        EXPECT_EQ(dev->stats.margin_min.load(), no_margin);
        EXPECT_EQ(dev->arrival_count.load(), arrival_records);
        EXPECT_TRUE(dev->arrivals_sent.load());
    }
}

TEST_F(DevTest, HeardMatchesAddressAndIdOnly) {
    const auto dev = make_dev(leeway_20ms);
    EXPECT_FALSE(dev->claim.heard(holder_addr, holder_id));  // nobody holds it
    hold(*dev);
    EXPECT_TRUE(dev->claim.heard(holder_addr, holder_id));
    // Each refusal from here on changes exactly one of id, port and address, so a comparison that
    // skipped one of them would fail.
    EXPECT_FALSE(dev->claim.heard(holder_addr, holder_id + 1));
    EXPECT_FALSE(dev->claim.heard({holder_addr.address, 40001}, holder_id));
    EXPECT_FALSE(dev->claim.heard({net::Ipv4::of(127, 0, 0, 2), holder_addr.port}, holder_id));
}

TEST_F(DevTest, HeardRefreshesAtMostEvery250ms) {
    const auto dev = make_dev(leeway_20ms);
    hold(*dev);
    const std::uint64_t first = heard_ns(*dev);

    host->advance(100 * ms);
    ASSERT_TRUE(dev->claim.heard(holder_addr, holder_id));
    // Only 100 ms have passed since the claim, so the packet is accepted but the stored time
    // stays.
    EXPECT_EQ(heard_ns(*dev), first);

    host->advance(200 * ms);  // 300 ms since the claim
    ASSERT_TRUE(dev->claim.heard(holder_addr, holder_id));
    const std::uint64_t refreshed = heard_ns(*dev);
    // A lower bound is enough here, since the refresh takes whatever the host clock shows at that
    // moment.
    EXPECT_GE(refreshed, first + 300 * ms);

    host->advance(100 * ms);  // twice within 250 ms: the first refresh stays
    ASSERT_TRUE(dev->claim.heard(holder_addr, holder_id));
    EXPECT_EQ(heard_ns(*dev), refreshed);

    // A refused packet does not refresh either.
    host->advance(300 * ms);
    // The last refresh is at least 400 ms old by now, so a matching packet would move the time;
    // only the wrong id keeps it.
    EXPECT_FALSE(dev->claim.heard(holder_addr, holder_id + 1));
    EXPECT_EQ(heard_ns(*dev), refreshed);
}

TEST_F(DevTest, HeardNeverExpiresAClaim) {
    const auto dev = make_dev(leeway_20ms);
    hold(*dev);
    host->advance(60 * s);
    EXPECT_TRUE(dev->claim.heard(holder_addr, holder_id));
    EXPECT_EQ(dev->stats.silent_frees.load(), 0U);
    EXPECT_EQ(dev->status->peer().address, holder_addr.to_string());
}

TEST_F(DevTest, HolderExpiresAfterWholeSecondsOfSilence) {
    struct Case {
        std::uint32_t leeway;
        std::uint64_t silent_ns;
        bool alive;
    };
    const std::vector<Case> cases = {
        {leeway_20ms - 1, 2900 * ms, true},                              // short leeway: 3 s
        {leeway_20ms - 1, 3 * s, false},    {leeway_20ms, 3 * s, true},  // exactly 20 ms: 10 s
        {leeway_20ms, 9900 * ms, true},     {leeway_20ms, 10 * s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.leeway << " frames, " << c.silent_ns << " ns");
        // The time-out follows the current leeway, not the one the link opened with.
        const auto dev = make_dev(0);
        dev->status->leeway.store(c.leeway);
        hold(*dev);
        host->advance(c.silent_ns);
        const auto held = dev->claim.holder();
        if (c.alive) {
            ASSERT_TRUE(held);
            EXPECT_EQ(held->addr, holder_addr);
            EXPECT_EQ(held->id, holder_id);
            EXPECT_EQ(held->name, wire::Name("Mixer"));
            EXPECT_EQ(dev->stats.silent_frees.load(), 0U);
            EXPECT_EQ(dev->status->peer().address, holder_addr.to_string());
            EXPECT_EQ(counted->count_from.load(), 100U);
        } else {
            EXPECT_FALSE(held);
            EXPECT_EQ(dev->stats.silent_frees.load(), 1U);
            expect_freed(*dev);
            EXPECT_FALSE(dev->claim.holder());
            EXPECT_EQ(dev->stats.silent_frees.load(), 1U);  // counted once
        }
    }
}

TEST(ClaimTimeout, ThreeSecondsBelowTwentyMillisecondsOfLeewayElseTen) {
    // 959 frames are just under 20 ms at 48 kHz.
    EXPECT_EQ(settings::claim_timeout_s(leeway_20ms - 1, rate), 3U);
    EXPECT_EQ(settings::claim_timeout_s(leeway_20ms, rate), 10U);
}

TEST_F(DevTest, ReleaseNeedsTheFullAddressAndId) {
    const auto dev = make_dev(leeway_20ms);
    EXPECT_FALSE(dev->claim.release(holder_addr, holder_id));  // nobody holds it
    hold(*dev);
    EXPECT_FALSE(dev->claim.release({holder_addr.address, 40001}, holder_id));  // another port
    EXPECT_FALSE(dev->claim.release({net::Ipv4::of(127, 0, 0, 2), holder_addr.port}, holder_id));
    EXPECT_FALSE(dev->claim.release(holder_addr, holder_id + 1));
    ASSERT_TRUE(dev->claim.holder());
    EXPECT_EQ(dev->status->peer().address, holder_addr.to_string());

    EXPECT_TRUE(dev->claim.release(holder_addr, holder_id));
    expect_freed(*dev);
    EXPECT_EQ(dev->stats.silent_frees.load(), 0U);
    EXPECT_FALSE(dev->claim.release(holder_addr, holder_id));
}

TEST_F(DevTest, FreedClosesTheOpenGapWithTheHostClock) {
    const auto dev = make_dev(leeway_20ms);
    hold(*dev);
    dev->gap_start.store(host->now_ns());
    host->advance(120 * ms);
    ASSERT_TRUE(dev->claim.release(holder_addr, holder_id));
    expect_freed(*dev);
    EXPECT_GE(dev->stats.gap_max.load(), 120 * ms);
    EXPECT_EQ(dev->stats.gaps_50ms.load(), 1U);
    EXPECT_EQ(dev->stats.gaps_100ms.load(), 1U);
    EXPECT_EQ(dev->stats.gaps_200ms.load(), 0U);
}

TEST_F(DevTest, CloseGapWithoutAnOpenGapChangesNothing) {
    const auto dev = make_dev(leeway_20ms);
    dev->close_gap(host->now_ns() + 5 * s);
    EXPECT_EQ(dev->gap_start.load(), 0U);
    EXPECT_EQ(dev->stats.gap_max.load(), 0U);
    EXPECT_EQ(dev->stats.gap_max_recent.load(), 0U);
    EXPECT_EQ(dev->stats.gaps_50ms.load(), 0U);
}

TEST_F(DevTest, CloseGapWithAnEarlierClockRecordsZero) {
    const auto dev = make_dev(leeway_20ms);
    dev->gap_start.store(10 * s);
    dev->close_gap(9 * s);
    EXPECT_EQ(dev->gap_start.load(), 0U);
    EXPECT_EQ(dev->stats.gap_max.load(), 0U);
    EXPECT_EQ(dev->stats.gaps_50ms.load(), 0U);
}

TEST_F(DevTest, GapBuckets) {
    struct Case {
        std::uint64_t gap_ns;
        std::array<std::uint64_t, 5> buckets;  // 50, 100, 200, 500 ms, 1 s
    };
    const std::vector<Case> cases = {
        {49 * ms, {0, 0, 0, 0, 0}},     {50 * ms, {1, 0, 0, 0, 0}},  {99 * ms, {1, 0, 0, 0, 0}},
        {100 * ms, {1, 1, 0, 0, 0}},    {200 * ms, {1, 1, 1, 0, 0}}, {500 * ms, {1, 1, 1, 1, 0}},
        {999'999'999, {1, 1, 1, 1, 0}}, {1 * s, {1, 1, 1, 1, 1}},    {1200 * ms, {1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap_ns);
        const auto dev = make_dev(leeway_20ms);
        const std::uint64_t start = 20 * s;
        dev->gap_start.store(start);
        dev->close_gap(start + c.gap_ns);
        EXPECT_EQ(dev->gap_start.load(), 0U);
        EXPECT_EQ(dev->stats.gap_max.load(), c.gap_ns);
        EXPECT_EQ(dev->stats.gap_max_recent.load(), c.gap_ns);
        const std::array<std::uint64_t, 5> got{
            dev->stats.gaps_50ms.load(), dev->stats.gaps_100ms.load(), dev->stats.gaps_200ms.load(),
            dev->stats.gaps_500ms.load(), dev->stats.gaps_1s.load()};
        EXPECT_EQ(got, c.buckets);
    }
}

TEST_F(DevTest, RecordGapKeepsMaximaAndAddsUp) {
    const auto dev = make_dev(leeway_20ms);
    dev->record_gap(300 * ms);
    dev->record_gap(60 * ms);
    dev->record_gap(1500 * ms);
    dev->record_gap(10 * ms);
    EXPECT_EQ(dev->stats.gap_max.load(), 1500 * ms);
    EXPECT_EQ(dev->stats.gap_max_recent.load(), 1500 * ms);
    EXPECT_EQ(dev->stats.gaps_50ms.load(), 3U);
    EXPECT_EQ(dev->stats.gaps_100ms.load(), 2U);
    EXPECT_EQ(dev->stats.gaps_200ms.load(), 2U);
    EXPECT_EQ(dev->stats.gaps_500ms.load(), 1U);
    EXPECT_EQ(dev->stats.gaps_1s.load(), 1U);
}

TEST(Arrival, PackLayoutAndRoundTrip) {
    // Three counts of ten bits each start at bits 0, 10 and 20, and the repeat flag is bit 30.
    EXPECT_EQ(pack_arrival(1, 0, 0, false), 1U);
    EXPECT_EQ(pack_arrival(0, 1, 0, false), 1U << 10);
    EXPECT_EQ(pack_arrival(0, 0, 1, false), 1U << 20);
    EXPECT_EQ(pack_arrival(0, 0, 0, true), 1U << 30);

    struct Case {
        std::uint32_t written, late, repeated;
        bool repeat;
        std::uint32_t want_written, want_late, want_repeated;
    };
    // Ten bits hold at most 1023. Without the limit, 1024 written frames would set bit 10 and read
    // back as one late frame.
    const std::vector<Case> cases = {
        {0, 0, 0, false, 0, 0, 0},
        {480, 12, 3, true, 480, 12, 3},
        {1023, 1023, 1023, true, 1023, 1023, 1023},
        {1024, 5000, 0xFFFFFFFF, false, 1023, 1023, 1023},  // held at 1023, no spill
    };
    for (const Case& c : cases) {
        // 96 and -250 are not part of the packed word; they are handed to unpack_arrival beside it
        // and must come out unchanged.
        const Arrival a =
            unpack_arrival(96, -250, pack_arrival(c.written, c.late, c.repeated, c.repeat));
        EXPECT_EQ(a, (Arrival{96, -250, c.want_written, c.want_late, c.want_repeated, c.repeat}));
    }
}

// The receive and tick threads use the claim at the same time; run under TSan.
TEST_F(DevTest, HeardAndHolderFromTwoThreads) {
    const auto dev = make_dev(leeway_20ms);
    hold(*dev);
    std::atomic<bool> done{false};
    std::thread rx([&] {
        while (!done.load()) {
            // The result is dropped because it turns false once the main thread releases the
            // claim, while this loop may still be running.
            static_cast<void>(dev->claim.heard(holder_addr, holder_id));
            dev->record_gap(1 * ms);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(dev->claim.holder());
        // Four steps of 300 ms each pass the 250 ms refresh interval, so heard() also writes while
        // holder() reads. Together they make 1.2 s, well below the 10 s time-out, even if the
        // other thread never gets to refresh.
        if (i % 500 == 0) host->advance(300 * ms);
    }
    // Released while the other thread is still calling heard(), which must not bring the claim
    // back; the state is checked after the join.
    EXPECT_TRUE(dev->claim.release(holder_addr, holder_id));
    done = true;
    rx.join();
    expect_freed(*dev);
}

}  // namespace
}  // namespace corvellink::clock_end
