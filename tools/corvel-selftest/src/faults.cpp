#include "corvellink/selftest/faults.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include "corvellink/follower/session.hpp"
#include "corvellink/follower/source.hpp"
#include "corvellink/net.hpp"
#include "corvellink/selftest/check.hpp"
#include "corvellink/selftest/selftest.hpp"
#include "corvellink/settings.hpp"
#include "corvellink/wav/wav.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::selftest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t stereo = 2;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::chrono::milliseconds ms_of(double seconds) {
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

std::uint32_t leeway_frames(const FaultSpec& spec) {
    return static_cast<std::uint32_t>((std::uint64_t{spec.rate} * spec.leeway_us + 500000) /
                                      1000000);
}

// The line of `text` that holds `needle`, the first or the last of them.
std::optional<std::string> line_with(const std::string& text, const std::string& needle,
                                     bool last = false) {
    const std::size_t at = last ? text.rfind(needle) : text.find(needle);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t begin = text.rfind('\n', at);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    const std::size_t end = text.find('\n', at);
    return text.substr(from, end == std::string::npos ? end : end - from);
}

// The number right after `marker` in `line`.
std::optional<double> number_after(const std::string& line, const std::string& marker) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const char* begin = line.c_str() + at + marker.size();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    if (end == begin) return std::nullopt;
    return value;
}

// The lines of `text` that hold `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// When the plug-in logged a line ("[YYYY-mm-dd HH:MM:SS.mmm] ..."), in seconds; only the
// differences between lines mean anything.
std::optional<double> log_time(const std::string& line) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(::timegm(&tm)) + ms / 1000.0;
}

// Polls `done` every `every` until it holds or `timeout` has passed; the moment it held.
std::optional<Clock::time_point> poll_until(const std::function<bool()>& done,
                                            std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds every = 10ms) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (done()) return Clock::now();
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(every);
    }
}

// A host with one stereo instance of a name and id of its own, its output recorded, and the
// followers started at that instance.
class Rig {
  public:
    Rig(const Tools& tools, const FaultSpec& spec, std::vector<std::string> host_args,
        bool save_state = false)
        : tools_(tools), spec_(spec) {
        std::filesystem::create_directories(spec.dir);
        fields_.instance_id = random_hex_id();
        fields_.name = "faults " + fields_.instance_id.substr(0, 8);
        fields_.leeway_us = spec.leeway_us;
        HostSpec host;
        host.rate = spec.rate;
        host.block = spec.block;
        host.state = fields_;
        host.out_wav = played_path();
        if (save_state) host.save_state = saved_path();
        host.more_args = std::move(host_args);
        host_ = std::make_unique<Host>(tools, host, spec.dir);
    }

    [[nodiscard]] const StateFields& fields() const noexcept { return fields_; }
    [[nodiscard]] Host& host() noexcept { return *host_; }
    [[nodiscard]] std::string played_path() const { return spec_.dir + "/played.wav"; }
    [[nodiscard]] std::string saved_path() const { return spec_.dir + "/saved.state"; }
    [[nodiscard]] std::string host_err() const { return host_->process().err_text(); }

    // A follower streaming the test signal into the instance, for `seconds` or until it is
    // told to stop.
    [[nodiscard]] std::unique_ptr<Process> follow(const std::string& tag,
                                                  std::optional<double> seconds) const {
        std::vector<std::string> args{"--instance", fields_.name, "--signal", "test"};
        if (seconds) args.insert(args.end(), {"--seconds", std::to_string(*seconds)});
        if (spec_.margin_ms)
            args.insert(args.end(), {"--margin-ms", std::to_string(*spec_.margin_ms)});
        return start_follower(tools_, args, spec_.dir, tag);
    }

    [[nodiscard]] std::size_t log_lines(const std::string& needle) const {
        return count_lines(host_->log_text(), needle);
    }

