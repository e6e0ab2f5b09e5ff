// corvel-selftest: runs the headless host and the follower as separate programs on loopback,
// streams the test signal through an instance and tells whether every frame arrived exactly.
// Exits 0 when the run passed, 1 when it did not, 2 on a usage error.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvellink/cli/app.hpp"
#include "corvellink/cli/checks.hpp"
#include "corvellink/selftest/selftest.hpp"

namespace {

using namespace corvellink::selftest;
namespace cli = corvellink::cli;

// An absent figure becomes an explicit null, so its key stays in the output and a reader can tell
// "not measured" from a measured 0.
nlohmann::json optional(const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The run's figures over all its instances, under names of their own so that a script finds
// each with one grep: the worst instance's where they differ.
nlohmann::json headline(const RunSpec& spec, const RunResult& r) {
    std::uint64_t unrecovered = 0;
    double p50 = 0, p99 = 0, lag_max = 0;
    std::optional<std::int64_t> drift;
    for (const auto& ir : r.instances) {
        const Summary& s = ir.summary;
        unrecovered += unrecovered_frames(s);
        p50 = std::max(p50, s.lag_p50_us);
        p99 = std::max(p99, s.lag_p99_us);
        lag_max = std::max(lag_max, s.lag_max_us);
        if (s.latency_first && s.latency_last) {
            const std::int64_t d = std::abs(static_cast<std::int64_t>(*s.latency_last) -
                                            static_cast<std::int64_t>(*s.latency_first));
            drift = std::max(drift.value_or(0), d);
        }
    }
    nlohmann::json f;
    f["one_follower"] = spec.one_follower;
    f["unrecovered_frames"] = unrecovered;
    f["tick_lag_p50_us"] = p50;
    f["tick_lag_p99_us"] = p99;
    f["tick_lag_max_us"] = lag_max;
    f["latency_drift_frames"] = drift ? nlohmann::json(*drift) : nlohmann::json(nullptr);
    // The first instance's, for a run of one (the soak's): the drift alone hides where it went.
    const auto latency = [&](auto field) {
        if (r.instances.empty()) return nlohmann::json(nullptr);
        const auto& v = r.instances.front().summary.*field;
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    f["latency_first_frames"] = latency(&Summary::latency_first);
    f["latency_last_frames"] = latency(&Summary::latency_last);
    // The returned audio of the first instance: with a lossy way back frames may be absent, but
    // none may come twice or out of place.
    const InstanceResult* first = r.instances.empty() ? nullptr : &r.instances.front();
    const bool returned = first != nullptr && first->returned.has_value();
    f["returned_ok"] = returned ? nlohmann::json(first->returned->ok()) : nlohmann::json(nullptr);
    f["returned_frames"] =
        returned ? nlohmann::json(first->returned->frames) : nlohmann::json(nullptr);
    f["returned_absent"] =
        returned ? nlohmann::json(first->returned->absent) : nlohmann::json(nullptr);
    // What the follower re-sent against what its impairment stage lost of the audio on the
    // way to the instance, copies included (null without an impairment).
    std::uint64_t resent = 0;
    std::optional<std::uint64_t> lost;
    for (const auto& ir : r.instances) {
        resent += ir.summary.resends_answered;
        const nlohmann::json& j = ir.summary.json;
        if (j.is_object() && j.contains("impair_send")) {
            lost = lost.value_or(0) + j["impair_send"].value("audio_frames_lost", std::uint64_t{0});
        }
    }
    f["resent_frames"] = resent;
    f["network_lost_frames"] = lost ? nlohmann::json(*lost) : nlohmann::json(nullptr);
    f["played_ok"] = first != nullptr && first->played ? nlohmann::json(first->played->ok())
                                                       : nlohmann::json(nullptr);
    f["host_cpu_percent"] = optional(r.cpu_percent);
    f["host_cpu_per_streaming_instance_percent"] = optional(cpu_per_streaming_instance(spec, r));
    f["link_threads_cpu_percent"] = optional(r.link_cpu_percent);
    // Keys of their own for each role of the host's threads ("role_cvlink_tick_cpu_percent",
    // "role_corvel-audio_threads"), each on a line of its own for the figure scripts.
    for (const RoleCpu& role : r.cpu_by_role) {
        std::string key = "role_" + role.role;
        for (char& c : key)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
        const double seconds = static_cast<double>(role.ns) / 1e9;
        f[key + "_cpu_percent"] = optional(
            r.cpu_seconds_measured > 0 ? std::optional(seconds / r.cpu_seconds_measured * 100)
                                       : std::nullopt);
        f[key + "_threads"] = role.threads;
    }
    f["stop_ms"] = optional(r.stop ? std::optional(r.stop->total_ms) : std::nullopt);
    f["slowest_deactivation_ms"] =
        optional(r.stop ? std::optional(r.stop->slowest_deactivation_ms) : std::nullopt);
    f["slowest_destruction_ms"] =
        optional(r.stop ? std::optional(r.stop->slowest_destruction_ms) : std::nullopt);
    return f;
}

// Builds the whole --json document: the verdict and settings at the top, headline's flat summary
// under "figures", then one entry per instance. "ok" is the same r.ok() that decides main's exit
// status, so the two agree.
nlohmann::json figures(Face face, const RunSpec& spec, const RunResult& r) {
    nlohmann::json j;
    j["ok"] = r.ok();
    j["problems"] = r.problems;
    j["face"] = face_name(face);
    j["variant"] = spec.variant;
    j["block"] = spec.block;
    j["instances"] = spec.instances;
    j["seconds"] = spec.seconds;
    j["dropouts"] = r.dropouts;
    j["dropouts_at_end"] = r.dropouts_at_end;
    j["host_exit"] = r.host_exit;
    j["cpu_percent"] = r.cpu_percent ? nlohmann::json(*r.cpu_percent) : nlohmann::json(nullptr);
    j["cpu_seconds_measured"] = r.cpu_seconds_measured;
    j["link_cpu_percent"] =
        r.link_cpu_percent ? nlohmann::json(*r.link_cpu_percent) : nlohmann::json(nullptr);
    j["figures"] = headline(spec, r);
    // Made an array explicitly, since a default-constructed json is null and a run without
    // instances would otherwise write null in place of [].
    nlohmann::json list = nlohmann::json::array();
    for (const auto& ir : r.instances) {
        nlohmann::json i;
        i["name"] = ir.name;
        i["follower_exit"] = ir.follower_exit;
        i["host_index"] = ir.host_index;
        // Computed by the same function headline sums, so these entries add up to its
        // "unrecovered_frames".
        i["unrecovered"] = unrecovered_frames(ir.summary);
        i["summary"] = ir.summary.json;
        // Unlike the figures in headline, "played" and "returned" are left out altogether when
        // there is no result, so a reader must test for the key.
        if (ir.played) {
            i["played"] = {{"frames", ir.played->played},
                           {"compared", ir.played->checked_to - ir.played->checked_from},
                           {"exact", ir.played->matched},
                           {"silent", ir.played->silent},
                           {"wrong", ir.played->wrong},
                           {"offset", ir.played->offset}};
        }
        if (ir.returned) {
            i["returned"] = {{"frames", ir.returned->frames}, {"exact", ir.returned->matched}};
        }
        list.push_back(i);
    }
    j["instance_results"] = list;
    return j;
}

}  // namespace

int main(int argc, char** argv) {
    RunSpec spec;
    Face face = Face::clap;
    Tools given{};  // the programs named on the command line
    std::string json_path;
    {
        const auto app = cli::make_app(
            "corvel-selftest",
            "Runs the headless host and the follower as separate programs on loopback, streams\n"
            "the test signal through an instance and tells whether every frame arrived exactly.\n"
            "Exits 0 when the run passed, 1 when it did not, 2 on a usage error.",
            "Usage: corvel-selftest [options]\n");
        using cli::number;
        std::string face_name = "clap";
        double leeway_ms = 1, margin_ms = 0;
        app->add_option("--variant", spec.variant, "mono, stereo (default), 4ch, 8ch or 16ch")
            ->type_name("V");
        app->add_option("--face", face_name,
                        "clap (default) or vst3: the face the host loads the plug-in through")
            ->type_name("F")
            ->check(CLI::Validator(
                [](std::string& text) {
                    return text == "clap" || text == "vst3" ? std::string{}
                                                            : std::string("clap or vst3");
                },
                ""));
        app->add_option("--rate", spec.rate, "sample rate (default 48000)")
            ->type_name("HZ")
            ->check(cli::whole_number)
            ->check(cli::at_least(1));
        app->add_option("--block", spec.block, "host block (default 128)")
            ->type_name("FRAMES")
            ->check(cli::whole_number)
            ->check(cli::at_least(1));
        app->add_option("--leeway-ms", leeway_ms, "every instance's latency (default 1)")
            ->type_name("MS")
            ->check(number)
            ->check(cli::within(0, 4e6));
        app->add_option("--instances", spec.instances,
                        "instances in the host, one follower each (default 1)")
            ->type_name("N")
            ->check(cli::whole_number)
            ->check(cli::within(1, 256));
        app->add_flag("--one-follower", spec.one_follower,
                      "one follower process follows all the instances (its --all)");
        app->add_option("--seconds", spec.seconds, "streaming time (default 20)")
            ->type_name("S")
            ->check(number)
            ->check(cli::not_negative);
        app->add_option("--drop-percent", spec.drop_percent,
                        "the follower drops P % of its first transmissions")
            ->type_name("P")
            ->check(number)
            ->check(cli::not_negative);
        app->add_option("--margin-ms", margin_ms,
                        "the follower sends this much beyond the latency (its default: 2)")
            ->type_name("MS")
            ->check(number)
            ->check(cli::not_negative);
        app->add_option("--impair", spec.impair,
                        "the follower rehearses a bad network both ways (corvel-follow --help)")
            ->type_name("SPEC");
        app->add_flag("--auto", spec.auto_latency,
                      "the follower asks for the instance's automatic latency");
        app->add_flag("--idle")->description("no follower: the instances only idle (with --cpu)");
        app->add_flag("--no-wav")->description("record nothing, check the counts only");
        app->add_flag("--cpu", spec.cpu, "measure the host's CPU time");
        app->add_flag("--gui", spec.gui,
                      "the host opens each instance's editor (needs an X display)");
        app->add_option("--dir", spec.dir,
                        "where the files go (default: a new temporary directory)")
            ->type_name("DIR");
        app->add_option("--json", json_path, "write the figures as JSON")->type_name("FILE");
        app->add_option("--host", given.host,
                        "the host program (default: this build's; for an installed\n"
                        "corvel-selftest, the installed one)")
            ->type_name("F");
        app->add_option("--follow", given.follow, "the follower program (the same)")
            ->type_name("F");
        app->add_option("--plugin", given.plugin, "the plug-in (the same)")->type_name("F");
        if (const auto code = cli::parse(*app, argc, argv, 2)) return *code;
        face = face_name == "vst3" ? Face::vst3 : Face::clap;
        if (app->count("--leeway-ms")) {
            spec.leeway_us = static_cast<std::uint32_t>(leeway_ms * 1000 + 0.5);
        }
        if (app->count("--margin-ms")) spec.margin_ms = margin_ms;
        if (app->count("--idle")) spec.stream = false;
        if (app->count("--no-wav")) spec.wavs = false;
    }
    Tools tools = Tools::for_this_program(face);
    for (auto [program, name] :
         {std::pair{&tools.host, &given.host}, std::pair{&tools.follow, &given.follow},
          std::pair{&tools.plugin, &given.plugin}}) {
        if (!name->empty()) *program = *name;
    }
    try {
        if (spec.dir.empty()) spec.dir = make_run_dir("corvel-selftest");
        const RunResult result = run(tools, spec);
        std::printf("self-test: through the %s face, %s\n", face_name(face), tools.plugin.c_str());
        std::printf("self-test: host %s, follower %s\n", tools.host.c_str(), tools.follow.c_str());
        print_verdict(stdout, spec, result);
        if (!json_path.empty()) {
            std::ofstream(json_path) << figures(face, spec, result).dump(2) << "\n";
        }
        return result.ok() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvel-selftest: %s\n", e.what());
        return 1;
    }
}
