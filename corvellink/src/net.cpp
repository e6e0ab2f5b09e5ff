#include "corvellink/net.hpp"

#include <algorithm>
#include <utility>

#include "corvellink/platform/clock.hpp"
#include "corvellink/platform/realtime.hpp"
#include "corvellink/platform/socket_options.hpp"
#include "corvellink/platform/udp_socket.hpp"

namespace corvellink::net {

namespace {

// A request, not a guarantee: Linux caps it at its system-wide limit for ordinary processes.
constexpr int buffer_bytes = 4 * 1024 * 1024;
// DSCP 46 moved left past the two ECN bits: 46 * 4 = 184 = 0xB8.
constexpr int expedited_forwarding_tos = 0xB8;
constexpr std::uint64_t min_period_ns = 200'000;
constexpr std::uint64_t max_period_ns = 20'000'000;

// Address reuse, port reuse and broadcast: the options a socket cannot do without.
std::error_code set_required_options(int fd) noexcept {
    return platform::udp_allow_reuse_and_broadcast(fd);
}

// An interface entry that stands for a broadcast-capable IPv4 network.
bool has_own_broadcast(const InterfaceEntry& entry) noexcept {
    return entry.ipv4 && entry.broadcast && *entry.broadcast != *entry.ipv4;
}

// A failed listing becomes an empty list, so callers cannot tell it from a machine without
// interfaces.
std::vector<InterfaceEntry> system_interfaces() {
    auto listed = platform::list_interfaces();
    return listed ? std::move(*listed) : std::vector<InterfaceEntry>{};
}

}  // namespace

std::string Ipv4::to_string() const {
    std::string text;
    // Highest byte first: 0xC0A80105 gives 192, 168, 1, 5.
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) text += '.';
        text += std::to_string((value >> shift) & 0xFFU);
    }
    return text;
}

std::string Endpoint::to_string() const {
    return address.to_string() + ':' + std::to_string(port);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) platform::udp_close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) platform::udp_close(fd_);
}

std::error_code Socket::duplicate(Socket& out) const {
    int fd = -1;
    if (auto error = platform::udp_duplicate(fd_, fd)) return error;
    out = Socket(fd);
    return {};
}

// 0 means no timeout: reads wait until a datagram arrives.
std::error_code Socket::set_read_timeout_ms(unsigned ms) const {
    return platform::udp_set_read_timeout_ms(fd_, ms);
}

void Socket::shutdown_read() const noexcept {
    platform::udp_shutdown_read(fd_);
}

std::error_code Socket::local_port(std::uint16_t& out) const {
    return platform::udp_local_port(fd_, out);
}

// Network threads: no allocation; one system call.
std::error_code Socket::send_to(std::span<const std::uint8_t> bytes,
                                const Endpoint& to) const noexcept {
    return platform::udp_send_to(fd_, bytes, to.address.value, to.port,
                                 platform::SendWait::may_wait);
}

// Real-time threads: no allocation; one system call that never waits. A blocking send
// waits for room in a full send buffer, and holds up every datagram after it: dropping the
// one that does not fit costs less.
std::error_code Socket::send_now(std::span<const std::uint8_t> bytes,
                                 const Endpoint& to) const noexcept {
    return platform::udp_send_to(fd_, bytes, to.address.value, to.port, platform::SendWait::never);
}

// Network threads: no allocation; one system call.
std::error_code Socket::receive_from(std::span<std::uint8_t> buffer, std::size_t& length,
                                     Endpoint& from) const noexcept {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    if (auto error = platform::udp_receive_from(fd_, buffer, length, address, port)) {
        length = 0;
        return error;
    }
    from.address = Ipv4{address};
    from.port = port;
    return {};
}

