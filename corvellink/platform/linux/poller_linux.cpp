// The poller on Linux: epoll for the watch list, an eventfd for the wake-up, recvmmsg for
// the batches.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "corvellink/platform/clock.hpp"
#include "corvellink/platform/poller.hpp"

namespace corvellink::platform {

namespace {

constexpr std::uint64_t ns_per_ms = 1'000'000;
constexpr std::size_t most_events = 64;

std::error_code last_error() noexcept {
    return {errno, std::system_category()};
}

}  // namespace

Poller::Poller(Poller&& other) noexcept
    : watch_(std::exchange(other.watch_, -1)), waker_(std::exchange(other.waker_, -1)) {}

Poller& Poller::operator=(Poller&& other) noexcept {
    if (this != &other) {
        close();
        watch_ = std::exchange(other.watch_, -1);
        waker_ = std::exchange(other.waker_, -1);
    }
    return *this;
}

Poller::~Poller() {
    close();
}

void Poller::close() noexcept {
    if (watch_ >= 0) ::close(watch_);
    if (waker_ >= 0) ::close(waker_);
    watch_ = -1;
    waker_ = -1;
}

std::error_code Poller::open(Poller& out) {
    Poller poller;
    poller.watch_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller.watch_ < 0) return last_error();
    poller.waker_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (poller.waker_ < 0) return last_error();
    if (const auto error = poller.add(poller.waker_, poller_wake_key)) return error;
    out = std::move(poller);
    return {};
}

std::error_code Poller::add(int fd, std::uint64_t key) const noexcept {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (::epoll_ctl(watch_, EPOLL_CTL_ADD, fd, &event) != 0) return last_error();
    return {};
}

void Poller::remove(int fd) const noexcept {
    (void)::epoll_ctl(watch_, EPOLL_CTL_DEL, fd, nullptr);
}

// [rx rt: waits here, its only wait]
std::size_t Poller::wait(std::span<std::uint64_t> keys, std::uint64_t deadline_ns) const noexcept {
    std::array<epoll_event, most_events> events{};
    const std::size_t room = std::min(keys.size(), events.size());
    if (room == 0) return 0;
    const std::uint64_t now = monotonic_ns();
    // Rounded up, so that a wait never ends before its deadline and then spins on it.
    const std::uint64_t left_ms =
        deadline_ns > now ? (deadline_ns - now + ns_per_ms - 1) / ns_per_ms : 0;
    const int timeout =
        static_cast<int>(std::min<std::uint64_t>(left_ms, std::numeric_limits<int>::max()));
    const int ready = ::epoll_wait(watch_, events.data(), static_cast<int>(room), timeout);
    if (ready <= 0) return 0;
    const auto count = static_cast<std::size_t>(ready);
    for (std::size_t i = 0; i < count; ++i) {
        keys[i] = events[i].data.u64;
        if (keys[i] == poller_wake_key) {
            std::uint64_t value = 0;
            (void)::read(waker_, &value, sizeof value);
        }
    }
    return count;
}

// [rt: one system call]
void Poller::wake() const noexcept {
    const std::uint64_t one = 1;
    (void)::write(waker_, &one, sizeof one);
}

struct DatagramBatch::Storage {
    Storage(std::size_t count_in, std::size_t bytes_in)
        : count(std::max<std::size_t>(count_in, 1)),
          bytes(bytes_in),
          buffers(count * bytes, 0),
          headers(count),
          addresses(count),
          vectors(count),
          lengths(count, 0) {}

    std::size_t count;
    std::size_t bytes;
    std::vector<std::uint8_t> buffers;
    std::vector<mmsghdr> headers;
    std::vector<sockaddr_in> addresses;
    std::vector<iovec> vectors;
    std::vector<std::size_t> lengths;
};

DatagramBatch::DatagramBatch(std::size_t count, std::size_t bytes)
    : storage_(std::make_unique<Storage>(count, bytes)) {}

DatagramBatch::~DatagramBatch() = default;

// [rx rt: one system call]
std::error_code DatagramBatch::receive(int fd, std::size_t& taken) noexcept {
    Storage& s = *storage_;
    taken = 0;
    for (std::size_t i = 0; i < s.count; ++i) {
        s.vectors[i].iov_base = s.buffers.data() + i * s.bytes;
        s.vectors[i].iov_len = s.bytes;
        s.headers[i] = mmsghdr{};
        s.headers[i].msg_hdr.msg_name = &s.addresses[i];
        s.headers[i].msg_hdr.msg_namelen = sizeof s.addresses[i];
        s.headers[i].msg_hdr.msg_iov = &s.vectors[i];
        s.headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int received =
        ::recvmmsg(fd, s.headers.data(), static_cast<unsigned>(s.count), MSG_DONTWAIT, nullptr);
    if (received < 0) return last_error();
    taken = static_cast<std::size_t>(received);
    for (std::size_t i = 0; i < taken; ++i) {
        s.lengths[i] = std::min<std::size_t>(s.headers[i].msg_len, s.bytes);
    }
    return {};
}

// [rx rt]
std::span<const std::uint8_t> DatagramBatch::datagram(std::size_t i) const noexcept {
    const Storage& s = *storage_;
    return std::span<const std::uint8_t>(s.buffers).subspan(i * s.bytes, s.lengths[i]);
}

// [rx rt]
std::uint32_t DatagramBatch::from_address(std::size_t i) const noexcept {
    return ntohl(storage_->addresses[i].sin_addr.s_addr);
}

// [rx rt]
std::uint16_t DatagramBatch::from_port(std::size_t i) const noexcept {
    return ntohs(storage_->addresses[i].sin_port);
}

}  // namespace corvellink::platform
