#pragma once
// One self-test run: a headless host with instances on loopback, one follower streaming the
// test signal into each, and the verdict on what was played and what came back.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "corvellink/selftest/check.hpp"
#include "corvellink/selftest/rig.hpp"
#include "corvellink/selftest/thread_cpu.hpp"

namespace corvellink::selftest {

struct RunSpec {
    std::string variant = "stereo";
    std::uint32_t rate = 48000;
    std::uint32_t block = 128;
    std::uint32_t leeway_us = 1000;  // every instance's
    std::uint32_t instances = 1;
    bool one_follower = false;        // one corvel-follow process follows them all (--all)
    double seconds = 20;              // of streaming; the host runs a little longer
    bool stream = true;               // false: no follower, the instances idle
    bool wavs = true;                 // record and check the played and the returned audio
    std::optional<double> margin_ms;  // sent ahead beyond the latency (the follower's default)
    double drop_percent = 0;          // first transmissions the follower drops on purpose
    std::string impair;               // the follower's --impair (a bad network both ways)
    bool auto_latency = false;        // the follower asks for the automatic latency (--auto)
    bool cpu = false;                 // measure the host's CPU time while streaming
    bool gui = false;                 // the host opens its editors (needs an X display)
    std::string network = "lo";       // every instance's network
    std::string dir;                  // where the files go
    double patience = 1;              // waits for the programs grow by this (sanitizer builds)
    // The followers' launcher when they run elsewhere than the host (in another network
    // namespace); the instances are then found with corvel-follow --list through it.
    std::optional<std::vector<std::string>> follower_launcher;
};

struct InstanceResult {
    std::string name;
    Summary summary;
    int follower_exit = -1;      // with one follower for all: its exit code
    std::size_t host_index = 0;  // its place in the host, and so its channels in the played file
    std::optional<StreamCheck> played;
    std::optional<ReturnCheck> returned;
};

struct RunResult {
    std::vector<InstanceResult> instances;
    int host_exit = -1;
    std::size_t dropouts = 0;           // "Corvel Link dropout" lines the host logged while held
    std::size_t dropouts_at_end = 0;    // those logged after the last follower let go
    std::optional<double> cpu_percent;  // host CPU over the measured stretch, % of one core
    double cpu_seconds_measured = 0;    // the stretch
    std::optional<double> link_cpu_percent;  // of that, the instances' own link threads
    std::vector<RoleCpu> cpu_by_role;        // of that, by what the threads do (ns each)
    std::optional<StopTimes> stop;           // how long the host took to stop
    std::string played_wav;
    std::string input_wav;
    std::string returned_wav;  // of the first instance
    std::string host_log;
    std::vector<std::string> problems;  // empty: the run passed

    [[nodiscard]] bool ok() const noexcept { return problems.empty(); }
};

// The host's CPU per instance streamed into, % of one core; nothing when idle or not measured.
[[nodiscard]] std::optional<double> cpu_per_streaming_instance(const RunSpec& spec,
                                                               const RunResult& r);

// Frames the follower knows were not played as sent: holes, dry and late frames.
[[nodiscard]] std::uint64_t unrecovered_frames(const Summary& s);

// The instance's leeway in frames, from the follower's last Report.
[[nodiscard]] std::optional<std::uint32_t> leeway_of(const Summary& s);

// What the host feeds into its inputs: like the test signal, negative, and apart from it.
[[nodiscard]] float input_signal(std::uint64_t frame, std::uint32_t channel) noexcept;

// Runs it. Problems of the run (a program that fails, audio that is not exact) are in the
// result; std::runtime_error only when the run cannot be set up.
[[nodiscard]] RunResult run(const Tools& tools, const RunSpec& spec);

// The verdict, one line per figure.
void print_verdict(std::FILE* out, const RunSpec& spec, const RunResult& result);

}  // namespace corvellink::selftest
