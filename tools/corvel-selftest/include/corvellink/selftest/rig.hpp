#pragma once
// Running a host and followers as separate programs on loopback: where the programs are, how
// a host is started with a given instance state, finding its instances by their beacons, and
// reading what the follower reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvellink/net.hpp"
#include "corvellink/selftest/process.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::selftest {

// The beacon ports every instance announces itself on.
inline constexpr std::uint16_t beacon_ports[] = {27415, 27416};

// Which of the plug-in's faces the host loads: the same instances, reached as a CLAP plug-in
// or as a VST3 one.
enum class Face { clap, vst3 };
[[nodiscard]] const char* face_name(Face face) noexcept;

struct Tools {
    std::string host;    // corvel-host
    std::string follow;  // corvel-follow
    std::string plugin;  // the .clap file or the .vst3 bundle
    // The command the programs are started through (into a network namespace of their
    // own, say), put before their arguments; empty: started directly.
    std::vector<std::string> launcher;
    // The programs of the build this library was built in, the plug-in through `face`.
    [[nodiscard]] static Tools built(Face face = Face::clap);
    // The build's when `program` is the build's corvel-selftest; otherwise, as for an
    // installed corvel-selftest, the programs beside it and the plug-in where the install
    // puts it.
    [[nodiscard]] static Tools for_program(const std::string& program, Face face = Face::clap);
    // The same for the running program.
    [[nodiscard]] static Tools for_this_program(Face face = Face::clap);
};

// The persisted fields of an instance, as a host's saved state.
struct StateFields {
    std::string instance_id;  // 32 hexadecimal digits
    std::string name;
    std::uint32_t leeway_us = 1000;
    bool auto_leeway = false;
    std::string network = "lo";
};
[[nodiscard]] std::vector<std::uint8_t> make_state(const StateFields& fields);
// The fields of a saved state (each value decoded from its JSON text). Throws
// std::runtime_error when the bytes are not a state.
[[nodiscard]] StateFields read_state(const std::vector<std::uint8_t>& state);
[[nodiscard]] std::vector<std::uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A random 32-digit id, so that concurrent runs never see each other's instances.
[[nodiscard]] std::string random_hex_id();
[[nodiscard]] std::string hex_id(const wire::InstanceId& id);

struct HostSpec {
    std::string variant = "stereo";
    std::uint32_t rate = 48000;
    std::uint32_t block = 128;
    std::uint32_t instances = 1;
    std::optional<StateFields> state;       // loaded into every instance before activation
    std::vector<StateFields> later_states;  // instances 1, 2 ...: each its own instead
    std::string in_wav;                     // fed into the inputs (then silence)
    std::string out_wav;                    // the outputs, instance after instance
    std::string save_state;                 // each instance's state at the end
    std::optional<double> seconds;          // without it: until stop()
    bool gui = false;                       // open the editors (needs an X display)
    std::string network = "lo";             // every instance's network (--network)
    std::vector<std::string> more_args;     // further corvel-host options, as given
};

// corvel-host running a spec, its log (the plug-in's log lines) in `dir`/`tag`.log.
class Host {
  public:
    Host(const Tools& tools, const HostSpec& spec, const std::string& dir,
         const std::string& tag = "host");
    [[nodiscard]] Process& process() noexcept { return *process_; }
    [[nodiscard]] const std::string& log_path() const noexcept { return log_path_; }
    [[nodiscard]] std::string log_text() const { return read_text(log_path_); }
    // Ctrl-C, as a user stops it: it saves its state and closes its file. The exit code.
    int stop();

  private:
    std::string log_path_;
    std::unique_ptr<Process> process_;
};

// How long the host took to stop, from its "stop:" line: from the end of audio until it could
// exit, and the slowest single deactivation and destruction of an instance.
struct StopTimes {
    std::size_t instances = 0;
    double total_ms = 0;
    double slowest_deactivation_ms = 0;
    double slowest_destruction_ms = 0;
};
// The last such line in the host's standard error; nothing when there is none or it does not
// read.
[[nodiscard]] std::optional<StopTimes> read_stop_times(const std::string& host_err);

// Runs corvel-follow with `args` and `--summary-json` `dir`/`tag`.json.
[[nodiscard]] std::unique_ptr<Process> start_follower(const Tools& tools,
                                                      std::vector<std::string> args,
                                                      const std::string& dir,
                                                      const std::string& tag);
[[nodiscard]] std::string summary_path(const std::string& dir, const std::string& tag);

// An instance as its beacons announce it.
struct Found {
    std::string id;  // hex
    std::string name;
    std::uint32_t rate = 0;
    std::uint8_t channels_out = 0;
    std::uint8_t channels_in = 0;
    net::Endpoint endpoint;  // its receiving port
};

// Listens on the beacon ports until `count` instances that `want` accepts have been heard,
// or `timeout` has passed; the instances heard (in the order first heard). The listening
// sockets are closed on return, so other listeners get the beacons again.
[[nodiscard]] std::vector<Found> find_instances(
    std::size_t count, std::chrono::milliseconds timeout,
    const std::function<bool(const Found&)>& want = nullptr);

// The instances that `corvel-follow --list` hears within `seconds`, run through the tools'
// launcher, where this process may not hear them itself; its output in `dir`/`tag`.out.
// Throws std::runtime_error when it fails.
[[nodiscard]] std::vector<Found> list_instances(const Tools& tools, double seconds,
                                                const std::string& dir, const std::string& tag);

// What corvel-follow wrote into its summary.
struct Summary {
    nlohmann::json json;
    bool granted = false;
    std::optional<int> refused_reason;
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::optional<std::uint64_t> first_frame;
    std::uint64_t frames_sent = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_dropped_on_purpose = 0;
    std::uint64_t resends_asked = 0;
    std::uint64_t resends_answered = 0;
    std::uint64_t missing_dry = 0;
    std::uint64_t missing_holes = 0;
    std::uint64_t late = 0;  // frames that came too late to be played
    std::uint64_t ticks = 0;
    double lag_p50_us = 0;
    double lag_p99_us = 0;
    double lag_max_us = 0;
    std::optional<std::uint64_t> latency_first;
    std::optional<std::uint64_t> latency_last;
    std::optional<std::uint64_t> returned_first_frame;
    std::uint64_t returned_frames = 0;
};
// Throws std::runtime_error naming the file when it is missing or not such a summary.
[[nodiscard]] Summary read_summary(const std::string& path);

// How many lines of `text` contain `needle`.
[[nodiscard]] std::size_t count_lines(const std::string& text, const std::string& needle);

// A fresh directory under the temporary directory for one run's files.
[[nodiscard]] std::string make_run_dir(const std::string& prefix);

}  // namespace corvellink::selftest
