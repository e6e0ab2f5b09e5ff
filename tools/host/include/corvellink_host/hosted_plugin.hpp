#pragma once
// One plug-in instance driven the way a strict host drives it: created and initialised on
// the main thread, activated with a rate and block range, processed on an audio thread with
// outputs pre-filled with NaN and fenced by guard samples, its state saved and loaded through
// streams that move only a few bytes per call. Every breach of the contract found on the way
// is recorded in violations().

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvellink_host/guarded_channel.hpp"
#include "corvellink_host/host_context.hpp"
#include "corvellink_host/hosted_instance.hpp"
#include "corvellink_host/plugin_library.hpp"
#include "corvellink_host/state_streams.hpp"
#include "corvellink_host/violations.hpp"
#include "corvellink_plugin/clap/ext/audio_ports.hpp"
#include "corvellink_plugin/clap/ext/audio_ports_config.hpp"
#include "corvellink_plugin/clap/ext/latency.hpp"
#include "corvellink_plugin/clap/ext/params.hpp"
#include "corvellink_plugin/clap/ext/remote_controls.hpp"
#include "corvellink_plugin/clap/ext/render.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"
#include "corvellink_plugin/clap/plugin.hpp"

namespace corvellink::host {

class HostedPlugin final : public HostedInstance {
  public:
    // Main thread. Creates the instance with the given id under a host of its own and calls
    // init. Throws HostError when the instance cannot be made or refuses init.
    HostedPlugin(const PluginLibrary& library, std::string_view plugin_id,
                 HostOptions options = {});
    // Main thread. Deactivates an active instance and destroys it.
    ~HostedPlugin() override;

    [[nodiscard]] const clap::Plugin* plugin() const noexcept { return plugin_; }
    [[nodiscard]] const clap::PluginDescriptor& descriptor() const noexcept { return *descriptor_; }
    [[nodiscard]] Violations& violations() noexcept override { return violations_; }
    [[nodiscard]] const Violations& violations() const noexcept { return violations_; }
    [[nodiscard]] HostContext& host() noexcept { return host_; }

    // The extensions fetched after init; null when not offered or when a function the host
    // calls is null (which is recorded as a breach).
    [[nodiscard]] const clap::PluginAudioPorts* audio_ports() const noexcept { return ports_; }
    [[nodiscard]] const clap::PluginAudioPortsConfig* audio_ports_config() const noexcept {
        return ports_config_;
    }
    [[nodiscard]] const clap::PluginLatency* latency() const noexcept { return latency_; }
    [[nodiscard]] const clap::PluginTail* tail() const noexcept { return tail_; }
    [[nodiscard]] const clap::PluginParams* params() const noexcept { return params_; }
    [[nodiscard]] const clap::PluginState* state() const noexcept { return state_; }
    [[nodiscard]] const clap::PluginRender* render() const noexcept { return render_; }
    [[nodiscard]] const clap::PluginRemoteControls* remote_controls() const noexcept {
        return remote_controls_;
    }
    // Main thread. Asks the plug-in for an extension by id, as is.
    [[nodiscard]] const void* extension(const char* id);

    // --- main thread -------------------------------------------------------------------

    // Allocates the buffers for `max_frames`, then activates. False when the plug-in
    // refuses. Throws std::logic_error when already active.
    bool activate(double sample_rate, std::uint32_t min_frames, std::uint32_t max_frames,
                  BufferMode mode = BufferMode::separate) override;
    // Throws std::logic_error when not active. Allowed while processing was not stopped.
    void deactivate() override;
    // False when the plug-in has no render extension or refuses the mode.
    bool set_render_mode(clap::RenderMode mode);
    // The saved state, written through a stream of at most 23 bytes per call that fails
    // after `fail_after` bytes; nothing when there is no state extension or the save fails.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> save_state(
        std::uint64_t fail_after = never) override;
    // Loads through a stream of at most 17 bytes per read that fails after `fail_after`.
    bool load_state(std::span<const std::uint8_t> bytes, std::uint64_t fail_after = never) override;
    // Sets the persisted network the way a host changes a setting it has no parameter for:
    // saves the state, rewrites its "network" field and loads it back. Throws HostError.
    // Calls on_main_thread when the plug-in asked for a callback. True when it did.
    bool pump_main_thread() override;

