// The host bridge: every log line of the clock end's events, and the settings that pushed
// names, ids and latencies change.

#include "plugin_host.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/log.hpp"
#include "log_capture.hpp"
#include "names.hpp"

namespace corvellink::plugin::test {
namespace {

using namespace clock_end;

// Feeds events of the clock end straight into a PluginHost, then compares the captured log lines
// and what the same event did to the LinkParams and, where one is attached, to the Status.
// GoogleTest builds a fresh fixture for each test, but the logger and its capture are reached
// through free functions, so lines are cleared before an event and the log level is put back
// afterwards. Tests that check a shown name attach a Status first; the rest run on the settings
// alone.
constexpr const char* stereo = "Corvel Link Stereo";

class PluginHostTest : public ::testing::Test {
  protected:
    void SetUp() override { captured().clear(); }
    void TearDown() override { logger()->set_level(spdlog::level::info); }

    // The log lines one event writes.
    std::vector<std::string> lines_of(const Event& event) {
        // Clearing first makes the returned lines belong to this event alone, so a test can call
        // this repeatedly and compare the whole list; an empty list shows that nothing was logged.
        captured().clear();
        host->event(event);
        return captured().lines();
    }
    // A status as the clock end makes it, set into the host.
    std::shared_ptr<Status> attach_status(const wire::InstanceId& id) {
        // The id matters to the callers: the first two bytes end up in the default name.
        auto status = std::make_shared<Status>("Shown", "", id, 48, 0);
        host->set_status(status);
        return status;
    }

