#pragma once
// One VST3 plug-in object per CLAP instance: it answers the component, audio-processor and
// edit-controller interfaces at once (a single component) and drives the CLAP instance
// through its C ABI as a host would. It is also that instance's CLAP host (clap_host.cpp):
// thread identity, timers and descriptor watches on the VST3 host's run loop, latency and
// state notices.
//
// Threads: every call but process and set_processing comes on the host's main thread.
// The audio thread sees only `ready_`, `clap_processing_`, `audio_thread_` (atomics) and
// the process structs, which the main thread fills before it publishes `ready_` and does
// not touch while `ready_` is up.

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "corvellink_plugin/clap/entry.hpp"
#include "corvellink_plugin/clap/ext/audio_ports.hpp"
#include "corvellink_plugin/clap/ext/gui.hpp"
#include "corvellink_plugin/clap/ext/host_support.hpp"
#include "corvellink_plugin/clap/ext/latency.hpp"
#include "corvellink_plugin/clap/ext/render.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"
#include "corvellink_plugin/clap/host.hpp"
#include "corvellink_plugin/clap/plugin.hpp"
#include "corvellink_plugin/clap/process.hpp"
#include "corvellink_plugin/vst3/component.hpp"
#include "corvellink_plugin/vst3/controller.hpp"
#include "corvellink_plugin/vst3/processor.hpp"
#include "corvellink_plugin/vst3/run_loop.hpp"

namespace corvellink::plugin::vst3 {

namespace abi = corvellink::vst3;

class View;

// The component's and the controller's state calls have the same name and signature; one
// C++ method would answer both. These two sides keep them apart: the component's goes to
// the instance, the controller's (which has no state of its own) answers empty.
class ComponentSide : public abi::IComponent {
  public:
    abi::Result set_state(abi::IBStream* state) final { return set_component_state_of(state); }
    abi::Result get_state(abi::IBStream* state) final { return get_component_state_of(state); }

  protected:
    ComponentSide() = default;
    ~ComponentSide() = default;
    virtual abi::Result set_component_state_of(abi::IBStream* state) = 0;
    virtual abi::Result get_component_state_of(abi::IBStream* state) = 0;
};

class ControllerSide : public abi::IEditController {
  public:
    abi::Result set_state(abi::IBStream*) final { return abi::result_ok; }
    abi::Result get_state(abi::IBStream*) final { return abi::result_ok; }

