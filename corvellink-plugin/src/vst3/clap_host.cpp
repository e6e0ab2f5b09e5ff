/*
 * Connects a CLAP instance to the Component that drives it. A host record carries the Component in
 * host_data. Calls from the instance enter through the static functions of HostCalls, which
 * recover the Component with Component::from and forward to it, or do nothing where VST3 has no
 * counterpart. Timers and descriptor watches go on to the VST3 run loop through handler objects
 * kept in timers_ and fds_, and come back through on_timer and on_fd. Main-thread callbacks are
 * only flagged when requested; run_callback delivers them later from other entry points.
 */
#include "vst3/clap_host.hpp"

#include <algorithm>
#include <cstring>

#include "corvellink_plugin/clap/ext/host_support.hpp"
#include "corvellink_plugin/clap/ext/latency.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"
#include "vst3/component.hpp"
#include "vst3/run_loop_handlers.hpp"

namespace corvellink::plugin::vst3 {
namespace {

// Plain static functions whose addresses fill the CLAP tables. They hold no state: what they need
// comes from the host pointer, so one set of tables serves every Component.
struct HostCalls {
    static const void* get_extension(const clap::Host* host, const char* id) noexcept;
    static void request_restart(const clap::Host*) noexcept {
        // The instance never asks; a restart would need the host's deactivation anyway.
    }
    static void request_process(const clap::Host*) noexcept {
        // A VST3 host processes continuously while active.
    }
    static void request_callback(const clap::Host* host) noexcept {
        // Only sets a flag in the Component, so on_main_thread does not run inside the instance's
        // own request.
        if (Component* c = Component::from(host)) c->request_callback();
    }

    // Any thread, the audio thread too: a load and a comparison.
    static bool is_main_thread(const clap::Host* host) noexcept {
        const Component* c = Component::from(host);
        // Main thread here means any thread that is not currently marked by an AudioCall. Without
        // a Component both thread checks answer false.
        return c != nullptr && !c->is_audio_thread();
    }
    static bool is_audio_thread(const clap::Host* host) noexcept {
        const Component* c = Component::from(host);
        return c != nullptr && c->is_audio_thread();
    }

    static void log(const clap::Host*, clap::LogSeverity, const char*) noexcept {
        // The instance writes its own log; a VST3 host has no log to pass it to.
    }

    static void latency_changed(const clap::Host* host) noexcept {
        if (Component* c = Component::from(host)) c->latency_changed();
    }
    static void mark_dirty(const clap::Host*) noexcept {
        // VST3 hosts learn of changed state by asking for it when they save.
    }

    static bool register_timer(const clap::Host* host, std::uint32_t period_ms,
                               clap::Id* timer_id) noexcept {
        Component* c = Component::from(host);
        // The null test for timer_id sits here because Component::register_timer writes through it
        // unchecked.
        return c != nullptr && timer_id != nullptr && c->register_timer(period_ms, timer_id);
    }
    static bool unregister_timer(const clap::Host* host, clap::Id timer_id) noexcept {
        Component* c = Component::from(host);
        return c != nullptr && c->unregister_timer(timer_id);
    }
    static bool register_fd(const clap::Host* host, int fd, clap::PosixFdFlags flags) noexcept {
        Component* c = Component::from(host);
        return c != nullptr && c->register_fd(fd, flags);
    }
    static bool modify_fd(const clap::Host* host, int fd, clap::PosixFdFlags flags) noexcept {
        Component* c = Component::from(host);
        return c != nullptr && c->modify_fd(fd, flags);
    }
    static bool unregister_fd(const clap::Host* host, int fd) noexcept {
        Component* c = Component::from(host);
        return c != nullptr && c->unregister_fd(fd);
    }

