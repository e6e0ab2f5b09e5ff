/*
 * Plays the host side of the CLAP interface for a plug-in and notes the breaches it can detect.
 * The callbacks are static functions that, apart from the audio thread query, find their
 * HostContext through host_data and work on that object. Breaches go to violations_, while
 * requests are stored as flags, counters and lists rather than acted on inside the callback. The
 * log is guarded by a mutex, but the timer and descriptor lists have no lock here and rely on
 * check_gui_call to turn away callers off the main thread. Audio threads are known by a
 * thread-local mark that AudioThreadScope sets and restores.
 */
#include "corvellink_host/host_context.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

namespace corvellink::host {
namespace {

// One mark per thread: setting it on one thread says nothing about the others, and a new thread
// starts unmarked.
thread_local bool audio_thread_mark = false;

const char* severity_name(clap::LogSeverity severity) noexcept {
    switch (severity) {
        case clap::log_debug:
            return "debug";
        case clap::log_info:
            return "info";
        case clap::log_warning:
            return "warning";
        case clap::log_error:
            return "error";
        case clap::log_fatal:
            return "fatal";
        case clap::log_host_misbehaving:
            return "host misbehaving";
        case clap::log_plugin_misbehaving:
            return "plug-in misbehaving";
        // The plug-in supplies the value, so it may lie outside the named ones. The result must
        // still be a real string, because log passes it to %s and builds a std::string from it.
        default:
            return "unknown severity";
    }
}

}  // namespace

// The old mark is kept so that scopes can nest: an inner scope saves true and puts true back, and
// only the outer one returns the thread to false.
AudioThreadScope::AudioThreadScope() noexcept : was_(audio_thread_mark) {
    audio_thread_mark = true;
}

AudioThreadScope::~AudioThreadScope() {
    audio_thread_mark = was_;
}

bool on_audio_thread() noexcept {
    return audio_thread_mark;
}

// The constructing thread becomes the main thread for all later checks, so build the context on
// the thread that will make the main-thread calls. host_data holds this object's address, so the
// object must stay where it is for as long as the plug-in may call back.
HostContext::HostContext(Violations& violations, HostOptions options)
    : violations_(violations), options_(options), main_thread_(std::this_thread::get_id()) {
    host_.clap_version = clap::version;
    host_.host_data = this;
    host_.name = host_name;
    host_.vendor = host_vendor;
    host_.url = host_url;
    host_.version = host_version;
    host_.get_extension = &get_extension;
    host_.request_restart = &request_restart;
    host_.request_process = &request_process;
    host_.request_callback = &request_callback;
}

// Returns a copy made under the lock, so the caller can read it while the plug-in goes on logging.
std::vector<std::string> HostContext::log_lines() const {
    std::lock_guard<std::mutex> guard(log_lock_);
    return log_;
}

// Gives null for a null host; the callbacks that use it then return false or null, or do nothing.
HostContext* HostContext::from(const clap::Host* host) noexcept {
    return host != nullptr ? static_cast<HostContext*>(host->host_data) : nullptr;
}

// Records the breach but does not stop the caller, so a request made too early still takes effect.
void HostContext::check_not_in_create(const char* what) noexcept {
    if (in_create_.load()) violations_.record(what);
}

const void* HostContext::get_extension(const clap::Host* host, const char* id) noexcept {
    HostContext* self = from(host);
    if (self == nullptr) return nullptr;
    self->check_not_in_create("host extension asked for inside create_plugin");
    if (id == nullptr) {
        self->violations_.record("host extension asked for with a null id");
        return nullptr;
    }
    // Tested after the null id check, so a null id is recorded even when no extensions are
    // offered.
    if (!self->options_.offer_extensions) return nullptr;
    // The tables are static and shared by all contexts; their functions learn which context is
    // meant from the host pointer passed to them.
    if (std::strcmp(id, clap::ext_thread_check) == 0) return &thread_check_;
    if (std::strcmp(id, clap::ext_log) == 0) return &log_ext_;
    if (std::strcmp(id, clap::ext_state) == 0) return &state_ext_;
    if (std::strcmp(id, clap::ext_latency) == 0) return &latency_ext_;
    if (self->options_.offer_timers) {
        if (std::strcmp(id, clap::ext_timer_support) == 0) return &timer_ext_;
        if (std::strcmp(id, clap::ext_posix_fd_support) == 0) return &fd_ext_;
    }
    return nullptr;
}

void HostContext::request_restart(const clap::Host* host) noexcept {
    if (HostContext* self = from(host)) {
        self->check_not_in_create("request_restart called inside create_plugin");
        // A flag, unlike the counter in request_process: several restart requests before it is
        // cleared look like one.
        self->restart_.store(true);
    }
}

void HostContext::request_process(const clap::Host* host) noexcept {
    if (HostContext* self = from(host)) {
        self->check_not_in_create("request_process called inside create_plugin");
        self->process_.fetch_add(1);
    }
}

void HostContext::request_callback(const clap::Host* host) noexcept {
    if (HostContext* self = from(host)) {
        self->check_not_in_create("request_callback called inside create_plugin");
        self->callback_.store(true);
    }
}

bool HostContext::thread_is_main(const clap::Host* host) noexcept {
    HostContext* self = from(host);
    return self != nullptr && self->is_main_thread();
}

// The host is ignored because the mark belongs to the calling thread, not to a context.
bool HostContext::thread_is_audio(const clap::Host*) noexcept {
    return on_audio_thread();
}

// Takes calls from any thread, hence the lock around log_. A message "x" sent as a warning is kept
// as "warning: x".
void HostContext::log(const clap::Host* host, clap::LogSeverity severity,
                      const char* msg) noexcept {
    HostContext* self = from(host);
    if (self == nullptr) return;
    self->check_not_in_create("host log used inside create_plugin");
    if (msg == nullptr) {
        self->violations_.record("host log called with a null message");
        return;
    }
    if (severity == clap::log_plugin_misbehaving) {
        // The plug-in owning up to a fault of its own is still a fault.
        self->violations_.record("the plug-in logged that it misbehaves");
    } else if (severity == clap::log_host_misbehaving) {
        // So is a breach of ours that the plug-in caught and the host's own checks missed.
        self->violations_.record("the plug-in logged that the host misbehaves");
    }
    if (self->options_.print_log) {
        std::fprintf(stderr, "corvel-host: plug-in %s: %s\n", severity_name(severity), msg);
    }
    // Building the string, growing the vector and taking the lock can all throw, and an exception
    // leaving this noexcept function would end the process.
    try {
        std::lock_guard<std::mutex> guard(self->log_lock_);
        self->log_.push_back(std::string(severity_name(severity)) + ": " + msg);
    } catch (const std::exception&) {
        // A line that cannot be kept has still been printed.
    }
}

// A call from the wrong thread is recorded and still counted, so the count covers every call that
// came with a usable host.
void HostContext::mark_dirty(const clap::Host* host) noexcept {
    HostContext* self = from(host);
    if (self == nullptr) return;
    if (!self->is_main_thread()) self->violations_.record("state mark_dirty off the main thread");
    self->dirty_.fetch_add(1);
}

void HostContext::latency_changed(const clap::Host* host) noexcept {
    HostContext* self = from(host);
    if (self == nullptr) return;
    if (!self->is_main_thread()) self->violations_.record("latency changed off the main thread");
    // While active a new latency may only be announced by asking for a restart; the one
    // place an active plug-in may call this is inside activate, which the host marks.
    if (self->active_.load()) self->violations_.record("latency changed while active");
    self->latency_.fetch_add(1);
}

// Being inside create_plugin is only recorded, but a call off the main thread is also refused,
// since the callers change timers_ and fds_ without a lock.
bool HostContext::check_gui_call(const char* what) noexcept {
    check_not_in_create("a timer or fd call inside create_plugin");
    if (is_main_thread()) return true;
    violations_.record("a timer or fd call off the main thread", what);
    return false;
}

bool HostContext::register_timer(const clap::Host* host, std::uint32_t period_ms,
                                 clap::Id* timer_id) noexcept {
    HostContext* self = from(host);
    if (self == nullptr || !self->check_gui_call("register_timer")) return false;
    if (timer_id == nullptr) {
        self->violations_.record("register_timer with a null id");
        return false;
    }
    try {
        // Ids come from a running counter, so an id given back by unregister_timer is not handed
        // out again by the next registration. With the counter at 5 the plug-in gets 5 and the
        // next timer 6. The id is written to the plug-in only after the timer is in the list.
        const clap::Id id = self->next_timer_++;
        self->timers_.push_back(HostTimer{id, period_ms});
        *timer_id = id;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool HostContext::unregister_timer(const clap::Host* host, clap::Id timer_id) noexcept {
    HostContext* self = from(host);
    if (self == nullptr || !self->check_gui_call("unregister_timer")) return false;
    auto& timers = self->timers_;
    const auto it = std::find_if(timers.begin(), timers.end(),
                                 [timer_id](const HostTimer& t) { return t.id == timer_id; });
    if (it == timers.end()) {
        self->violations_.record("unregister_timer of an unknown timer");
        return false;
    }
    timers.erase(it);
    return true;
}

bool HostContext::register_fd(const clap::Host* host, int fd, clap::PosixFdFlags flags) noexcept {
    HostContext* self = from(host);
    if (self == nullptr || !self->check_gui_call("register_fd")) return false;
    auto& fds = self->fds_;
    // A descriptor may appear once in the list, which lets modify_fd and unregister_fd stop at the
    // first match.
    if (fd < 0 ||
        std::any_of(fds.begin(), fds.end(), [fd](const HostFd& f) { return f.fd == fd; })) {
        self->violations_.record("register_fd of a bad or registered descriptor");
        return false;
    }
    try {
        fds.push_back(HostFd{fd, flags});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool HostContext::modify_fd(const clap::Host* host, int fd, clap::PosixFdFlags flags) noexcept {
    HostContext* self = from(host);
    if (self == nullptr || !self->check_gui_call("modify_fd")) return false;
    for (HostFd& f : self->fds_) {
        if (f.fd == fd) {
            // Replaces the whole flag set; flags from the earlier registration are not merged in.
            f.flags = flags;
            return true;
        }
    }
    self->violations_.record("modify_fd of an unknown descriptor");
    return false;
}

bool HostContext::unregister_fd(const clap::Host* host, int fd) noexcept {
    HostContext* self = from(host);
    if (self == nullptr || !self->check_gui_call("unregister_fd")) return false;
    auto& fds = self->fds_;
    const auto it =
        std::find_if(fds.begin(), fds.end(), [fd](const HostFd& f) { return f.fd == fd; });
    if (it == fds.end()) {
        self->violations_.record("unregister_fd of an unknown descriptor");
        return false;
    }
    // Only the list entry goes; the descriptor itself is not closed here.
    fds.erase(it);
    return true;
}

}  // namespace corvellink::host