  protected:
    ControllerSide() = default;
    ~ControllerSide() = default;
};

class Component final : public ComponentSide,
                        public abi::IAudioProcessor,
                        public ControllerSide,
                        public abi::IProcessContextRequirements {
  public:
    static constexpr std::uint32_t max_channels = 16;

    // A new object holding one reference, with its CLAP instance created and initialised
    // (which opens nothing); null when the CLAP factory refuses or the instance's ports are
    // not one main input and one main output of 1 to 16 channels.
    [[nodiscard]] static Component* create(const clap::PluginFactory& factory,
                                           const clap::PluginDescriptor& descriptor) noexcept;

    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // --- FUnknown (shared by every interface) ---
    abi::Result query_interface(const char* iid, void** object) override;
    std::uint32_t add_ref() override;
    std::uint32_t release() override;

    // --- IPluginBase ---
    abi::Result initialize(abi::FUnknown* context) override;
    abi::Result terminate() override;

    // --- IComponent ---
    abi::Result get_controller_class_id(char* cid) override;
    abi::Result set_io_mode(std::int32_t mode) override;
    std::int32_t get_bus_count(abi::MediaType type, abi::BusDirection dir) override;
    abi::Result get_bus_info(abi::MediaType type, abi::BusDirection dir, std::int32_t index,
                             abi::BusInfo& info) override;
    abi::Result get_routing_info(abi::RoutingInfo& in, abi::RoutingInfo& out) override;
    abi::Result activate_bus(abi::MediaType type, abi::BusDirection dir, std::int32_t index,
                             abi::TBool state) override;
    abi::Result set_active(abi::TBool state) override;
    // IComponent's set_state and get_state: the instance's state through its CLAP stream.
    abi::Result set_component_state_of(abi::IBStream* state) override;
    abi::Result get_component_state_of(abi::IBStream* state) override;

    // --- IAudioProcessor ---
    abi::Result set_bus_arrangements(abi::SpeakerArrangement* inputs, std::int32_t input_count,
                                     abi::SpeakerArrangement* outputs,
                                     std::int32_t output_count) override;
    abi::Result get_bus_arrangement(abi::BusDirection dir, std::int32_t index,
                                    abi::SpeakerArrangement& arrangement) override;
    abi::Result can_process_sample_size(std::int32_t symbolic_size) override;
    std::uint32_t get_latency_samples() override;
    abi::Result setup_processing(abi::ProcessSetup& setup) override;
    abi::Result set_processing(abi::TBool state) override;
    abi::Result process(abi::ProcessData& data) override;
    std::uint32_t get_tail_samples() override;

    // --- IEditController (the controller has no parameters and no state of its own) ---
    abi::Result set_component_state(abi::IBStream* state) override;
    std::int32_t get_parameter_count() override;
    abi::Result get_parameter_info(std::int32_t index, abi::ParameterInfo& info) override;
    abi::Result get_param_string_by_value(abi::ParamId param, abi::ParamValue normalized,
                                          abi::Char16* string128) override;
    abi::Result get_param_value_by_string(abi::ParamId param, abi::Char16* string,
                                          abi::ParamValue& normalized) override;
    abi::ParamValue normalized_param_to_plain(abi::ParamId param,
                                              abi::ParamValue normalized) override;
    abi::ParamValue plain_param_to_normalized(abi::ParamId param, abi::ParamValue plain) override;
    abi::ParamValue get_param_normalized(abi::ParamId param) override;
    abi::Result set_param_normalized(abi::ParamId param, abi::ParamValue normalized) override;
    abi::Result set_component_handler(abi::IComponentHandler* handler) override;
    abi::IPlugView* create_view(abi::IdString name) override;

    // --- IProcessContextRequirements ---
    std::uint32_t get_process_context_requirements() override;

    // --- for the view (main thread) ---
    [[nodiscard]] const clap::Plugin* plugin() const noexcept { return plugin_; }
    [[nodiscard]] const clap::PluginGui* gui() const noexcept { return gui_; }
    // The run loop the editor's timers and descriptor are registered on while a view is
    // attached; null detaches. Takes its own reference.
    void set_run_loop(abi::IRunLoop* run_loop) noexcept;
    void view_gone(const View* view) noexcept;

    // --- for the CLAP host side (clap_host.cpp) ---
    [[nodiscard]] bool is_audio_thread() const noexcept;
    void latency_changed() noexcept;
    bool register_timer(std::uint32_t period_ms, clap::Id* timer_id) noexcept;
    bool unregister_timer(clap::Id timer_id) noexcept;
    bool register_fd(int fd, clap::PosixFdFlags flags) noexcept;
    bool modify_fd(int fd, clap::PosixFdFlags flags) noexcept;
    bool unregister_fd(int fd) noexcept;
    void request_callback() noexcept;
    // From the run loop's handlers. Main thread.
    void on_timer(clap::Id timer_id) noexcept;
    void on_fd(int fd) noexcept;
    // Runs a pending main-thread callback of the instance. Main thread.
    void run_callback() noexcept;
    [[nodiscard]] static Component* from(const clap::Host* host) noexcept;

    // How many of the instance's timers and descriptors are on a host run loop (tests).
    [[nodiscard]] std::size_t run_loop_registrations() const noexcept {
        return timers_.size() + fds_.size();
    }

  private:
    struct TimerEntry {
        clap::Id id;
        abi::ITimerHandler* handler;
    };
    struct FdEntry {
        int fd;
        abi::IEventHandler* handler;
    };

    explicit Component(const clap::PluginDescriptor& descriptor) noexcept;
    ~Component();

    void deactivate() noexcept;
    void drop_run_loop_registrations() noexcept;
    // Audio thread: no lock, no allocation, no system call.
    void run_clap_process(abi::AudioBusBuffers& out, const abi::AudioBusBuffers* in,
                          std::uint32_t frames) noexcept;

    std::atomic<std::uint32_t> refs_{1};
    clap::Host host_{};
    const clap::Plugin* plugin_ = nullptr;
    const clap::PluginAudioPorts* ports_ = nullptr;
    const clap::PluginState* state_ = nullptr;
    const clap::PluginRender* render_ = nullptr;
    const clap::PluginLatency* latency_ = nullptr;
    const clap::PluginTail* tail_ = nullptr;
    const clap::PluginGui* gui_ = nullptr;
    const clap::PluginTimerSupport* timer_ext_ = nullptr;
    const clap::PluginPosixFdSupport* fd_ext_ = nullptr;

    std::uint32_t channels_ = 0;
    char input_name_[clap::name_size] = {};
    char output_name_[clap::name_size] = {};
    abi::SpeakerArrangement input_arrangement_ = 0;
    abi::SpeakerArrangement output_arrangement_ = 0;

    // Main thread.
    int initialized_ = 0;  // initialize calls not yet matched by terminate
    abi::ProcessSetup setup_{abi::mode_realtime, abi::sample_32, 1024, 44100.0};
    bool active_ = false;
    abi::IComponentHandler* handler_ = nullptr;  // holds a reference
    abi::IRunLoop* run_loop_ = nullptr;          // holds a reference
    std::vector<TimerEntry> timers_;
    std::vector<FdEntry> fds_;
    clap::Id next_timer_id_ = 0;
    const View* view_ = nullptr;
    std::atomic<bool> callback_requested_{false};

    // Shared with the audio thread (see the top of the file).
    std::atomic<bool> ready_{false};
    std::atomic<bool> clap_processing_{false};
    std::atomic<std::thread::id> audio_thread_{};
    std::uint32_t max_block_ = 0;
    std::array<float*, max_channels> in_channels_{};
    std::array<float*, max_channels> out_channels_{};
    clap::AudioBuffer in_buffer_{};
    clap::AudioBuffer out_buffer_{};
    clap::Process process_{};
};

}  // namespace corvellink::plugin::vst3
