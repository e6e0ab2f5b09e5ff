#pragma once
// The host as an instance's framework sees it: its mandatory callbacks and the optional
// extensions, fetched once on first use. The host may not be asked for extensions while it
// creates the plug-in, only from the plug-in's init on, so nothing is fetched before
// `allow_queries` (called when init begins).

#include <atomic>
#include <mutex>

#include "corvellink_plugin/clap/ext/gui.hpp"
#include "corvellink_plugin/clap/ext/host_support.hpp"
#include "corvellink_plugin/clap/ext/latency.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"
#include "corvellink_plugin/clap/host.hpp"

namespace corvellink::plugin {

class HostProxy {
  public:
    explicit HostProxy(const clap::Host* host) noexcept : host_(host) {}
    HostProxy(const HostProxy&) = delete;
    HostProxy& operator=(const HostProxy&) = delete;

    [[nodiscard]] const clap::Host* host() const noexcept { return host_; }

    // From now on the extensions may be fetched. Any thread.
    void allow_queries() noexcept { allowed_.store(true, std::memory_order_release); }

    // Fetches every extension if queries are allowed and it has not happened yet. Main
    // thread (or any thread but the audio thread: it may call into the host and wait).
    void fetch() noexcept;

    // The extensions, null when the host offers none (or before they may be fetched).
    // Each fetches first; never call them on the audio thread.
    [[nodiscard]] const clap::HostThreadCheck* thread_check() noexcept;
    [[nodiscard]] const clap::HostLog* log() noexcept;
    [[nodiscard]] const clap::HostLatency* latency() noexcept;
    [[nodiscard]] const clap::HostState* state() noexcept;
    [[nodiscard]] const clap::HostGui* gui() noexcept;
    [[nodiscard]] const clap::HostTimerSupport* timer_support() noexcept;
    [[nodiscard]] const clap::HostPosixFdSupport* posix_fd_support() noexcept;

    // Whether the caller runs on the host's main or audio thread; true when the host cannot
    // tell (no thread-check extension, or not fetched yet). Any thread: they never fetch,
    // so the audio thread can ask as well.
    [[nodiscard]] bool is_main_thread() const noexcept;
    [[nodiscard]] bool is_audio_thread() const noexcept;

    // Tells the host's log, when it has one. Main thread.
    void log_to_host(clap::LogSeverity severity, const char* message) noexcept;
    // Tells the host that the state changed. Main thread.
    void mark_dirty() noexcept;

  private:
    template <class T>
    const T* extension(const char* id) const noexcept;

    const clap::Host* host_;
    std::atomic<bool> allowed_{false};
    std::once_flag once_;
    // Written once inside `once_`, then only read; the release store of `fetched_` publishes
    // them to threads that did not take part in the once.
    std::atomic<bool> fetched_{false};
    std::atomic<const clap::HostThreadCheck*> thread_check_{nullptr};
    const clap::HostLog* log_ = nullptr;
    const clap::HostLatency* latency_ = nullptr;
    const clap::HostState* state_ = nullptr;
    const clap::HostGui* gui_ = nullptr;
    const clap::HostTimerSupport* timer_support_ = nullptr;
    const clap::HostPosixFdSupport* posix_fd_support_ = nullptr;
};

}  // namespace corvellink::plugin