std::error_code open(std::uint16_t port, Socket& out) {
    int fd = -1;
    if (auto error = platform::udp_open(fd)) return error;
    Socket socket(fd);

    // Linux hands a socket that already has address reuse on a system-chosen port that
    // another reusing socket holds, and then the two share its datagrams: two clock ends
    // could end up on one announced port. A socket on a system-chosen port therefore
    // binds first and turns reuse on afterwards, where it still lets a later socket
    // bind the same port on purpose.
    const bool reuse_after_bind = port == 0;
    if (!reuse_after_bind) {
        if (auto error = set_required_options(fd)) return error;
    }

    platform::udp_ask_buffers(fd, buffer_bytes);
    platform::udp_ask_type_of_service(fd, expedited_forwarding_tos);
    platform::set_voice_priority(fd);
    if (const int error = platform::enable_monotonic_rx_timestamps(fd); error != 0) {
        return {error, std::system_category()};
    }

    if (auto error = platform::udp_bind(fd, Ipv4{}.value, port)) return error;
    if (reuse_after_bind) {
        if (auto error = set_required_options(fd)) return error;
    }
    out = std::move(socket);
    return {};
}

// Gives one entry per interface name. An interface with several addresses keeps the one that sorts
// first.
std::vector<Network> networks(std::span<const InterfaceEntry> interfaces) {
    std::vector<Network> result;
    for (const auto& entry : interfaces) {
        if (has_own_broadcast(entry)) result.push_back(Network{entry.name, Ipv4{*entry.ipv4}});
    }
    // std::string compares as unsigned bytes, so names sort bytewise.
    std::sort(result.begin(), result.end(), [](const Network& a, const Network& b) {
        if (a.interface != b.interface) return a.interface < b.interface;
        return a.address < b.address;
    });
    // unique drops only neighbouring duplicates, so it relies on the sort above.
    result.erase(
        std::unique(result.begin(), result.end(),
                    [](const Network& a, const Network& b) { return a.interface == b.interface; }),
        result.end());
    return result;
}

std::vector<Network> networks() {
    return networks(system_interfaces());
}

// "lo" gives loopback alone, and an empty name gives loopback, the limited broadcast and every
// network's own broadcast. Any other name gives just that interface's broadcasts, or nothing if it
// has none. Two interfaces on one subnet share a broadcast address, which is listed once.
std::vector<Ipv4> beacon_targets(std::string_view network,
                                 std::span<const InterfaceEntry> interfaces) {
    if (network == "lo") return {loopback};
    std::vector<Ipv4> result;
    if (network.empty()) result = {loopback, limited_broadcast};
    for (const auto& entry : interfaces) {
        if (!has_own_broadcast(entry)) continue;
        if (!network.empty() && entry.name != network) continue;
        const Ipv4 target{*entry.broadcast};
        if (std::find(result.begin(), result.end(), target) == result.end()) {
            result.push_back(target);
        }
    }
    return result;
}

std::vector<Ipv4> beacon_targets(std::string_view network) {
    // Checked here as well to spare listing the interfaces.
    if (network == "lo") return {loopback};
    return beacon_targets(network, system_interfaces());
}

std::uint64_t now_ns() noexcept {
    return platform::monotonic_ns();
}

void wait_until_ns(std::uint64_t deadline_ns) noexcept {
    platform::wait_until_ns(deadline_ns);
}

// 48 frames at 48000 Hz give 1,000,000 ns; 1 frame gives 20,833, raised to 200,000. A zero rate
// divides by 1, so any non-zero frame count ends at the upper bound. The product fits 64 bits even
// for the largest frame count.
std::uint64_t promote_period_ns(std::uint32_t frames, std::uint32_t rate) noexcept {
    const std::uint64_t divisor = rate == 0 ? 1 : rate;
    const std::uint64_t period = std::uint64_t{frames} * 1'000'000'000U / divisor;
    return std::clamp(period, min_period_ns, max_period_ns);
}

bool promote(std::uint32_t frames, std::uint32_t rate) noexcept {
    const std::uint64_t period = promote_period_ns(frames, rate);
    // Multiplying first keeps precision: 1,000,000 gives 750,000. The clamp keeps this value
    // between 150,000 and 15,000,000 ns.
    return platform::make_realtime(period, period * 3 / 4);
}

bool demote() noexcept {
    return platform::make_ordinary();
}

}  // namespace corvellink::net
