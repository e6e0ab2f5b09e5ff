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

// The instance `selector` names: its id as 32 hex digits, or its name. Several clock ends
// of one name give `ambiguous`.
struct Pick {
    std::optional<Instance> instance;
    bool ambiguous = false;
};
[[nodiscard]] Pick pick(const std::vector<Instance>& instances, std::string_view selector);

// One line of the listing: name, id, rate, channels, address and port, tab-separated.
[[nodiscard]] std::string list_line(const Instance& instance);

}  // namespace corvellink::follower
