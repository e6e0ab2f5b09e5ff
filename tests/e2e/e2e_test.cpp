// The whole system as a user runs it: corvel-host with the built plug-in and corvel-follow as
// separate programs on loopback. Every test uses the fixed beacon ports, so CTest runs them
// one at a time.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "corvellink/follower/session.hpp"
#include "corvellink/follower/source.hpp"
#include "corvellink/selftest/check.hpp"
#include "corvellink/selftest/hostile.hpp"
#include "corvellink/selftest/rig.hpp"
#include "corvellink/selftest/selftest.hpp"
#include "corvellink/settings.hpp"
#include "corvellink/wav/wav.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::selftest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How many times slower than a plain build the programs run: ThreadSanitizer's run of these
// tests says so (CORVELLINK_E2E_SLOWDOWN, 1 to 3); the leads and waits grow with it.
double slowdown() {
    static const double factor = [] {
        const char* text = std::getenv("CORVELLINK_E2E_SLOWDOWN");
        const double v = text != nullptr ? std::atof(text) : 1.0;
        return std::clamp(v, 1.0, 3.0);
    }();
    return factor;
}

// The follower's lead in these tests: well ahead of the instance (unless a case asks for
// another), so that they check what arrives and how it is played and never flake when the
// machine stalls a thread for a hundred milliseconds. The timing at the follower's own margin
// is measured by the main job and bench/e2e_figures.sh, not asserted by tests.
// The follower leads by at most 500 ms.
double test_margin_ms() {
    return std::min(300 * slowdown(), 500.0);
}

std::optional<double> margin_for(std::optional<double> asked) {
    return asked.value_or(test_margin_ms());
}

std::string problems_text(const RunResult& r) {
    std::string text;
    for (const auto& p : r.problems)
        text += "\n  " + p;
    return text;
}

// A host with one stereo instance of a name and id of its own, and the test's files in a
// fresh directory.
struct OneInstance {
    explicit OneInstance(std::uint32_t leeway_us = 1000, bool save_state = false,
                         bool record = false)
        : tools(Tools::built()), dir(make_run_dir("corvel-e2e")), saved(dir + "/saved.state") {
        fields.instance_id = random_hex_id();
        fields.name = "e2e " + fields.instance_id.substr(0, 8);
        fields.leeway_us = leeway_us;
        HostSpec spec;
        spec.state = fields;
        if (save_state) spec.save_state = saved;
        if (record) spec.out_wav = dir + "/played.wav";
        host = std::make_unique<Host>(tools, spec, dir);
    }

    // The files stay for a look only when the test failed.
    ~OneInstance() {
        host.reset();
        if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
    }
    OneInstance(const OneInstance&) = delete;
    OneInstance& operator=(const OneInstance&) = delete;

