#pragma once
// What the plug-in fixes for one clock end when it opens it.

#include <cstdint>
#include <string>
#include <vector>

#include "corvellink/wire.hpp"

namespace corvellink::clock_end {

inline constexpr std::uint16_t beacon_port_a = 27415;
inline constexpr std::uint16_t beacon_port_b = 27416;

struct Config {
    std::string thread_tag;  // second part of every worker thread name
    std::string name;        // initial instance name
    std::string network;     // beacons only on this interface; empty = all, "lo" = loopback
    std::vector<std::uint16_t> ports{beacon_port_a, beacon_port_b};
    wire::InstanceId instance{};
    std::uint64_t nonce = 0;  // 0: draw one at open
    std::uint32_t leeway_min = 1;
    std::uint32_t leeway_max = 1;
    std::uint8_t cap_flag = 1;     // the holder may ask for the automatic leeway
    std::uint8_t period_flag = 0;  // 2: ignore latency requests and send no Report
    std::uint32_t rate = 48000;
    std::uint32_t leeway = 0;          // frames
    std::uint32_t leeway_ceiling = 0;  // frames; 0 = fixed leeway
    std::uint32_t min_period = 1;
    std::uint32_t max_block = 8192;
    std::uint16_t accept_word = 0;
    std::uint8_t varying_blocks = 1;
    std::uint8_t beacon_always = 0;
    std::uint8_t accept_names = 1;
    std::uint8_t accept_asks = 1;
    std::uint8_t channels_out = 2;
    std::uint8_t channels_in = 2;
    std::uint8_t beacon_flag = 1;
};

}  // namespace corvellink::clock_end
