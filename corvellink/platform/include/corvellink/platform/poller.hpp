#pragma once
// One wait on many sockets at once, and the batches of datagrams read after it: the link
// engine's receive service watches every open link's receiving socket through one Poller
// and takes what a socket holds in one call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

namespace corvellink::platform {

// The key a wait reports when wake() ended it.
inline constexpr std::uint64_t poller_wake_key = ~std::uint64_t{0};

class Poller {
  public:
    Poller() = default;
    Poller(Poller&& other) noexcept;
    Poller& operator=(Poller&& other) noexcept;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    ~Poller();

    // Two descriptors: the watch list and the wake-up. The system's error, or none.
    [[nodiscard]] static std::error_code open(Poller& out);

    [[nodiscard]] bool valid() const noexcept { return watch_ >= 0; }
    // Any thread. Reports `key` whenever `fd` has something to read (or an error).
    [[nodiscard]] std::error_code add(int fd, std::uint64_t key) const noexcept;
    // Any thread. A wait already under way may still report the descriptor once.
    void remove(int fd) const noexcept;

    // Sleeps until a watched descriptor is ready, wake() is called or monotonic_ns()
    // reaches `deadline_ns`, and fills `keys` with what is ready (a wake as
    // poller_wake_key). The count of keys; no allocation, one or two system calls.
    std::size_t wait(std::span<std::uint64_t> keys, std::uint64_t deadline_ns) const noexcept;
    // Any thread, also real-time ones: ends the current or the next wait. One system call.
    void wake() const noexcept;

  private:
    void close() noexcept;

    int watch_ = -1;
    int waker_ = -1;
};

// Room for a batch of datagrams, each read into a buffer of its own, with its sender.
class DatagramBatch {
  public:
    // Allocates everything here: `count` buffers of `bytes` each.
    DatagramBatch(std::size_t count, std::size_t bytes);
    ~DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Takes what `fd` holds, at most the batch's count, without waiting; `taken` says how
    // many. Would-block when it holds nothing. No allocation, one system call.
    std::error_code receive(int fd, std::size_t& taken) noexcept;

    [[nodiscard]] std::span<const std::uint8_t> datagram(std::size_t i) const noexcept;
    // The sender's IPv4 address (host order) and port.
    [[nodiscard]] std::uint32_t from_address(std::size_t i) const noexcept;
    [[nodiscard]] std::uint16_t from_port(std::size_t i) const noexcept;

  private:
    // The system's message headers, addresses and vectors, out of sight of this header.
    struct Storage;
    std::unique_ptr<Storage> storage_;
};

}  // namespace corvellink::platform
