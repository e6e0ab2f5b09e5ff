// The interface list on Linux, read with getifaddrs.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "corvellink/platform/interfaces.hpp"

namespace corvellink::platform {

namespace {

struct FreeIfaddrs {
    void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};

std::uint32_t host_order(const sockaddr* address) {
    // sockaddr may not be aligned for sockaddr_in's fields; copy out the address bytes.
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return ntohl(in.sin_addr.s_addr);
}

}  // namespace

std::optional<std::vector<InterfaceEntry>> list_interfaces() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return std::nullopt;
    const std::unique_ptr<ifaddrs, FreeIfaddrs> list(raw);

    std::vector<InterfaceEntry> entries;
    for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
        InterfaceEntry entry;
        if (it->ifa_name != nullptr) entry.name = it->ifa_name;
        if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
            entry.ipv4 = host_order(it->ifa_addr);
            // Without IFF_BROADCAST the same field holds a point-to-point peer.
            if ((it->ifa_flags & IFF_BROADCAST) != 0 && it->ifa_broadaddr != nullptr &&
                it->ifa_broadaddr->sa_family == AF_INET) {
                entry.broadcast = host_order(it->ifa_broadaddr);
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace corvellink::platform
