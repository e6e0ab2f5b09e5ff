// The impairment stage on its own, on a simulated clock: the text parser, that the same seed
// makes the same decisions, the rates it makes against their statistical bounds, and that
// reordering, jitter, stalls and the bound on memory keep their promises.

#include "corvellink/follower/impair.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvellink::follower {
namespace {

// Times here are plain nanosecond counts that each test hands to the stage itself, so `5 * ms` is
// 5,000,000 and a run covering many simulated seconds never sleeps.
constexpr std::uint64_t ms = 1'000'000;

// One record per datagram that came out; a duplicate would give two records with the same id, and
// a lost one none.
struct Delivery {
    std::uint64_t id;
    std::uint64_t offered_ns;
    std::uint64_t delivered_ns;
};

// The id travels in the first eight bytes, which is why a smaller size is raised to eight. The
// rest is filler, so tests can vary the length without touching the id.
std::vector<std::uint8_t> datagram(std::uint64_t id, std::size_t size = 16) {
    std::vector<std::uint8_t> d(std::max<std::size_t>(size, sizeof id), 0xA5);
    std::memcpy(d.data(), &id, sizeof id);
    return d;
}

// Reads back what datagram() wrote, in the same native byte order. The buffer must hold at least
// eight bytes, since the copy doesn't check.
std::uint64_t id_of(const std::vector<std::uint8_t>& d) {
    std::uint64_t id = 0;
    std::memcpy(&id, d.data(), sizeof id);
    return id;
}

// Offers n datagrams, one every step_ns from t = 1 s, polling after each offer and every
// millisecond between, then drains what is left in the order and at the times it falls due.
std::vector<Delivery> run(Impairment& stage, std::uint64_t n, std::uint64_t step_ns = ms) {
    const std::uint64_t start = 1000 * ms;
    std::vector<Delivery> out;
    std::vector<std::uint8_t> bytes;
    // Polls until nothing more is due at this instant. The offer time isn't stored anywhere but
    // rebuilt from the id: id 3 at a 1 ms step was offered at 1003 ms. That holds only while ids
    // count from zero in offer order, as the loop below makes them.
    const auto drain = [&](std::uint64_t now) {
        while (stage.poll(now, bytes)) {
            const auto id = id_of(bytes);
            out.push_back({id, start + id * step_ns, now});
        }
    };
    std::uint64_t now = start;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t at = start + i * step_ns;
        // The step is cut to what remains before the next offer, so the clock lands exactly on it
        // and never beyond. With a 0.5 ms step the clock moves 0.5 ms at a time, not a whole
        // millisecond.
        for (; now < at; now += std::min<std::uint64_t>(ms, at - now))
            drain(now);
        now = at;
        stage.offer(datagram(i), now);
        // Polling at the very instant of the offer lets an undelayed datagram be recorded with
        // equal offer and delivery times, which several tests compare exactly.
        drain(now);
    }
    // The guard ends the loop after a million rounds, so a stage that never lets go fails the
    // check below instead of hanging the test.
    for (int guard = 0; stage.held() > 0 && guard < 1'000'000; ++guard) {
        const auto due = stage.next_due_ns();
        // Jumps straight to the next due time, but by at least 1 ns, so the clock still advances
        // when that time is already past or none is given.
        now = std::max(now + 1, due.value_or(now));
        drain(now);
    }
    EXPECT_EQ(stage.held(), 0U);
    return out;
}

std::vector<Delivery> run(const std::string& spec, std::uint64_t n,
                          Direction direction = Direction::send) {
    const auto parsed = parse_impairment(spec);
    // ASSERT_TRUE can't be used in a function that returns a value. On a bad spec the failure is
    // recorded and the run goes on with a default one.
    EXPECT_TRUE(parsed) << spec;
    Impairment stage(parsed.value_or(ImpairSpec{}), direction);
    return run(stage, n);
}

std::vector<std::uint64_t> ids(const std::vector<Delivery>& d) {
    std::vector<std::uint64_t> out;
    out.reserve(d.size());
    for (const auto& x : d)
        out.push_back(x.id);
    return out;
}

