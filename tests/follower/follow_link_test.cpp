// The follower against a real clock end opened in this process: three threads, sockets on
// 127.0.0.1, beacons on loopback to a port of the test's choosing, and a host driver
// playing blocks at a host's pace. What the host plays must be the test signal, bit for
// bit, from the follower's first frame on; what it returns must come back in order.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "block_driver.hpp"
#include "corvellink/clock_end/clock_end.hpp"
#include "corvellink/follower/discovery.hpp"
#include "corvellink/follower/impair.hpp"
#include "corvellink/follower/session.hpp"
#include "corvellink/follower/several.hpp"
#include "corvellink/wav/wav.hpp"
#include "eventually.hpp"
#include "running_link.hpp"
#include "test_host.hpp"

namespace corvellink::follower {
namespace {

using namespace std::chrono_literals;
using test::BlockDriver;
using test::eventually;
using test::RunningLink;
using test::TestHost;

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t block = 256;

float host_input(std::size_t channel, std::uint64_t frame) {
    return static_cast<float>(frame % 4099) * 1e-4f + static_cast<float>(channel);
}

// A port nobody listens on now: taken from the system, then let go.
std::uint16_t free_port() {
    net::Socket socket;
    EXPECT_FALSE(net::open(0, socket));
    std::uint16_t port = 0;
    EXPECT_FALSE(socket.local_port(port));
    return port;
}

std::string temp_path(const std::string& tag) {
    return (std::filesystem::temp_directory_path() /
            ("follow_link_" + tag + "_" + std::to_string(::getpid())))
        .string();
}

class FollowLink : public ::testing::Test {
  protected:
    void open_link(std::uint8_t channels, std::uint32_t leeway) {
        channels_ = channels;
        const std::string error =
            link_.open({"follow", beacon_port_, channels, leeway, rate, block, host_input}, host_);
        ASSERT_TRUE(error.empty()) << error;
        counted_ = link_.counted();
        end_ = &link_.end();
        driver_ = &link_.driver();
    }

    void TearDown() override { link_.close(); }

    [[nodiscard]] net::Endpoint endpoint() const { return link_.endpoint(); }

    Options options() const {
        Options o;
        o.beacon_ports = {beacon_port_};
        o.source.kind = SourceKind::test;
        o.wait_seconds = 5;
        // A generous margin: these tests show what arrives, not how promptly a loaded test
        // machine schedules the follower (its timing is measured with the tool itself).
        o.margin_ms = 300;
        return o;
    }

    RunResult follow(const Options& o) {
        Output output;
        output.log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex_);
            log_ += std::string(line) + "\n";
        };
        return run(o, stop_, output);
    }

    // Frames from `from` up to `to` (and what was played) that differ from the test signal.
    std::size_t mismatches(std::uint64_t from, std::uint64_t to, std::uint64_t& first_bad) const {
        return mismatches(*driver_, channels_, from, to, first_bad);
    }

    static std::size_t mismatches(const BlockDriver& driver, std::uint32_t channels,
                                  std::uint64_t from, std::uint64_t to, std::uint64_t& first_bad) {
        const auto out = driver.output();
        std::size_t bad = 0;
        for (std::uint64_t f = from; f < to && (f + 1) * channels <= out.size(); ++f) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                if (out[f * channels + c] != test_signal(f, c)) {
                    if (bad == 0) first_bad = f;
                    ++bad;
                    break;
                }
            }
        }
        return bad;
    }

    // With fades in use the stream fades in over the first chunk and the fade length, and
    // out as much before its end.
    [[nodiscard]] std::uint64_t settle() const {
        const std::uint64_t fade = counted_->fade_frames.load();
        return fade == 0 ? 0 : block + fade;
    }

    std::uint16_t beacon_port_ = free_port();
    std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
    RunningLink link_;
    std::shared_ptr<clock_end::AudioRecord> counted_;
    clock_end::ClockEnd* end_ = nullptr;
    BlockDriver* driver_ = nullptr;
    std::uint8_t channels_ = 2;
    std::atomic<bool> stop_{false};
    std::mutex log_mutex_;
    std::string log_;
};