    // Waits until the host has logged `count` claims.
    [[nodiscard]] bool claimed(std::size_t count, std::chrono::milliseconds timeout) const {
        return poll_until([&] { return log_lines("Corvel Link claimed by") >= count; }, timeout,
                          20ms)
            .has_value();
    }

    // Dropouts the instance logged while the stream was held: those after the last release
    // are the dry blocks after a stream's end.
    [[nodiscard]] std::size_t dropouts_while_held() const {
        const std::string log = host_->log_text();
        return count_lines(log.substr(0, log.rfind("Corvel Link released by")),
                           "Corvel Link dropout");
    }

    int stop() { return host_->stop(); }

  private:
    Tools tools_;
    FaultSpec spec_;
    StateFields fields_;
    std::unique_ptr<Host> host_;
};

// Listens on the first beacon port for the beacons of the instance named, noting when each
// came, until stopped.
class BeaconWatch {
  public:
    explicit BeaconWatch(std::string name) : name_(std::move(name)) {
        if (const auto error = net::open(beacon_ports[0], socket_)) {
            throw std::runtime_error("cannot listen on beacon port " +
                                     std::to_string(beacon_ports[0]) + ": " + error.message());
        }
        (void)socket_.set_read_timeout_ms(20);
        thread_ = std::thread([this] { run(); });
    }
    ~BeaconWatch() { (void)stop(); }
    BeaconWatch(const BeaconWatch&) = delete;
    BeaconWatch& operator=(const BeaconWatch&) = delete;

    // The moments the beacons came; the port is free again.
    std::vector<Clock::time_point> stop() {
        stop_.store(true, std::memory_order_relaxed);
        if (thread_.joinable()) thread_.join();
        socket_ = net::Socket();
        return heard_;
    }

  private:
    void run() {
        std::array<std::uint8_t, wire::max_datagram> buffer{};
        while (!stop_.load(std::memory_order_relaxed)) {
            std::size_t length = 0;
            net::Endpoint from;
            if (socket_.receive_from(buffer, length, from)) continue;
            const auto packet = wire::decode(std::span(buffer.data(), length));
            const auto* control = packet ? std::get_if<wire::Control>(&*packet) : nullptr;
            const auto* beacon = control ? std::get_if<wire::Beacon>(control) : nullptr;
            if (beacon != nullptr && beacon->name.as_str() == name_) heard_.push_back(Clock::now());
        }
    }

    std::string name_;
    net::Socket socket_;
    std::atomic<bool> stop_{false};
    std::vector<Clock::time_point> heard_;  // the thread's until it is joined
    std::thread thread_;
};

struct Played {
    StreamCheck whole;  // the follower's stream in the whole recording
    StreamCheck after;  // from the recording's frame `from` on
    // Near the fault, from half a second before it to a second after it: the frames compared
    // and those not played as sent. What the fault itself cost, told apart from what the load
    // beside the run may cost anywhere else in it.
    std::uint64_t near_compared = 0;
    std::uint64_t near_wrong = 0;
    // How many frames later than before the fault the stream plays after it (a block the
    // instance left out, say); nothing when that could not be told.
    std::optional<std::int64_t> late_after;
};

