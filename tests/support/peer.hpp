#pragma once
// A scripted sender on 127.0.0.1: sends hand-made datagrams to a clock end and collects
// what comes back, decoded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::test {

// A received datagram with its own copy of the bytes; `packet` views into `bytes`.
struct Received {
    std::vector<std::uint8_t> bytes;
    net::Endpoint from;
    std::optional<wire::Packet> packet;

    Received() = default;
    Received(const Received& other);
    Received& operator=(const Received& other);
    // No move constructor: moves fall back to the copy, which decodes `packet` again over
    // its own bytes.

    template <class T>
    [[nodiscard]] const T* control() const {
        if (!packet) return nullptr;
        const auto* c = std::get_if<wire::Control>(&*packet);
        return c ? std::get_if<T>(c) : nullptr;
    }
    [[nodiscard]] const wire::Audio* audio() const {
        return packet ? std::get_if<wire::Audio>(&*packet) : nullptr;
    }
    [[nodiscard]] const wire::Tick* tick() const {
        return packet ? std::get_if<wire::Tick>(&*packet) : nullptr;
    }
};

class Peer {
public:
    // Binds a socket on an ephemeral port (all addresses, so 127.0.0.x targets reach it).
    Peer();
    explicit Peer(std::uint16_t port);

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] net::Endpoint endpoint() const noexcept { return {net::loopback, port_}; }
    [[nodiscard]] net::Socket& socket() noexcept { return socket_; }

    void send(std::span<const std::uint8_t> bytes, const net::Endpoint& to);
    void send(const wire::Control& message, const net::Endpoint& to);
    void send_audio(const wire::DataHeader& header, std::span<const float> samples,
                    const net::Endpoint& to);

    // The next datagram within `timeout`, or none.
    std::optional<Received> receive(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // Receives until `match` accepts a datagram (others are kept in `skipped` if given).
    std::optional<Received> receive_until(const std::function<bool(const Received&)>& match,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
    template <class T>
    std::optional<Received> receive_control(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return receive_until([](const Received& r) { return r.control<T>() != nullptr; }, timeout);
    }
    // Drops whatever is queued.
    void drain();

private:
    net::Socket socket_;
    std::uint16_t port_ = 0;
    wire::Bytes scratch_;
};

}  // namespace corvellink::test
