// corvel-faults: one fault around a running stream, with corvel-host and corvel-follow as
// separate programs on loopback (run it inside scripts/in-loopback-ns.sh); prints what became
// of the stream and the claim, and writes the figures as JSON for bench/fault_figures.sh.
// Exits 0 when every check held, 1 when one did not, 2 on a usage error.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvellink/selftest/faults.hpp"
#include "corvellink/selftest/usage.hpp"
#include "corvellink/version.hpp"

namespace {

using namespace corvellink::selftest;

constexpr const char* usage_text =
    "usage: corvel-faults SCENARIO [--quick] [--dir DIR] [--json FILE]\n"
    "\n"
    "  host_stall        the host's audio thread makes no process call for 2 s mid-stream\n"
    "  state_reload      the host saves the state and loads it back mid-stream, 20 times\n"
    "                    0.2 s apart (--quick: 3)\n"
    "  host_deactivate   the host deactivates and activates again; then a new follower\n"
    "  follower_killed   the follower dies of SIGKILL; then a new follower\n"
    "\n"
    "  --quick           shorter streams (a check of the program, not figures)\n"
    "  --leeway-ms MS    the instance's latency (default 5)\n"
    "  --margin-ms MS    the follower's lead beyond it (default: the follower's own)\n"
    "  --dir DIR         where the files go (default: a new temporary directory)\n"
    "  --json FILE       write the figures as JSON\n";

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
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            const auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw UsageError(a + " needs a value");
                return argv[++i];
            };
            if (a == "--help" || a == "-h") {
                std::fputs(usage_text, stdout);
                return 0;
            } else if (a == "--version") {
                std::printf("corvel-faults %.*s\n", static_cast<int>(corvellink::version.size()),
                            corvellink::version.data());
                return 0;
            } else if (a == "--quick") {
                quick = true;
            } else if (a == "--leeway-ms") {
                spec.leeway_us = static_cast<std::uint32_t>(number(a, value()) * 1000 + 0.5);
            } else if (a == "--margin-ms") {
                spec.margin_ms = number(a, value());
            } else if (a == "--dir") {
                spec.dir = value();
            } else if (a == "--json") {
                json_path = value();
            } else if (!a.empty() && a[0] == '-') {
                throw UsageError("unknown option " + a);
            } else if (scenario.empty()) {
                scenario = a;
            } else {
                throw UsageError("one scenario at a time");
            }
        }
        if (scenario.empty()) throw UsageError("no scenario given");
    } catch (const UsageError& e) {
        std::fprintf(stderr, "corvel-faults: %s\n%s", e.what(), usage_text);
        return 2;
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
        std::fprintf(stderr, "corvel-faults: %s\n%s", e.what(), usage_text);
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
