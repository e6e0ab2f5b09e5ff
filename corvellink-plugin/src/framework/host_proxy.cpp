/*
 * The host's extension tables are looked up in a single pass and cached. Each getter calls fetch()
 * and then returns its cached pointer, or null while fetched_ is still false. The two thread
 * queries skip fetch() and read only the atomic thread_check_, which is why that pointer is atomic
 * while the others are plain.
 */
#include "framework/host_proxy.hpp"

namespace corvellink::plugin {

template <class T>
const T* HostProxy::extension(const char* id) const noexcept {
    if (host_ == nullptr || host_->get_extension == nullptr) return nullptr;
    // The cast is unchecked, so T has to be the table type that belongs to the id.
    return static_cast<const T*>(host_->get_extension(host_, id));
}

void HostProxy::fetch() noexcept {
    // This test stays outside call_once so that a call made too early does not use up the once; a
    // later call can still fetch.
    if (!allowed_.load(std::memory_order_acquire)) return;
    if (fetched_.load(std::memory_order_acquire)) return;
    try {
        // Threads that arrive during the first fetch wait here until it has finished.
        std::call_once(once_, [this] {
            // A table with a missing function counts as no table: the checks below then need
            // no second look.
            const auto* check = extension<clap::HostThreadCheck>(clap::ext_thread_check);
            if (check != nullptr &&
                (check->is_main_thread == nullptr || check->is_audio_thread == nullptr)) {
                check = nullptr;
            }
            log_ = extension<clap::HostLog>(clap::ext_log);
            if (log_ != nullptr && log_->log == nullptr) log_ = nullptr;
            latency_ = extension<clap::HostLatency>(clap::ext_latency);
            if (latency_ != nullptr && latency_->changed == nullptr) latency_ = nullptr;
            state_ = extension<clap::HostState>(clap::ext_state);
            if (state_ != nullptr && state_->mark_dirty == nullptr) state_ = nullptr;
            // These three tables are kept as the host gave them, without a look at their
            // functions. A caller has to test the ones it needs, as GuiShell::set_parent does for
            // the timer and the descriptor watch.
            gui_ = extension<clap::HostGui>(clap::ext_gui);
            timer_support_ = extension<clap::HostTimerSupport>(clap::ext_timer_support);
            posix_fd_support_ = extension<clap::HostPosixFdSupport>(clap::ext_posix_fd_support);
            // The local pointer is published only after its functions were checked, so the thread
            // queries can call through it with just a null test.
            thread_check_.store(check, std::memory_order_release);
            // This store comes last: a thread that sees true also sees every pointer written above
            // it.
            fetched_.store(true, std::memory_order_release);
        });
    } catch (...) {
        // call_once reports a failure to start a thread-safe once as system_error; the
        // extensions then stay absent.
    }
}

const clap::HostThreadCheck* HostProxy::thread_check() noexcept {
    fetch();
    return thread_check_.load(std::memory_order_acquire);
}

const clap::HostLog* HostProxy::log() noexcept {
    fetch();
    // The plain pointer is read only after fetched_ is seen as true; reading it earlier could race
    // with the write inside the once. The getters below follow the same pattern.
    return fetched_.load(std::memory_order_acquire) ? log_ : nullptr;
}

const clap::HostLatency* HostProxy::latency() noexcept {
    fetch();
    return fetched_.load(std::memory_order_acquire) ? latency_ : nullptr;
}

const clap::HostState* HostProxy::state() noexcept {
    fetch();
    return fetched_.load(std::memory_order_acquire) ? state_ : nullptr;
}

const clap::HostGui* HostProxy::gui() noexcept {
    fetch();
    return fetched_.load(std::memory_order_acquire) ? gui_ : nullptr;
}

const clap::HostTimerSupport* HostProxy::timer_support() noexcept {
    fetch();
    return fetched_.load(std::memory_order_acquire) ? timer_support_ : nullptr;
}

const clap::HostPosixFdSupport* HostProxy::posix_fd_support() noexcept {
    fetch();
    return fetched_.load(std::memory_order_acquire) ? posix_fd_support_ : nullptr;
}

bool HostProxy::is_main_thread() const noexcept {
    const auto* check = thread_check_.load(std::memory_order_acquire);
    // Without a table this and is_audio_thread both answer true, so a true result from one does
    // not rule out the other.
    return check == nullptr || check->is_main_thread(host_);
}

bool HostProxy::is_audio_thread() const noexcept {
    const auto* check = thread_check_.load(std::memory_order_acquire);
    return check == nullptr || check->is_audio_thread(host_);
}

void HostProxy::log_to_host(clap::LogSeverity severity, const char* message) noexcept {
    // log() may trigger the first fetch; if the host has no usable log, the message is dropped
    // silently.
    if (const auto* host_log = log()) host_log->log(host_, severity, message);
}

void HostProxy::mark_dirty() noexcept {
    if (const auto* host_state = state()) host_state->mark_dirty(host_);
}

}  // namespace corvellink::plugin
