#pragma once
// What the plug-in fixes for one clock end when it opens it.

#include <cstdint>
#include <string>
#include <vector>

#include "corvellink/wire.hpp"

namespace corvellink::clock_end {

inline constexpr std::uint16_t beacon_port_a = 27415;
inline constexpr std::uint16_t beacon_port_b = 27416;

// How a holder's latency requests and the tick period are handled.
enum class PeriodFlag : std::uint8_t {
    fixed = 0,        // requests carry no option; Reports leave min_period out
    periods = 1,      // requests may carry an option; Reports carry min_period
    ignore_asks = 2,  // latency requests are ignored and no Report is sent
};

struct Config {
    std::string thread_tag;  // second part of every worker thread name
    std::string name;        // initial instance name
    std::string network;     // beacons only on this interface; empty = all, "lo" = loopback
    std::vector<std::uint16_t> ports{beacon_port_a, beacon_port_b};
    wire::InstanceId instance{};
    std::uint64_t nonce = 0;  // 0: draw one at open
    std::uint32_t leeway_min = 1;
    std::uint32_t leeway_max = 1;
    bool cap_flag = true;  // the holder may ask for the automatic leeway
    PeriodFlag period_flag = PeriodFlag::fixed;
    std::uint32_t rate = 48000;
    std::uint32_t leeway = 0;          // frames
    std::uint32_t leeway_ceiling = 0;  // frames; 0 = fixed leeway
    std::uint32_t min_period = 1;
    std::uint32_t max_block = 8192;
    std::uint16_t accept_word = 0;
    // Host blocks may vary: ticks report the peak block and add the block allowance.
    bool varying_blocks = true;
    bool beacon_always = false;  // beacon even while the host is not processing
    bool accept_names = true;    // apply names and ids any sender addresses to this instance
    bool accept_asks = true;     // apply the holder's latency requests
    std::uint8_t channels_out = 2;
    std::uint8_t channels_in = 2;
    std::uint8_t beacon_flag = 1;  // sent unchanged in beacons
};

}  // namespace corvellink::clock_end
