// UDP sockets on Linux.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "corvellink/platform/udp_socket.hpp"

namespace corvellink::platform {

namespace {

std::error_code last_error() noexcept {
    return {errno, std::system_category()};
}

sockaddr_in to_sockaddr(std::uint32_t address, std::uint16_t port) noexcept {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr.s_addr = htonl(address);
    return out;
}

template <typename T>
int set_option(int fd, int level, int name, T value) noexcept {
    return setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

std::error_code udp_open(int& fd) noexcept {
    const int opened = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (opened < 0) return last_error();
    fd = opened;
    return {};
}

void udp_close(int fd) noexcept {
    ::close(fd);
}

std::error_code udp_duplicate(int fd, int& out) noexcept {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return last_error();
    out = copy;
    return {};
}

std::error_code udp_allow_reuse_and_broadcast(int fd) noexcept {
    if (set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) return last_error();
    if (set_option(fd, SOL_SOCKET, SO_REUSEPORT, 1) != 0) return last_error();
    if (set_option(fd, SOL_SOCKET, SO_BROADCAST, 1) != 0) return last_error();
    return {};
}

void udp_ask_buffers(int fd, int bytes) noexcept {
    static_cast<void>(set_option(fd, SOL_SOCKET, SO_RCVBUF, bytes));
    static_cast<void>(set_option(fd, SOL_SOCKET, SO_SNDBUF, bytes));
}

void udp_ask_type_of_service(int fd, int tos) noexcept {
    static_cast<void>(set_option(fd, IPPROTO_IP, IP_TOS, tos));
}

std::error_code udp_bind(int fd, std::uint32_t address, std::uint16_t port) noexcept {
    const sockaddr_in local = to_sockaddr(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return last_error();
    }
    return {};
}

std::error_code udp_set_read_timeout_ms(int fd, unsigned ms) noexcept {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(ms / 1000U);
    timeout.tv_usec = static_cast<suseconds_t>((ms % 1000U) * 1000U);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        return last_error();
    }
    return {};
}

// On an unconnected UDP socket Linux answers "not connected" yet marks the socket shut for
// reading and wakes its readers, which is all that is wanted here.
void udp_shutdown_read(int fd) noexcept {
    (void)::shutdown(fd, SHUT_RD);
}

std::error_code udp_local_port(int fd, std::uint16_t& out) noexcept {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return last_error();
    out = ntohs(address.sin_port);
    return {};
}

std::error_code udp_send_to(int fd, std::span<const std::uint8_t> bytes, std::uint32_t address,
                            std::uint16_t port, SendWait wait) noexcept {
    const sockaddr_in to = to_sockaddr(address, port);
    const int flags = wait == SendWait::never ? MSG_DONTWAIT : 0;
    if (::sendto(fd, bytes.data(), bytes.size(), flags, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) < 0) {
        return last_error();
    }
    return {};
}

std::error_code udp_receive_from(int fd, std::span<std::uint8_t> buffer, std::size_t& length,
                                 std::uint32_t& address, std::uint16_t& port) noexcept {
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t received =
        ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (received < 0) return last_error();
    length = static_cast<std::size_t>(received);
    address = ntohl(from.sin_addr.s_addr);
    port = ntohs(from.sin_port);
    return {};
}

}  // namespace corvellink::platform
