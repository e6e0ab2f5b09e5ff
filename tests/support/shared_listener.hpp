#pragma once
// A UDP socket on 127.0.0.1 that shares its port with other listeners (SO_REUSEADDR and
// SO_REUSEPORT, as the follower's beacon sockets do), so a test can hear a plug-in's
// beacons beside any other listener on the machine.

#include <chrono>
#include <cstdint>

namespace corvellink::test {

// The descriptor, its reads timing out after `timeout`; -1 when the port cannot be bound.
[[nodiscard]] int bind_shared_loopback(std::uint16_t port, std::chrono::microseconds timeout);

}  // namespace corvellink::test
