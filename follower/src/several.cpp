#include "corvellink/follower/several.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <string_view>
#include <thread>

#include "corvellink/follower/discovery.hpp"
#include "corvellink/follower/line_writer.hpp"

namespace corvellink::follower {
namespace {

// Beacons come once a second to each of two ports: two seconds hear every instance.
constexpr std::chrono::seconds all_listen{2};

struct Planned {
    std::string label;
    Options options;
};

// Every instance heard on the beacon ports, each addressed directly by its id.
std::vector<Planned> plan_all(const Options& o, const std::atomic<bool>& stop, const Output& out,
                              bool& failed) {
    std::vector<Instance> heard;
    if (const auto error = listen_all(o.beacon_ports, all_listen, stop, heard)) {
        if (out.log) out.log("cannot listen for beacons: " + error.message());
        // An empty plan can also mean that no instance was heard; the flag lets run_several end
        // with exit_error in this case only.
        failed = true;
        return {};
    }
    std::vector<Planned> plans;
    for (const Instance& instance : heard) {
        Options one = o;
        // The copy must select one instance only, so `all` and the list are cleared before the id
        // and the endpoint just heard are filled in.
        one.all = false;
        one.instances = {};
        one.instance = hex_id(instance.id);
        one.to = instance.endpoint;
        plans.push_back({instance.name, std::move(one)});
    }
    return plans;
}

}  // namespace

// Index 0 keeps the path as given and later ones append their number: "out" gives "out", "out.1",
// "out.2". An empty path stays empty for every index.
std::string session_file(const std::string& path, std::size_t index) {
    if (path.empty() || index == 0) return path;
    return path + "." + std::to_string(index);
}

std::string total_text(const std::vector<RunResult>& runs) {
    std::size_t granted = 0;
    Summary t;
    bool late_held = false;
    for (const RunResult& r : runs) {
        const Summary& s = r.summary;
        granted += s.granted ? 1 : 0;
        t.stream.frames_sent += s.stream.frames_sent;
        t.stream.packets_sent += s.stream.packets_sent;
        t.stream.resends_answered += s.stream.resends_answered;
        t.missing_dry += s.missing_dry;
        t.missing_holes += s.missing_holes;
        t.late += s.late;
        late_held = late_held || s.late_held();
        t.ticks += s.ticks;
        t.returned_heard += s.returned_heard;
    }
    return "total: " + std::to_string(runs.size()) + " sessions, " + std::to_string(granted) +
           " granted; " + std::to_string(t.stream.frames_sent) + " frames in " +
           std::to_string(t.stream.packets_sent) + " packets, " +
           std::to_string(t.stream.resends_answered) + " resent; missing " +
           std::to_string(t.missing_dry) + " dry, " + std::to_string(t.missing_holes) + " holes, " +
           std::to_string(t.late) + (late_held ? " or more" : "") + " late; " +
           std::to_string(t.ticks) + " ticks; " + std::to_string(t.returned_heard) +
           " frames returned";
}

SeveralResult run_several(const Options& options, const std::atomic<bool>& stop,
                          const Output& output) {
    SeveralResult result;
    if (!options.all && options.instances.size() <= 1) {
        result.labels.push_back(options.to ? options.to->to_string() : options.instance);
        LineWriter writer(output, {""});
        result.runs.push_back(run(options, stop, writer.session_output(0)));
        writer.finish();
        result.exit_code = result.runs.back().exit_code;
        return result;
    }

    std::vector<Planned> plans;
    if (options.all) {
        bool failed = false;
        plans = plan_all(options, stop, output, failed);
        if (failed) {
            result.exit_code = exit_error;
            return result;
        }
        if (plans.empty()) {
            if (output.log) output.log("no instance heard");
            result.exit_code = stop.load() ? exit_ok : exit_not_found;
            return result;
        }
    } else {
        // Every instance named is looked for in one listening before the sessions start.
        // Sessions listening at once would share the beacon ports, and Linux hands each
        // instance's beacons to one socket of such a group only: each session could hear
        // only the other's instance, and none find its own. One not heard here, or named
        // ambiguously, is still looked for (and explained) by its session.
        std::vector<Instance> heard;
        const bool listened = !listen_all(options.beacon_ports, all_listen, stop, heard);
        for (const std::string& selector : options.instances) {
            Options one = options;
            one.instances = {};
            one.instance = selector;
            if (listened && !options.to) {
                const Pick p = pick(heard, selector);
                if (p.instance && !p.ambiguous) {
                    one.to = p.instance->endpoint;
                    one.instance = hex_id(p.instance->id);
                }
            }
            plans.push_back({selector, std::move(one)});
        }
    }
    for (std::size_t i = 0; i < plans.size(); ++i) {
        plans[i].options.record = session_file(options.record, i);
        plans[i].options.summary_json = session_file(options.summary_json, i);
        plans[i].options.jack_port_prefix = true;
    }

    // Each session's lines go out from the writer's thread, under the session's label: a
    // session never waits for the output, nor for another session writing to it.
    std::vector<std::string> prefixes;
    for (const Planned& plan : plans)
        prefixes.push_back("[" + plan.label + "] ");
    LineWriter writer(output, prefixes);
    result.runs.resize(plans.size());
    {
        std::vector<std::jthread> threads;
        threads.reserve(plans.size());
        for (std::size_t i = 0; i < plans.size(); ++i) {
            threads.emplace_back([&, i] {
                try {
                    result.runs[i] = run(plans[i].options, stop, writer.session_output(i));
                } catch (const std::exception& e) {
                    // Nothing may leave a thread; the session failed, the others go on.
                    const Output& out = writer.session_output(i);
                    if (out.log) out.log(e.what());
                    result.runs[i].exit_code = exit_error;
                }
            });
        }
    }
    writer.finish();
    for (std::size_t i = 0; i < plans.size(); ++i) {
        result.labels.push_back(plans[i].label);
        if (result.exit_code == exit_ok) result.exit_code = result.runs[i].exit_code;
    }
    if (output.log) output.log(total_text(result.runs));
    return result;
}

}  // namespace corvellink::follower
