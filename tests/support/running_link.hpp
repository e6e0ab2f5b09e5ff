#pragma once
// A whole clock end opened on loopback, every channel both ways, with a BlockDriver in the
// host audio thread's part and what it played kept. close() (or the destructor) stops the
// driver, then the link, and joins the link's threads; what was played stays readable.

#include <cstdint>
#include <memory>
#include <string>

#include "block_driver.hpp"
#include "corvellink/clock_end/audio_record.hpp"
#include "corvellink/clock_end/clock_end.hpp"
#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"
#include "test_host.hpp"

namespace corvellink::test {

struct LinkSpec {
    std::string tag;  // the threads' name tag
    std::uint16_t beacon_port = 0;
    std::uint8_t channels = 2;
    std::uint32_t leeway = 48;
    std::uint32_t rate = 48000;
    std::uint32_t block = 256;
    BlockDriver::Input input;  // the host's input
    wire::InstanceId instance{};
};

class RunningLink {
  public:
    RunningLink() = default;
    RunningLink(const RunningLink&) = delete;
    RunningLink& operator=(const RunningLink&) = delete;
    ~RunningLink() { close(); }

    // Empty when the link runs; otherwise the reason open gave.
    [[nodiscard]] std::string open(const LinkSpec& spec, std::shared_ptr<TestHost> host);
    void close();

    [[nodiscard]] const std::shared_ptr<clock_end::AudioRecord>& counted() const {
        return counted_;
    }
    [[nodiscard]] clock_end::ClockEnd& end() const { return *end_; }
    [[nodiscard]] BlockDriver& driver() const { return *driver_; }
    // Where the link receives.
    [[nodiscard]] net::Endpoint endpoint() const { return {net::loopback, end_->dev()->port}; }

  private:
    std::shared_ptr<TestHost> host_;
    std::shared_ptr<clock_end::AudioRecord> counted_;
    std::unique_ptr<clock_end::ClockEnd> end_;
    std::unique_ptr<BlockDriver> driver_;
    bool running_ = false;
};

}  // namespace corvellink::test