// Compared by bits, as the checker compares.
bool same_bits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// A follower's test signal in the host's recording, exact frame for frame (its edges aside),
// over the whole of it and from frame index `from` on, where the fault was (the last of
// several at `last`). Without `whole` the recording is looked at from `from` on only (an
// earlier stream lies before it).
Played check_played(const FaultSpec& spec, const Summary& s, const std::string& wav_path,
                    std::uint64_t from, bool whole = true, std::uint64_t last = 0) {
    last = std::max(last, from);
    Played p;
    if (!s.first_frame) {
        p.whole.problem = p.after.problem = "the follower sent nothing";
        return p;
    }
    const wav::WavData played = wav::read_wav(wav_path);
    const std::uint32_t fade = settings::fade_frames(leeway_frames(spec), spec.rate);
    StreamExpect expect;
    expect.signal = [](std::uint64_t n, std::uint32_t c) { return follower::test_signal(n, c); };
    expect.first_frame = *s.first_frame;
    expect.frames = s.frames_sent;
    expect.edge_in = fade;
    expect.edge_out = fade + spec.block;
    expect.start_within = fade + spec.rate / 10;
    const std::span<const float> samples(played.samples);
    const std::uint64_t frames = played.channels == 0 ? 0 : samples.size() / played.channels;
    const std::span<const float> later =
        samples.subspan(static_cast<std::size_t>(std::min(from, frames) * played.channels));
    if (whole) {
        p.whole = check_stream(Recording{samples, played.channels, 0, stereo}, expect);
        // From the fault on the stream is well under way.
        expect.start_within = expect.frames;
    }
    p.after = check_stream(Recording{later, played.channels, 0, stereo}, expect);
    if (whole && p.after.ok() && p.whole.aligned &&
        p.after.offset != p.whole.offset + static_cast<std::int64_t>(from)) {
        p.after.problem = "the stream moved in time across the fault";
    }
    if (whole && p.whole.aligned) {
        const std::uint64_t near_from = from > spec.rate / 2 ? from - spec.rate / 2 : 0;
        const std::uint64_t near_to = std::min(frames, last + spec.rate);
        const Recording rec{samples, played.channels, 0, stereo};
        for (std::uint64_t i = near_from; i < near_to; ++i) {
            const auto n =
                static_cast<std::uint64_t>(static_cast<std::int64_t>(i) + p.whole.offset);
            if (n < p.whole.checked_from || n >= p.whole.checked_to) continue;
            ++p.near_compared;
            for (std::uint32_t c = 0; c < stereo; ++c) {
                if (!same_bits(rec.at(i, c), follower::test_signal(n, c))) {
                    ++p.near_wrong;
                    break;
                }
            }
        }
        // Where the stream lies a second after the (last) fault, against where it lay before.
        const std::uint64_t settled = std::min(frames, last + spec.rate);
        const StreamCheck tail = check_stream(
            Recording{samples.subspan(static_cast<std::size_t>(settled * played.channels)),
                      played.channels, 0, stereo},
            expect);
        if (tail.aligned) {
            p.late_after = p.whole.offset + static_cast<std::int64_t>(settled) - tail.offset;
        }
    }
    return p;
}

void expect_that(FaultResult& r, bool holds, const std::string& problem) {
    if (!holds) r.problems.push_back(problem);
}

// The follower's summary, or a problem.
std::optional<Summary> summary_of(FaultResult& r, const FaultSpec& spec, const std::string& tag) {
    try {
        return read_summary(summary_path(spec.dir, tag));
    } catch (const std::exception& e) {
        r.problems.push_back(e.what());
        return std::nullopt;
    }
}

// The played stream's figures and problems, near the fault and over the whole stream.
void stream_figures(FaultResult& r, const Played& p) {
    r.figures["frames_compared_near_fault"] = p.near_compared;
    r.figures["frames_wrong_near_fault"] = p.near_wrong;
    expect_that(r, p.near_compared > 0, "no frame of the stream near the fault to compare");
    expect_that(r, p.near_wrong == 0,
                std::to_string(p.near_wrong) + " frames near the fault not played as sent");
    r.figures["frames_late_after_fault"] =
        p.late_after ? nlohmann::ordered_json(*p.late_after) : nullptr;
    expect_that(r, p.late_after == 0, "the stream plays later after the fault than before it");
    r.figures["frames_exact_after"] = p.after.matched;
    expect_that(r, p.after.ok(), "played audio after the fault: " + p.after.problem);
    r.figures["bit_exact"] = p.whole.ok();
    expect_that(r, p.whole.ok(), "played audio: " + p.whole.problem);
}

}  // namespace