    // The extension tables have static storage, so a pointer handed out by get_extension stays
    // valid for as long as the module is loaded and the instance may keep it.
    static constexpr clap::HostThreadCheck thread_check{&is_main_thread, &is_audio_thread};
    static constexpr clap::HostLog host_log{&log};
    static constexpr clap::HostLatency latency{&latency_changed};
    static constexpr clap::HostState state{&mark_dirty};
    static constexpr clap::HostTimerSupport timers{&register_timer, &unregister_timer};
    static constexpr clap::HostPosixFdSupport fds{&register_fd, &modify_fd, &unregister_fd};
};

const void* HostCalls::get_extension(const clap::Host*, const char* id) noexcept {
    if (id == nullptr) return nullptr;
    // Ids are compared by text, since the instance may pass its own copy of the string at another
    // address. An id that matches none gets null, which tells a CLAP plug-in that the extension is
    // not offered.
    const auto is = [id](const char* known) { return std::strcmp(id, known) == 0; };
    if (is(clap::ext_thread_check)) return &thread_check;
    if (is(clap::ext_log)) return &host_log;
    if (is(clap::ext_latency)) return &latency;
    if (is(clap::ext_state)) return &state;
    if (is(clap::ext_timer_support)) return &timers;
    if (is(clap::ext_posix_fd_support)) return &fds;
    return nullptr;
}

}  // namespace

clap::Host clap_host_for(Component* component, const clap::PluginDescriptor& descriptor) noexcept {
    clap::Host host{};
    host.clap_version = clap::version;
    // Component::from casts this void pointer straight back, so it must be stored as exactly a
    // Component pointer and not as one of its base classes, whose addresses may differ.
    host.host_data = component;
    host.name = "Corvel Link VST3 face";
    // Only the pointers are copied from the descriptor, so its strings must outlive the host
    // record.
    host.vendor = descriptor.vendor;
    host.url = descriptor.url;
    host.version = descriptor.version;
    host.get_extension = &HostCalls::get_extension;
    host.request_restart = &HostCalls::request_restart;
    host.request_process = &HostCalls::request_process;
    host.request_callback = &HostCalls::request_callback;
    return host;
}

// --- the Component's host side -----------------------------------------------------------

Component* Component::from(const clap::Host* host) noexcept {
    return host != nullptr ? static_cast<Component*>(host->host_data) : nullptr;
}

bool Component::is_audio_thread() const noexcept {
    // A cleared slot holds the default thread id, which equals no running thread. Relaxed order is
    // enough: a thread only needs to recognise its own id, and it wrote that itself.
    return audio_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void Component::latency_changed() noexcept {
    // The handler is null until the host sets one and again after the last terminate; a latency
    // change in between is not announced, and the host reads the value with get_latency_samples.
    if (handler_ != nullptr) (void)handler_->restart_component(abi::restart_latency_changed);
}

void Component::request_callback() noexcept {
    // Several requests before the next run_callback merge into one call.
    callback_requested_.store(true, std::memory_order_release);
}

void Component::run_callback() noexcept {
    // The flag is cleared before the call, so a request made from within on_main_thread stays
    // pending for the next round. While plugin_ is null, as during the instance's init, the
    // exchange is skipped and the request is kept.
    if (plugin_ != nullptr && callback_requested_.exchange(false, std::memory_order_acq_rel)) {
        plugin_->on_main_thread(plugin_);
    }
}

bool Component::register_timer(std::uint32_t period_ms, clap::Id* timer_id) noexcept {
    // Without the host's run loop the instance drives its editor by itself.
    if (run_loop_ == nullptr || timer_ext_ == nullptr || timer_ext_->on_timer == nullptr) {
        return false;
    }
    try {
        // Room is made before the run loop learns of the handler, so the push_back below cannot
        // throw in a noexcept function and leave a registered timer without an entry.
        timers_.reserve(timers_.size() + 1);
    } catch (...) {
        return false;
    }
    // The id is used up even if a later step fails. Gaps do no harm, because ids are only looked
    // up in timers_.
    const clap::Id id = next_timer_id_++;
    auto* handler = new (std::nothrow) TimerHandler(*this, id);
    if (handler == nullptr) return false;
    // A period of 0 ms is raised to 1.
    if (run_loop_->register_timer(handler, std::max<std::uint32_t>(period_ms, 1)) !=
        abi::result_ok) {
        handler->release();
        return false;
    }
    // The entry keeps the reference obtained with new; unregister_timer or
    // drop_run_loop_registrations gives it back. The caller's id is written only once everything
    // has succeeded.
    timers_.push_back({id, handler});
    *timer_id = id;
    return true;
}

bool Component::unregister_timer(clap::Id timer_id) noexcept {
    const auto it = std::find_if(timers_.begin(), timers_.end(),
                                 [timer_id](const TimerEntry& t) { return t.id == timer_id; });
    if (it == timers_.end()) return false;
    // The run loop lets go of the handler first, and only then is our reference released.
    if (run_loop_ != nullptr) (void)run_loop_->unregister_timer(it->handler);
    it->handler->release();
    timers_.erase(it);
    return true;
}

bool Component::register_fd(int fd, clap::PosixFdFlags flags) noexcept {
    // The run loop reports readiness to read only.
    if (run_loop_ == nullptr || fd_ext_ == nullptr || fd_ext_->on_fd == nullptr || fd < 0 ||
        (flags & clap::posix_fd_read) == 0) {
        return false;
    }
    // The descriptor is the key for modify_fd and unregister_fd, so it may occur only once in
    // fds_.
    if (std::any_of(fds_.begin(), fds_.end(), [fd](const FdEntry& f) { return f.fd == fd; })) {
        return false;
    }
    try {
        // Same order as for timers: reserve, create, register, then store, so that a failure at
        // any step leaves no half-made entry.
        fds_.reserve(fds_.size() + 1);
    } catch (...) {
        return false;
    }
    auto* handler = new (std::nothrow) FdHandler(*this, fd);
    if (handler == nullptr) return false;
    if (run_loop_->register_event_handler(handler, fd) != abi::result_ok) {
        handler->release();
        return false;
    }
    fds_.push_back({fd, handler});
    return true;
}

bool Component::modify_fd(int fd, clap::PosixFdFlags flags) noexcept {
    const bool known =
        std::any_of(fds_.begin(), fds_.end(), [fd](const FdEntry& f) { return f.fd == fd; });
    // The run loop has no flags to change, so the registration stays as it is and the answer only
    // says whether the new flags still include reading.
    return known && (flags & clap::posix_fd_read) != 0;
}

bool Component::unregister_fd(int fd) noexcept {
    const auto it =
        std::find_if(fds_.begin(), fds_.end(), [fd](const FdEntry& f) { return f.fd == fd; });
    if (it == fds_.end()) return false;
    if (run_loop_ != nullptr) (void)run_loop_->unregister_event_handler(it->handler);
    it->handler->release();
    fds_.erase(it);
    return true;
}

void Component::on_timer(clap::Id timer_id) noexcept {
    // Timer ticks double as a chance to deliver a pending main-thread callback, before the timer
    // itself is reported.
    run_callback();
    timer_ext_->on_timer(plugin_, timer_id);
}

void Component::on_fd(int fd) noexcept {
    // The extension and its on_fd were checked in register_fd, without which no handler would
    // exist to get here.
    fd_ext_->on_fd(plugin_, fd, clap::posix_fd_read);
}

}  // namespace corvellink::plugin::vst3
