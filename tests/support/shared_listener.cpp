/*
 * Builds the listening socket in one function: the sharing options are set before bind, which is
 * when they count, a failed bind closes the descriptor again, and on success the caller owns it.
 */
#include "shared_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace corvellink::test {

int bind_shared_loopback(std::uint16_t port, std::chrono::microseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // Split into whole seconds and the rest: 1'500'000 gives 1 s and 500'000 us.
    const timeval read_timeout{static_cast<time_t>(timeout.count() / 1'000'000),
                               static_cast<suseconds_t>(timeout.count() % 1'000'000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace corvellink::test
