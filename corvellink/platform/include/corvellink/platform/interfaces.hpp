#pragma once
// The machine's network interfaces as plain entries, so the filtering rules above
// them stay pure functions that tests can feed by hand.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvellink::platform {

// One address entry of an interface, in the order the system lists them. IPv4
// addresses are in host byte order; entries of other families have no address.
struct InterfaceEntry {
    std::string name;
    std::optional<std::uint32_t> ipv4;
    std::optional<std::uint32_t> broadcast;
};

// The system's interface list; nullopt when it cannot be read.
[[nodiscard]] std::optional<std::vector<InterfaceEntry>> list_interfaces();

}  // namespace corvellink::platform
