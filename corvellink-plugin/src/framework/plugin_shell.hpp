#pragma once
// The object behind each `clap::Plugin` the factory hands out. Its static trampolines (in
// plugin_shell.cpp, the plug-in's every C entry but the library entry and the factory) take
// the host's calls, check the host's side of the contract (state and, in strict builds,
// thread) and forward to the ABI-free `Instance` and, for the GUI, to `GuiShell`.
//
// Lifecycle calls and the process call are kept apart by a gate without a lock: the main
// thread raises `busy` and waits (sleeping briefly) until the audio thread is out of the
// process call; an audio thread that meets `busy` outputs silence for that block. The audio
// thread so never blocks and never wakes a waiter.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvellink_plugin/clap/ext/render.hpp"
#include "corvellink_plugin/clap/host.hpp"
#include "corvellink_plugin/clap/plugin.hpp"
#include "framework/host_proxy.hpp"
#include "framework/instance.hpp"
#include "framework/log.hpp"

namespace corvellink::plugin {

class GuiShell;

// Host-side checks that cost a call into the host (thread identity) and the log lines for
// contract breaches are compiled in only when this is true. State checks always run: they
// keep a misbehaving host from driving the instance into an invalid state.
#if defined(CORVELLINK_STRICT_CLAP) && CORVELLINK_STRICT_CLAP
inline constexpr bool strict_clap = true;
#else
inline constexpr bool strict_clap = false;
#endif

// The one audio-port layout of an instance: a main input and a main output of `channels`
// channels each.
struct PortLayout {
    std::uint32_t channels = 0;       // 1 to max_channels
    const char* port_type = nullptr;  // static text ("mono", "stereo") or null: no type
    std::string config_name;          // name of the one audio-ports configuration
};

class PluginShell {
  public:
    static constexpr std::uint32_t max_channels = 16;
    static constexpr clap::Id input_port_id = 0;
    static constexpr clap::Id output_port_id = 1;

    enum class State : std::uint8_t { created, initialized, active, processing };

    // The plug-in the host sees, or null when `host` or `instance` is null, the layout has
    // no channels or more than max_channels, or memory runs out. `descriptor` must outlive
    // the plug-in. Queries nothing from the host.
    [[nodiscard]] static const clap::Plugin* create(const clap::PluginDescriptor* descriptor,
                                                    const clap::Host* host,
                                                    std::unique_ptr<Instance> instance,
                                                    PortLayout layout) noexcept;

    // The shell behind a plug-in that `create` returned; null for null.
    [[nodiscard]] static PluginShell* from(const clap::Plugin* plugin) noexcept;

    PluginShell(const PluginShell&) = delete;
    PluginShell& operator=(const PluginShell&) = delete;
    ~PluginShell();

    [[nodiscard]] const clap::Plugin* plugin() const noexcept { return &plugin_; }
    [[nodiscard]] State state() const noexcept { return state_.load(); }
    [[nodiscard]] const PortLayout& layout() const noexcept { return layout_; }
    [[nodiscard]] HostProxy& host() noexcept { return host_; }
    [[nodiscard]] Instance& instance() noexcept { return *instance_; }
    // The editor's side ("clap.gui" and the host's timer and fd that drive it), made on
    // first use. Main thread; throws when memory runs out.
    [[nodiscard]] GuiShell& gui();

    // The configuration of the last successful activation; kept across deactivation.
    // Main thread.
    [[nodiscard]] const std::optional<BufferConfig>& last_config() const noexcept {
        return last_config_;
    }
    // Calls the host made against the contract (wrong state; wrong thread in strict builds).
    [[nodiscard]] std::uint64_t contract_violations() const noexcept {
        return violations_.load(std::memory_order_relaxed);
    }

  private:
    friend struct ShellCalls;

    PluginShell(const clap::PluginDescriptor* descriptor, const clap::Host* host,
                std::unique_ptr<Instance> instance, PortLayout layout) noexcept;

    // Main thread: counts and (strict builds) logs a breach of the contract.
    void violation(const char* what) noexcept;
    // Audio thread: counts only (no lock, no allocation).
    void audio_violation() noexcept { violations_.fetch_add(1, std::memory_order_relaxed); }
    // Strict builds: false (after a violation) when the caller is not on the expected thread.
    bool on_main_thread(const char* call) noexcept;
    bool on_audio_thread() noexcept;

    // The lifecycle side of the gate. Main thread; never nested.
    void enter_lifecycle() noexcept;
    void leave_lifecycle() noexcept;
    // Closes an active instance; gate held by the caller.
    void deactivate_locked() noexcept;

    LoggerUse log_use_;  // first in, last out: the instance may log while it closes
    clap::Plugin plugin_{};
    HostProxy host_;
    std::unique_ptr<Instance> instance_;
    const PortLayout layout_;
    std::unique_ptr<GuiShell> gui_;  // main thread; closed before the instance goes

    std::atomic<State> state_{State::created};
    // The mode the next activation passes on (set by the host through "clap.render").
    std::atomic<ProcessMode> render_mode_{ProcessMode::realtime};
    std::optional<BufferConfig> last_config_;  // main thread only
    std::atomic<std::uint64_t> violations_{0};

    // The gate: both sequentially consistent, so that each side sees the other's flag
    // before it goes on (the store-then-load order of both sides must not be reordered).
    std::atomic<bool> busy_{false};
    std::atomic<bool> in_process_{false};
};

}  // namespace corvellink::plugin