    // The follower's arguments to reach this instance by name.
    [[nodiscard]] std::vector<std::string> by_name(std::vector<std::string> more) const {
        std::vector<std::string> args{"--instance", fields.name};
        args.insert(args.end(), {"--margin-ms", std::to_string(test_margin_ms())});
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // Waits until the host has logged `count` claims.
    [[nodiscard]] bool claimed(std::size_t count, std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (count_lines(host->log_text(), "Corvel Link claimed by") >= count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    Tools tools;
    std::string dir;
    std::string saved;  // the host's state at its end, when asked for
    StateFields fields;
    std::unique_ptr<Host> host;
};

// --- Bit-exact delivery, returned audio ----------------------------------------------------

struct DeliveryCase {
    const char* label;
    const char* variant;
    std::uint32_t leeway_us;
    double seconds;
    double drop_percent;
    Face face = Face::clap;   // the face the host loads the plug-in through
    const char* impair = "";  // the follower's rehearsed bad network, both ways
    // Sent ahead beyond the latency; by default the tests' lead.
    std::optional<double> margin_ms = std::nullopt;
};

void PrintTo(const DeliveryCase& c, std::ostream* out) {
    *out << c.label;
}

class Delivery : public ::testing::TestWithParam<DeliveryCase> {};

// The played audio equals the sent test signal frame for frame after the latency (fades at
// the edges aside), with no hole and no dry frame, and what the host fed in comes back under
// the frame numbers it was played with, through either face of the plug-in. With frames dropped on
// purpose and a leeway of 20 ms or more, every dropped frame is resent in time; so is every
// frame a bad network (loss, doubles, reordering, jitter, both ways) lost, and the returned
// audio, which nobody repairs, still holds every frame that came in its own place, once.
TEST_P(Delivery, PlayedExactlyAndReturned) {
    const DeliveryCase& c = GetParam();
    RunSpec spec;
    spec.variant = c.variant;
    spec.leeway_us = c.leeway_us;
    spec.seconds = c.seconds;
    spec.drop_percent = c.drop_percent;
    spec.impair = c.impair;
    spec.margin_ms = margin_for(c.margin_ms);
    spec.dir = make_run_dir("corvel-e2e");
    spec.patience = slowdown();
    const RunResult r = run(Tools::built(c.face), spec);
    ASSERT_TRUE(r.ok()) << "files in " << spec.dir << problems_text(r);
    ASSERT_EQ(r.instances.size(), 1u);
    const InstanceResult& i = r.instances[0];
    const Summary& s = i.summary;
    const std::uint32_t leeway_frames = (48000 * c.leeway_us + 500000) / 1000000;
    EXPECT_EQ(leeway_of(s), leeway_frames);
    EXPECT_EQ(s.missing_holes, 0u);
    EXPECT_EQ(s.missing_dry, 0u);
    ASSERT_TRUE(i.played.has_value());
    // Nearly the whole stream was compared, not a sliver of it.
    EXPECT_GT(i.played->matched, static_cast<std::uint64_t>((c.seconds - 0.5) * 48000));
    ASSERT_TRUE(i.returned.has_value());
    EXPECT_GT(i.returned->frames, static_cast<std::uint64_t>((c.seconds - 1) * 48000));
    EXPECT_EQ(i.returned->matched + i.returned->absent, i.returned->frames);
    if (*c.impair != 0) {
        const auto& sent = s.json.at("impair_send");
        const auto& received = s.json.at("impair_receive");
        for (const auto* stage : {&sent, &received}) {
            EXPECT_GT(stage->at("dropped_independent").get<std::uint64_t>(), 0u);
            EXPECT_GT(stage->at("duplicated").get<std::uint64_t>(), 0u);
            EXPECT_GT(stage->at("reordered").get<std::uint64_t>(), 0u);
        }
        EXPECT_GT(sent.at("audio_frames_lost").get<std::uint64_t>(), 0u);
        EXPECT_GE(s.resends_answered, sent.at("audio_frames_lost").get<std::uint64_t>() / 2);
        // About 5 % lost on the way back, never most of it.
        EXPECT_GT(i.returned->absent, 0u);
        EXPECT_LT(i.returned->absent, i.returned->frames / 5);
    } else {
        EXPECT_EQ(i.returned->absent, 0u);
    }
    if (c.drop_percent > 0) {
        EXPECT_GT(s.packets_dropped_on_purpose, 0u);
        // Packets dropped in the last moments are never asked for: the follower has let go.
        EXPECT_GT(s.resends_answered, 0u);
        EXPECT_GE(s.resends_asked, s.resends_answered);
    } else {
        EXPECT_EQ(s.packets_dropped_on_purpose, 0u);
    }
    if (!HasFailure()) std::filesystem::remove_all(spec.dir);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Delivery,
    ::testing::Values(DeliveryCase{"stereo_1ms", "stereo", 1000, 6, 0},
                      DeliveryCase{"stereo_20ms", "stereo", 20000, 6, 0},
                      DeliveryCase{"ch16_1ms", "16ch", 1000, 4, 0},
                      DeliveryCase{"ch16_20ms", "16ch", 20000, 4, 0},
                      DeliveryCase{"stereo_20ms_drop2", "stereo", 20000, 8, 2},
                      DeliveryCase{"ch16_40ms_drop2", "16ch", 40000, 4, 2},
                      // Each datagram may be 15 ms late each way: the stream's lead must
                      // leave room for a frame lost twice to be asked for and resent twice.
                      DeliveryCase{"stereo_20ms_bad_network", "stereo", 20000, 5, 0, Face::clap,
                                   "loss=5%,dup=1%,reorder=5ms,jitter=10ms,seed=7", 300},
                      // The same instances through the VST3 face: as exact.
                      DeliveryCase{"vst3_stereo_1ms", "stereo", 1000, 6, 0, Face::vst3},
                      DeliveryCase{"vst3_ch16_20ms_drop2", "16ch", 20000, 4, 2, Face::vst3}),
    [](const ::testing::TestParamInfo<DeliveryCase>& c) { return std::string(c.param.label); });

// Several instances followed by one follower process: each gets a session of its own, its
// audio plays exactly in its own channels of the host's output, and the host says how long
// its stop took for every one of them.
TEST(OneFollower, FollowsEveryInstanceOfTheHost) {
    RunSpec spec;
    // Under ThreadSanitizer three instances and their follower keep both cores busy while
    // they stream, and the follower has fallen behind by more than its lead once in four
    // runs; two still show one follower serving several instances.
    spec.instances = slowdown() > 1 ? 2 : 3;
    spec.one_follower = true;
    spec.margin_ms = margin_for(std::nullopt);
    spec.leeway_us = 20000;
    spec.seconds = 4;
    spec.dir = make_run_dir("corvel-e2e");
    spec.patience = slowdown();
    const RunResult r = run(Tools::built(), spec);
    ASSERT_TRUE(r.ok()) << "files in " << spec.dir << problems_text(r);
    ASSERT_EQ(r.instances.size(), spec.instances);
    for (std::size_t i = 0; i < r.instances.size(); ++i) {
        SCOPED_TRACE(i);
        const InstanceResult& ir = r.instances[i];
        EXPECT_EQ(ir.host_index, i);
        EXPECT_TRUE(ir.summary.granted);
        EXPECT_EQ(leeway_of(ir.summary), 960u) << "every instance loaded a state of its own";
        EXPECT_EQ(unrecovered_frames(ir.summary), 0u);
        ASSERT_TRUE(ir.played.has_value());
        EXPECT_GT(ir.played->matched, static_cast<std::uint64_t>(3 * 48000));
    }
    EXPECT_NE(r.instances[0].name, r.instances[1].name);
    ASSERT_TRUE(r.stop.has_value()) << "the host printed no stop line";
    EXPECT_EQ(r.stop->instances, spec.instances);
    EXPECT_GE(r.stop->total_ms, r.stop->slowest_deactivation_ms);
    if (!HasFailure()) std::filesystem::remove_all(spec.dir);
}

// --- Claims --------------------------------------------------------------------------------

// While one follower holds the instance a second one is refused with reason 1 (held by
// another); once the first has released it, the next one is granted.
TEST(Claims, SecondFollowerRefusedUntilTheFirstReleases) {
    OneInstance link;
    auto first = start_follower(link.tools, link.by_name({"--silence", "--seconds", "4"}), link.dir,
                                "first");
    ASSERT_TRUE(link.claimed(1, 10s)) << link.host->log_text();

    auto second = start_follower(link.tools,
                                 link.by_name({"--silence", "--seconds", "1", "--name", "second"}),
                                 link.dir, "second");
    EXPECT_EQ(second->finish(15s), 2) << second->err_text();
    EXPECT_NE(second->err_text().find("refused: reason 1"), std::string::npos)
        << second->err_text();
    const Summary refused = read_summary(summary_path(link.dir, "second"));
    EXPECT_FALSE(refused.granted);
    EXPECT_EQ(refused.refused_reason, 1);

    EXPECT_EQ(first->finish(15s), 0) << first->err_text();
    EXPECT_TRUE(read_summary(summary_path(link.dir, "first")).granted);
    auto third =
        start_follower(link.tools, link.by_name({"--silence", "--seconds", "1", "--name", "third"}),
                       link.dir, "third");
    EXPECT_EQ(third->finish(15s), 0) << third->err_text();
    EXPECT_TRUE(read_summary(summary_path(link.dir, "third")).granted);
    EXPECT_EQ(link.host->stop(), 0) << link.host->process().err_text();
    EXPECT_EQ(count_lines(link.host->log_text(), "Corvel Link released by"), 2u)
        << link.host->log_text();
}

// A follower killed outright never releases: its claim stands until it has been silent for
// the claim time-out (3 s below 20 ms of leeway), and then another follower is granted.
TEST(Claims, KilledFollowersClaimExpires) {
    OneInstance link(1000);
    auto killed = start_follower(link.tools, link.by_name({"--signal", "test", "--seconds", "30"}),
                                 link.dir, "killed");
    ASSERT_TRUE(link.claimed(1, 10s)) << link.host->log_text();
    std::this_thread::sleep_for(500ms);
    killed->send_signal(SIGKILL);
    const auto killed_at = Clock::now();
    EXPECT_EQ(killed->finish(5s), 128 + SIGKILL);

    auto early =
        start_follower(link.tools, link.by_name({"--silence", "--seconds", "1", "--name", "early"}),
                       link.dir, "early");
    EXPECT_EQ(early->finish(15s), 2) << "the dead holder's claim ended before its time-out";
    EXPECT_LT(Clock::now() - killed_at, 2500ms) << "the machine is too slow to tell";

    std::this_thread::sleep_until(killed_at + 3500ms);
    auto late =
        start_follower(link.tools, link.by_name({"--silence", "--seconds", "1", "--name", "late"}),
                       link.dir, "late");
    EXPECT_EQ(late->finish(15s), 0) << late->err_text();
    EXPECT_TRUE(read_summary(summary_path(link.dir, "late")).granted);
    EXPECT_EQ(link.host->stop(), 0) << link.host->process().err_text();
}

// A host killed outright sends no Release: a follower without a stream length learns that the
// instance is gone once it has neither ticked nor answered a renewal for the claim time-out
// (3 s below 20 ms of leeway), and ends with an error.
TEST(Claims, FollowerOfAKilledHostReportsTheInstanceLost) {
    OneInstance link(1000);
    auto follower =
        start_follower(link.tools, link.by_name({"--signal", "test"}), link.dir, "orphan");
    ASSERT_TRUE(link.claimed(1, 10s)) << link.host->log_text();
    std::this_thread::sleep_for(500ms);
    link.host->process().send_signal(SIGKILL);
    const auto killed_at = Clock::now();
    EXPECT_EQ(follower->finish(15s), 1) << follower->err_text();
    const auto took = Clock::now() - killed_at;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 6s);
    EXPECT_NE(follower->err_text().find("instance lost: no ticks and no answers for 3 s"),
              std::string::npos)
        << follower->err_text();
    EXPECT_TRUE(read_summary(summary_path(link.dir, "orphan")).granted);
}

// --- Requests ------------------------------------------------------------------------------

// Name, id and latency set by a holder: the beacons and the --list output show the new name
// and id, the Report the latency, and the host's saved state carries all of them.
TEST(Requests, RenameNewIdLatencyAndAutoReachBeaconReportAndState) {
    OneInstance link(1000, true);
    const std::string new_name = "renamed " + link.fields.instance_id.substr(0, 6);
    const std::string new_id = random_hex_id();

    auto setter = start_follower(link.tools,
                                 link.by_name({"--silence", "--seconds", "3", "--rename", new_name,
                                               "--new-id", new_id, "--latency-ms", "10"}),
                                 link.dir, "setter");
    ASSERT_EQ(setter->finish(20s), 0) << setter->err_text();
    const Summary set = read_summary(summary_path(link.dir, "setter"));
    ASSERT_TRUE(set.granted);
    ASSERT_TRUE(set.json.at("report").is_object()) << set.json.dump();
    const auto& report = set.json.at("report");
    EXPECT_EQ(report.at("ask_code").get<int>(), wire::Report::code_applied);
    EXPECT_EQ(report.at("leeway").get<std::uint32_t>(), 480u);
    EXPECT_EQ(report.at("leeway_ceiling").get<std::uint32_t>(), 0u);
    EXPECT_TRUE(report.at("report_flags").get<std::uint32_t>() & wire::Report::flag_by_holder);
    // The ticks carry the new latency plus the allowance for a host whose blocks came in
    // bursts. The allowance only grows, and a stalled host may grow it after the Report.
    ASSERT_TRUE(set.latency_last.has_value());
    EXPECT_GE(*set.latency_last, 480u + report.at("allowance").get<std::uint32_t>());
    EXPECT_LE(*set.latency_last, 480u + 8192u);

    // The beacons, as the follower lists them and as they arrive.
    auto lister = start_follower(link.tools, {"--list", "--seconds", "2.5"}, link.dir, "list");
    ASSERT_EQ(lister->finish(10s), 0) << lister->err_text();
    const std::string listing = lister->out_text();
    EXPECT_NE(listing.find(new_name), std::string::npos) << listing;
    EXPECT_NE(listing.find(new_id), std::string::npos) << listing;
    EXPECT_EQ(listing.find(link.fields.name), std::string::npos) << listing;
    const auto found = find_instances(1, 5s, [&](const Found& f) { return f.name == new_name; });
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, new_id);

    // The automatic leeway, asked for by the new id.
    auto automatic =
        start_follower(link.tools, {"--instance", new_id, "--silence", "--seconds", "3", "--auto"},
                       link.dir, "auto");
    // Frames that come late while the leeway still sits at its floor are played as silence
    // before it rises: such a session ends damaged, not failed.
    const int auto_code = automatic->finish(20s);
    ASSERT_TRUE(auto_code == 0 || auto_code == follower::exit_damaged)
        << auto_code << ": " << automatic->err_text();
    const Summary autos = read_summary(summary_path(link.dir, "auto"));
    ASSERT_TRUE(autos.json.at("report").is_object()) << autos.json.dump();
    const auto& auto_report = autos.json.at("report");
    EXPECT_EQ(auto_report.at("ask_code").get<int>(), wire::Report::code_applied);
    // The automatic leeway starts at its floor and rises as soon as a frame comes late, as
    // frames do on a busy machine within the run's 3 s: anywhere up to its ceiling is right.
    const settings::Leeway auto_rule = settings::auto_leeway(48000);
    EXPECT_GE(auto_report.at("leeway").get<std::uint32_t>(), auto_rule.leeway);
    EXPECT_LE(auto_report.at("leeway").get<std::uint32_t>(), auto_rule.ceiling);
    EXPECT_EQ(auto_report.at("leeway_ceiling").get<std::uint32_t>(), auto_rule.ceiling);
    EXPECT_TRUE(auto_report.at("report_flags").get<std::uint32_t>() & wire::Report::flag_auto);

    ASSERT_EQ(link.host->stop(), 0) << link.host->process().err_text();
    const StateFields state = read_state(read_bytes(link.saved));
    EXPECT_EQ(state.name, new_name);
    EXPECT_EQ(state.instance_id, new_id);
    EXPECT_TRUE(state.auto_leeway);
    EXPECT_EQ(state.leeway_us, 10000u) << "the fixed latency asked for first stays saved";
    EXPECT_EQ(state.network, "lo");
    const std::string log = link.host->log_text();
    EXPECT_EQ(count_lines(log, "Corvel Link renamed: " + new_name), 1u) << log;
    EXPECT_EQ(count_lines(log, "Corvel Link given a new id: " + new_id), 1u) << log;
    EXPECT_EQ(count_lines(log, "Corvel Link latency set by its holder"), 2u) << log;
}

// --- Bad input -----------------------------------------------------------------------------

// VmRSS of a process in KiB; nothing once it has gone.
std::optional<std::uint64_t> resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return std::nullopt;
}

