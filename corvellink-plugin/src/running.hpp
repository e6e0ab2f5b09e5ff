#pragma once
// One open link of an instance: the clock end with its worker threads, the counters record
// the process call plays from, the instance's PluginHost, and the audio thread's scratch
// buffers and timing figures. Everything the audio path uses is allocated at open, save the
// counters record and its rings, which the instance makes ahead and keeps from one link to
// the next (LinkRings).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvellink/clock_end/audio_record.hpp"
#include "corvellink/clock_end/clock_end.hpp"
#include "corvellink/wire.hpp"
#include "link_params.hpp"
#include "plugin_host.hpp"

namespace corvellink::plugin {

// The most channels a variant has.
inline constexpr std::size_t max_channels = 16;
// The largest block allowance ever reported.
inline constexpr std::uint32_t block_cap_frames = 8192;

class Running {
  public:
    using OpenResult = std::variant<std::unique_ptr<Running>, std::string>;

    // Main thread. Opens the clock end for `channels` (1 to 16) at `rate` with host blocks of
    // at most `block` frames; the error text of the clock end unchanged on failure. `counted`:
    // the record to play from, as AudioRecord::new and with_out make it for `rate` and `channels`
    // (LinkRings::for_rate); null: made here.
    [[nodiscard]] static OpenResult open(std::uint32_t rate, std::uint8_t channels,
                                         std::uint32_t block, const wire::InstanceId& id,
                                         std::string_view variant_name,
                                         std::span<const std::uint16_t> ports,
                                         std::shared_ptr<LinkParams> params, std::uint64_t nonce,
                                         std::shared_ptr<clock_end::AudioRecord> counted = nullptr);

    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    // Main thread. Stops the workers, joins them in the order rx, tick, chores, and closes
    // the link's sockets; what is left is memory. Once closed, a Running may be destroyed on
    // any thread.
    void close() noexcept;
    // Closes the link if it is open, then lets go of the clock end, the host, the counters
    // and the buffers.
    ~Running();

    // Scratch buffers: one per channel, `block` frames each, zero-filled at open.
    std::vector<float> buffer_storage;
    std::array<std::span<float>, max_channels> buffer_spans{};
    std::size_t buffer_count = 0;
    const std::shared_ptr<clock_end::AudioRecord> counted;
    const std::shared_ptr<PluginHost> host;
    // Declared last so it is released first.
    clock_end::ClockEnd end;

    // Audio thread only: the timing of the host's process calls.
    std::optional<std::uint64_t> last_call;
    std::optional<std::uint32_t> first_block;
    std::uint64_t rate = 1;  // at least 1
    std::uint32_t block_cap = block_cap_frames;
    std::uint32_t burst = 0;
    std::uint32_t peak = 0;
    bool irregular = false;

  private:
    Running(std::shared_ptr<clock_end::AudioRecord> counted_in, std::shared_ptr<PluginHost> host_in,
            clock_end::ClockEnd end_in, std::size_t channels, std::uint32_t block);
};

}  // namespace corvellink::plugin
