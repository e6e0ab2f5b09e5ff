#include "block_driver.hpp"

#include <span>

#include "corvellink/clock_end/serve.hpp"
#include "corvellink/platform/clock.hpp"

namespace corvellink::test {

BlockDriver::BlockDriver(TestHost& host, std::shared_ptr<clock_end::AudioRecord> counted,
                         std::size_t channels, std::uint32_t block, std::uint32_t rate,
                         Input input, bool keep_output)
    : host_(host),
      counted_(std::move(counted)),
      channels_(channels),
      max_block_(block),
      rate_(rate),
      input_(std::move(input)),
      keep_output_(keep_output),
      next_block_(block) {}

BlockDriver::~BlockDriver() { stop(); }

void BlockDriver::start() {
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] { run(); });
}

void BlockDriver::stop() {
    if (!running_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
}

std::vector<float> BlockDriver::output() const {
    std::lock_guard lock(output_mutex_);
    return output_;
}

void BlockDriver::run() {
    std::vector<std::vector<float>> outputs(channels_, std::vector<float>(max_block_));
    std::vector<std::vector<float>> buffers(channels_, std::vector<float>(max_block_));
    std::vector<std::span<float>> out_spans(channels_);
    std::vector<std::span<float>> buffer_spans(channels_);
    for (std::size_t c = 0; c < channels_; ++c) buffer_spans[c] = buffers[c];
    std::uint64_t frame = 0;
    std::uint64_t deadline = platform::monotonic_ns();
    while (running_.load()) {
        const std::uint32_t n = std::min(next_block_.load(), max_block_);
        const std::uint64_t period = std::uint64_t{n} * 1'000'000'000ULL / rate_;
        deadline += period;
        // A host whose audio thread was held up (a busy machine) does not play the missed
        // time back in a burst of blocks: its device ran on without it. A burst would run
        // ahead of any follower that paces itself by the ticks, which a real host never does.
        const std::uint64_t now = platform::monotonic_ns();
        if (now > deadline + period) deadline = now;
        platform::wait_until_ns(deadline);
        if (paused_.load()) continue;
        for (std::size_t c = 0; c < channels_; ++c) {
            for (std::uint32_t i = 0; i < n; ++i) {
                outputs[c][i] = input_ ? input_(c, frame + i) : 0.0f;
            }
            out_spans[c] = std::span<float>(outputs[c]).first(n);
        }
        clock_end::serve(*counted_, host_.now_ns(), out_spans, buffer_spans);
        frame += n;
        if (keep_output_) {
            std::lock_guard lock(output_mutex_);
            for (std::uint32_t i = 0; i < n; ++i) {
                for (std::size_t c = 0; c < channels_; ++c) output_.push_back(outputs[c][i]);
            }
        }
        blocks_.fetch_add(1);
    }
}

}  // namespace corvellink::test
