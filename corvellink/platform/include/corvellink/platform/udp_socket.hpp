#pragma once
// IPv4 UDP sockets as the system offers them: a descriptor and one call per operation.
// Addresses and ports are in host byte order. Every error is the system's, in
// std::system_category; none on success. No call here allocates.

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace corvellink::platform {

// A new IPv4 datagram socket, closed on exec, in `fd`.
[[nodiscard]] std::error_code udp_open(int& fd) noexcept;
void udp_close(int fd) noexcept;
// A second descriptor of the same socket, closed on exec.
[[nodiscard]] std::error_code udp_duplicate(int fd, int& out) noexcept;

// Address reuse, port reuse and broadcast, in that order; the first that fails ends it.
[[nodiscard]] std::error_code udp_allow_reuse_and_broadcast(int fd) noexcept;
// Best effort, failures ignored: the receive and send buffers, then the IP type of
// service byte.
void udp_ask_buffers(int fd, int bytes) noexcept;
void udp_ask_type_of_service(int fd, int tos) noexcept;
[[nodiscard]] std::error_code udp_bind(int fd, std::uint32_t address, std::uint16_t port) noexcept;

// 0 means no timeout: reads wait until a datagram arrives.
[[nodiscard]] std::error_code udp_set_read_timeout_ms(int fd, unsigned ms) noexcept;
// Ends every read on the socket, now and later, through any of its descriptors.
void udp_shutdown_read(int fd) noexcept;
[[nodiscard]] std::error_code udp_local_port(int fd, std::uint16_t& out) noexcept;

enum class SendWait {
    // A full send buffer holds the caller until there is room.
    may_wait,
    // A datagram that finds no room is dropped: would-block.
    never,
};

// One system call.
[[nodiscard]] std::error_code udp_send_to(int fd, std::span<const std::uint8_t> bytes,
                                          std::uint32_t address, std::uint16_t port,
                                          SendWait wait) noexcept;
// One datagram into `buffer` (cut to its size), its length and its sender; they are left
// as they were on an error. One system call, waiting at most the read timeout.
[[nodiscard]] std::error_code udp_receive_from(int fd, std::span<std::uint8_t> buffer,
                                               std::size_t& length, std::uint32_t& address,
                                               std::uint16_t& port) noexcept;

}  // namespace corvellink::platform
