#pragma once
// The clock end a receive-path rig runs: 48 kHz stereo on loopback. Apart from the rig
// itself, so that the receive fuzz target builds the same clock end without gtest.

#include "corvellink/clock_end/config.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::test {

inline constexpr wire::InstanceId rig_instance{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
                                               0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x01};

// 48 kHz stereo with a 10 ms leeway: a claim times out after 3 s of silence.
inline clock_end::Config rig_config() {
    clock_end::Config config;
    config.thread_tag = "rx test";
    config.name = "Rig";
    config.network = "lo";
    config.ports.clear();  // filled with the probe's port: nothing ever goes elsewhere
    config.instance = rig_instance;
    config.nonce = 1;
    config.rate = 48000;
    config.leeway = 480;
    config.leeway_min = 12;
    config.leeway_max = 9600;
    config.channels_out = 2;
    config.channels_in = 2;
    return config;
}

}  // namespace corvellink::test
