/*
 * Exchanges datagrams with a clock end from a socket of the test's own and decodes the replies.
 * The constructors open the socket and keep the port it really got. The message and audio sends
 * encode into one shared scratch buffer and pass it to the raw send, while receive() is the single
 * reading step beneath receive_until() and drain().
 */
#include "peer.hpp"

#include <stdexcept>

namespace corvellink::test {

namespace {
std::optional<wire::Packet> decode_copy(const std::vector<std::uint8_t>& bytes) {
    return wire::decode(bytes);
}
}  // namespace

Received::Received(const Received& other)
    : bytes(other.bytes), from(other.from), packet(decode_copy(bytes)) {}

Received& Received::operator=(const Received& other) {
    if (this != &other) {
        bytes = other.bytes;
        from = other.from;
        // The packet views into the bytes, so it is decoded again once they have been replaced;
        // the one in `other` views the other buffer.
        packet = decode_copy(bytes);
    }
    return *this;
}

Peer::Peer() : Peer(0) {}

Peer::Peer(std::uint16_t port) {
    if (auto ec = net::open(port, socket_)) {
        throw std::runtime_error("peer socket: " + ec.message());
    }
    if (auto ec = socket_.local_port(port_)) {
        throw std::runtime_error("peer port: " + ec.message());
    }
}

void Peer::send(std::span<const std::uint8_t> bytes, const net::Endpoint& to) {
    (void)socket_.send_to(bytes, to);
}

void Peer::send(const wire::Control& message, const net::Endpoint& to) {
    message.encode(scratch_);
    send(scratch_, to);
}

void Peer::send_audio(const wire::DataHeader& header, std::span<const float> samples,
                      const net::Endpoint& to) {
    wire::encode(scratch_, header, samples);
    send(scratch_, to);
}

std::optional<Received> Peer::receive(std::chrono::milliseconds timeout) {
    // At least 1, so a zero or negative timeout neither reaches the socket nor wraps to a huge
    // unsigned value: -5 becomes 1.
    const auto ms = static_cast<unsigned>(std::max<std::chrono::milliseconds::rep>(1, timeout.count()));
    (void)socket_.set_read_timeout_ms(ms);
    Received r;
    r.bytes.resize(wire::max_datagram);
    std::size_t length = 0;
    if (socket_.receive_from(r.bytes, length, r.from)) return std::nullopt;
    r.bytes.resize(length);
    // Decoded after the cut to the received length, so the buffer's unused tail is not taken for
    // payload.
    r.packet = wire::decode(r.bytes);
    return r;
}

std::optional<Received> Peer::receive_until(const std::function<bool(const Received&)>& match,
                                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One deadline covers all passes, so unwanted datagrams do not extend the wait: of 5000 ms
        // with 1200 spent, 3800 are left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto r = receive(left);
        if (!r) return std::nullopt;
        if (match(*r)) return r;
    }
}

void Peer::drain() {
    while (receive(std::chrono::milliseconds(1))) {
    }
}

}  // namespace corvellink::test
