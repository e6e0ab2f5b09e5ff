#include "running.hpp"

#include <algorithm>
#include <utility>

#include "corvellink/clock_end/config.hpp"
#include "corvellink/settings.hpp"
#include "names.hpp"

namespace corvellink::plugin {

Running::Running(std::shared_ptr<clock_end::AudioRecord> counted_in,
                 std::shared_ptr<PluginHost> host_in, clock_end::ClockEnd end_in,
                 std::size_t channels, std::uint32_t block)
    : buffer_storage(channels * block, 0.0f),
      buffer_count(channels),
      counted(std::move(counted_in)),
      host(std::move(host_in)),
      end(std::move(end_in)),
      rate(std::max<std::uint64_t>(host->rate, 1)) {
    for (std::size_t c = 0; c < channels; ++c) {
        buffer_spans[c] = std::span<float>(buffer_storage).subspan(c * block, block);
    }
}

Running::OpenResult Running::open(std::uint32_t rate, std::uint8_t channels, std::uint32_t block,
                                  const wire::InstanceId& id, std::string_view variant_name,
                                  std::span<const std::uint16_t> ports,
                                  std::shared_ptr<LinkParams> params, std::uint64_t nonce,
                                  std::shared_ptr<clock_end::AudioRecord> counted) {
    channels = std::clamp<std::uint8_t>(channels, 1, static_cast<std::uint8_t>(max_channels));
    block = std::max<std::uint32_t>(block, 1);

    const Leeway leeway = params->leeway(rate);
    std::string network = params->network();
    std::string name = params->name();
    if (name.empty()) name = default_name(variant_name, id);

    if (!counted) {
        counted = std::make_shared<clock_end::AudioRecord>(channels,
                                                           clock_end::incoming_ring_frames(rate));
        counted->with_out(channels, clock_end::outgoing_ring_frames(rate));
    }
    auto host = std::make_shared<PluginHost>(params, std::string(variant_name), rate, block);

    clock_end::Config config;
    config.thread_tag = name;
    config.name = std::move(name);
    config.network = std::move(network);
    config.ports.assign(ports.begin(), ports.end());
    config.instance = id;
    config.nonce = nonce;
    config.leeway_min = settings::leeway_min(rate);
    config.leeway_max = settings::leeway_max(rate);
    config.cap_flag = true;
    config.period_flag = clock_end::PeriodFlag::fixed;
    config.rate = rate;
    config.leeway = leeway.leeway;
    config.leeway_ceiling = leeway.ceiling;
    config.min_period = 1;
    config.max_block = 8192;
    config.accept_word = 0;
    config.varying_blocks = true;
    config.beacon_always = false;
    config.accept_names = true;
    config.accept_asks = true;
    config.channels_out = channels;
    config.channels_in = channels;
    config.beacon_flag = 1;

    clock_end::OpenResult opened = clock_end::open(std::move(config), counted, host);
    if (auto* error = std::get_if<std::string>(&opened)) return std::move(*error);
    clock_end::ClockEnd& end = std::get<clock_end::ClockEnd>(opened);
    host->set_status(end.status());

    return std::unique_ptr<Running>(
        new Running(std::move(counted), std::move(host), std::move(end), channels, block));
}

void Running::close() noexcept {
    // Must precede the join, which would otherwise wait for workers not yet told to leave. The
    // destructor repeats both steps after an explicit close.
    host->stop();
    end.join();
}

Running::~Running() {
    close();
    // Members are released in the order end, host, counted, buffers (reverse declaration).
}

}  // namespace corvellink::plugin
