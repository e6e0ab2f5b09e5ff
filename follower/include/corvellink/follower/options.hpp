#pragma once
// The follower's command line.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvellink/clock_end/config.hpp"
#include "corvellink/follower/impair.hpp"
#include "corvellink/follower/source.hpp"
#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::follower {

namespace live {
class JackLink;
}

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Options {
    bool help = false;
    bool version = false;
    bool list = false;
    std::optional<double> seconds;       // listen time for --list; stream time otherwise
    std::string instance;                // the one a session follows: its name or id, or part
    std::vector<std::string> instances;  // every --instance given, in order
    bool all = false;                    // every instance heard
    std::optional<net::Endpoint> to;
    SourceSpec source;
    // Live audio from and to JACK: the source is the client's ports instead of `source`.
    bool jack = false;
    std::string jack_name = "corvel-follow";
    std::vector<std::string> connect_in;   // i-th to in_(i+1); the last repeats
    std::vector<std::string> connect_out;  // back_(i+1) to the i-th; the last repeats
    // Set by the program, not the command line: the process's one JACK client, and whether
    // each session's ports carry its instance's name (several sessions share the client).
    std::shared_ptr<live::JackLink> jack_link;
    bool jack_port_prefix = false;
    std::optional<double> latency_ms;
    bool auto_latency = false;
    std::optional<std::string> rename;
    std::optional<wire::InstanceId> new_id;
    std::string record;
    double drop_percent = 0;
    std::uint64_t seed = 1;
    // A bad network rehearsed on loopback: what the follower sends, and what it receives.
    std::optional<ImpairSpec> impair_send;
    std::optional<ImpairSpec> impair_receive;
    std::string name = "corvel-follow";
    std::string summary_json;
    double wait_seconds = 5;
    double margin_ms = 2;
    bool status = false;
    // Real-time priority for the sending once ticks arrive. Off here; the command line asks
    // for it unless told --no-realtime.
    bool realtime = false;
    std::vector<std::uint16_t> beacon_ports{clock_end::beacon_port_a, clock_end::beacon_port_b};
};

// The --help text.
[[nodiscard]] std::string usage_text();

// Throws UsageError with the reason.
[[nodiscard]] Options parse_args(std::span<const std::string_view> args);
// "a.b.c.d:port" with a port of 1 ... 65535.
[[nodiscard]] std::optional<net::Endpoint> parse_endpoint(std::string_view text) noexcept;

}  // namespace corvellink::follower