// Loss and dup are fractions, not percentages, and the times are nanoseconds. An empty burst means
// the field was not given, which differs from a burst of 1.
ImpairSpec spec_of(double loss, double dup, std::optional<double> burst, std::uint64_t reorder,
                   std::uint64_t jitter, std::uint64_t stall, std::uint64_t period,
                   std::uint64_t seed) {
    ImpairSpec s;
    s.loss = loss;
    s.dup = dup;
    s.burst = burst;
    s.reorder_ns = reorder;
    s.jitter_ns = jitter;
    s.stall_ns = stall;
    s.stall_period_ns = period;
    s.seed = seed;
    return s;
}

TEST(ImpairParse, GoodSpecs) {
    struct Case {
        const char* text;
        ImpairSpec want;
    };
    const std::vector<Case> cases{
        {"", {}},
        {"loss=5%,dup=1%,reorder=5ms,jitter=10ms,seed=7",
         spec_of(0.05, 0.01, {}, 5 * ms, 10 * ms, 0, 0, 7)},
        {"seed=18446744073709551615,loss=0%", spec_of(0, 0, {}, 0, 0, 0, 0, UINT64_MAX)},
        {"loss=100%,burst=2.5", spec_of(1, 0, 2.5, 0, 0, 0, 0, 0)},
        {"loss=10%,burst=1", spec_of(0.1, 0, 1, 0, 0, 0, 0, 0)},
        {"jitter=250us,reorder=1.5ms", spec_of(0, 0, {}, 1'500'000, 250'000, 0, 0, 0)},
        {"jitter=60s,reorder=7ns", spec_of(0, 0, {}, 7, 60'000 * ms, 0, 0, 0)},
        {"stall=200ms/30s", spec_of(0, 0, {}, 0, 0, 200 * ms, 30'000 * ms, 0)},
        {"dup=100%,loss=0.5%", spec_of(0.005, 1, {}, 0, 0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        // Starts with text in it, so the last check of the loop shows that a successful parse
        // clears the error.
        std::string error = "stale";
        const auto spec = parse_impairment(c.text, error);
        ASSERT_TRUE(spec) << c.text << ": " << error;
        EXPECT_NEAR(spec->loss, c.want.loss, 1e-12) << c.text;
        EXPECT_NEAR(spec->dup, c.want.dup, 1e-12) << c.text;
        // The two percentages may differ by rounding after division, so they are compared with a
        // tolerance and then overwritten with the wanted values. The whole-struct comparison after
        // that holds the other fields to exact equality.
        auto same = *spec;
        same.loss = c.want.loss;
        same.dup = c.want.dup;
        EXPECT_EQ(same, c.want) << c.text;
        EXPECT_EQ(error, "") << c.text;
    }
}

TEST(ImpairParse, BadSpecsNameTheField) {
    struct Case {
        const char* text;
        const char* names;  // the error starts with this
    };
    // Several cases sit just past a limit: 61s against 60 s, and a seed one above the largest
    // 64-bit value. A stall equal to its period is refused too, as it would leave no time for the
    // link to run.
    const std::vector<Case> cases{
        {"loss=120%", "loss: '120%' is above 100%"},
        {"dup=100.5%", "dup: '100.5%' is above 100%"},
        {"loss=-1%", "loss: '-1%' is negative"},
        {"loss=5", "loss: '5' is not a percentage"},
        {"loss=5%%", "loss: '5%%' is not a percentage"},
        {"loss=nan%", "loss: 'nan%' is not a percentage"},
        {"loss=1e2%", "loss: '1e2%' is not a percentage"},
        {"reorder=-5ms", "reorder: '-5ms' is negative"},
        {"reorder=5", "reorder: '5' is not a time"},
        {"jitter=5min", "jitter: '5min' is not a time"},
        {"jitter=61s", "jitter: '61s' is longer than 60 s"},
        {"seed=-1", "seed: '-1' is not a whole number"},
        {"seed=7x", "seed: '7x' is not a whole number"},
        {"seed=18446744073709551616", "seed: '18446744073709551616' is not a whole number"},
        {"burst=0.5", "burst: '0.5' is not a mean burst length"},
        {"burst=4,loss=90%", "burst: losses in bursts of 4"},
        {"stall=200ms", "stall: '200ms' is not a stall and its period"},
        {"stall=30s/30s", "stall: '30s/30s' must stall for some time shorter"},
        {"stall=0ms/30s", "stall: '0ms/30s' must stall"},
        {"stall=1s/-2s", "stall: '-2s' is negative"},
        {"lost=5%", "unknown field 'lost'"},
        {"loss=5%,loss=6%", "loss: given twice"},
        {"loss", "'loss' is not key=value"},
        {"loss=5%,", "empty field"},
        {",loss=5%", "empty field"},
        {"loss=5%,,dup=1%", "empty field"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_impairment(c.text, error)) << c.text;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; whatever the message says after the prefix is left open.
        EXPECT_EQ(error.rfind(c.names, 0), 0U) << c.text << " gave: " << error;
    }
}

TEST(Impair, SameSeedSameDecisionsOtherSeedOrDirectionOthers) {
    // Turns on loss, duplication, reordering, jitter, bursts and stalls together, so a difference
    // in any of their decisions can show up in the ids or delivery times.
    const std::string spec = "loss=5%,dup=2%,reorder=3ms,jitter=2ms,burst=3,stall=50ms/400ms";
    const auto first = run(spec + ",seed=7", 5000);
    const auto again = run(spec + ",seed=7", 5000);
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        ASSERT_EQ(first[i].id, again[i].id) << i;
        ASSERT_EQ(first[i].delivered_ns, again[i].delivered_ns) << i;
    }
    // Only ids are compared here, so the runs must differ in what was lost, doubled or reordered;
    // a difference in timing alone would not pass.
    EXPECT_NE(ids(run(spec + ",seed=8", 5000)), ids(first));
    EXPECT_NE(ids(run(spec + ",seed=7", 5000, Direction::receive)), ids(first));
}

TEST(Impair, NoSpecPassesEverythingAtOnce) {
    Impairment stage(ImpairSpec{});
    const auto out = run(stage, 1000);
    ASSERT_EQ(out.size(), 1000U);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].id, i);
        EXPECT_EQ(out[i].delivered_ns, out[i].offered_ns);
    }
    EXPECT_EQ(stage.stats().delayed + stage.stats().reordered + stage.stats().dropped_full, 0U);
}

// Over 100k datagrams, each rate lands within five standard deviations of what was asked.
TEST(Impair, RatesOnAHundredThousandDatagrams) {
    struct Case {
        const char* spec;
        double loss;
        double dup;
        double burst;  // 0: independent losses
    };
    const std::vector<Case> cases{
        {"loss=5%,seed=1", 0.05, 0, 0},
        {"dup=1%,seed=2", 0, 0.01, 0},
        {"loss=20%,dup=10%,seed=3", 0.20, 0.10, 0},
        {"loss=5%,burst=4,seed=4", 0.05, 0, 4},
        {"loss=2%,burst=1,seed=5", 0.02, 0, 1},
        {"loss=30%,burst=10,seed=6", 0.30, 0, 10},
    };
    constexpr std::uint64_t n = 100'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        Impairment stage(*parse_impairment(c.spec));
        // Nothing is polled in this test: the rates are read from the stage's counters. Drops for
        // lack of room have their own counter and stay out of the loss rate.
        for (std::uint64_t i = 0; i < n; ++i)
            stage.offer(datagram(i), i * ms);
        const auto& s = stage.stats();
        const double dropped = static_cast<double>(s.dropped_independent + s.dropped_burst);
        // Bursts make losses correlate: the variance of their count grows by about
        // (1 + p) / (1 - p) with p the chance a loss follows a loss.
        const double follow = c.burst > 0 ? 1 - 1 / c.burst : 0;
        // For a mean burst of 4, follow is 0.75 and spread is sqrt(1.75 / 0.25), about 2.65, so 5%
        // loss may be off by about 0.9 points. Without bursts, or with a burst of 1, spread is 1.
        // The tiny term keeps the divisor above zero.
        const double spread = std::sqrt((1 + follow) / (1 - follow + 1e-9));
        EXPECT_NEAR(dropped / n, c.loss, 5 * spread * std::sqrt(c.loss * (1 - c.loss) / n));
        // Duplication is measured against the datagrams that survived: with 20% loss and 10%
        // duplication, about 8,000 copies are expected from 80,000 kept, not 10,000 from all
        // offered.
        const double kept = static_cast<double>(n) - dropped;
        EXPECT_NEAR(static_cast<double>(s.duplicated) / kept, c.dup,
                    5 * std::sqrt(c.dup * (1 - c.dup) / kept) + 1e-12);
        if (c.burst > 0) {
            // Once a burst length is given, even 1, losses must be counted as burst losses and
            // none as independent.
            EXPECT_EQ(s.dropped_independent, 0U);
            ASSERT_GT(s.bursts, 0U);
            const double mean = dropped / static_cast<double>(s.bursts);
            // A burst's length is geometric: its standard deviation is sqrt(N (N - 1)).
            const double sd = std::sqrt(c.burst * (c.burst - 1)) / std::sqrt(double(s.bursts));
            // With a burst of 1 the deviation is zero, so the mean must be 1 to within 1e-9,
            // meaning no burst was longer.
            EXPECT_NEAR(mean, c.burst, 5 * sd + 1e-9);
        } else {
            EXPECT_EQ(s.dropped_burst + s.bursts, 0U);
        }
        EXPECT_EQ(s.offered, n);
    }
}

// The burst lengths as a receiver sees them: runs of missing datagrams between delivered ones.
TEST(Impair, BurstsSeenAsGapsHaveTheMeanAskedFor) {
    const auto out = run("loss=10%,burst=5,seed=11", 100'000);
    std::uint64_t gaps = 0;
    std::uint64_t missing = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        // Strictly rising ids rule out duplicates and reordering, and keep the unsigned
        // subtraction below from wrapping. Ids 7 and then 12 give a gap of 4.
        ASSERT_GT(out[i].id, out[i - 1].id);
        const auto gap = out[i].id - out[i - 1].id - 1;
        if (gap > 0) {
            ++gaps;
            missing += gap;
        }
    }
    ASSERT_GT(gaps, 1000U);
    EXPECT_NEAR(double(missing) / double(gaps), 5.0, 0.5);
}

TEST(Impair, ReorderStaysWithinItsWindow) {
    Impairment stage(*parse_impairment("reorder=5ms,seed=3"));
    // Offering every half millisecond puts ten later datagrams inside each 5 ms window, so there
    // are plenty that can overtake.
    const auto out = run(stage, 20'000, ms / 2);
    ASSERT_EQ(out.size(), 20'000U);
    std::uint64_t overtaken = 0;
    std::size_t highest = 0;  // the latest offered of those delivered so far
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_LE(out[i].delivered_ns - out[i].offered_ns, 5 * ms) << out[i].id;
        // If 3, 5, 4 come out, highest points at 5 when 4 arrives, so 4 counts as overtaken and
        // highest stays put. The stage's own reordered counter is held to this same count below.
        if (out[i].id < out[highest].id) {
            ++overtaken;
            // Whatever overtook it was offered within the window after it.
            EXPECT_LE(out[highest].offered_ns - out[i].offered_ns, 5 * ms) << out[i].id;
        } else {
            highest = i;
        }
    }
    EXPECT_GT(overtaken, 1000U);
    EXPECT_EQ(stage.stats().reordered, overtaken);
}

TEST(Impair, JitterDelaysWithoutReordering) {
    Impairment stage(*parse_impairment("jitter=10ms,seed=4"));
    const auto out = run(stage, 20'000);
    ASSERT_EQ(out.size(), 20'000U);
    double total = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Matching ids to positions shows order and completeness at once. A datagram offered at 0
        // ms and delayed by 9 holds back one offered at 1 ms that drew only 2: it leaves at 9 ms,
        // not at 3.
        EXPECT_EQ(out[i].id, i);
        const auto delay = out[i].delivered_ns - out[i].offered_ns;
        EXPECT_LE(delay, 10 * ms + ms);  // polled every millisecond at most
        total += double(delay);
    }
    // Queueing behind earlier datagrams only adds to the uniform draw's 5 ms mean.
    EXPECT_GT(total / double(out.size()), 5.0 * ms);
    EXPECT_EQ(stage.stats().reordered, 0U);
    EXPECT_GT(stage.stats().delayed, 19'000U);
}

TEST(Impair, StallsHoldEverythingAndReleaseItInOrder) {
    // The link runs for 800 ms, then nothing passes for 200 ms, from the first offer on.
    Impairment stage(*parse_impairment("stall=200ms/1s,seed=5"));
    const std::uint64_t start = 1000 * ms;
    const auto out = run(stage, 3000);
    ASSERT_EQ(out.size(), 3000U);
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i].id, i);
        const auto phase = (out[i].delivered_ns - start) % (1000 * ms);
        EXPECT_LT(phase, 800 * ms) << "delivered during a stall: " << i;
        const auto offered = (out[i].offered_ns - start) % (1000 * ms);
        if (offered >= 800 * ms) {
            // Whatever was offered during the stall must leave exactly when the next period
            // begins: an offer 850 ms into a period comes out at 1000 ms, 150 ms later.
            EXPECT_EQ(out[i].delivered_ns, out[i].offered_ns - offered + 1000 * ms) << i;
        } else {
            EXPECT_EQ(out[i].delivered_ns, out[i].offered_ns) << i;
        }
    }
    // The run spans three one-second periods at one datagram per millisecond, so 200 fall into
    // each stall, 600 in total.
    EXPECT_EQ(stage.stats().stalled, 600U);
    EXPECT_GE(stage.stats().max_held, 200U);
}

TEST(Impair, HoldsNoMoreThanItsBounds) {
    // The period is only 1 ms longer than the stall, so the link runs for the first millisecond
    // and then holds everything until 10,001 ms.
    const auto spec = spec_of(0, 0, {}, 0, 0, 10'000 * ms, 10'001 * ms, 0);
    ImpairLimits limits;
    limits.max_packets = 100;
    // Both limits matter: the first 99 datagrams add up to 9,951 bytes and the next has 149, so
    // the byte limit is reached before the packet limit.
    limits.max_bytes = 10'000;
    Impairment stage(spec, Direction::send, limits);
    std::vector<std::uint8_t> out;
    std::uint64_t now = 0;
    // The first offer starts the clock; everything after it is inside the stall.
    stage.offer(datagram(0, 200), now);
    for (std::uint64_t i = 1; i < 10'000; ++i) {
        now += ms;
        stage.offer(datagram(i, 50 + i % 200), now);
        EXPECT_FALSE(stage.poll(now, out));
        ASSERT_LE(stage.held(), 100U);
        ASSERT_LE(stage.held_bytes(), 10'000U);
    }
    stage.offer(datagram(10'000, 20'000), now);  // larger than everything allowed
    const auto& s = stage.stats();
    // Nothing has been delivered yet, so each of the 10,001 offers must be either still held or
    // counted as dropped for lack of room.
    EXPECT_EQ(s.dropped_full + stage.held(), 10'001U);
    EXPECT_LE(s.max_held, 100U);
    EXPECT_LE(s.max_held_bytes, 10'000U);
    // What it held comes out after the stall, in order, and then it takes more again.
    std::uint64_t last = 0;
    std::uint64_t released = 0;
    while (stage.poll(10'001 * ms, out)) {
        // The first release has no predecessor, so it is exempt; after it each id must be above
        // the last.
        EXPECT_TRUE(released == 0 || id_of(out) > last);
        last = id_of(out);
        ++released;
    }
    EXPECT_EQ(released + s.dropped_full, 10'001U);
    // Half the byte limit in a single datagram fits only if releasing the backlog gave its room
    // back. The new period has just begun, so it can pass at once.
    stage.offer(datagram(1, 5000), 10'001 * ms);
    ASSERT_TRUE(stage.poll(10'001 * ms, out));
    EXPECT_EQ(out.size(), 5000U);
}

TEST(Impair, StatsAsJson) {
    Impairment stage(*parse_impairment("loss=50%,dup=50%,seed=9"));
    run(stage, 200);
    nlohmann::json j = stage.stats();
    const auto& s = stage.stats();
    EXPECT_EQ(j.at("offered"), 200);
    EXPECT_EQ(j.at("dropped_independent"), s.dropped_independent);
    EXPECT_EQ(j.at("duplicated"), s.duplicated);
    // Each offer is either dropped or delivered, and each duplicate adds one delivery: 100 dropped
    // and 50 doubled would give 150. This also requires that nothing was dropped for lack of room.
    EXPECT_EQ(j.at("delivered"), 200 - s.dropped_independent + s.duplicated);
    for (const char* key : {"dropped_burst", "bursts", "dropped_full", "reordered", "delayed",
                            "stalled", "max_held", "max_held_bytes"}) {
        EXPECT_TRUE(j.contains(key)) << key;
    }
}

}  // namespace
}  // namespace corvellink::follower