    [[nodiscard]] bool active() const noexcept { return active_.load(); }
    [[nodiscard]] bool is_active() const noexcept override { return active(); }
    bool render_offline() override { return set_render_mode(clap::render_offline); }
    [[nodiscard]] bool take_restart() noexcept override { return host_.take_restart_request(); }
    [[nodiscard]] std::unique_ptr<HostedEditor> make_editor() override;
    [[nodiscard]] bool processing() const noexcept { return processing_.load(); }
    [[nodiscard]] double sample_rate() const noexcept { return rate_; }
    [[nodiscard]] std::uint32_t max_frames() const noexcept { return max_frames_; }
    [[nodiscard]] BufferMode buffer_mode() const noexcept { return mode_; }
    // Channels of the main ports, known from activation on.
    [[nodiscard]] std::uint32_t input_channels() const noexcept override;
    [[nodiscard]] std::uint32_t output_channels() const noexcept override;

    // --- audio thread ------------------------------------------------------------------

    bool start_processing() override;
    void stop_processing() override;
    void reset();
    // Audio thread: no locks, no allocation. Processes `frames` frames of `input` (one
    // pointer per channel of the main input; missing or null channels are silence) and
    // checks the outputs. The status the plug-in returned, or process_error when the host
    // could not make the call (recorded).
    clap::ProcessStatus process(std::span<const float* const> input, std::uint32_t frames) noexcept;
    void process_block(std::span<const float* const> input,
                       std::uint32_t frames) noexcept override {
        (void)process(input, frames);
    }
    // The main output's channel after the last process call (its frames).
    [[nodiscard]] std::span<const float> output(std::uint32_t channel) const noexcept override;

    // Figures of the process calls since activation; safe to read from any thread.
    [[nodiscard]] std::uint64_t calls() const noexcept { return calls_.load(); }
    [[nodiscard]] std::uint64_t frames_processed() const noexcept { return frames_.load(); }
    // UINT32_MAX before the first call.
    [[nodiscard]] std::uint32_t smallest_block() const noexcept { return smallest_.load(); }
    [[nodiscard]] std::uint32_t largest_block() const noexcept { return largest_.load(); }
    // Largest absolute output sample since the instance was made.
    [[nodiscard]] float output_peak() const noexcept override { return peak_.load(); }

  private:
    struct Port {
        std::uint32_t channel_count = 0;
        std::vector<GuardedChannel> channels;
        std::vector<float*> pointers;
        clap::AudioBuffer buffer{};
    };

    void check_main(const char* breach) noexcept;
    void check_audio(const char* breach) noexcept;
    void fetch_extensions();
    template <class T>
    void take(const T*& slot, const char* id);
    std::vector<Port> make_ports(bool is_input);
    void check_outputs(std::uint32_t frames) noexcept;
    void check_inputs(std::span<const float* const> input, std::uint32_t frames) noexcept;

    Violations violations_;
    HostContext host_;
    const clap::PluginDescriptor* descriptor_ = nullptr;
    const clap::Plugin* plugin_ = nullptr;

    const clap::PluginAudioPorts* ports_ = nullptr;
    const clap::PluginAudioPortsConfig* ports_config_ = nullptr;
    const clap::PluginLatency* latency_ = nullptr;
    const clap::PluginTail* tail_ = nullptr;
    const clap::PluginParams* params_ = nullptr;
    const clap::PluginState* state_ = nullptr;
    const clap::PluginRender* render_ = nullptr;
    const clap::PluginRemoteControls* remote_controls_ = nullptr;

    std::atomic<bool> active_{false};
    std::atomic<bool> processing_{false};
    double rate_ = 0;
    std::uint32_t max_frames_ = 0;
    BufferMode mode_ = BufferMode::separate;
    std::vector<Port> inputs_;
    std::vector<Port> outputs_;
    std::vector<clap::AudioBuffer> in_buffers_;
    std::vector<clap::AudioBuffer> out_buffers_;
    std::uint32_t last_frames_ = 0;
    std::int64_t steady_time_ = 0;

    std::atomic<std::uint64_t> calls_{0};
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint32_t> smallest_{UINT32_MAX};
    std::atomic<std::uint32_t> largest_{0};
    std::atomic<float> peak_{0.0f};
};

// Runs `body` on a new thread that the host's thread check answers as an audio thread, and
// waits for it. An exception thrown by `body` is thrown again here.
void run_on_audio_thread(const std::function<void()>& body);

}  // namespace corvellink::host