std::optional<double> FaultResult::number(const std::string& name) const {
    const auto it = figures.find(name);
    if (it == figures.end() || it->is_null()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    return it->get<double>();
}

// A follower started and granted its claim; null, with the problem noted and the host
// stopped, when no grant came within 15 s.
std::unique_ptr<Process> granted_follower(Rig& rig, const std::string& tag,
                                          std::optional<double> seconds, FaultResult& r) {
    auto follower = rig.follow(tag, seconds);
    if (rig.claimed(1, 15s)) return follower;
    r.problems.push_back("the follower was not granted within 15 s: " + follower->err_text());
    rig.stop();
    return nullptr;
}

FaultResult run_host_stall(const Tools& tools, const FaultSpec& spec) {
    FaultResult r;
    Rig rig(
        tools, spec,
        {"--stall-at", std::to_string(spec.before_s), "--stall-for", std::to_string(spec.fault_s)});
    r.host_log = rig.host().log_path();
    auto follower = granted_follower(rig, "follower", spec.before_s + spec.after_s, r);
    if (!follower) return r;
    constexpr const char* stall_line = "corvel-host: the audio thread stalls for";
    if (rig.host_err().find(stall_line) != std::string::npos) {
        r.problems.push_back("the host stalled before the follower was granted: start later");
    }
    BeaconWatch beacons(rig.fields().name);
    // The host's main thread tells within 10 ms of the stall's start.
    const auto stalled_at =
        poll_until([&] { return rig.host_err().find(stall_line) != std::string::npos; },
                   ms_of(spec.before_s + 20));
    const bool streaming = follower->running();
    const int follower_exit = follower->finish(ms_of(spec.before_s + spec.fault_s + 40));
    const auto heard = beacons.stop();
    // The last frames sent still play.
    std::this_thread::sleep_for(500ms);
    const int host_exit = rig.stop();
    expect_that(r, host_exit == 0, "the host ended with " + std::to_string(host_exit));
    if (!stalled_at) {
        r.problems.push_back("the host did not stall");
        return r;
    }
    expect_that(r, streaming, "the stream had ended before the stall");

    // Beacons: none once the host has been silent for a second, and back soon after.
    const auto resumed_at = *stalled_at + ms_of(spec.fault_s);
    std::size_t while_silent = 0;
    std::optional<Clock::time_point> back;
    for (const auto t : heard) {
        if (t > *stalled_at + 1150ms && t < resumed_at - 100ms) ++while_silent;
        if (t >= resumed_at && !back) back = t;
    }
    r.figures["beacons_while_silent"] = while_silent;
    expect_that(r, while_silent == 0,
                std::to_string(while_silent) + " beacons while the host was silent");
    r.figures["beacon_back_ms"] =
        back ? nlohmann::ordered_json(seconds_between(resumed_at, *back) * 1000) : nullptr;
    expect_that(r, back.has_value(), "no beacon after the stall");

    // The stall is the host's: told as such, and no dropout, lost frame or new claim.
    const std::string log = rig.host().log_text();
    double reported_ms = 0;
    std::optional<double> told_at;
    for (const std::string& line : lines_with(log, "the host stopped processing for")) {
        const double ms = number_after(line, "processing for ").value_or(0);
        if (ms < reported_ms) continue;
        reported_ms = ms;
        told_at = log_time(line);
    }
    r.figures["stall_reported_ms"] = reported_ms;
    const bool reported = reported_ms >= spec.fault_s * 1000 * 0.9;
    r.figures["host_stall_reported"] = reported;
    expect_that(r, reported, "the instance did not report the stall as the host's");
    // A dropout from the stall would be logged from its start to just after the instance told
    // the stall (its chores thread tells within 100 ms of the first block after it); any
    // other lies elsewhere in the run.
    std::size_t at_stall = 0;
    std::size_t elsewhere = 0;
    const std::string held = log.substr(0, log.rfind("Corvel Link released by"));
    for (const std::string& line : lines_with(held, "Corvel Link dropout")) {
        const auto t = log_time(line);
        const bool near =
            told_at && t && *t >= *told_at - spec.fault_s - 0.5 && *t <= *told_at + 1.0;
        ++(near ? at_stall : elsewhere);
    }
    r.figures["network_dropouts_at_stall"] = at_stall;
    expect_that(r, at_stall == 0, std::to_string(at_stall) + " dropouts logged at the stall");
    r.figures["dropouts_elsewhere"] = elsewhere;
    expect_that(r, elsewhere == 0, std::to_string(elsewhere) + " dropouts logged away from it");
    r.figures["claims"] = rig.log_lines("Corvel Link claimed by");
    expect_that(r, rig.log_lines("Corvel Link claimed by") == 1, "the follower claimed again");
    r.figures["follower_exit"] = follower_exit;
    expect_that(
        r, follower_exit == follower::exit_ok,
        "the follower ended with " + std::to_string(follower_exit) + ": " + follower->err_text());
    const bool resumed = follower->err_text().find("host resumed after") != std::string::npos;
    r.figures["follower_saw_resume"] = resumed;
    expect_that(r, resumed, "the follower did not tell the host's pause and resume");

    const auto s = summary_of(r, spec, "follower");
    if (!s) return r;
    r.figures["unrecovered_frames"] = unrecovered_frames(*s);
    expect_that(r, unrecovered_frames(*s) == 0,
                std::to_string(unrecovered_frames(*s)) + " frames not played as sent");
    const auto at_s = number_after(*line_with(rig.host_err(), stall_line), " s at ");
    const auto from = static_cast<std::uint64_t>(std::llround(at_s.value_or(0) * spec.rate));
    stream_figures(r, check_played(spec, *s, rig.played_path(), from));
    return r;
}

FaultResult run_state_reload(const Tools& tools, const FaultSpec& spec) {
    FaultResult r;
    std::vector<std::string> reloads;
    for (std::uint32_t k = 0; k < std::max<std::uint32_t>(spec.repeat, 1); ++k) {
        reloads.insert(reloads.end(),
                       {"--reload-state-at", std::to_string(spec.before_s + k * spec.repeat_s)});
    }
    Rig rig(tools, spec, reloads, true);
    r.host_log = rig.host().log_path();
    auto follower = granted_follower(rig, "follower", spec.before_s + spec.after_s, r);
    if (!follower) return r;
    constexpr const char* reload_line = "corvel-host: saving and loading back the state at";
    if (rig.host_err().find(reload_line) != std::string::npos) {
        r.problems.push_back("the host loaded the state before the follower was granted");
    }
    // The stream still runs once the last load is done.
    const std::size_t times = reloads.size() / 2;
    const auto reloaded_at =
        poll_until([&] { return count_lines(rig.host_err(), reload_line) >= times; },
                   ms_of(spec.before_s + spec.repeat * spec.repeat_s + 20));
    const bool streaming = follower->running();
    const int follower_exit = follower->finish(ms_of(spec.before_s + spec.after_s + 40));
    std::this_thread::sleep_for(500ms);
    const int host_exit = rig.stop();
    expect_that(r, host_exit == 0, "the host ended with " + std::to_string(host_exit));
    r.figures["reloaded_while_streaming"] = reloaded_at && streaming;
    if (!reloaded_at) {
        r.problems.push_back("the host did not load the state back");
        return r;
    }
    expect_that(r, streaming, "the stream had ended before the state was loaded");

    r.figures["dropouts"] = rig.dropouts_while_held();
    expect_that(r, rig.dropouts_while_held() == 0,
                std::to_string(rig.dropouts_while_held()) + " dropouts logged");
    r.figures["claims"] = rig.log_lines("Corvel Link claimed by");
    expect_that(r, rig.log_lines("Corvel Link claimed by") == 1, "the follower claimed again");
    r.figures["follower_exit"] = follower_exit;
    expect_that(
        r, follower_exit == follower::exit_ok,
        "the follower ended with " + std::to_string(follower_exit) + ": " + follower->err_text());
    // What was loaded is what the instance saves again at the end.
    bool kept = false;
    try {
        const StateFields saved = read_state(read_bytes(rig.saved_path()));
        kept = saved.instance_id == rig.fields().instance_id && saved.name == rig.fields().name &&
               saved.leeway_us == rig.fields().leeway_us && saved.network == "lo";
    } catch (const std::exception& e) {
        r.problems.push_back(e.what());
    }
    r.figures["state_kept"] = kept;
    expect_that(r, kept, "the state saved at the end is not the one loaded");

    const auto s = summary_of(r, spec, "follower");
    if (!s) return r;
    r.figures["unrecovered_frames"] = unrecovered_frames(*s);
    expect_that(r, unrecovered_frames(*s) == 0,
                std::to_string(unrecovered_frames(*s)) + " frames not played as sent");
    // Each load as the host timed it, and where the first and the last lie in its output.
    const auto lines = lines_with(rig.host_err(), reload_line);
    r.figures["reloads"] = lines.size();
    double slowest_ms = 0;
    for (const auto& line : lines)
        slowest_ms = std::max(slowest_ms, number_after(line, " s took ").value_or(0));
    r.figures["slowest_reload_ms"] = slowest_ms;
    const auto index_of = [&](const std::string& line) {
        return static_cast<std::uint64_t>(
            std::llround(number_after(line, "state at ").value_or(0) * spec.rate));
    };
    stream_figures(r, check_played(spec, *s, rig.played_path(), index_of(lines.front()), true,
                                   index_of(lines.back())));
    return r;
}

FaultResult run_host_deactivate(const Tools& tools, const FaultSpec& spec) {
    FaultResult r;
    Rig rig(tools, spec, {"--reactivate-after", std::to_string(spec.before_s)});
    r.host_log = rig.host().log_path();
    // Longer than the run: only the instance ends this stream.
    auto first = granted_follower(rig, "first", 600, r);
    if (!first) return r;
    constexpr const char* deactivate_line = "corvel-host: deactivating and activating again at";
    // Looked at every millisecond: the time from the host's deactivation to the follower's
    // end is the figure.
    std::optional<Clock::time_point> deactivated_at;
    const auto ended_at = poll_until(
        [&] {
            if (!deactivated_at && rig.host_err().find(deactivate_line) != std::string::npos)
                deactivated_at = Clock::now();
            return !first->running();
        },
        ms_of(spec.before_s + 20), 1ms);
    if (!deactivated_at || !ended_at) {
        r.problems.push_back(!deactivated_at ? "the host did not deactivate"
                                             : "the follower did not end after the deactivation");
        rig.stop();
        return r;
    }
    const int first_exit = first->finish(0ms);
    r.figures["release_ms"] = seconds_between(*deactivated_at, *ended_at) * 1000;
    r.figures["first_follower_exit"] = first_exit;
    // Released before the end of its stream: the follower's error, not a success.
    expect_that(
        r, first_exit == follower::exit_error,
        "the first follower ended with " + std::to_string(first_exit) + ": " + first->err_text());
    if (const auto s = summary_of(r, spec, "first")) {
        const bool released = s->json.value("released_by_instance", false);
        r.figures["release_received"] = released;
        expect_that(r, released, "the first follower got no Release from the instance");
    }

    // The instance announces itself again after its activation, and takes a new claim.
    const auto found =
        find_instances(1, 10s, [&](const Found& f) { return f.name == rig.fields().name; });
    expect_that(r, found.size() == 1, "the instance was not heard after its activation");
    auto second = rig.follow("second", spec.after_s);
    const int second_exit = second->finish(ms_of(spec.after_s + 30));
    std::this_thread::sleep_for(500ms);
    const int host_exit = rig.stop();
    expect_that(r, host_exit == 0, "the host ended with " + std::to_string(host_exit));
    r.figures["second_follower_exit"] = second_exit;
    expect_that(r, second_exit == follower::exit_ok,
                "the second follower ended with " + std::to_string(second_exit) + ": " +
                    second->err_text());
    const auto s = summary_of(r, spec, "second");
    if (!s) return r;
    r.figures["new_claim_granted"] = s->granted;
    expect_that(r, s->granted, "the second follower was not granted");
    r.figures["unrecovered_frames"] = unrecovered_frames(*s);
    expect_that(r, unrecovered_frames(*s) == 0,
                std::to_string(unrecovered_frames(*s)) + " frames not played as sent");
    if (!s->granted) return r;
    // The new stream only, in what the host played from the activation on.
    const auto at_s = number_after(*line_with(rig.host_err(), deactivate_line), "again at ");
    const auto from = static_cast<std::uint64_t>(std::llround(at_s.value_or(0) * spec.rate));
    const Played p = check_played(spec, *s, rig.played_path(), from, false);
    r.figures["bit_exact"] = p.after.ok();
    r.figures["frames_exact"] = p.after.matched;
    expect_that(r, p.after.ok(), "the second follower's played audio: " + p.after.problem);
    return r;
}

FaultResult run_follower_killed(const Tools& tools, const FaultSpec& spec) {
    FaultResult r;
    Rig rig(tools, spec, {});
    r.host_log = rig.host().log_path();
    auto killed = granted_follower(rig, "killed", 600, r);
    if (!killed) return r;
    std::this_thread::sleep_for(ms_of(spec.before_s));
    killed->send_signal(SIGKILL);
    const auto killed_at = Clock::now();
    const int killed_exit = killed->finish(5s);
    expect_that(r, killed_exit == 128 + SIGKILL, "the follower did not die of SIGKILL");
    const double timeout_s =
        static_cast<double>(settings::claim_timeout_s(leeway_frames(spec), spec.rate));
    r.figures["claim_timeout_s"] = timeout_s;
    const auto freed_at =
        poll_until([&] { return rig.log_lines("Corvel Link: a silent claim freed") > 0; },
                   ms_of(timeout_s + 15));
    if (!freed_at) {
        r.problems.push_back("the dead follower's claim was never freed");
        r.figures["free_after_s"] = nullptr;
        rig.stop();
        return r;
    }
    const double free_s = seconds_between(killed_at, *freed_at);
    r.figures["free_after_s"] = free_s;
    // The time-out counts from when the holder was last heard, which the instance notes at
    // most every 250 ms (so up to that much before the kill); it tells ten times a second.
    expect_that(r, free_s >= timeout_s - 0.5,
                "the claim was freed " + std::to_string(free_s) + " s after the kill, before " +
                    "its time-out");
    expect_that(r, free_s <= timeout_s + 1.0,
                "the claim was freed only " + std::to_string(free_s) + " s after the kill");

    auto next = rig.follow("next", spec.after_s);
    const int next_exit = next->finish(ms_of(spec.after_s + 30));
    std::this_thread::sleep_for(500ms);
    const int host_exit = rig.stop();
    expect_that(r, host_exit == 0, "the host ended with " + std::to_string(host_exit));
    r.figures["new_follower_exit"] = next_exit;
    expect_that(
        r, next_exit == follower::exit_ok,
        "the new follower ended with " + std::to_string(next_exit) + ": " + next->err_text());
    const auto s = summary_of(r, spec, "next");
    if (!s) return r;
    r.figures["new_claim_granted"] = s->granted;
    expect_that(r, s->granted, "the new follower was not granted");
    r.figures["unrecovered_frames"] = unrecovered_frames(*s);
    expect_that(r, unrecovered_frames(*s) == 0,
                std::to_string(unrecovered_frames(*s)) + " frames not played as sent");
    if (!s->granted) return r;
    // The host's frame numbers only grow: the dead stream's frames lie before the new one's
    // and are never taken for it.
    const Played p = check_played(spec, *s, rig.played_path(), 0, false);
    r.figures["bit_exact"] = p.after.ok();
    r.figures["frames_exact"] = p.after.matched;
    expect_that(r, p.after.ok(), "the new follower's played audio: " + p.after.problem);
    return r;
}

}  // namespace corvellink::selftest
