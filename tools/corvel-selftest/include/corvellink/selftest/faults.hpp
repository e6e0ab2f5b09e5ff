#pragma once
// Faults around a running stream, each a run of its own with corvel-host and corvel-follow on
// loopback: the host's audio thread stalls, the host loads the instance's state back while it
// plays, the host deactivates and activates again, the follower is killed. Each tells what
// became of the stream and of the claim in figures, and what went wrong in problems.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvellink/selftest/rig.hpp"

namespace corvellink::selftest {

struct FaultSpec {
    std::uint32_t rate = 48000;
    std::uint32_t block = 128;
    std::uint32_t leeway_us = 5000;
    std::optional<double> margin_ms;  // the follower's lead beyond the latency; its default
    // Seconds of host audio before the fault (the follower streams by then), how long the
    // fault lasts where it has a length (the stall), and seconds streamed after it.
    double before_s = 5;
    double fault_s = 2;
    double after_s = 5;
    // How many times the fault comes, `repeat_s` apart (the state reload: a load that keeps
    // the process call out shows only when a block falls due during it).
    std::uint32_t repeat = 1;
    double repeat_s = 0.2;
    std::string dir;  // where the files go
};

struct FaultResult {
    // Name to number (counts, milliseconds, seconds) or yes/no, in the order measured.
    nlohmann::ordered_json figures = nlohmann::ordered_json::object();
    std::vector<std::string> problems;  // empty: every check held
    std::string host_log;

    [[nodiscard]] bool ok() const noexcept { return problems.empty(); }
    // A figure as a number (yes is 1); nothing when it was not measured.
    [[nodiscard]] std::optional<double> number(const std::string& name) const;
};

// The host's audio thread makes no process call for `fault_s` mid-stream, then carries on.
// Beacons stop while the host is silent and come back; the follower keeps its claim and goes
// on streaming; the instance reports the stall as the host's, with no dropout of the stream
// and no frame lost; the played audio is exact across it.
[[nodiscard]] FaultResult run_host_stall(const Tools& tools, const FaultSpec& spec);

// The host saves the instance's state and loads it back from its main thread mid-stream (the
// same rate and block), `repeat` times: the played audio stays exact around it, in its place
// (no block left out), and the claim stands.
[[nodiscard]] FaultResult run_state_reload(const Tools& tools, const FaultSpec& spec);

// The host deactivates the instance mid-stream and activates it again: the follower is told
// at once (Release) and ends; a new follower is granted afterwards and plays exactly.
[[nodiscard]] FaultResult run_host_deactivate(const Tools& tools, const FaultSpec& spec);

// The follower is killed outright mid-stream: its claim is freed within the claim time-out,
// not before, and a new follower is then granted and plays exactly.
[[nodiscard]] FaultResult run_follower_killed(const Tools& tools, const FaultSpec& spec);

}  // namespace corvellink::selftest
