// corvel-hostile: a hostile peer floods an instance's receiving port while a follower streams
// into it, and the figures tell what that cost. corvel-host with the built plug-in and
// corvel-follow run as separate programs on loopback (the self-test's rig); this program is
// the hostile peer, sending garbage, misshapen datagrams, spoofed claims, foreign audio and
// oversized datagrams (selftest/hostile.hpp), paced over one or more threads.
//
// Measured: whether the played audio is still the test signal bit for bit with not one foreign
// sample in it, whether anyone but the follower was granted a claim, the CPU of the instance's
// receive thread during the flood (from /proc/<host>/task/*/schedstat, in ns), and the host's
// resident memory before, at the end of the flood and a while after.
//
// Exit code: 0 when every goal was met, 1 when one was missed or the run failed, 2 on a usage
// error. Run it in a loopback-only namespace: bench/hostile_peer.sh does.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvellink/cli/app.hpp"
#include "corvellink/cli/checks.hpp"
#include "corvellink/follower/source.hpp"
#include "corvellink/selftest/check.hpp"
#include "corvellink/selftest/hostile.hpp"
#include "corvellink/selftest/rig.hpp"
#include "corvellink/settings.hpp"
#include "corvellink/wav/wav.hpp"

namespace {

using namespace corvellink;
using namespace corvellink::selftest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace cli = corvellink::cli;

// The defaults are also spelled out in usage_text, so a change here has to be made there too,
// including the five shares behind default_hostile_weights.
struct Options {
    double rate = 100000;
    double seconds = 10;
    unsigned threads = 2;
    double leeway_ms = 20;
    double lead = 3;
    double after = 5;
    std::uint64_t seed = 1;
    HostileWeights weights = default_hostile_weights;
    std::string dir;
    std::string json;
};

// The name the figure lines start with, and whether a goal was missed.
std::string figure_name = "hostile";

// "30,25,25,18,2": a share of each kind of hostile datagram, whole numbers.
std::optional<HostileWeights> split_weights(const std::string& text) {
    HostileWeights weights{};
    std::istringstream list(text);
    std::string item;
    std::size_t k = 0;
    while (std::getline(list, item, ',')) {
        if (k == hostile_kinds || item.empty() ||
            item.find_first_not_of("0123456789") != std::string::npos || item.size() > 9) {
            return std::nullopt;
        }
        weights[k++] = static_cast<unsigned>(std::stoul(item));
    }
    if (k != hostile_kinds) return std::nullopt;
    return weights;
}

// Parses the command line into `o`. Nothing when the program goes on; otherwise the code to
// exit with (after --help, --version or a usage error, which it prints).
std::optional<int> parse(int argc, char** argv, Options& o) {
    const auto app = cli::make_app(
        "corvel-hostile",
        "A hostile peer floods an instance's receiving port while a follower streams into it;\n"
        "corvel-host and corvel-follow run as separate programs on loopback. Exits 0 when\n"
        "every goal was met, 1 when one was missed or the run failed, 2 on a usage error.",
        "Usage: corvel-hostile [options]\n");
    using cli::number;
    std::string weights;
    app->add_option("--rate", o.rate, "hostile datagrams a second (default 100000)")
        ->type_name("N")
        ->check(number)
        ->check(cli::not_negative);
    app->add_option("--seconds", o.seconds, "length of the flood (default 10)")
        ->type_name("S")
        ->check(number)
        ->check(cli::not_negative);
    app->add_option("--threads", o.threads, "flooding threads (default 2)")
        ->type_name("N")
        ->check(cli::whole_number);
    app->add_option("--leeway-ms", o.leeway_ms, "the instance's latency (default 20)")
        ->type_name("MS")
        ->check(number)
        ->check(cli::not_negative);
    app->add_option("--lead", o.lead,
                    "streaming before the flood, the quiet baseline (default 3, at least 1)")
        ->type_name("S")
        ->check(number)
        ->check(cli::not_negative);
    app->add_option("--after", o.after, "streaming and watching after the flood (default 5)")
        ->type_name("S")
        ->check(number)
        ->check(cli::not_negative);
    app->add_option("--seed", o.seed, "the hostile datagrams' seed (default 1)")
        ->type_name("N")
        ->check(cli::whole_number);
    app->add_option("--weights", weights,
                    "shares of garbage, misshapen, spoofed claims, foreign audio and\n"
                    "oversized datagrams (default 30,25,25,18,2)")
        ->type_name("A,B,C,D,E")
        ->check(CLI::Validator(
            [](std::string& text) {
                return split_weights(text) ? std::string{}
                                           : std::string("takes five shares, whole numbers");
            },
            ""));
    app->add_option("--dir", o.dir, "where the files go (default: a new temporary directory)")
        ->type_name("DIR");
    app->add_option("--json", o.json, "write the figures as JSON")->type_name("FILE");
    app->add_option("--name", figure_name, "the figures' name in their lines (default hostile)")
        ->type_name("NAME");
    if (const auto code = cli::parse(*app, argc, argv, 2)) return code;
    o.threads = std::max(1u, o.threads);
    o.lead = std::max(1.0, o.lead);
    if (app->count("--weights")) o.weights = *split_weights(weights);
    return std::nullopt;
}

// VmRSS of a process in KiB, from /proc/<pid>/status.
std::optional<std::uint64_t> resident_kib(pid_t pid) {
    // For a process that is gone the file does not open, the loop never runs and the result is
    // empty, not 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The rest of the line looks like "   12345 kB": stoull skips the leading blanks and stops
        // at the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return std::nullopt;
}

// The namespace's UDP datagrams dropped for a full receive buffer (RcvbufErrors in
// /proc/net/snmp): how much of the flood the system dropped before the receive thread saw it.
std::optional<std::uint64_t> udp_receive_buffer_errors() {
    // The file gives each protocol two lines with the same prefix, first the column names and then
    // the values. The value is found by walking both in step, so the column's position does not
    // matter.
    std::ifstream snmp("/proc/net/snmp");
    std::string names;
    std::string line;
    while (std::getline(snmp, line)) {
        // The colon belongs to the prefix: without it the UdpLite lines would match as well.
        if (line.rfind("Udp:", 0) != 0) continue;
        if (names.empty()) {
            names = line;
            continue;
        }
        std::istringstream n(names);
        std::istringstream v(line);
        std::string name;
        std::string value;
        // Both lines begin with the word "Udp:", so the two streams stay aligned from the first
        // word on.
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors") return std::stoull(value);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The datagrams the system dropped at the namespace's UDP sockets bound to `port`, for a full
// receive buffer: the last column of their rows in /proc/net/udp.
std::optional<std::uint64_t> socket_drops(std::uint16_t port) {
    std::ifstream udp("/proc/net/udp");
    std::string line;
    std::getline(udp, line);  // the column names
    // Stays empty while no row has the port, which keeps "no such socket" apart from a socket that
    // dropped nothing. Several sockets on one port are added up.
    std::optional<std::uint64_t> total;
    while (std::getline(udp, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        // The local address is written as hex address, colon, hex port: a row ending in ":1F90" is
        // port 8080.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        std::string field;
        std::string last;
        // Reading on to the end of the row leaves the last column in `last`, however many columns
        // come before it.
        while (fields >> field)
            last = field;
        total = total.value_or(0) + std::stoull(last);
    }
    return total;
}

// What the run measured; nothing where a reading failed.
struct Figures {
    FloodResult flood;
    std::optional<double> rx_cpu_quiet_percent;  // the stream alone, before the flood
    std::optional<double> rx_cpu_after_percent;  // the stream alone again, after it
    std::optional<double> rx_us_per_datagram;    // the flood's cost per datagram sent
    std::optional<double> rx_cpu_flood_percent;
    std::optional<double> link_cpu_flood_percent;  // every cvlink thread of the host
    std::optional<double> host_cpu_flood_percent;
    std::optional<std::uint64_t> rss_before_kib;
    std::optional<std::uint64_t> rss_flood_end_kib;
    std::optional<std::uint64_t> rss_after_kib;
    std::optional<std::uint64_t> rcvbuf_errors;
    std::optional<std::uint64_t> instance_drops;  // of those, at the instance's socket
    std::optional<std::uint64_t> follower_drops;  // and at the follower's
    // Counted over the host's whole log, so the follower's own claim makes this 1 in a good run.
    std::size_t claims_logged = 0;
    // Empty when the run ended before the recording was compared.
    std::optional<StreamCheck> played;
    // Single samples, not frames: a stereo frame foreign in both channels counts as 2. It is also
    // 0 when the recording was never read, so it means something only together with `played`.
    std::uint64_t foreign_samples = 0;
    std::optional<Summary> summary;
    // One entry is enough to make report() return 1, even with every goal met.
    std::vector<std::string> problems;
};

// The two readings are CPU seconds used so far, and `seconds` is the wall time between them: from
// 0.50 to 0.80 over 2 s is 15 % of one core. A figure that covers several threads can pass 100.
std::optional<double> percent(std::optional<double> before, std::optional<double> after,
                              double seconds) {
    if (!before || !after || seconds <= 0) return std::nullopt;
    return 100.0 * (*after - *before) / seconds;
}

// Both values are made signed before the subtraction, because memory can shrink: from 5000 to 4800
// KiB has to give -200, where unsigned arithmetic would wrap to a huge number.
std::optional<std::int64_t> growth_kib(const std::optional<std::uint64_t>& before,
                                       const std::optional<std::uint64_t>& after) {
    if (!before || !after) return std::nullopt;
    return static_cast<std::int64_t>(*after) - static_cast<std::int64_t>(*before);
}

// Goes through the run in a fixed order: host, follower, quiet window, flood, watch, shutdown,
// check of the recording. A failure before the flood returns at once with a problem noted and the
// figures empty; one after it is noted too, and the figures taken so far are still reported. An
// exception that is not caught here goes to main, and then no figures are printed.
Figures run(const Options& o, const std::string& dir) {
    Figures fig;
    const Tools tools = Tools::built();
    StateFields fields;
    // A fresh id in the name lets the search below and the follower's --instance pick out this
    // run's host, even if another instance is up in the same namespace.
    fields.instance_id = random_hex_id();
    fields.name = "hostile " + fields.instance_id.substr(0, 8);
    // Milliseconds to whole microseconds, 20 to 20000. The added half rounds to nearest, as a
    // product such as 2.3 * 1000 may land just under the whole number and would be cut down.
    fields.leeway_us = static_cast<std::uint32_t>(o.leeway_ms * 1000 + 0.5);
    HostSpec spec;
    spec.state = fields;
    spec.out_wav = dir + "/played.wav";
    const auto host_started = Clock::now();
    Host host(tools, spec, dir);

    const auto found =
        find_instances(1, 10s, [&](const Found& f) { return f.name == fields.name; });
    if (found.size() != 1) {
        fig.problems.push_back("the instance was not heard");
        return fig;
    }
    // The id comes as hex text, two digits a byte: "a1b2..." becomes 0xa1, 0xb2 and so on. An id
    // too short for the array makes substr or stoul throw, which ends the run.
    HostileTarget target;
    target.channels = found[0].channels_out;
    for (std::size_t i = 0; i < target.instance.size(); ++i)
        target.instance[i] =
            static_cast<std::uint8_t>(std::stoul(found[0].id.substr(2 * i, 2), nullptr, 16));

    // The stream outlasts the flood and the watch after it by a second.
    const double stream_seconds = o.lead + o.seconds + o.after + 1;
    // The name "follower" given here is used again by summary_path() below to find what this
    // process wrote, so the two have to stay the same.
    auto follower = start_follower(tools,
                                   {"--instance", fields.name, "--signal", "test", "--seconds",
                                    std::to_string(stream_seconds)},
                                   dir, "follower");
    // The host's log is the evidence that the stream is held. It is read every 20 ms for up to 10
    // s; measuring earlier would take an idle instance for the quiet baseline.
    const auto claim_deadline = Clock::now() + 10s;
    while (count_lines(host.log_text(), "Corvel Link claimed by") == 0 &&
           Clock::now() < claim_deadline)
        std::this_thread::sleep_for(20ms);
    // The loop ends on the claim or on the deadline, so the log is asked again to tell which it
    // was.
    if (count_lines(host.log_text(), "Corvel Link claimed by") == 0) {
        fig.problems.push_back("the follower's claim was not logged");
        return fig;
    }

    Process& hp = host.process();
    const pid_t pid = hp.pid();
    // The quiet baseline: the stream alone.
    std::this_thread::sleep_for(std::chrono::duration<double>(o.lead / 2));
    // The first half of the lead was for the stream to settle; the window opens here and lasts the
    // second half, 1.5 s with the default lead of 3.
    const auto quiet_start = Clock::now();
    const auto rx_quiet_0 = hp.thread_cpu_seconds("cvlink rx");
    std::this_thread::sleep_for(std::chrono::duration<double>(o.lead / 2));
    const auto flood_start = Clock::now();
    // This one reading closes the quiet window and opens the flood's, so no CPU time falls between
    // the two.
    const auto rx_0 = hp.thread_cpu_seconds("cvlink rx");
    const auto link_0 = hp.thread_cpu_seconds("cvlink");
    const auto host_0 = hp.cpu_seconds();
    fig.rx_cpu_quiet_percent =
        percent(rx_quiet_0, rx_0, std::chrono::duration<double>(flood_start - quiet_start).count());
    fig.rss_before_kib = resident_kib(pid);
    // These counters do not start at zero for the run, so a reading from before the flood is
    // needed to subtract from the one after it.
    const auto rcvbuf_0 = udp_receive_buffer_errors();
    const auto instance_drops_0 = socket_drops(found[0].endpoint.port);

    FloodSpec flood;
    // Some of the claims and audio as if from the holder's own address and port.
    flood.as_holder = holder_in_log(host.log_text());
    // The flood still goes ahead without the holder's address, but the run then counts as failed,
    // since a part of what it is meant to send is lacking.
    if (!flood.as_holder) fig.problems.push_back("the holder's address is not in the host's log");
    flood.rate = o.rate;
    flood.seconds = o.seconds;
    flood.threads = o.threads;
    flood.seed = o.seed;
    flood.weights = o.weights;
    // The hostile peer would be another machine: the machine's own load must not hold it back.
    flood.nice = -10;
    flood.target = target;
    // The host plays in real time from its start: a stranger's guess of the frames it plays.
    flood.frame_hint = [host_started] {
        // At 48000 frames a second, 4.5 s after the start gives frame 216000. The start was noted
        // before the Host was constructed, so its start-up time is included in the guess.
        const double s = std::chrono::duration<double>(Clock::now() - host_started).count();
        return static_cast<std::uint64_t>(s * 48000);
    };
    // The qualification is needed: the local variable `flood` hides the function of the same name.
    fig.flood = selftest::flood(found[0].endpoint, flood);

    const auto flood_end = Clock::now();
    // The CPU shares are taken over the measured time from flood_start, not over the seconds asked
    // for, because the readings they come from span exactly that stretch.
    const double flood_wall = std::chrono::duration<double>(flood_end - flood_start).count();
    const auto rx_1 = hp.thread_cpu_seconds("cvlink rx");
    fig.rx_cpu_flood_percent = percent(rx_0, rx_1, flood_wall);
    // All of the thread's time in the window is divided by the datagrams sent: 0.4 s for 100000 of
    // them is 4 us each. Datagrams the system dropped on the way are in the count as well. With
    // nothing sent the figure stays empty instead of dividing by zero.
    if (rx_0 && rx_1 && fig.flood.sent > 0) {
        fig.rx_us_per_datagram = (*rx_1 - *rx_0) * 1e6 / static_cast<double>(fig.flood.sent);
    }
    fig.link_cpu_flood_percent = percent(link_0, hp.thread_cpu_seconds("cvlink"), flood_wall);
    fig.host_cpu_flood_percent = percent(host_0, hp.cpu_seconds(), flood_wall);
    fig.rss_flood_end_kib = resident_kib(pid);
    // The difference is taken only when both readings worked; otherwise the figure stays empty and
    // is shown as null.
    if (const auto rcvbuf_1 = udp_receive_buffer_errors(); rcvbuf_0 && rcvbuf_1) {
        fig.rcvbuf_errors = *rcvbuf_1 - *rcvbuf_0;
    }
    if (const auto drops = socket_drops(found[0].endpoint.port); instance_drops_0 && drops) {
        fig.instance_drops = *drops - *instance_drops_0;
    }
    // The follower's socket, from its first datagram on: spoofed claims from its address get
    // their refusals sent to it.
    if (flood.as_holder) fig.follower_drops = socket_drops(flood.as_holder->port);
    // Once the flood is over the thread's work is the stream's again: nothing left behind.
    std::this_thread::sleep_for(std::chrono::duration<double>(o.after));
    // The window begins at the flood's last reading, rx_1, and at flood_end, so work still left
    // over from the flood shows up in this figure.
    fig.rx_cpu_after_percent =
        percent(rx_1, hp.thread_cpu_seconds("cvlink rx"),
                std::chrono::duration<double>(Clock::now() - flood_end).count());
    fig.rss_after_kib = resident_kib(pid);

    // The follower has to end before the host is stopped, or the stream's tail would be missing
    // from the recording. About a second of stream is left here; the limit of 30 s is for one that
    // hangs.
    const int follower_exit = follower->finish(std::chrono::seconds(30));
    if (follower_exit != 0) {
        fig.problems.push_back("the follower ended with " + std::to_string(follower_exit) + ": " +
                               follower->err_text());
    }
    // Frames are played a leeway after they are sent, so the host goes on for a moment after the
    // follower's end.
    std::this_thread::sleep_for(300ms);
    if (const int host_exit = host.stop(); host_exit != 0) {
        fig.problems.push_back("the host ended with " + std::to_string(host_exit));
    }
    // Read again after the host has ended, so that claims logged during the flood and the watch
    // are counted too.
    fig.claims_logged = count_lines(host.log_text(), "Corvel Link claimed by");

    // The summary tells which frame the stream began with and how many were sent. Without it there
    // is nothing to line the recording up with, so the audio stays unchecked.
    try {
        fig.summary = read_summary(summary_path(dir, "follower"));
    } catch (const std::exception& e) {
        fig.problems.push_back(e.what());
        return fig;
    }
    if (!fig.summary->granted || !fig.summary->first_frame) {
        fig.problems.push_back("the follower was not granted or sent nothing");
        return fig;
    }
    const wav::WavData played = wav::read_wav(spec.out_wav);
    // An exact float comparison over the whole recording and every channel, also outside the
    // stretch that belongs to the follower's stream.
    for (const float sample : played.samples)
        if (sample == foreign_sample) ++fig.foreign_samples;
    StreamExpect expect;
    // The expected value is computed from frame number and channel, so no reference recording is
    // needed.
    expect.signal = [](std::uint64_t n, std::uint32_t c) { return follower::test_signal(n, c); };
    expect.first_frame = *fig.summary->first_frame;
    expect.frames = fig.summary->frames_sent;
    // Fades at the stream's edges (none below 20 ms of leeway); the end is looked at one
    // block ahead.
    const std::uint32_t fade =
        settings::fade_frames(static_cast<std::uint32_t>(o.leeway_ms * 48 + 0.5), 48000);
    // With no fade, the checked stretch has no margin at its start and 128 frames, one block, at
    // its end. The stream may then begin up to 4800 frames late, which is 0.1 s at 48 kHz.
    expect.edge_in = fade;
    expect.edge_out = fade + 128;
    expect.start_within = fade + 4800;
    fig.played =
        check_stream(Recording{played.samples, played.channels, 0, target.channels}, expect);
    return fig;
}

// A reading that failed becomes null in the JSON, so whoever reads it can tell it from a measured
// 0.
nlohmann::json optional_json(const auto& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Set by figure() and never cleared, so one missed goal decides the exit code. report() may read
// it only after its last figure() call.
bool missed = false;

// One figure line; with a goal, its verdict.
void figure(const char* what, const std::string& value, const char* goal = nullptr,
            std::optional<bool> met = std::nullopt) {
    // A figure without a goal is printed for information and cannot fail the run.
    if (goal == nullptr) {
        std::printf("figure: %s %s: %s (reported)\n", figure_name.c_str(), what, value.c_str());
        return;
    }
    // A goal that comes without a verdict counts as missed.
    const bool ok = met.value_or(false);
    if (!ok) missed = true;
    std::printf("figure: %s %s: %s (goal: %s, %s)\n", figure_name.c_str(), what, value.c_str(),
                goal, ok ? "met" : "MISSED");
}

// A missing value prints as "null", the same word the JSON has. snprintf cuts a text that is too
// long for the buffer.
std::string fixed(std::optional<double> v, int digits, const char* unit) {
    if (!v) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f%s", digits, *v, unit);
    return text;
}

// Prints the figures, judges them, writes the JSON if asked and returns the program's exit code.
// The judging happens inside the figure() calls, so taking one out also takes its goal out of the
// verdict.
int report(const Options& o, const std::string& dir, const Figures& f) {
    // The goal texts further down spell out 1024 KiB and 60 % themselves; a change to a bound has
    // to be made there as well.
    constexpr std::int64_t rss_bound_kib = 1024;
    // On the 2-core VM these figures were first taken on, 95 % of the thread's time in a flood
    // is the kernel's: one wake-up and one receive per datagram, about 4 us each.
    constexpr double rx_cpu_bound = 60;
    // Both growths start from the reading before the flood, so the second one includes whatever
    // the first did not give back.
    const auto grown_flood = growth_kib(f.rss_before_kib, f.rss_flood_end_kib);
    const auto grown_after = growth_kib(f.rss_before_kib, f.rss_after_kib);
    // The check's own ok() is not enough here: a single silent or wrong frame also rules out
    // "exact". A recording that was not checked is never exact.
    const bool exact = f.played && f.played->ok() && f.played->wrong == 0 && f.played->silent == 0;

    for (const auto& p : f.problems)
        std::printf("problem: %s\n", p.c_str());
    std::printf("flood: %llu datagrams in %.2f s (%llu refused by the system)",
                static_cast<unsigned long long>(f.flood.sent), f.flood.seconds,
                static_cast<unsigned long long>(f.flood.failed));
    for (std::size_t k = 0; k < hostile_kinds; ++k)
        std::printf(", %s %llu", hostile_name(static_cast<Hostile>(k)),
                    static_cast<unsigned long long>(f.flood.sent_by_kind[k]));
    // The text with the closing bracket is a temporary string. It lives until this statement ends,
    // which is long enough for printf to read it.
    std::printf(
        "; %llu of them from the holder's address and port%s%s",
        static_cast<unsigned long long>(f.flood.sent_as_holder),
        f.flood.as_holder_unavailable.empty() ? "" : " (none could be: ",
        f.flood.as_holder_unavailable.empty() ? "" : (f.flood.as_holder_unavailable + ")").c_str());
    if (f.flood.nice_refused) std::printf("; its threads' nice -10 was refused");
    std::printf("; answers %llu (refused %llu, granted %llu)\n",
                static_cast<unsigned long long>(f.flood.answers),
                static_cast<unsigned long long>(f.flood.refused),
                static_cast<unsigned long long>(f.flood.granted));
    if (f.played) {
        std::printf("played: %llu frames compared, %llu exact, %llu silent, %llu wrong%s%s\n",
                    static_cast<unsigned long long>(f.played->checked_to - f.played->checked_from),
                    static_cast<unsigned long long>(f.played->matched),
                    static_cast<unsigned long long>(f.played->silent),
                    static_cast<unsigned long long>(f.played->wrong), f.played->ok() ? "" : "; ",
                    f.played->problem.c_str());
    }
    if (f.summary) {
        const Summary& s = *f.summary;
        std::printf(
            "follower: %llu frames sent, resends %llu asked / %llu answered, holes %llu, "
            "dry %llu, late %llu\n",
            static_cast<unsigned long long>(s.frames_sent),
            static_cast<unsigned long long>(s.resends_asked),
            static_cast<unsigned long long>(s.resends_answered),
            static_cast<unsigned long long>(s.missing_holes),
            static_cast<unsigned long long>(s.missing_dry),
            static_cast<unsigned long long>(s.late));
    }

    // The doubled sign prints as one: ">= 95 % of 100000/s" by default. figure() passes the text
    // on as an argument, not as a format, so the sign does no harm there.
    char goal_rate[64];
    std::snprintf(goal_rate, sizeof goal_rate, ">= 95 %% of %.0f/s", o.rate);
    // A flood slower than asked would flatter the figures below, so the rate is a goal of its own:
    // at the default, less than 95000 a second fails the run.
    figure("flood rate achieved", fixed(f.flood.rate(), 0, " datagrams/s"), goal_rate,
           f.flood.rate() >= 0.95 * o.rate);
    figure("played audio bit-exact",
           f.played
               ? std::to_string(f.played->matched) + " of " +
                     std::to_string(f.played->checked_to - f.played->checked_from) + " frames exact"
               : "not checked",
           "every frame", exact);
    // The count is also 0 when nothing was checked, hence the condition on `played`.
    figure("foreign samples played", std::to_string(f.foreign_samples), "0",
           f.played && f.foreign_samples == 0);
    // Looked at from both ends: the host's log has to show exactly one claim, and the hostile peer
    // must not have received a grant. No claim at all misses the goal too.
    figure("claims granted",
           std::to_string(f.claims_logged) + " logged, " + std::to_string(f.flood.granted) +
               " to the hostile peer",
           "1, the follower's", f.claims_logged == 1 && f.flood.granted == 0);
    figure("receive thread CPU, stream alone", fixed(f.rx_cpu_quiet_percent, 2, " % of one core"));
    figure("receive thread CPU during the flood",
           fixed(f.rx_cpu_flood_percent, 1, " % of one core"), "<= 60 % of one core",
           f.rx_cpu_flood_percent && *f.rx_cpu_flood_percent <= rx_cpu_bound);
    figure("receive thread CPU per hostile datagram", fixed(f.rx_us_per_datagram, 2, " us"));
    // One percentage point above the baseline, not one percent of it: with 0.80 before the flood,
    // up to 1.80 passes. If either reading is missing, the goal is missed.
    figure("receive thread CPU after the flood", fixed(f.rx_cpu_after_percent, 2, " % of one core"),
           "<= 1 % of one core above the stream alone",
           f.rx_cpu_after_percent && f.rx_cpu_quiet_percent &&
               *f.rx_cpu_after_percent <= *f.rx_cpu_quiet_percent + 1);
    figure("link threads CPU during the flood",
           fixed(f.link_cpu_flood_percent, 1, " % of one core"));
    figure("host CPU during the flood", fixed(f.host_cpu_flood_percent, 1, " % of one core"));
    const auto count = [](const std::optional<std::uint64_t>& v) {
        return v ? std::to_string(*v) : std::string("null");
    };
    figure("datagrams dropped for a full receive buffer, all sockets", count(f.rcvbuf_errors));
    figure("datagrams dropped for a full receive buffer, the instance's socket",
           count(f.instance_drops));
    figure("datagrams dropped for a full receive buffer, the follower's socket",
           count(f.follower_drops));
    const auto kib = [](const std::optional<std::uint64_t>& v) {
        return v ? std::to_string(*v) + " KiB" : std::string("null");
    };
    // to_string writes the minus but no plus, so growth gets its sign here and 0 stays bare.
    const auto signed_kib = [](const std::optional<std::int64_t>& v) {
        return v ? (*v > 0 ? "+" : "") + std::to_string(*v) + " KiB" : std::string("null");
    };
    figure("host resident memory before the flood", kib(f.rss_before_kib));
    // Memory that shrank gives a negative growth and meets the goal; a reading that failed does
    // not.
    figure("host resident memory growth to the flood's end", signed_kib(grown_flood), "<= 1024 KiB",
           grown_flood && *grown_flood <= rss_bound_kib);
    char after_what[96];
    std::snprintf(after_what, sizeof after_what, "host resident memory growth %.0f s after it",
                  o.after);
    figure(after_what, signed_kib(grown_after), "<= 1024 KiB",
           grown_after && *grown_after <= rss_bound_kib);

    // The ordered type keeps the keys in the order they are set here. Goals missed are not listed
    // by name in the JSON; they show in the printed lines and the exit code.
    if (!o.json.empty()) {
        nlohmann::ordered_json j;
        j["rate_asked"] = o.rate;
        j["seconds"] = o.seconds;
        j["threads"] = o.threads;
        j["leeway_ms"] = o.leeway_ms;
        j["seed"] = o.seed;
        j["weights"] = o.weights;
        j["dir"] = dir;
        j["sent"] = f.flood.sent;
        j["failed"] = f.flood.failed;
        // The time the flood really took, next to "seconds", which is the time asked for.
        j["flood_seconds"] = f.flood.seconds;
        j["rate_achieved"] = f.flood.rate();
        nlohmann::ordered_json by_kind;
        for (std::size_t k = 0; k < hostile_kinds; ++k)
            by_kind[hostile_name(static_cast<Hostile>(k))] = f.flood.sent_by_kind[k];
        j["sent_by_kind"] = by_kind;
        j["sent_as_holder"] = f.flood.sent_as_holder;
        j["as_holder_unavailable"] = f.flood.as_holder_unavailable;
        j["nice_refused"] = f.flood.nice_refused;
        j["answers"] = f.flood.answers;
        j["answers_refused"] = f.flood.refused;
        j["answers_granted"] = f.flood.granted;
        j["claims_logged"] = f.claims_logged;
        j["exact"] = exact;
        j["frames_compared"] =
            f.played ? nlohmann::json(f.played->checked_to - f.played->checked_from) : nullptr;
        j["frames_exact"] = f.played ? nlohmann::json(f.played->matched) : nullptr;
        j["foreign_samples"] = f.foreign_samples;
        j["rx_cpu_quiet_percent"] = optional_json(f.rx_cpu_quiet_percent);
        j["rx_cpu_after_percent"] = optional_json(f.rx_cpu_after_percent);
        j["rx_us_per_datagram"] = optional_json(f.rx_us_per_datagram);
        j["rx_cpu_flood_percent"] = optional_json(f.rx_cpu_flood_percent);
        j["link_cpu_flood_percent"] = optional_json(f.link_cpu_flood_percent);
        j["host_cpu_flood_percent"] = optional_json(f.host_cpu_flood_percent);
        j["rcvbuf_errors"] = optional_json(f.rcvbuf_errors);
        j["instance_socket_drops"] = optional_json(f.instance_drops);
        j["follower_socket_drops"] = optional_json(f.follower_drops);
        j["rss_before_kib"] = optional_json(f.rss_before_kib);
        j["rss_flood_end_kib"] = optional_json(f.rss_flood_end_kib);
        j["rss_after_kib"] = optional_json(f.rss_after_kib);
        j["rss_growth_flood_kib"] = optional_json(grown_flood);
        j["rss_growth_after_kib"] = optional_json(grown_after);
        j["problems"] = f.problems;
        // The stream is a temporary, so the file is flushed and closed when the statement ends.
        // The path is used as given, not taken relative to --dir.
        std::ofstream(o.json) << j.dump(2) << '\n';
    }
    return f.problems.empty() && !missed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const auto code = parse(argc, argv, o)) return *code;
    try {
        std::string dir = o.dir;
        if (dir.empty()) {
            dir = make_run_dir("corvel-hostile");
        } else {
            std::filesystem::create_directories(dir);
        }
        std::printf(
            "== hostile peer: %.0f datagrams/s for %.1f s from %u thread(s) at a stereo "
            "48 kHz / 128 instance, %.1f ms leeway; files in %s\n",
            o.rate, o.seconds, o.threads, o.leeway_ms, dir.c_str());
        std::fflush(stdout);
        const Figures f = run(o, dir);
        return report(o, dir, f);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvel-hostile: %s\n", e.what());
        return 1;
    }
}
