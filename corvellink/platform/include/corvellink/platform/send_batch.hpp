#pragma once
// Datagrams gathered to leave through one socket in one system call, in the order they
// were added: the tick service sends the rest of a clock end's iteration (report, loss
// counts, resend requests, returned audio) this way.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace corvellink::platform {

class SendBatch {
  public:
    // Allocates everything here: room for `count` datagrams of `bytes` together.
    SendBatch(std::size_t count, std::size_t bytes);
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    // Copies the datagram in, to an IPv4 address (host order) and port. False, and nothing
    // added, when the batch has no room left for it: send what it holds first.
    [[nodiscard]] bool add(std::span<const std::uint8_t> datagram, std::uint32_t address,
                           std::uint16_t port) noexcept;
    [[nodiscard]] std::size_t size() const noexcept;

    struct Sent {
        std::size_t sent = 0;
        std::size_t full = 0;    // dropped: no room in the socket's send buffer
        std::size_t failed = 0;  // dropped: another error of the system's
    };
    // Sends every datagram held through `fd` without ever waiting, and empties the batch.
    // A datagram the system refuses is dropped and the ones after it still go, as they
    // would one send each. One system call, and one more after each refusal. No allocation.
    Sent send(int fd) noexcept;

  private:
    // The system's message headers, addresses and vectors, out of sight of this header.
    struct Storage;
    std::unique_ptr<Storage> storage_;
};

}  // namespace corvellink::platform
