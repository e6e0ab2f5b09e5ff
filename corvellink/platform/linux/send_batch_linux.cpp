// The send batch on Linux: sendmmsg.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "corvellink/platform/send_batch.hpp"

namespace corvellink::platform {

struct SendBatch::Storage {
    Storage(std::size_t count_in, std::size_t bytes_in)
        : count(std::max<std::size_t>(count_in, 1)),
          bytes(bytes_in, 0),
          headers(count),
          addresses(count),
          vectors(count) {}

    std::size_t count;
    std::vector<std::uint8_t> bytes;
    std::vector<mmsghdr> headers;
    std::vector<sockaddr_in> addresses;
    std::vector<iovec> vectors;
    std::size_t held = 0;  // datagrams
    std::size_t used = 0;  // bytes
};

SendBatch::SendBatch(std::size_t count, std::size_t bytes)
    : storage_(std::make_unique<Storage>(count, bytes)) {}

SendBatch::~SendBatch() = default;

// [rt]
bool SendBatch::add(std::span<const std::uint8_t> datagram, std::uint32_t address,
                    std::uint16_t port) noexcept {
    Storage& s = *storage_;
    if (s.held == s.count || datagram.size() > s.bytes.size() - s.used) return false;
    std::uint8_t* const at = s.bytes.data() + s.used;
    if (!datagram.empty()) std::memcpy(at, datagram.data(), datagram.size());
    sockaddr_in& to = s.addresses[s.held];
    to = sockaddr_in{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    s.vectors[s.held] = iovec{at, datagram.size()};
    mmsghdr& header = s.headers[s.held];
    header = mmsghdr{};
    header.msg_hdr.msg_name = &to;
    header.msg_hdr.msg_namelen = sizeof to;
    header.msg_hdr.msg_iov = &s.vectors[s.held];
    header.msg_hdr.msg_iovlen = 1;
    ++s.held;
    s.used += datagram.size();
    return true;
}

std::size_t SendBatch::size() const noexcept {
    return storage_->held;
}

// [rt: one system call, one more after each refusal]
SendBatch::Sent SendBatch::send(int fd) noexcept {
    Storage& s = *storage_;
    Sent result;
    std::size_t next = 0;
    // The call stops at the first datagram the system refuses; when some went before it,
    // it says only how many, and the refused one is tried again on its own call, which
    // then reports its error. Either way it costs that datagram alone.
    while (next < s.held) {
        // One datagram left: sendto, which costs the system a little less to unpack.
        const int sent =
            next + 1 == s.held
                ? (::sendto(fd, s.vectors[next].iov_base, s.vectors[next].iov_len, MSG_DONTWAIT,
                            reinterpret_cast<const sockaddr*>(&s.addresses[next]),
                            sizeof s.addresses[next]) < 0
                       ? -1
                       : 1)
                : ::sendmmsg(fd, s.headers.data() + next, static_cast<unsigned>(s.held - next),
                             MSG_DONTWAIT);
        if (sent > 0) {
            next += static_cast<std::size_t>(sent);
            result.sent += static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ++result.full;
        } else {
            ++result.failed;
        }
        ++next;
    }
    s.held = 0;
    s.used = 0;
    return result;
}

}  // namespace corvellink::platform
