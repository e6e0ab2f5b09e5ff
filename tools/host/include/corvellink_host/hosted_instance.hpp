#pragma once
// What the host's run needs of one plug-in instance, whatever the plug-in format: the audio
// thread, the session in corvel-host and the self-test see only this, so the CLAP and the
// VST3 paths do not branch through them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvellink_host/hosted_editor.hpp"
#include "corvellink_host/state_streams.hpp"
#include "corvellink_host/violations.hpp"

namespace corvellink::host {

enum class BufferMode {
    separate,  // inputs and outputs in their own buffers, outputs pre-filled with NaN
    in_place,  // the main input pair shares the output's buffers
};

// Samples of guard placed before and after every channel buffer.
inline constexpr std::uint32_t guard_frames = 16;

class HostedInstance {
  public:
    virtual ~HostedInstance() = default;
    HostedInstance(const HostedInstance&) = delete;
    HostedInstance& operator=(const HostedInstance&) = delete;

    [[nodiscard]] virtual Violations& violations() noexcept = 0;

    // --- main thread ---------------------------------------------------------------------

    // Buffers for `max_frames`, then activation. False when the plug-in refuses.
    virtual bool activate(double sample_rate, std::uint32_t min_frames, std::uint32_t max_frames,
                          BufferMode mode = BufferMode::separate) = 0;
    virtual void deactivate() = 0;
    [[nodiscard]] virtual bool is_active() const noexcept = 0;
    // Offline rendering from the next activation on; false when the plug-in does not take it.
    virtual bool render_offline() = 0;
    // The saved state through a short-writing stream; nothing when the save fails.
    [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> save_state(
        std::uint64_t fail_after = never) = 0;
    virtual bool load_state(std::span<const std::uint8_t> bytes,
                            std::uint64_t fail_after = never) = 0;
    // Rewrites the persisted network in the saved state and loads it back, through the
    // format's own state calls. Throws HostError.
    void set_network(std::string_view network);
    // Serves a main-thread callback the plug-in asked for; true when it did ask.
    virtual bool pump_main_thread() = 0;
    // Whether the plug-in asked to be restarted (deactivated and activated); taking clears it.
    [[nodiscard]] virtual bool take_restart() noexcept = 0;
    // The instance's editor, not yet made; null when it has none. It must go before the
    // instance does.
    [[nodiscard]] virtual std::unique_ptr<HostedEditor> make_editor() = 0;
    // Channels of the main input and output, known from activation on.
    [[nodiscard]] virtual std::uint32_t input_channels() const noexcept = 0;
    [[nodiscard]] virtual std::uint32_t output_channels() const noexcept = 0;

    // --- audio thread ----------------------------------------------------------------------

    virtual bool start_processing() = 0;
    virtual void stop_processing() = 0;
    // Audio thread: no locks, no allocation. One block of `input` (a pointer per channel of
    // the main input; missing or null channels are silence) with the outputs checked.
    virtual void process_block(std::span<const float* const> input,
                               std::uint32_t frames) noexcept = 0;
    // The main output's channel after the last block.
    [[nodiscard]] virtual std::span<const float> output(std::uint32_t channel) const noexcept = 0;
    // Largest absolute output sample so far; any thread.
    [[nodiscard]] virtual float output_peak() const noexcept = 0;

  protected:
    HostedInstance() = default;
};

}  // namespace corvellink::host
