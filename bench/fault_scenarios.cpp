// corvel-faults: one fault around a running stream, with corvel-host and corvel-follow as
// separate programs on loopback (run it inside scripts/in-loopback-ns.sh); prints what became
// of the stream and the claim, and writes the figures as JSON for bench/fault_figures.sh.
// Exits 0 when every check held, 1 when one did not, 2 on a usage error.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvellink/cli/app.hpp"
#include "corvellink/cli/checks.hpp"
#include "corvellink/selftest/faults.hpp"
#include "corvellink/selftest/usage.hpp"

namespace {

using namespace corvellink::selftest;
namespace cli = corvellink::cli;

constexpr const char* scenarios =
    "Scenarios:\n"
    "  host_stall        the host's audio thread makes no process call for 2 s mid-stream\n"
    "  state_reload      the host saves the state and loads it back mid-stream, 20 times\n"
    "                    0.2 s apart (--quick: 3)\n"
    "  host_deactivate   the host deactivates and activates again; then a new follower\n"
    "  follower_killed   the follower dies of SIGKILL; then a new follower";

constexpr std::array<std::string_view, 4> scenario_names{"host_stall", "state_reload",
                                                         "host_deactivate", "follower_killed"};

FaultResult run_scenario(const std::string& scenario, const FaultSpec& spec) {
    const Tools tools = Tools::built();
    if (scenario == "host_stall") return run_host_stall(tools, spec);
    if (scenario == "state_reload") return run_state_reload(tools, spec);
    if (scenario == "host_deactivate") return run_host_deactivate(tools, spec);
    if (scenario == "follower_killed") return run_follower_killed(tools, spec);
    throw UsageError("no scenario \"" + scenario + "\"");
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario;
    std::string json_path;
    bool quick = false;
    FaultSpec spec;
    {
        const auto app = cli::make_app(
            "corvel-faults",
            "One fault around a running stream, with corvel-host and corvel-follow as separate\n"
            "programs on loopback (run it inside scripts/in-loopback-ns.sh); prints what became\n"
            "of the stream and the claim and writes the figures as JSON. Exits 0 when every\n"
            "check held, 1 when one did not, 2 on a usage error.",
            "Usage: corvel-faults SCENARIO [--quick] [--dir DIR] [--json FILE]\n");
        app->footer(scenarios);
        double leeway_ms = 5, margin_ms = 0;
        app->add_option("SCENARIO", scenario, "the fault, one of those below")
            ->type_name("")
            ->required()
            ->check(CLI::Validator(
                [](std::string& text) {
                    for (const auto name : scenario_names)
                        if (text == name) return std::string{};
                    return "no scenario \"" + text + "\"";
                },
                ""));
        app->add_flag("--quick", quick, "shorter streams (a check of the program, not figures)");
        app->add_option("--leeway-ms", leeway_ms, "the instance's latency (default 5)")
            ->type_name("MS")
            ->check(cli::number)
            ->check(cli::within(0, 4e6));
        app->add_option("--margin-ms", margin_ms,
                        "the follower's lead beyond it (default: the follower's own)")
            ->type_name("MS")
            ->check(cli::number)
            ->check(cli::not_negative);
        app->add_option("--dir", spec.dir,
                        "where the files go (default: a new temporary directory)")
            ->type_name("DIR");
        app->add_option("--json", json_path, "write the figures as JSON")->type_name("FILE");
        if (const auto code = cli::parse(*app, argc, argv, 2)) return *code;
        if (app->count("--leeway-ms")) {
            spec.leeway_us = static_cast<std::uint32_t>(leeway_ms * 1000 + 0.5);
        }
        if (app->count("--margin-ms")) spec.margin_ms = margin_ms;
    }
    // Long enough before the fault for the follower to find the instance and stream on a
    // loaded machine; the stream after it long enough to show it settled.
    spec.before_s = quick ? 4 : 5;
    spec.fault_s = 2;
    spec.after_s = quick ? 3 : 10;
    if (scenario == "follower_killed") spec.before_s = quick ? 1 : 3;
    // A load that keeps the process call out costs a block only when one falls due during it:
    // twenty give a fault of that kind its chances.
    if (scenario == "state_reload") spec.repeat = quick ? 3 : 20;
    if (spec.dir.empty()) spec.dir = make_run_dir("corvel-faults");

    FaultResult r;
    try {
        r = run_scenario(scenario, spec);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "corvel-faults: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        r.problems.push_back(std::string("the run could not be set up: ") + e.what());
    }
    std::printf("fault: %s, %u Hz, %u-frame blocks, leeway %.1f ms\n", scenario.c_str(), spec.rate,
                spec.block, spec.leeway_us / 1000.0);
    for (const auto& [name, value] : r.figures.items())
        std::printf("  %-28s %s\n", name.c_str(), value.dump().c_str());
    std::printf("  files                        %s\n", spec.dir.c_str());
    if (r.ok()) {
        std::printf("verdict: PASS\n");
    } else {
        std::printf("verdict: FAIL\n");
        for (const auto& p : r.problems)
            std::printf("  - %s\n", p.c_str());
    }
    if (!json_path.empty()) {
        nlohmann::ordered_json j;
        j["scenario"] = scenario;
        j["quick"] = quick;
        j["leeway_us"] = spec.leeway_us;
        j["ok"] = r.ok();
        j["figures"] = r.figures;
        j["problems"] = r.problems;
        std::ofstream file(json_path, std::ios::trunc);
        file << j.dump(2) << '\n';
        if (!file) {
            std::fprintf(stderr, "corvel-faults: cannot write %s\n", json_path.c_str());
            return 1;
        }
    }
    return r.ok() ? 0 : 1;
}
