#include "corvellink/selftest/selftest.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "corvellink/follower/source.hpp"
#include "corvellink/settings.hpp"
#include "corvellink/wav/wav.hpp"

namespace corvellink::selftest {
namespace {

using Clock = std::chrono::steady_clock;

// An unknown variant throws, which ends run before a folder is made or a process started.
std::uint32_t channels_of(const std::string& variant) {
    if (variant == "mono") return 1;
    if (variant == "stereo") return 2;
    if (variant == "4ch") return 4;
    if (variant == "8ch") return 8;
    if (variant == "16ch") return 16;
    throw std::runtime_error("no variant " + variant);
}

// A plain function, so that its address can be given to the stream check as the expected sample of
// frame n in channel c.
float signal(std::uint64_t n, std::uint32_t c) {
    return follower::test_signal(n, c);
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The input file: `frames` frames of input_signal.
void write_input(const std::string& path, std::uint32_t rate, std::uint32_t channels,
                 std::uint64_t frames) {
    wav::WavWriter writer(path, rate, static_cast<std::uint16_t>(channels),
                          wav::WavFormat::float32);
    std::vector<float> chunk;
    // Works in pieces of 4096 frames, so memory use does not grow with the length: 10000 frames
    // are written as 4096, 4096 and 1808. Samples are interleaved, frame by frame.
    for (std::uint64_t from = 0; from < frames; from += 4096) {
        const std::uint64_t n = std::min<std::uint64_t>(4096, frames - from);
        chunk.resize(static_cast<std::size_t>(n * channels));
        for (std::uint64_t i = 0; i < n; ++i) {
            for (std::uint32_t c = 0; c < channels; ++c)
                chunk[static_cast<std::size_t>(i * channels + c)] = input_signal(from + i, c);
        }
        writer.write(chunk);
    }
    // The file has to be complete before the host is started with its path.
    writer.close();
}

// The summaries of one follower that followed every instance: session k's file is the
// summary path with ".k" after it (none for the first), and its instance is told by its
// address: a session that addressed it directly knows no name.
void collect_sessions(Process& follower, const std::string& dir, const std::vector<Found>& found,
                      RunResult& r, std::chrono::milliseconds patience) {
    // The follower is brought to its end first, so that its summaries are no longer being written
    // when they are read.
    const int code = follower.finish(patience);
    if (code != 0) {
        r.problems.push_back("the follower ended with " + std::to_string(code) + ": " +
                             follower.err_text());
    }
    // One slot for each instance, in the order of found; a slot still empty after the loop means
    // no session was matched to that instance.
    std::vector<std::optional<Summary>> summaries(found.size());
    const std::string first = summary_path(dir, "follower");
    // Tries the plain path, then ".1", ".2" and so on, and stops at the first that does not exist.
    for (std::size_t k = 0;; ++k) {
        const std::string path = k == 0 ? first : first + "." + std::to_string(k);
        if (!std::filesystem::exists(path)) break;
        try {
            Summary s = read_summary(path);
            // A summary without an address gives an empty text, which matches no endpoint and ends
            // up as a problem below.
            const std::string heard = s.json.value("address", std::string());
            const auto it = std::find_if(found.begin(), found.end(), [&](const Found& f) {
                return f.endpoint.to_string() == heard;
            });
            if (it == found.end()) {
                r.problems.push_back("the follower followed the instance at " + heard +
                                     ", not one of this run");
            } else {
                summaries[static_cast<std::size_t>(it - found.begin())] = std::move(s);
            }
        } catch (const std::exception& e) {
            // A summary that does not read costs only its own session; the loop goes on with the
            // next file.
            r.problems.push_back(e.what());
        }
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        InstanceResult ir;
        ir.name = found[i].name;
        ir.host_index = i;  // `found` is in host order
        // One process served all instances, so each result carries the same exit code.
        ir.follower_exit = code;
        if (summaries[i]) {
            ir.summary = std::move(*summaries[i]);
        } else {
            r.problems.push_back("instance " + std::to_string(i) +
                                 ": the follower had no session with it");
        }
        r.instances.push_back(std::move(ir));
    }
}

}  // namespace

std::optional<double> cpu_per_streaming_instance(const RunSpec& spec, const RunResult& r) {
    if (!spec.stream || !r.cpu_percent || spec.instances == 0) return std::nullopt;
    // An even share of the whole host's CPU, its own work included: 12 % with 8 instances gives
    // 1.5 % each.
    return *r.cpu_percent / spec.instances;
}

// The sum of all frames that were not played as sent: 3 in holes, 2 dry and 5 late give 10.
std::uint64_t unrecovered_frames(const Summary& s) {
    // Late frames are counted only by followers that tell them apart.
    const std::uint64_t late =
        s.json.is_object() ? s.json.value("late_frames", std::uint64_t{0}) : 0;
    return s.missing_holes + s.missing_dry + late;
}

// Gives no value when the summary has no report or the report no leeway. run then falls back on
// the latency, and print_verdict shows a question mark.
std::optional<std::uint32_t> leeway_of(const Summary& s) {
    const auto report = s.json.find("report");
    if (report == s.json.end() || !report->is_object() || !report->contains("leeway")) {
        return std::nullopt;
    }
    return report->at("leeway").get<std::uint32_t>();
}

// The host's input uses the same generator as the stream, but negated and with shifted arguments:
// frame 0 of channel 0 is minus the test signal at frame 524288 of channel 7. The two directions
// are thus not the same signal under the same numbers.
float input_signal(std::uint64_t frame, std::uint32_t channel) noexcept {
    return -follower::test_signal(frame + 524288, channel + 7);
}

RunResult run(const Tools& tools, const RunSpec& spec) {
    RunResult r;
    const std::uint32_t channels = channels_of(spec.variant);
    const std::string& dir = spec.dir;
    std::filesystem::create_directories(dir);
    const bool wavs = spec.wavs && spec.stream;

    HostSpec host_spec;
    host_spec.variant = spec.variant;
    host_spec.rate = spec.rate;
    host_spec.block = spec.block;
    host_spec.instances = spec.instances;
    host_spec.gui = spec.gui;
    host_spec.network = spec.network;
    Tools follower_tools = tools;
    if (spec.follower_launcher) follower_tools.launcher = *spec.follower_launcher;
    // Every instance a name and id of its own, so that another run on this machine is never
    // picked and each one's place in the host is known from its beacons.
    std::vector<std::string> names;
    const std::string run_tag = random_hex_id().substr(0, 8);
    for (std::uint32_t i = 0; i < spec.instances; ++i) {
        StateFields state;
        state.instance_id = random_hex_id();
        state.name = "selftest " + run_tag + (spec.instances == 1 ? "" : " " + std::to_string(i));
        state.leeway_us = spec.leeway_us;
        state.network = spec.network;
        names.push_back(state.name);
        if (i == 0) {
            host_spec.state = state;
        } else {
            host_spec.later_states.push_back(state);
        }
    }
    const auto host_index = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) -
                                        names.begin());
    };
    const std::string& name = names[0];
    if (wavs) {
        r.played_wav = dir + "/played.wav";
        r.input_wav = dir + "/input.wav";
        r.returned_wav = dir + "/returned.wav";
        host_spec.out_wav = r.played_wav;
        if (spec.instances == 1) {
            write_input(r.input_wav, spec.rate, channels,
                        static_cast<std::uint64_t>((spec.seconds + 10) * spec.rate));
            host_spec.in_wav = r.input_wav;
        }
    }
    Host host(tools, host_spec, dir);
    r.host_log = host.log_path();

    // Every instance's port, from its beacons; one instance by its name.
    const auto ours = [&](const Found& f) {
        return f.rate == spec.rate && f.channels_out == channels &&
               host_index(f.name) < names.size();
    };
    const auto look_for = std::chrono::milliseconds(
        static_cast<std::int64_t>((10 + spec.instances / 2) * 1000 * std::max(spec.patience, 1.0)));
    std::vector<Found> found;
    if (spec.follower_launcher) {
        // Heard where the followers run, as they hear them.
        const auto give_up = Clock::now() + look_for;
        for (int round = 0; found.size() < spec.instances && Clock::now() < give_up; ++round) {
            found.clear();
            for (Found& f : list_instances(follower_tools, 2, dir, "list" + std::to_string(round)))
                if (ours(f)) found.push_back(std::move(f));
        }
    } else {
        found = find_instances(spec.instances, look_for, ours);
    }
    std::sort(found.begin(), found.end(), [&](const Found& a, const Found& b) {
        return host_index(a.name) < host_index(b.name);
    });
    if (found.size() < spec.instances) {
        r.problems.push_back("only " + std::to_string(found.size()) + " of " +
                             std::to_string(spec.instances) + " instances announced themselves");
        r.host_exit = host.stop();
        return r;
    }

    std::vector<std::unique_ptr<Process>> followers;
    const auto started = Clock::now();
    const bool one_follower = spec.stream && spec.one_follower && found.size() > 1;
    if (one_follower) r.returned_wav.clear();  // it records nothing: only one instance is checked
    if (one_follower) {
        // Only this run's instances are on a loopback of their own; elsewhere a stranger heard
        // is followed too, and shows as a session no instance of ours answers to.
        std::vector<std::string> args{"--all", "--signal", "test", "--seconds",
                                      std::to_string(spec.seconds)};
        if (spec.margin_ms)
            args.insert(args.end(), {"--margin-ms", std::to_string(*spec.margin_ms)});
        if (spec.drop_percent > 0) {
            args.insert(args.end(),
                        {"--drop-percent", std::to_string(spec.drop_percent), "--seed", "1"});
        }
        followers.push_back(start_follower(follower_tools, args, dir, "follower"));
    } else if (spec.stream) {
        for (std::size_t i = 0; i < found.size(); ++i) {
            std::vector<std::string> args{"--to",      found[i].endpoint.to_string(),
                                          "--signal",  "test",
                                          "--seconds", std::to_string(spec.seconds)};
            if (spec.instances == 1)
                args = {"--instance", name,        "--signal",
                        "test",       "--seconds", std::to_string(spec.seconds)};
            if (wavs && i == 0) args.insert(args.end(), {"--record", r.returned_wav});
            if (spec.margin_ms)
                args.insert(args.end(), {"--margin-ms", std::to_string(*spec.margin_ms)});
            if (spec.drop_percent > 0) {
                args.insert(args.end(), {"--drop-percent", std::to_string(spec.drop_percent),
                                         "--seed", std::to_string(i + 1)});
            }
            if (!spec.impair.empty()) args.insert(args.end(), {"--impair", spec.impair});
            if (spec.auto_latency) args.emplace_back("--auto");
            followers.push_back(
                start_follower(follower_tools, args, dir, "follower" + std::to_string(i)));
        }
    }

    // CPU over the steady part: from 2 s in to half a second before the streams end.
    const double settle = std::min(2.0, spec.seconds / 4);
    const double measure_end = std::max(settle + 0.5, spec.seconds - 0.5);
    std::optional<double> cpu_from;
    std::optional<double> cpu_to;
    // The link's worker threads are named "cvlink ..."; the rest is the host and its audio
    // thread, which runs the instances' process calls.
    std::optional<double> link_from;
    std::optional<double> link_to;
    std::vector<ThreadCpu> threads_from;
    Clock::time_point cpu_from_at;
    const auto deadline = started + std::chrono::duration<double>(spec.seconds + 30);
    for (;;) {
        const double t = seconds_since(started);
        if (spec.cpu && !cpu_from && t >= settle) {
            cpu_from = host.process().cpu_seconds();
            link_from = host.process().thread_cpu_seconds("cvlink");
            threads_from = host.process().threads();
            cpu_from_at = Clock::now();
        }
        if (spec.cpu && cpu_from && !cpu_to && t >= measure_end) {
            cpu_to = host.process().cpu_seconds();
            link_to = host.process().thread_cpu_seconds("cvlink");
            r.cpu_by_role = cpu_by_role(threads_from, host.process().threads());
            r.cpu_seconds_measured = seconds_since(cpu_from_at);
        }
        bool any_running = false;
        for (auto& f : followers)
            any_running = f->running() || any_running;
        if (!host.process().running()) break;
        if (spec.stream ? !any_running && (!spec.cpu || cpu_to) : t >= spec.seconds) break;
        if (Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (cpu_from && cpu_to && r.cpu_seconds_measured > 0) {
        r.cpu_percent = (*cpu_to - *cpu_from) / r.cpu_seconds_measured * 100;
        if (link_from && link_to) {
            r.link_cpu_percent = (*link_to - *link_from) / r.cpu_seconds_measured * 100;
        }
    }
    // The frames sent last are still in the instance's ring: let them play.
    const auto patient = [&](std::chrono::milliseconds wait) {
        return std::chrono::milliseconds(static_cast<std::int64_t>(
            static_cast<double>(wait.count()) * std::max(spec.patience, 1.0)));
    };
    std::this_thread::sleep_for(patient(std::chrono::milliseconds(500)));
    if (one_follower) {
        collect_sessions(*followers[0], dir, found, r, patient(std::chrono::seconds(5)));
    }
    for (std::size_t i = 0; i < followers.size() && !one_follower; ++i) {
        InstanceResult ir;
        ir.name = found[i].name;
        ir.host_index = host_index(ir.name);
        ir.follower_exit = followers[i]->finish(patient(std::chrono::seconds(5)));
        if (ir.follower_exit != 0) {
            r.problems.push_back("follower " + std::to_string(i) + " ended with " +
                                 std::to_string(ir.follower_exit) + ": " +
                                 followers[i]->err_text());
        }
        try {
            ir.summary = read_summary(summary_path(dir, "follower" + std::to_string(i)));
        } catch (const std::exception& e) {
            r.problems.push_back(e.what());
        }
        r.instances.push_back(std::move(ir));
    }
    r.host_exit = host.stop();
    if (r.host_exit != 0) {
        r.problems.push_back("the host ended with " + std::to_string(r.host_exit) + ": " +
                             host.process().err_text());
    }
    r.stop = read_stop_times(host.process().err_text());
    // A follower that lets go only after its last frame has played leaves the instance a few
    // dry blocks, which it logs as a dropout once the holder is gone: those are told apart.
    const std::string log = host.log_text();
    const std::size_t last_release = spec.stream ? log.rfind("Corvel Link released by") : log.npos;
    r.dropouts = count_lines(log.substr(0, last_release), "Corvel Link dropout");
    if (last_release != log.npos) {
        r.dropouts_at_end = count_lines(log.substr(last_release), "Corvel Link dropout");
    }
    if (r.dropouts != 0) r.problems.push_back(std::to_string(r.dropouts) + " dropouts");

    for (std::size_t i = 0; i < r.instances.size(); ++i) {
        auto& ir = r.instances[i];
        const Summary& s = ir.summary;
        const std::string who = spec.instances == 1 ? "" : "instance " + std::to_string(i) + ": ";
        if (!s.granted) {
            r.problems.push_back(who + "the follower was not granted the instance");
            continue;
        }
        if (s.missing_holes != 0 || s.missing_dry != 0) {
            r.problems.push_back(who + std::to_string(s.missing_holes) + " holes and " +
                                 std::to_string(s.missing_dry) + " dry frames played");
        }
        if (s.late != 0) {
            r.problems.push_back(who + std::to_string(s.late) +
                                 " frames came too late to be played");
        }
    }
    if (!wavs || r.instances.empty() || !r.instances[0].summary.granted) return r;

    // The played audio, instance by instance.
    const wav::WavData played = wav::read_wav(r.played_wav);
    for (std::size_t i = 0; i < r.instances.size(); ++i) {
        auto& ir = r.instances[i];
        const Summary& s = ir.summary;
        if (!s.granted || !s.first_frame) continue;
        // Fades follow the leeway alone; the latency in the ticks adds the block allowance.
        const std::uint32_t latency = static_cast<std::uint32_t>(s.latency_first.value_or(0));
        const std::uint32_t fade = settings::fade_frames(leeway_of(s).value_or(latency), spec.rate);
        StreamExpect expect;
        expect.signal = &signal;
        expect.first_frame = *s.first_frame;
        expect.frames = s.frames_sent;
        expect.edge_in = fade;
        // A fade-out looks one block plus the fade ahead; frames dropped on purpose at the
        // very end go unrepaired once the follower has let go.
        const bool lossy = spec.drop_percent > 0 || !spec.impair.empty();
        expect.edge_out = fade + spec.block + (lossy ? latency + spec.rate / 50 : 0);
        expect.start_within = fade + spec.rate / 10;
        const Recording rec{played.samples, played.channels,
                            static_cast<std::uint32_t>(ir.host_index) * channels, channels};
        ir.played = check_stream(rec, expect);
        if (!ir.played->ok()) {
            r.problems.push_back(
                (spec.instances == 1 ? "" : "instance " + std::to_string(i) + ": ") +
                "played audio: " + ir.played->problem);
        }
    }
    // The returned audio of the first instance against the host's input.
    auto& first = r.instances[0];
    if (spec.instances == 1 && first.played && first.played->aligned) {
        if (!first.summary.returned_first_frame || first.summary.returned_frames == 0) {
            r.problems.push_back("no audio came back to the follower");
        } else {
            const wav::WavData back = wav::read_wav(r.returned_wav);
            const wav::WavData input = wav::read_wav(r.input_wav);
            first.returned =
                check_returned(Recording{back.samples, back.channels, 0, back.channels},
                               *first.summary.returned_first_frame,
                               Recording{input.samples, input.channels, 0, input.channels},
                               first.played->offset, !spec.impair.empty());
            if (!first.returned->ok())
                r.problems.push_back("returned audio: " + first.returned->problem);
        }
    }
    return r;
}

void print_verdict(std::FILE* out, const RunSpec& spec, const RunResult& r) {
    std::fprintf(out, "self-test: %s, %u Hz, %u-frame blocks, %u instance(s), %g s of stream\n",
                 spec.variant.c_str(), spec.rate, spec.block, spec.instances, spec.seconds);
    std::uint64_t played = 0, matched = 0, compared = 0, holes = 0, dry = 0, late = 0, answered = 0,
                  asked = 0, dropped = 0, unrecovered = 0;
    double p50 = 0, p99 = 0, lag_max = 0;
    for (const auto& ir : r.instances) {
        const Summary& s = ir.summary;
        holes += s.missing_holes;
        dry += s.missing_dry;
        late += s.late;
        unrecovered += unrecovered_frames(s);
        answered += s.resends_answered;
        asked += s.resends_asked;
        dropped += s.packets_dropped_on_purpose;
        p50 = std::max(p50, s.lag_p50_us);
        p99 = std::max(p99, s.lag_p99_us);
        lag_max = std::max(lag_max, s.lag_max_us);
        if (ir.played) {
            played += ir.played->played;
            matched += ir.played->matched;
            compared += ir.played->checked_to - ir.played->checked_from;
        }
    }
    if (r.instances.size() == 1) {
        const auto& ir = r.instances[0];
        const auto& s = ir.summary;
        const auto leeway = leeway_of(s);
        std::fprintf(out, "  instance            \"%s\", latency %s frames (leeway %s)\n",
                     ir.name.c_str(),
                     s.latency_first ? std::to_string(*s.latency_first).c_str() : "?",
                     leeway ? std::to_string(*leeway).c_str() : "?");
        if (s.first_frame) {
            std::fprintf(out,
                         "  stream              %" PRIu64 " frames sent from frame %" PRIu64 "\n",
                         s.frames_sent, *s.first_frame);
        }
    }
    if (!r.played_wav.empty()) {
        std::fprintf(out, "  frames played       %" PRIu64 "\n", played);
        std::fprintf(out, "  frames exact        %" PRIu64 " of %" PRIu64 " compared", matched,
                     compared);
        if (r.instances.size() == 1 && r.instances[0].played) {
            const auto& p = *r.instances[0].played;
            std::fprintf(out, " (frames %" PRIu64 " to %" PRIu64 "; fades and the end left out)",
                         p.checked_from, p.checked_to);
        }
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "  holes               %" PRIu64 "\n", holes);
    std::fprintf(out, "  dry frames          %" PRIu64 "\n", dry);
    std::fprintf(out, "  late frames         %" PRIu64 "\n", late);
    std::fprintf(out, "  unrecovered frames  %" PRIu64 " (holes, dry and late)\n", unrecovered);
    std::fprintf(out,
                 "  resends answered    %" PRIu64 " frames (asked %" PRIu64
                 "; packets dropped on purpose %" PRIu64 ")\n",
                 answered, asked, dropped);
    std::fprintf(out, "  dropouts            %zu", r.dropouts);
    if (r.dropouts_at_end > 0) {
        std::fprintf(out,
                     " (and %zu logged after the follower let go: the dry blocks after its "
                     "last frame)",
                     r.dropouts_at_end);
    }
    std::fprintf(out, "\n");
    std::fprintf(out, "  tick lag            p50 %.0f us, p99 %.0f us, max %.0f us\n", p50, p99,
                 lag_max);
    if (!r.instances.empty() && r.instances[0].returned) {
        const auto& b = *r.instances[0].returned;
        std::fprintf(out,
                     "  returned audio      %" PRIu64 " frames, %" PRIu64
                     " equal to the host's input (%" PRIu64 " lost on the way)\n",
                     b.frames, b.matched, b.absent);
    }
    if (r.cpu_percent) {
        std::fprintf(out, "  host CPU            %.2f %% of one core (over %.1f s)\n",
                     *r.cpu_percent, r.cpu_seconds_measured);
        if (r.link_cpu_percent) {
            std::fprintf(out, "                      of which the link threads %.2f %%\n",
                         *r.link_cpu_percent);
        }
        if (const auto each = cpu_per_streaming_instance(spec, r)) {
            std::fprintf(out, "                      per streaming instance %.3f %%\n", *each);
        }
        for (const RoleCpu& role : r.cpu_by_role) {
            std::fprintf(out, "                      %-15s %3zu thread(s) %.3f %%\n",
                         role.role.c_str(), role.threads,
                         static_cast<double>(role.ns) / 1e9 / r.cpu_seconds_measured * 100);
        }
    }
    if (r.stop) {
        std::fprintf(out,
                     "  host stop           %zu instance(s) in %.1f ms; slowest deactivation "
                     "%.2f ms, slowest destruction %.2f ms\n",
                     r.stop->instances, r.stop->total_ms, r.stop->slowest_deactivation_ms,
                     r.stop->slowest_destruction_ms);
    }
    if (r.instances.size() > 1) {
        std::fprintf(out,
                     "  per instance        (played, exact, holes, dry, late, tick lag p99)\n");
        for (const auto& ir : r.instances) {
            const Summary& s = ir.summary;
            std::fprintf(out,
                         "    %-22s %s%" PRIu64 ", %" PRIu64 ", %" PRIu64 ", %" PRIu64 ", %" PRIu64
                         ", %.0f us\n",
                         ir.name.c_str(), s.granted ? "" : "(not granted) ",
                         ir.played ? ir.played->played : 0, ir.played ? ir.played->matched : 0,
                         s.missing_holes, s.missing_dry,
                         unrecovered_frames(s) - s.missing_holes - s.missing_dry, s.lag_p99_us);
        }
    }
    if (!r.played_wav.empty()) {
        std::fprintf(out, "  files               played (host output): %s\n", r.played_wav.c_str());
        if (!r.returned_wav.empty()) {
            std::fprintf(out, "                      returned (follower's recording): %s\n",
                         r.returned_wav.c_str());
        }
        std::fprintf(out, "                      host input: %s; host log: %s\n",
                     r.input_wav.c_str(), r.host_log.c_str());
    }
    if (r.ok()) {
        std::fprintf(out, "verdict: PASS%s\n",
                     r.played_wav.empty() ? "" : ", bit-exact after the start");
    } else {
        std::fprintf(out, "verdict: FAIL\n");
        for (const auto& p : r.problems)
            std::fprintf(out, "  - %s\n", p.c_str());
    }
}

}  // namespace corvellink::selftest