struct LinkCase {
    const char* what;
    std::uint8_t channels;
    std::uint32_t leeway;
    double drop_percent;
    bool by_address;  // --to instead of the beacons
};

class BitExact : public FollowLink, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(BitExact, PlayedAudioIsTheTestSignal) {
    const auto c = GetParam();
    open_link(c.channels, c.leeway);
    Options o = options();
    if (c.by_address) {
        o.to = endpoint();
    } else {
        o.instance = "Link under test";
    }
    o.seconds = 1.5;
    o.drop_percent = c.drop_percent;
    o.seed = 7;
    o.record = temp_path("returned.wav");
    o.summary_json = temp_path("summary.json");
    const RunResult r = follow(o);
    ASSERT_EQ(r.exit_code, exit_ok) << log_;
    const Summary& s = r.summary;
    EXPECT_TRUE(s.granted);
    EXPECT_EQ(s.rate, rate);
    EXPECT_EQ(s.channels, c.channels);
    ASSERT_TRUE(s.first_frame);
    EXPECT_EQ(s.stream.frames_sent + s.stream.frames_skipped, rate * 3 / 2);
    EXPECT_GT(s.ticks, 200u);
    EXPECT_EQ(s.latency_first, std::optional<std::uint32_t>(c.leeway));

    // The host played the whole stream (the follower waits for it), unchanged.
    const std::uint64_t end = *s.first_frame + rate * 3 / 2;
    ASSERT_GE(counted_->play_pos.load(), end);
    std::uint64_t first_bad = 0;
    EXPECT_EQ(mismatches(*s.first_frame + settle(), end - settle(), first_bad), 0u)
        << c.what << ": first bad frame " << first_bad << ", stream from " << *s.first_frame << "\n"
        << log_;
    EXPECT_EQ(counted_->holes_frames.load(), 0u) << c.what;
    if (c.drop_percent > 0) {
        EXPECT_GT(s.stream.packets_dropped, 0u);
        EXPECT_GE(s.stream.resends_answered, 1u);
        EXPECT_GT(end_->status()->repaired.load(), 0u);
    }

