#pragma once
// Finding clock ends: listens for their beacons on the beacon ports, with sockets that
// share those ports with other listeners. A unicast beacon reaches only one socket of
// such a group, so a follower closes its listeners as soon as it has what it needs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::follower {

struct Instance {
    wire::InstanceId id{};
    std::uint64_t nonce = 0;
    std::string name;
    std::uint32_t rate = 0;
    std::uint8_t channels_out = 0;
    std::uint8_t channels_in = 0;
    net::Endpoint endpoint;  // the beacon's source address with the announced port
};

// 32 lower-case hexadecimal digits.
[[nodiscard]] std::string hex_id(const wire::InstanceId& id);
// Exactly 32 hexadecimal digits, either case.
[[nodiscard]] std::optional<wire::InstanceId> parse_hex_id(std::string_view text) noexcept;

class Discovery {
  public:
    // Opens one listening socket per port; the system's error if one cannot be opened.
    [[nodiscard]] std::error_code open(const std::vector<std::uint16_t>& ports);
    // Collects beacons until `timeout` has passed or `done` (called after every beacon
    // that was new or changed) returns true.
    void listen(std::chrono::milliseconds timeout,
                const std::function<bool(const std::vector<Instance>&)>& done = nullptr);
    void close() noexcept { sockets_.clear(); }

    // One entry per clock end (instance id and nonce), at its loopback address if it
    // beacons there too, sorted by name then id.
    [[nodiscard]] std::vector<Instance> instances() const;

  private:
    bool take(const wire::Beacon& beacon, const net::Endpoint& from);

    std::vector<net::Socket> sockets_;
    std::vector<Instance> seen_;
};

// Every instance heard on `ports` within `duration`, or until `stop` turns true. The system's
// error if a port cannot be listened on.
[[nodiscard]] std::error_code listen_all(const std::vector<std::uint16_t>& ports,
                                         std::chrono::nanoseconds duration,
                                         const std::atomic<bool>& stop,
                                         std::vector<Instance>& heard);

// The instance `selector` names. The first of these rules that fits any instance decides:
//   1. its whole id, 32 hex digits in either case;
//   2. its whole name, exactly;
//   3. its whole name in any case;
//   4. part of its name in any case, or the start of its id (hex digits, either case).
// One instance fits: it is picked. Several: nothing is picked, `ambiguous` is set and
// `candidates` holds them; `shared_id` says they all have one id (clock ends heard from
// several places with the same id), which only their addresses tell apart.
struct Pick {
    std::optional<Instance> instance;
    bool ambiguous = false;
    bool shared_id = false;
    std::vector<Instance> candidates;
};
[[nodiscard]] Pick pick(const std::vector<Instance>& instances, std::string_view selector);

// One line of the listing: name, id, rate, channels, address and port, tab-separated.
[[nodiscard]] std::string list_line(const Instance& instance);

// How many places (address and port) beacon `id`: more than one, and an id no longer names
// one instance (a host that copied a track's state, id included, into another instance).
[[nodiscard]] std::size_t places_of(const std::vector<Instance>& instances,
                                    const wire::InstanceId& id);

// One line of a list of candidates: the name in quotes, the id, address:port.
[[nodiscard]] std::string candidate_line(const Instance& instance);

}  // namespace corvellink::follower
