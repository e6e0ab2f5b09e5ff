#include "corvellink/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "corvellink/platform/clock.hpp"
#include "corvellink/platform/realtime.hpp"
#include "corvellink/platform/socket_options.hpp"

namespace corvellink::net {

namespace {

constexpr int buffer_bytes = 4 * 1024 * 1024;
constexpr int expedited_forwarding_tos = 0xB8;
constexpr std::uint64_t min_period_ns = 200'000;
constexpr std::uint64_t max_period_ns = 20'000'000;

std::error_code last_error() noexcept {
    return {errno, std::system_category()};
}

sockaddr_in to_sockaddr(const Endpoint& endpoint) noexcept {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(endpoint.address.value);
    return address;
}

template <typename T>
int set_option(int fd, int level, int name, T value) noexcept {
    return setsockopt(fd, level, name, &value, sizeof value);
}

// Address reuse, port reuse and broadcast: the options a socket cannot do without.
std::error_code set_required_options(int fd) noexcept {
    if (set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) return last_error();
    if (set_option(fd, SOL_SOCKET, SO_REUSEPORT, 1) != 0) return last_error();
    if (set_option(fd, SOL_SOCKET, SO_BROADCAST, 1) != 0) return last_error();
    return {};
}

// An interface entry that stands for a broadcast-capable IPv4 network.
bool has_own_broadcast(const InterfaceEntry& entry) noexcept {
    return entry.ipv4 && entry.broadcast && *entry.broadcast != *entry.ipv4;
}

std::vector<InterfaceEntry> system_interfaces() {
    auto listed = platform::list_interfaces();
    return listed ? std::move(*listed) : std::vector<InterfaceEntry>{};
}

}  // namespace

std::string Ipv4::to_string() const {
    std::string text;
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
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

std::error_code Socket::duplicate(Socket& out) const {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return last_error();
    out = Socket(fd);
    return {};
}

// 0 means no timeout: reads wait until a datagram arrives.
std::error_code Socket::set_read_timeout_ms(unsigned ms) const {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(ms / 1000U);
    timeout.tv_usec = static_cast<suseconds_t>((ms % 1000U) * 1000U);
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        return last_error();
    }
    return {};
}

// On an unconnected UDP socket Linux answers "not connected" yet marks the socket shut for
// reading and wakes its readers, which is all that is wanted here.
void Socket::shutdown_read() const noexcept {
    (void)::shutdown(fd_, SHUT_RD);
}

std::error_code Socket::local_port(std::uint16_t& out) const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return last_error();
    out = ntohs(address.sin_port);
    return {};
}

// Network threads: no allocation; one system call.
std::error_code Socket::send_to(std::span<const std::uint8_t> bytes,
                                const Endpoint& to) const noexcept {
    return send_with(bytes, to, 0);
}

// Real-time threads: no allocation; one system call that never waits. A blocking send
// waits for room in a full send buffer, and holds up every datagram after it: dropping the
// one that does not fit costs less.
std::error_code Socket::send_now(std::span<const std::uint8_t> bytes,
                                 const Endpoint& to) const noexcept {
    return send_with(bytes, to, MSG_DONTWAIT);
}

std::error_code Socket::send_with(std::span<const std::uint8_t> bytes, const Endpoint& to,
                                  int flags) const noexcept {
    const sockaddr_in address = to_sockaddr(to);
    if (::sendto(fd_, bytes.data(), bytes.size(), flags,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        return last_error();
    }
    return {};
}

// Network threads: no allocation; one system call.
std::error_code Socket::receive_from(std::span<std::uint8_t> buffer, std::size_t& length,
                                     Endpoint& from) const noexcept {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    const ssize_t received = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&address), &size);
    if (received < 0) {
        length = 0;
        return last_error();
    }
    length = static_cast<std::size_t>(received);
    from.address = Ipv4{ntohl(address.sin_addr.s_addr)};
    from.port = ntohs(address.sin_port);
    return {};
}

std::error_code open(std::uint16_t port, Socket& out) {
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return last_error();
    const int fd = socket.fd();

    // Linux hands a socket that already has address reuse on a system-chosen port that
    // another reusing socket holds, and then the two share its datagrams: two clock ends
    // could end up on one announced port. A socket on a system-chosen port therefore
    // binds first and turns reuse on afterwards, where it still lets a later socket
    // bind the same port on purpose.
    const bool reuse_after_bind = port == 0;
    if (!reuse_after_bind) {
        if (auto error = set_required_options(fd)) return error;
    }

    static_cast<void>(set_option(fd, SOL_SOCKET, SO_RCVBUF, buffer_bytes));
    static_cast<void>(set_option(fd, SOL_SOCKET, SO_SNDBUF, buffer_bytes));
    static_cast<void>(set_option(fd, IPPROTO_IP, IP_TOS, expedited_forwarding_tos));
    platform::set_voice_priority(fd);
    if (const int error = platform::enable_monotonic_rx_timestamps(fd); error != 0) {
        return {error, std::system_category()};
    }

    const sockaddr_in address = to_sockaddr(Endpoint{Ipv4{}, port});
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return last_error();
    }
    if (reuse_after_bind) {
        if (auto error = set_required_options(fd)) return error;
    }
    out = std::move(socket);
    return {};
}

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
    result.erase(
        std::unique(result.begin(), result.end(),
                    [](const Network& a, const Network& b) { return a.interface == b.interface; }),
        result.end());
    return result;
}

std::vector<Network> networks() {
    return networks(system_interfaces());
}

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
    if (network == "lo") return {loopback};
    return beacon_targets(network, system_interfaces());
}

std::uint64_t now_ns() noexcept {
    return platform::monotonic_ns();
}

void wait_until_ns(std::uint64_t deadline_ns) noexcept {
    platform::wait_until_ns(deadline_ns);
}

std::uint64_t promote_period_ns(std::uint32_t frames, std::uint32_t rate) noexcept {
    const std::uint64_t divisor = rate == 0 ? 1 : rate;
    const std::uint64_t period = std::uint64_t{frames} * 1'000'000'000U / divisor;
    return std::clamp(period, min_period_ns, max_period_ns);
}

bool promote(std::uint32_t frames, std::uint32_t rate) noexcept {
    const std::uint64_t period = promote_period_ns(frames, rate);
    return platform::make_realtime(period, period * 3 / 4);
}

bool demote() noexcept {
    return platform::make_ordinary();
}

}  // namespace corvellink::net
