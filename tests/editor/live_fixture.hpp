#pragma once
// An open link as the editor sees it, without sockets or threads: the Status, AudioRecord and
// ClockEndState of a clock end at 48000 Hz, built the way open() builds them.

#include <cstdint>
#include <memory>
#include <optional>

#include "corvellink/clock_end/audio_record.hpp"
#include "corvellink/clock_end/clock_end_state.hpp"
#include "live.hpp"
#include "test_host.hpp"

namespace corvellink::plugin::editor::test {

inline constexpr std::uint32_t fixture_rate = 48000;

struct LiveFixture {
    std::shared_ptr<corvellink::test::TestHost> host =
        std::make_shared<corvellink::test::TestHost>();
    std::shared_ptr<clock_end::AudioRecord> counted =
        std::make_shared<clock_end::AudioRecord>(2, 4096);
    std::shared_ptr<clock_end::ClockEndState> dev;

    LiveFixture() {
        clock_end::Config config;
        config.name = "Corvel Link Stereo 0A7F";
        config.rate = fixture_rate;
        config.leeway = 48;
        config.leeway_min = 12;
        config.leeway_max = 9600;
        dev = std::make_shared<clock_end::ClockEndState>(config, host, counted, 5555);
    }

    [[nodiscard]] Live live() const { return Live{dev->status, counted, dev, fixture_rate}; }
    [[nodiscard]] clock_end::Status& status() const { return *dev->status; }
    // What the chores service does after each pass: the editor sees the state from then on.
    void publish(std::uint64_t now_ns) const { dev->status->publish_view(now_ns); }
};

}  // namespace corvellink::plugin::editor::test
