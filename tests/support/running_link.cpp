#include "running_link.hpp"

#include <utility>
#include <variant>

namespace corvellink::test {

std::string RunningLink::open(const LinkSpec& spec, std::shared_ptr<TestHost> host) {
    close();
    host_ = std::move(host);
    counted_ = std::make_shared<clock_end::AudioRecord>(spec.channels,
                                                        clock_end::incoming_ring_frames(spec.rate));
    counted_->with_out(spec.channels, clock_end::outgoing_ring_frames(spec.rate));
    clock_end::Config config;
    config.thread_tag = spec.tag;
    config.name = "Link under test";
    config.network = "lo";
    config.ports = {spec.beacon_port};
    config.instance = spec.instance;
    config.rate = spec.rate;
    config.leeway = spec.leeway;
    config.leeway_min = 12;
    config.leeway_max = spec.rate / 5;
    config.channels_out = spec.channels;
    config.channels_in = spec.channels;
    auto result = clock_end::open(config, counted_, host_);
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    end_ = std::make_unique<clock_end::ClockEnd>(std::move(std::get<clock_end::ClockEnd>(result)));
    driver_ = std::make_unique<BlockDriver>(*host_, counted_, spec.channels, spec.block, spec.rate,
                                            spec.input, /*keep_output=*/true);
    driver_->start();
    running_ = true;
    return {};
}

void RunningLink::close() {
    if (!running_) return;
    running_ = false;
    driver_->stop();
    // The stop is raised before join(), which would otherwise wait for threads that nobody told to
    // finish.
    host_->request_stop();
    end_->join();
}

}  // namespace corvellink::test
