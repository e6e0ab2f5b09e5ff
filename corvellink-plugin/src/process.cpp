#include "process.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "corvellink/atomic_ops.hpp"
#include "corvellink/clock_end/serve.hpp"
#include "corvellink/units.hpp"

namespace corvellink::plugin {
namespace {

// Audio thread: no locks, no allocation.
// The extra latency that irregular host calls need: once the host's blocks vary or come in
// bursts, the largest run of frames delivered in close succession.
std::uint32_t block_allowance(Running& running, std::uint64_t now, std::uint32_t frames) noexcept {
    if (frames != 0) {
        if (!running.first_block) {
            running.first_block = frames;
        } else if (*running.first_block != frames) {
            running.irregular = true;
        }
        const std::uint64_t gap = running.last_call ? since(now, *running.last_call) : 0;
        // Half this block's duration.
        const std::uint64_t half_block_ns = std::uint64_t{frames} * 500'000'000 / running.rate;
        if (running.last_call && gap < half_block_ns) {
            running.irregular = true;
            running.burst = held<std::uint32_t>(std::uint64_t{running.burst} + frames);
            running.peak = std::max(running.peak, running.burst);
        } else {
            running.burst = frames;
            running.peak = std::max(running.peak, frames);
        }
        running.last_call = now;
    }
    return running.irregular ? std::min(running.peak, running.block_cap) : 0;
}

}  // namespace

// Audio thread: no locks, no allocation, no system call.
void process_block(Running& running, std::uint64_t now, std::span<float* const> channels,
                   std::uint32_t frames) noexcept {
    PluginHost& host = *running.host;
    clock_end::AudioRecord& counted = *running.counted;

    // The previous block's start, against this one: the largest gap between played blocks.
    const std::uint64_t previous_ns = counted.read_block_clock().block_ns;
    if (previous_ns != 0) {
        atomic_max(host.gap_max_ns, now > previous_ns ? now - previous_ns : 0,
                   std::memory_order_relaxed);
    }
    host.calls.fetch_add(1, std::memory_order_relaxed);

    // The frame count of output channel 0; nothing to time without one.
    const std::uint32_t timed = channels.empty() ? 0 : frames;
    // A figure of its own for the tick thread: nothing else is published with it.
    counted.block_allowance.store(block_allowance(running, now, timed), std::memory_order_relaxed);

    const std::size_t used = std::min(channels.size(), max_channels);
    std::array<std::span<float>, max_channels> outputs{};
    for (std::size_t c = 0; c < used; ++c)
        outputs[c] = std::span<float>(channels[c], frames);
    clock_end::serve(counted, now, std::span(outputs.data(), used),
                     std::span(running.buffer_spans.data(), running.buffer_count));
}

}  // namespace corvellink::plugin
