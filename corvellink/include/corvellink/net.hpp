#pragma once
// What a clock end needs from the operating system: its UDP sockets, the local IPv4
// networks, where beacons go, the link clock and real-time promotion of worker threads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvellink/platform/interfaces.hpp"

namespace corvellink::net {

using platform::InterfaceEntry;

// An IPv4 address in host byte order.
struct Ipv4 {
    std::uint32_t value = 0;

    static constexpr Ipv4 of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return Ipv4{(std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) |
                    std::uint32_t{d}};
    }
    [[nodiscard]] bool is_loopback() const noexcept { return (value >> 24) == 127; }
    [[nodiscard]] std::string to_string() const;
    friend auto operator<=>(const Ipv4&, const Ipv4&) = default;
};

inline constexpr Ipv4 loopback = Ipv4::of(127, 0, 0, 1);
inline constexpr Ipv4 limited_broadcast = Ipv4::of(255, 255, 255, 255);

// An IPv4 socket address. Everything the link speaks is IPv4.
struct Endpoint {
    Ipv4 address;
    std::uint16_t port = 0;

    [[nodiscard]] std::string to_string() const;  // "a.b.c.d:port"
    friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// A network as listed for the user.
struct Network {
    std::string interface;
    Ipv4 address;
    friend bool operator==(const Network&, const Network&) = default;
};

// An owned UDP socket. Move-only; closes its descriptor when destroyed.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int fd() const noexcept { return fd_; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // A second handle to the same socket (same local port).
    [[nodiscard]] std::error_code duplicate(Socket& out) const;
    [[nodiscard]] std::error_code set_read_timeout_ms(unsigned ms) const;
    // Ends every wait in receive_from on this socket (through any of its handles), now
    // and later: they return at once, with no error and no datagram. Sending still works.
    void shutdown_read() const noexcept;
    [[nodiscard]] std::error_code local_port(std::uint16_t& out) const;

    // Sends one datagram; the system's error, or none. No allocation.
    std::error_code send_to(std::span<const std::uint8_t> bytes, const Endpoint& to) const noexcept;
    // The same without ever waiting, for threads that must not: when the socket's send
    // buffer has no room for the datagram it is dropped, and the answer is
    // std::errc::operation_would_block. No allocation.
    std::error_code send_now(std::span<const std::uint8_t> bytes,
                             const Endpoint& to) const noexcept;
    // Receives one datagram into `buffer` (cut to its size). Waits at most the read
    // timeout. No allocation.
    std::error_code receive_from(std::span<std::uint8_t> buffer, std::size_t& length,
                                 Endpoint& from) const noexcept;

  private:
    int fd_ = -1;
};

// A bound IPv4 UDP socket on `port` (0: chosen by the system) with address and port
// reuse, broadcast, 4 MiB buffers, Expedited Forwarding and voice priority.
[[nodiscard]] std::error_code open(std::uint16_t port, Socket& out);

// The local IPv4 networks: one entry per interface that has a broadcast address, with its
// lowest address, sorted by interface name.
[[nodiscard]] std::vector<Network> networks();
[[nodiscard]] std::vector<Network> networks(std::span<const InterfaceEntry> interfaces);

// Where beacons go for `network`: an interface name, "lo" (loopback only), or empty for
// all networks (loopback and the limited broadcast first).
[[nodiscard]] std::vector<Ipv4> beacon_targets(std::string_view network);
[[nodiscard]] std::vector<Ipv4> beacon_targets(std::string_view network,
                                               std::span<const InterfaceEntry> interfaces);

// The link clock: monotonic nanoseconds, not counting time asleep.
[[nodiscard]] std::uint64_t now_ns() noexcept;

// Sleeps until now_ns() reaches the deadline.
void wait_until_ns(std::uint64_t deadline_ns) noexcept;

// The period promote asks for: frames at rate (0 taken as 1), held within 0.2 ms ... 20 ms.
[[nodiscard]] std::uint64_t promote_period_ns(std::uint32_t frames, std::uint32_t rate) noexcept;

// Asks for real-time scheduling of the calling thread with that period and three quarters
// of it as computation. True if the system granted it.
[[nodiscard]] bool promote(std::uint32_t frames, std::uint32_t rate) noexcept;

// Returns the calling thread to ordinary scheduling, for work after its timed part is over.
// True if the system agreed.
[[nodiscard]] bool demote() noexcept;

}  // namespace corvellink::net