// During a stream, a burst of malformed datagrams and then two seconds of a hostile peer's
// flood at the instance's receiving port (garbage, misshapen datagrams, spoofed claims, foreign
// audio, oversized datagrams, 50,000 a second from eight source ports and, where raw sockets
// are allowed, part of them from the holder's own address and port) change nothing in what
// it plays: the stream stays exact with not one foreign sample, the hostile peer is refused
// every claim, and the host's memory does not grow with the flood. The bounds are loose for a
// loaded machine; bench/hostile_peer.sh measures the figures.
TEST(BadInput, MalformedBurstAndHostileFloodLeaveThePlayedAudioExact) {
    const auto started = Clock::now();
    // 20 ms of leeway: a datagram of the holder's that the system drops while the flood fills
    // the socket's buffer is resent in time, so what is checked is the instance's sorting.
    OneInstance link(20000, false, true);
    const auto found =
        find_instances(1, 10s, [&](const Found& f) { return f.name == link.fields.name; });
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(found[0].endpoint.address.is_loopback());

    auto follower = start_follower(link.tools, link.by_name({"--signal", "test", "--seconds", "6"}),
                                   link.dir, "follower");
    ASSERT_TRUE(link.claimed(1, 10s)) << link.host->log_text();
    std::this_thread::sleep_for(1s);

    net::Socket socket;
    ASSERT_FALSE(net::open(0, socket));
    const auto datagrams = malformed_datagrams();
    std::size_t sent = 0;
    for (int round = 0; round < 40; ++round) {
        for (const auto& d : datagrams) {
            if (!socket.send_to(d, found[0].endpoint)) ++sent;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(sent, datagrams.size() * 30);

    const pid_t host_pid = link.host->process().pid();
    const auto rss_before = resident_kib(host_pid);
    FloodSpec spec;
    spec.rate = 50000;
    spec.seconds = 2;
    spec.target.channels = found[0].channels_out;
    // A quarter of the claims and audio as if from the holder's own address and port.
    spec.as_holder = holder_in_log(link.host->log_text());
    ASSERT_TRUE(spec.as_holder.has_value()) << link.host->log_text();
    spec.frame_hint = [started] {
        return static_cast<std::uint64_t>(
            std::chrono::duration<double>(Clock::now() - started).count() * 48000);
    };
    const FloodResult flood = selftest::flood(found[0].endpoint, spec);
    const auto rss_after = resident_kib(host_pid);
    // ThreadSanitizer slows the generator in this process as much as the programs: there
    // the flood only has to be one (31,232 and 48,640 of 100,000 in two runs), not at its rate.
    const auto least = static_cast<std::size_t>(50000 / (slowdown() * slowdown()));
    EXPECT_GT(flood.sent, least) << "the flood fell far short of its rate";
    for (std::size_t k = 0; k < hostile_kinds; ++k)
        EXPECT_GT(flood.sent_by_kind[k], 0u) << hostile_name(static_cast<Hostile>(k));
    if (flood.as_holder_unavailable.empty()) {
        EXPECT_GT(flood.sent_as_holder, 1000u);
    }
    EXPECT_EQ(flood.granted, 0u) << "the hostile peer was granted a claim";
    EXPECT_GT(flood.refused, 0u) << "the instance answered none of the hostile Holds";
    ASSERT_TRUE(rss_before && rss_after);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow and quarantine grow with every datagram handled (ThreadSanitizer's
    // host by 26 MiB here): there the figure would measure the sanitizer, not the link.
    EXPECT_LE(*rss_after, *rss_before + 4096) << "the host's memory grew with the flood";
#endif

    ASSERT_EQ(follower->finish(20s), 0) << follower->err_text();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(link.host->stop(), 0) << link.host->process().err_text();
    const Summary s = read_summary(summary_path(link.dir, "follower"));
    ASSERT_TRUE(s.granted);
    ASSERT_TRUE(s.first_frame.has_value());
    EXPECT_EQ(unrecovered_frames(s), 0u);

    const wav::WavData played = wav::read_wav(link.dir + "/played.wav");
    const std::uint32_t fade = settings::fade_frames(960, 48000);
    StreamExpect expect;
    expect.signal = [](std::uint64_t n, std::uint32_t c) { return follower::test_signal(n, c); };
    expect.first_frame = *s.first_frame;
    expect.frames = s.frames_sent;
    expect.edge_in = fade;
    expect.edge_out = fade + 128;
    expect.start_within = fade + 4800;
    const StreamCheck check =
        check_stream(Recording{played.samples, played.channels, 0, 2}, expect);
    EXPECT_TRUE(check.ok()) << check.problem;
    EXPECT_GT(check.matched, 5u * 48000);
    EXPECT_EQ(check.wrong, 0u);
    // The stranger's loud audio never played.
    for (const float sample : played.samples)
        ASSERT_NE(sample, foreign_sample);
    EXPECT_EQ(count_lines(link.host->log_text(), "Corvel Link claimed by"), 1u)
        << "an intruder's Hold was granted";
}

}  // namespace
}  // namespace corvellink::selftest
