#pragma once
// One VST3 instance driven the way a strict host drives it: made from its class and
// initialised with the host's context on the main thread; buses arranged, processing set
// up and the component activated; processed on the audio thread with NaN in every output
// sample and guard samples around every buffer; its component state saved and loaded
// through streams that move only a few bytes per call. Breaches go to violations().

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "corvellink_host/guarded_channel.hpp"
#include "corvellink_host/host_context.hpp"
#include "corvellink_host/hosted_instance.hpp"
#include "corvellink_host/vst3_module.hpp"
#include "corvellink_host/vst3_objects.hpp"
#include "corvellink_plugin/vst3/component.hpp"
#include "corvellink_plugin/vst3/controller.hpp"
#include "corvellink_plugin/vst3/processor.hpp"

namespace corvellink::host {

// The speaker arrangement of a bus of `channels` channels; 0 when there is none we know.
[[nodiscard]] vst3::SpeakerArrangement arrangement_for(std::uint32_t channels) noexcept;

class Vst3Plugin final : public HostedInstance {
  public:
    // Main thread. Creates and initialises an instance of `cls`. Throws HostError when it
    // cannot be made or refuses initialize.
    Vst3Plugin(Vst3Module& module, const Vst3Class& cls, HostOptions options = {});
    // Main thread. Deactivates, terminates and releases the instance, then checks the
    // host's own objects were let go.
    ~Vst3Plugin() override;

    [[nodiscard]] Violations& violations() noexcept override { return violations_; }
    // Where breaches seen at or after the instance's end go (the module's): the host's
    // objects may outlive the instance when the plug-in keeps them.
    [[nodiscard]] Violations& lasting_violations() noexcept { return lasting_; }
    [[nodiscard]] vst3::IComponent* component() const noexcept { return component_; }
    [[nodiscard]] vst3::IAudioProcessor* processor() const noexcept { return processor_; }
    // Null when the component is not its own controller.
    [[nodiscard]] vst3::IEditController* controller() const noexcept { return controller_; }
    [[nodiscard]] bool offers_run_loop() const noexcept { return options_.offer_extensions; }

    bool activate(double sample_rate, std::uint32_t min_frames, std::uint32_t max_frames,
                  BufferMode mode = BufferMode::separate) override;
    void deactivate() override;
    [[nodiscard]] bool is_active() const noexcept override { return active_.load(); }
    bool render_offline() override;
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> save_state(
        std::uint64_t fail_after = never) override;
    bool load_state(std::span<const std::uint8_t> bytes, std::uint64_t fail_after = never) override;
    bool pump_main_thread() override { return false; }
    [[nodiscard]] bool take_restart() noexcept override { return handler_->take_restart(); }
    [[nodiscard]] std::unique_ptr<HostedEditor> make_editor() override;
    [[nodiscard]] std::uint32_t input_channels() const noexcept override { return in_.count; }
    [[nodiscard]] std::uint32_t output_channels() const noexcept override { return out_.count; }

    bool start_processing() override;
    void stop_processing() override;
    void process_block(std::span<const float* const> input, std::uint32_t frames) noexcept override;
    [[nodiscard]] std::span<const float> output(std::uint32_t channel) const noexcept override;
    [[nodiscard]] float output_peak() const noexcept override { return peak_.load(); }
    [[nodiscard]] std::uint64_t calls() const noexcept { return calls_.load(); }

  private:
    struct Bus {
        std::uint32_t count = 0;
        std::vector<GuardedChannel> channels;
        std::vector<float*> pointers;  // each channel's data
        vst3::AudioBusBuffers buffers{};
    };

    void check_main(const char* breach) noexcept;
    std::uint32_t main_bus_channels(vst3::BusDirection direction);
    void allocate(Bus& bus, std::size_t capacity);
    void fill_inputs(std::span<const float* const> input, std::uint32_t frames) noexcept;
    void check_outputs(std::uint32_t frames) noexcept;
    void check_inputs(std::span<const float* const> input, std::uint32_t frames) noexcept;
    void release_instance() noexcept;

    Violations violations_;
    Violations& lasting_;
    HostOptions options_;
    std::thread::id main_;
    std::unique_ptr<ComponentHandler> handler_;
    vst3::IComponent* component_ = nullptr;
    vst3::IAudioProcessor* processor_ = nullptr;
    vst3::IEditController* controller_ = nullptr;
    bool initialized_ = false;

    std::int32_t process_mode_ = vst3::mode_realtime;
    std::atomic<bool> active_{false};
    std::atomic<bool> processing_{false};
    double rate_ = 0;
    std::uint32_t max_frames_ = 0;
    BufferMode mode_ = BufferMode::separate;
    Bus in_;
    Bus out_;
    std::uint32_t last_frames_ = 0;
    std::int64_t position_ = 0;
    vst3::ProcessContext context_{};

    std::atomic<std::uint64_t> calls_{0};
    std::atomic<float> peak_{0.0f};
};

}  // namespace corvellink::host
