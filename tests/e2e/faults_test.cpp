// Faults around a running stream, end to end: corvel-host with the built plug-in and
// corvel-follow as separate programs on loopback, through the same scenarios that
// bench/fault_figures.sh measures, with shorter streams. They use the fixed beacon ports, so
// CTest runs them one at a time.

#include "corvellink/selftest/faults.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace corvellink::selftest {
namespace {

struct Expected {
    const char* figure;
    double at_least;
    double at_most;
};

struct FaultCase {
    const char* label;
    FaultResult (*run)(const Tools&, const FaultSpec&);
    // Seconds of host audio before the fault, and of stream after it; how often it comes.
    double before_s;
    double after_s;
    std::uint32_t repeat;
    std::vector<Expected> expected;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.label;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

std::string problems_text(const FaultResult& r) {
    std::string text;
    for (const auto& p : r.problems)
        text += "\n  " + p;
    return text;
}

// Each fault leaves the stream it hits, or the one after it, played bit for bit, with the
// figures that tell the fault was handled as such (see faults.hpp for what each checks).
TEST_P(Faults, StreamRidesThroughOrEndsCleanly) {
    const FaultCase& c = GetParam();
    FaultSpec spec;
    spec.before_s = c.before_s;
    spec.after_s = c.after_s;
    spec.repeat = c.repeat;
    // Well ahead of the instance, so that a thread the machine stalls for a moment does not
    // count as the fault; the timing at the follower's own margin is for the figures.
    spec.margin_ms = 300;
    spec.dir = make_run_dir("corvel-e2e-faults");
    const FaultResult r = c.run(Tools::built(), spec);
    EXPECT_TRUE(r.ok()) << "files in " << spec.dir << problems_text(r) << "\n" << r.figures.dump(2);
    for (const Expected& e : c.expected) {
        SCOPED_TRACE(e.figure);
        const auto value = r.number(e.figure);
        ASSERT_TRUE(value.has_value()) << r.figures.dump(2);
        EXPECT_GE(*value, e.at_least);
        EXPECT_LE(*value, e.at_most);
    }
    if (!HasFailure()) std::filesystem::remove_all(spec.dir);
}

constexpr double yes = 1;
constexpr double many = 1e12;

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Faults,
    ::testing::Values(
        // No process call for 2 s: the beacons pause, the instance tells the stall as the
        // host's and charges no dropout to the stream; the same follower carries on.
        FaultCase{"host_stall",
                  &run_host_stall,
                  4,
                  3,
                  1,
                  {{"beacons_while_silent", 0, 0},
                   {"host_stall_reported", yes, yes},
                   {"stall_reported_ms", 1800, 2500},
                   {"network_dropouts_at_stall", 0, 0},
                   {"dropouts_elsewhere", 0, 0},
                   {"frames_wrong_near_fault", 0, 0},
                   {"frames_late_after_fault", 0, 0},
                   {"unrecovered_frames", 0, 0},
                   {"claims", 1, 1},
                   {"follower_exit", 0, 0},
                   {"frames_exact_after", 2 * 48000, many},
                   {"bit_exact", yes, yes}}},
        // The state saved and loaded back mid-stream, five times, changes nothing the
        // follower hears: no block is left out while a load runs.
        FaultCase{"state_reload",
                  &run_state_reload,
                  4,
                  3,
                  5,
                  {{"reloaded_while_streaming", yes, yes},
                   {"reloads", 5, 5},
                   {"dropouts", 0, 0},
                   {"frames_wrong_near_fault", 0, 0},
                   {"frames_late_after_fault", 0, 0},
                   {"unrecovered_frames", 0, 0},
                   {"claims", 1, 1},
                   {"state_kept", yes, yes},
                   {"frames_exact_after", 2 * 48000, many},
                   {"bit_exact", yes, yes}}},
        // Deactivation tells the holder at once (its own time-out would take 3 s), and the
        // instance takes a new claim after its activation.
        FaultCase{"host_deactivate",
                  &run_host_deactivate,
                  4,
                  3,
                  1,
                  {{"release_ms", 0, 1000},
                   {"release_received", yes, yes},
                   {"new_claim_granted", yes, yes},
                   {"frames_exact", 2 * 48000, many},
                   {"bit_exact", yes, yes}}},
        // A dead holder's claim lapses after its 3 s time-out, not before, and the next
        // follower plays exactly.
        FaultCase{"follower_killed",
                  &run_follower_killed,
                  1,
                  3,
                  1,
                  {{"free_after_s", 2.5, 4},
                   {"new_claim_granted", yes, yes},
                   {"frames_exact", 2 * 48000, many},
                   {"bit_exact", yes, yes}}}),
    [](const ::testing::TestParamInfo<FaultCase>& c) { return std::string(c.param.label); });

}  // namespace
}  // namespace corvellink::selftest