    // The host's input came back under the frame numbers it was played with.
    ASSERT_TRUE(s.returned_first_frame);
    const auto wav = wav::read_wav(o.record);
    EXPECT_EQ(wav.channels, c.channels);
    EXPECT_EQ(wav.frames(), s.returned_frames);
    EXPECT_GT(wav.frames(), rate);
    // A clock end whose tick thread is held up for longer than half its outgoing ring
    // skips returned frames (the recording has zeros there); what came is exact.
    std::size_t bad = 0;
    std::size_t absent = 0;
    for (std::uint64_t i = 0; i < wav.frames(); ++i) {
        const float* row = &wav.samples[i * c.channels];
        if (std::all_of(row, row + c.channels, [](float v) { return v == 0.0f; })) {
            ++absent;
            continue;
        }
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            if (row[ch] != host_input(ch, *s.returned_first_frame + i)) ++bad;
        }
    }
    EXPECT_LT(absent, wav.frames() / 10);
    EXPECT_EQ(bad, 0u);

    std::ifstream file(o.summary_json);
    const auto j = nlohmann::json::parse(file);
    EXPECT_EQ(j["granted"], true);
    EXPECT_EQ(j["first_frame"], *s.first_frame);
    EXPECT_EQ(j["channels"], c.channels);
    EXPECT_TRUE(j["refused_reason"].is_null());
    EXPECT_EQ(j["report"]["leeway"], c.leeway);
    for (const char* key : {"frames_sent", "packets_sent", "packets_dropped_on_purpose",
                            "resends_asked", "resends_answered", "missing_dry", "missing_holes",
                            "ticks", "returned_first_frame", "returned_frames"}) {
        EXPECT_TRUE(j.contains(key)) << key;
    }
    EXPECT_LE(j["tick_lag_us"]["p50"].get<double>(), j["tick_lag_us"]["p99"].get<double>());
    EXPECT_EQ(j["latency_frames"]["first"], c.leeway);
    std::filesystem::remove(o.record);
    std::filesystem::remove(o.summary_json);

    // The follower let go of the link at the end.
    EXPECT_TRUE(eventually([&] { return end_->status()->peer().address.empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Streams, BitExact,
                         ::testing::Values(LinkCase{"stereo found by name", 2, 480, 0, false},
                                           LinkCase{"mono at an address, 5 % withheld", 1, 1920, 5,
                                                    true},
                                           LinkCase{"8 channels, 2 % withheld", 8, 960, 2, false}));

// Frames held up on the way until their block has begun are counted late by the instance; the
// follower reports them beside the missing ones and does not end as if all was well.
TEST_F(FollowLink, LateFramesAreReportedAndFailTheRun) {
    open_link(2, 960);
    Options o = options();
    o.to = endpoint();
    o.seconds = 2.5;
    o.margin_ms = 2;
    o.summary_json = temp_path("late.json");
    // Nothing the follower sends gets through for 150 ms of every second: more than the
    // 20 ms latency and the margin.
    o.impair_send = parse_impairment("stall=150ms/1s");
    ASSERT_TRUE(o.impair_send);
    const RunResult r = follow(o);
    EXPECT_EQ(r.exit_code, exit_damaged) << log_;
    const Summary& s = r.summary;
    ASSERT_TRUE(s.report) << log_;
    EXPECT_GT(s.late, 0u) << log_;
    EXPECT_EQ(s.late, s.report->late);
    EXPECT_TRUE(s.damaged());
    EXPECT_GT(s.impair_send->stalled, 0u);
    EXPECT_NE(log_.find("late: " + std::to_string(s.late)), std::string::npos) << log_;
    EXPECT_NE(log_.find("came too late to be played"), std::string::npos) << log_;
    std::ifstream file(o.summary_json);
    const auto j = nlohmann::json::parse(file);
    EXPECT_EQ(j["late_frames"], s.late);
    EXPECT_FALSE(j.contains("impair_receive"));
    EXPECT_EQ(j["impair_send"]["stalled"], s.impair_send->stalled);
    std::filesystem::remove(o.summary_json);
}

// Over a lossy, jittery network the instance asks for each hole every few milliseconds until
// it is filled; the follower answers a request only once its last copy of those frames cannot
// still be on the way, so it resends not much more than the network lost, and still every
// frame plays.
TEST_F(FollowLink, ResendsStayNearWhatTheNetworkLost) {
    open_link(2, 960);
    Options o = options();
    o.to = endpoint();
    o.seconds = 3;
    o.margin_ms = 60;
    o.impair_send = parse_impairment("loss=5%,jitter=10ms,seed=3");
    o.impair_receive = parse_impairment("loss=5%,jitter=10ms,seed=4");
    const RunResult r = follow(o);
    ASSERT_EQ(r.exit_code, exit_ok) << log_;
    const Summary& s = r.summary;
    ASSERT_TRUE(s.first_frame);
    const std::uint64_t lost = s.impair_frames_lost;
    EXPECT_GT(lost, rate * 3 / 100) << "about 5 % of 3 s";
    EXPECT_GE(s.stream.resends_answered, lost * 9 / 10) << log_;
    // Sent 60 ms ahead, a hole is asked for until it is filled, not until its time has passed.
    // About 1.8 times the loss comes of it here (a copy a request crossed goes again once);
    // answering every request came to 2.5 times.
    EXPECT_LE(s.stream.resends_answered, lost * 11 / 5) << log_;
    EXPECT_GT(s.stream.resends_held_back, 0u);
    ASSERT_TRUE(s.round_trip_us);
    EXPECT_GT(*s.round_trip_us, 1000.0) << "the jitter both ways shows in the round trip";

    const std::uint64_t end = *s.first_frame + rate * 3;
    ASSERT_TRUE(eventually([&] { return counted_->play_pos.load() >= end; }));
    std::uint64_t first_bad = 0;
    EXPECT_EQ(mismatches(*s.first_frame + settle(), end - settle(), first_bad), 0u)
        << "first bad frame " << first_bad << "\n"
        << log_;
}

// A host that stops processing for longer than the claim time-out: its clock end sends no
// ticks but goes on granting the renewals, so the follower waits, and the stream carries on
// exactly where it stood once the blocks come again.
TEST_F(FollowLink, WaitsThroughAHostPauseLongerThanTheClaimTimeOut) {
    open_link(2, 480);
    Options o = options();
    o.to = endpoint();
    o.seconds = 1.5;
    RunResult r;
    std::thread follower([&] { r = follow(o); });
    ASSERT_TRUE(eventually([&] { return counted_->ring.top() > 0; }));
    std::this_thread::sleep_for(300ms);
    driver_->pause(true);
    std::this_thread::sleep_for(4s);
    driver_->pause(false);
    follower.join();
    EXPECT_EQ(r.exit_code, exit_ok) << log_;
    EXPECT_NE(log_.find("host paused: no blocks for 1 s"), std::string::npos) << log_;
    EXPECT_NE(log_.find("host resumed after"), std::string::npos) << log_;
    ASSERT_TRUE(r.summary.first_frame);
    const std::uint64_t end = *r.summary.first_frame + rate * 3 / 2;
    ASSERT_TRUE(eventually([&] { return counted_->play_pos.load() >= end; }));
    std::uint64_t first_bad = 0;
    EXPECT_EQ(mismatches(*r.summary.first_frame + settle(), end - settle(), first_bad), 0u)
        << "first bad frame " << first_bad << "\n"
        << log_;
}

// A second follower is refused while the first holds the link; a name nobody has is not
// found; a latency request is answered; a rename reaches the instance.
TEST_F(FollowLink, RequestsRefusalsAndAbsence) {
    open_link(2, 480);
    std::atomic<int> first_exit{-1};
    Summary first_summary;
    std::thread first([&] {
        Options o = options();
        o.instance = "Link under test";
        o.seconds = 2.5;
        o.latency_ms = 30;
        o.rename = "Renamed";
        o.name = "first";
        const RunResult r = follow(o);
        first_summary = r.summary;
        first_exit.store(r.exit_code);
    });
    ASSERT_TRUE(eventually([&] { return end_->status()->peer().name == "first"; }));

    Options second = options();
    second.to = endpoint();
    second.name = "second";
    second.wait_seconds = 1;
    const RunResult refused = follow(second);
    EXPECT_EQ(refused.exit_code, exit_refused);
    EXPECT_EQ(refused.summary.refused_reason, std::optional<std::uint8_t>(1));
    EXPECT_FALSE(refused.summary.granted);

    Options nobody = options();
    nobody.instance = "Nobody";
    nobody.wait_seconds = 0.3;
    EXPECT_EQ(follow(nobody).exit_code, exit_not_found);

    Options silent_address = options();
    silent_address.to = net::Endpoint{net::loopback, free_port()};
    silent_address.wait_seconds = 0.3;
    EXPECT_EQ(follow(silent_address).exit_code, exit_not_found);

    first.join();
    EXPECT_EQ(first_exit.load(), exit_ok) << log_;
    ASSERT_TRUE(first_summary.report);
    EXPECT_EQ(first_summary.report->ask_seq, 1u);
    EXPECT_EQ(first_summary.report->ask_code, wire::Report::code_applied);
    EXPECT_EQ(first_summary.latency_last, std::optional<std::uint32_t>(rate * 30 / 1000));
    EXPECT_NE(log_.find("latency request: answer 1 (applied), instance latency 1440 frames "
                        "(30.0 ms)"),
              std::string::npos)
        << log_;
    // The stream started under the latency asked for, said in milliseconds with its parts.
    EXPECT_NE(log_.find("streaming at a latency of "), std::string::npos) << log_;
    EXPECT_NE(log_.find(" = 30.0 ms instance latency"), std::string::npos) << log_;
    // Nothing recorded, but what came back is counted.
    EXPECT_FALSE(first_summary.returned_recorded);
    EXPECT_EQ(first_summary.returned_frames, 0u);
    EXPECT_GT(first_summary.returned_heard, rate);
    EXPECT_EQ(end_->status()->name(), "Renamed");
}

// Several instances followed from one process, named one by one or all heard: each session
// streams into its own instance exactly, its lines carry its label, its recording is a file
// of its own, and a total follows.
TEST_F(FollowLink, SeveralInstancesEachInASessionOfTheirOwn) {
    open_link(2, 480);
    RunningLink second;
    // An id of its own: two links of one id are told apart only by their addresses.
    wire::InstanceId second_id{};
    second_id[0] = 2;
    const std::string error =
        second.open({"follow2", beacon_port_, 2, 480, rate, block, host_input, second_id},
                    std::make_shared<TestHost>());
    ASSERT_TRUE(error.empty()) << error;
    const RunningLink* links[] = {&link_, &second};
    const std::string ids[] = {hex_id(link_.end().status()->instance()),
                               hex_id(second.end().status()->instance())};

    struct Case {
        const char* what;
        bool all;
    };
    for (const Case c : {Case{"named one by one", false}, Case{"all heard", true}}) {
        SCOPED_TRACE(c.what);
        Options o = options();
        if (c.all) {
            o.all = true;
        } else {
            o.instances = {ids[0], ids[1]};
            o.instance = ids[0];
        }
        o.seconds = 1.0;
        // Two sessions listen on one beacon port at once, and Linux hands each instance's
        // beacons to one of their sockets only: a session may hear its instance only once the
        // other has found its own and closed. Generous, for a loaded machine.
        o.wait_seconds = 15;
        o.record = temp_path("several.wav");
        std::string log;
        std::mutex log_mutex;
        Output output;
        output.log = [&](std::string_view line) {
            const std::lock_guard lock(log_mutex);
            log += std::string(line) + "\n";
        };
        const SeveralResult r = run_several(o, stop_, output);
        ASSERT_EQ(r.exit_code, exit_ok) << log;
        ASSERT_EQ(r.runs.size(), 2u) << log;
        ASSERT_EQ(r.labels.size(), 2u);
        std::set<std::string> addresses;
        for (std::size_t i = 0; i < 2; ++i) {
            const Summary& s = r.runs[i].summary;
            ASSERT_TRUE(s.granted) << log;
            ASSERT_TRUE(s.first_frame);
            EXPECT_EQ(s.stream.frames_sent + s.stream.frames_skipped, rate);
            addresses.insert(s.instance_address);
            const auto link = std::find_if(std::begin(links), std::end(links), [&](auto* l) {
                return l->endpoint().to_string() == s.instance_address;
            });
            ASSERT_NE(link, std::end(links)) << s.instance_address;
            const std::uint64_t end = *s.first_frame + rate;
            ASSERT_TRUE(eventually([&] { return (*link)->counted()->play_pos.load() >= end; }));
            std::uint64_t first_bad = 0;
            EXPECT_EQ(mismatches((*link)->driver(), 2, *s.first_frame + settle(), end - settle(),
                                 first_bad),
                      0u)
                << "first bad frame " << first_bad << "\n"
                << log;

            const std::string file = session_file(o.record, i);
            EXPECT_EQ(wav::read_wav(file).frames(), s.returned_frames);
            EXPECT_GT(s.returned_frames, 0u);
            std::filesystem::remove(file);
            EXPECT_NE(log.find("[" + r.labels[i] + "] summary: first frame"), std::string::npos)
                << log;
        }
        EXPECT_EQ(addresses.size(), 2u) << "both instances, each once";
        if (!c.all) {
            EXPECT_EQ(r.labels, (std::vector<std::string>{ids[0], ids[1]}));
        }
        EXPECT_NE(log.find("total: 2 sessions, 2 granted; "), std::string::npos) << log;
        for (const RunningLink* link : links) {
            EXPECT_TRUE(eventually([&] { return link->end().status()->peer().address.empty(); }));
        }
    }
}

TEST(SessionFile, FirstKeepsThePathLaterOnesAreNumbered) {
    EXPECT_EQ(session_file("r.wav", 0), "r.wav");
    EXPECT_EQ(session_file("r.wav", 2), "r.wav.2");
    EXPECT_EQ(session_file("", 3), "");
}

}  // namespace
}  // namespace corvellink::follower