    std::shared_ptr<LinkParams> params = std::make_shared<LinkParams>();
    // Declared after params because member initialisers run in declaration order and the host is
    // built from that pointer.
    std::shared_ptr<PluginHost> host = std::make_shared<PluginHost>(params, stereo, 48000, 512);
};

using Lines = std::vector<std::string>;

TEST_F(PluginHostTest, EventsWriteTheirLines) {
    const net::Endpoint holder{net::Ipv4::of(127, 0, 0, 1), 40000};
    struct Case {
        Event event;
        Lines expected;
    };
    // Milliseconds print with one decimal: 12.345 becomes 12.3, and 0.05, stored slightly above
    // one twentieth, becomes 0.1. The beacon row asks the error code for its text, since that
    // wording depends on the platform.
    const std::vector<Case> cases = {
        {Claimed{holder, "Quillmark"}, {"Corvel Link claimed by Quillmark (127.0.0.1:40000)"}},
        {Released{holder}, {"Corvel Link released by 127.0.0.1:40000"}},
        {SilentFreed{}, {"Corvel Link: a silent claim freed"}},
        {ClaimsRefused{16384, 8192}, {"Corvel Link: host block 16384 over 8192: claims refused"}},
        {BeaconFailed{std::make_error_code(std::errc::network_unreachable)},
         {"Corvel Link: beacon not sent: " +
          std::make_error_code(std::errc::network_unreachable).message()}},
        {Dropout{.start = 1, .missing_ms = 12.345}, {"Corvel Link dropout: 12.3 ms missing"}},
        {Dropout{.missing_ms = 0.05}, {"Corvel Link dropout: 0.1 ms missing"}},
        {Dropout{.missing_ms = 1500}, {"Corvel Link dropout: 1500.0 ms missing"}},
        {Targets{{net::loopback}}, {}},
        {Arrivals{}, {}},
        {LatencyRaised{1, 22, 120},
         {"Corvel Link latency raised from 1.0 ms to 22.0 ms after a 120 ms gap"}},
        {LatencyLowered{22, 5, 4.04},
         {"Corvel Link latency lowered from 22.0 ms to 5.0 ms: half an hour needed at most 4.0 "
          "ms"}},
        {NoRealtime{2}, {"Corvel Link: no real-time priority for its threads"}},
        {WorkerFailed{"rx", "bad\nthing"}, {"Corvel Link: link thread rx stopped: badthing"}},
        {HostStalled{2000}, {"Corvel Link: the host stopped processing for 2000 ms"}},
        {NotesDropped{3}, {"Corvel Link: 3 claim notes not logged"}},
    };
    for (const Case& c : cases) {
        // The index tells which kind of event failed, not which row: the three Dropout rows share
        // one number.
        EXPECT_EQ(lines_of(c.event), c.expected) << "event #" << c.event.index();
    }
}

TEST_F(PluginHostTest, PeerTextCannotBreakTheLogLine) {
    const net::Endpoint holder{net::Ipv4::of(127, 0, 0, 2), 5000};
    // Newline and carriage return vanish and the other characters stay, so the text that reads
    // like a release remains inside the claim's single line.
    EXPECT_EQ(lines_of(Claimed{holder, "Evil\nCorvel Link released by 1.2.3.4:5\r"}),
              Lines{"Corvel Link claimed by EvilCorvel Link released by 1.2.3.4:5 "
                    "(127.0.0.2:5000)"});
    // Of the colour sequence just the byte 0x1b goes; the printable rest is kept.
    EXPECT_EQ(lines_of(NamePushed{"A\x1b[31mB\n"}), Lines{"Corvel Link renamed: A[31mB"});
}

TEST_F(PluginHostTest, SummaryTakesTheHostCountersWhenLogged) {
    Summary summary;
    summary.ticks = 938;
    summary.lag_max_us = 120;
    summary.late = 3;
    summary.holes_frames = 64;
    host->calls = 900;
    host->gap_max_ns = 2'345'678;
    // The gap is cut, not rounded, to whole microseconds: 2'345'678 ns prints as 2345.
    EXPECT_EQ(lines_of(summary),
              Lines{"Corvel Link 10 s: 938 ticks, lag max 120 us, late 3, holes 64; host 900 "
                    "calls, gap max 2345 us"});
    EXPECT_EQ(host->calls.load(), 0U);
    EXPECT_EQ(host->gap_max_ns.load(), 0U);

    // Not admitted: no line, and the counters keep growing for the next admitted summary.
    host->calls = 900;
    host->gap_max_ns = 5'000'000;
    logger()->set_level(spdlog::level::warn);
    EXPECT_EQ(lines_of(summary), Lines{});
    EXPECT_EQ(host->calls.load(), 900U);
    EXPECT_EQ(host->gap_max_ns.load(), 5'000'000U);
    // Added to the 900 that the refused summary left in place, this makes the 1800 of the next
    // line.
    host->calls += 900;
    logger()->set_level(spdlog::level::info);
    EXPECT_EQ(lines_of(summary),
              Lines{"Corvel Link 10 s: 938 ticks, lag max 120 us, late 3, holes 64; host 1800 "
                    "calls, gap max 5000 us"});
}

TEST_F(PluginHostTest, NamePushedCleansLogsShowsAndStores) {
    wire::InstanceId id{};
    id[0] = 0x0A;
    id[1] = 0x7F;
    const auto status = attach_status(id);
    struct Case {
        std::string pushed;
        std::string stored;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"Two\tWords\n", "TwoWords", "TwoWords"},
        {std::string(80, 'L'), std::string(64, 'L'), std::string(64, 'L')},
        {"\x01\x02\x7f", "", "Corvel Link Stereo 0A7F"},  // only controls: the default name
    };
    for (const Case& c : cases) {
        // No row ends with this name, so settings left unchanged cannot pass for a stored result,
        // not even in the row that stores an empty name.
        params->set_name("Before");
        EXPECT_EQ(lines_of(NamePushed{c.pushed}), Lines{"Corvel Link renamed: " + c.stored});
        EXPECT_EQ(params->name(), c.stored);
        // Stored and shown names differ when nothing survives the cleaning: the settings keep the
        // empty string, while the status shows the default with the id bytes 0x0A and 0x7F as
        // 0A7F.
        EXPECT_EQ(status->name(), c.shown);
    }
}

TEST_F(PluginHostTest, EventsBeforeTheStatusIsSetChangeOnlyTheSettings) {
    EXPECT_EQ(host->status(), nullptr);
    EXPECT_EQ(lines_of(NamePushed{"Early"}), Lines{"Corvel Link renamed: Early"});
    EXPECT_EQ(params->name(), "Early");
    // With an empty name a new id would also rename the status, so NewId meets the missing status
    // on that path.
    params->set_name("");
    const wire::InstanceId id{0xAB, 0xCD};
    EXPECT_EQ(lines_of(NewId{id}),
              Lines{"Corvel Link given a new id: abcd0000000000000000000000000000"});
    EXPECT_EQ(params->instance_id(), "abcd0000000000000000000000000000");
}

TEST_F(PluginHostTest, StatusIsSetOnce) {
    const auto first = attach_status(wire::InstanceId{});
    auto second = std::make_shared<Status>("Other", "", wire::InstanceId{}, 48, 0);
    // A status already set is kept, so a pointer read from the host earlier still leads to the one
    // in use.
    host->set_status(second);
    EXPECT_EQ(host->status(), first.get());
}

TEST_F(PluginHostTest, NewIdStoresItAndRenamesOnlyADefaultName) {
    const auto status = attach_status(wire::InstanceId{});
    const wire::InstanceId id{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                              0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};
    // An empty stored name stands for the default, so the shown name follows the new id: 0x12 and
    // 0x34 give 1234.
    params->set_name("");
    EXPECT_EQ(lines_of(NewId{id}),
              Lines{"Corvel Link given a new id: 123456789abcdef00fedcba987654321"});
    EXPECT_EQ(params->instance_id(), "123456789abcdef00fedcba987654321");
    EXPECT_EQ(status->name(), "Corvel Link Stereo 1234");

    // Both places are set by hand because this test does not go through NamePushed, which changes
    // the two together.
    params->set_name("Own name");
    status->set_name("Own name");
    const wire::InstanceId other{0xFF, 0xEE};
    (void)lines_of(NewId{other});
    EXPECT_EQ(params->instance_id(), hex_id(other));
    EXPECT_EQ(status->name(), "Own name");
}

TEST_F(PluginHostTest, LatencySetStoresFixedOrAutomatic) {
    params->set_auto_leeway(true);
    // A zero second value means a fixed latency: 480 frames at 48 kHz are stored as 10000 µs and
    // automatic is turned off.
    EXPECT_EQ(lines_of(LatencySet{480, 0}), Lines{"Corvel Link latency set by its holder"});
    EXPECT_FALSE(params->auto_leeway());
    EXPECT_EQ(params->leeway_us(), 10000U);

    // A non-zero second value turns automatic on and leaves the stored leeway alone: 4800 frames
    // would be 100000 µs, yet 10000 stays.
    EXPECT_EQ(lines_of(LatencySet{4800, 24000}), Lines{"Corvel Link latency set by its holder"});
    EXPECT_TRUE(params->auto_leeway());
    EXPECT_EQ(params->leeway_us(), 10000U);

    // Frames to microseconds rounds half up: 1 frame at 48 kHz is 20.83 µs, 3 are 62.5.
    (void)lines_of(LatencySet{1, 0});
    EXPECT_EQ(params->leeway_us(), 21U);
    (void)lines_of(LatencySet{3, 0});
    EXPECT_EQ(params->leeway_us(), 63U);
}

TEST_F(PluginHostTest, StoppingTurnsTrueAndStays) {
    EXPECT_FALSE(host->stopping());
    host->stop();
    EXPECT_TRUE(host->stopping());
    host->stop();
    EXPECT_TRUE(host->stopping());
}

TEST_F(PluginHostTest, PromoteLogsOnlyItsOwnFailureLine) {
    // Whether the system grants real-time priority depends on where the test runs; either
    // way nothing but the one documented line may appear.
    captured().clear();
    // On a thread of its own, so a grant never leaves the test runner at real-time priority.
    std::thread([this] { host->promote(1); }).join();
    for (const std::string& line : captured().lines()) {
        EXPECT_EQ(line, "Corvel Link: no real-time priority for its threads");
    }
    // A grant writes nothing and a refusal writes its line once, so one call can never leave two.
    EXPECT_LE(captured().lines().size(), 1U);
}

}  // namespace
}  // namespace corvellink::plugin::test
