#pragma once
// The host side one plug-in instance sees: the clap::Host table, the host's extensions and
// the thread identities the thread check answers with.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvellink_host/violations.hpp"
#include "corvellink_plugin/clap/ext/host_support.hpp"
#include "corvellink_plugin/clap/ext/latency.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"
#include "corvellink_plugin/clap/host.hpp"

namespace corvellink::host {

inline constexpr char host_name[] = "corvel-host";
inline constexpr char host_vendor[] = "Corvel";
inline constexpr char host_url[] = "https://corvel.invalid/link";
inline constexpr char host_version[] = "1.0";

struct HostOptions {
    // Offer the thread check, log, state and latency extensions. Off: the plug-in is offered
    // no extension at all and has to cope.
    bool offer_extensions = true;
    // Print the plug-in's log lines (the log extension) to standard error.
    bool print_log = true;
    // With the extensions: offer timers and fd watching ("clap.timer-support",
    // "clap.posix-fd-support"), which a GUI loop (GuiHost) serves.
    bool offer_timers = true;
};

// A timer or a watched descriptor the plug-in registered.
struct HostTimer {
    clap::Id id = 0;
    std::uint32_t period_ms = 0;
};
struct HostFd {
    int fd = -1;
    clap::PosixFdFlags flags = 0;
};

// Marks the calling thread as one of the host's audio threads for as long as it lives.
class AudioThreadScope {
  public:
    AudioThreadScope() noexcept;
    ~AudioThreadScope();
    AudioThreadScope(const AudioThreadScope&) = delete;
    AudioThreadScope& operator=(const AudioThreadScope&) = delete;

  private:
    bool was_ = false;
};

// True on a thread inside an AudioThreadScope.
[[nodiscard]] bool on_audio_thread() noexcept;

class HostContext {
  public:
    // The main thread is the thread that makes the host object.
    HostContext(Violations& violations, HostOptions options);
    HostContext(const HostContext&) = delete;
    HostContext& operator=(const HostContext&) = delete;

    [[nodiscard]] const clap::Host* clap_host() const noexcept { return &host_; }
    [[nodiscard]] bool is_main_thread() const noexcept {
        return std::this_thread::get_id() == main_thread_;
    }
    [[nodiscard]] static bool is_audio_thread() noexcept { return on_audio_thread(); }
    [[nodiscard]] const HostOptions& options() const noexcept { return options_; }

    // The host's calls into the plug-in tell the context where the instance stands, so
    // that callbacks at the wrong moment are caught.
    void set_created(bool in_create) noexcept { in_create_.store(in_create); }
    void set_active(bool active) noexcept { active_.store(active); }

    // Requests the plug-in made; taking one clears it.
    [[nodiscard]] bool take_restart_request() noexcept { return restart_.exchange(false); }
    [[nodiscard]] bool take_callback_request() noexcept { return callback_.exchange(false); }
    [[nodiscard]] std::uint64_t process_requests() const noexcept { return process_.load(); }
    [[nodiscard]] std::uint64_t dirty_marks() const noexcept { return dirty_.load(); }
    [[nodiscard]] std::uint64_t latency_changes() const noexcept { return latency_.load(); }

    // The plug-in's timers and watched descriptors. Main thread.
    [[nodiscard]] const std::vector<HostTimer>& timers() const noexcept { return timers_; }
    [[nodiscard]] const std::vector<HostFd>& fds() const noexcept { return fds_; }

    // Every line the plug-in logged through the host, as "<severity>: <message>".
    [[nodiscard]] std::vector<std::string> log_lines() const;

  private:
    static HostContext* from(const clap::Host* host) noexcept;
    // Any thread: records a host callback that came while the plug-in was being created.
    void check_not_in_create(const char* what) noexcept;

    static const void* get_extension(const clap::Host* host, const char* id) noexcept;
    static void request_restart(const clap::Host* host) noexcept;
    static void request_process(const clap::Host* host) noexcept;
    static void request_callback(const clap::Host* host) noexcept;
    static bool thread_is_main(const clap::Host* host) noexcept;
    static bool thread_is_audio(const clap::Host* host) noexcept;
    static void log(const clap::Host* host, clap::LogSeverity severity, const char* msg) noexcept;
    static void mark_dirty(const clap::Host* host) noexcept;
    static void latency_changed(const clap::Host* host) noexcept;
    static bool register_timer(const clap::Host* host, std::uint32_t period_ms,
                               clap::Id* timer_id) noexcept;
    static bool unregister_timer(const clap::Host* host, clap::Id timer_id) noexcept;
    static bool register_fd(const clap::Host* host, int fd, clap::PosixFdFlags flags) noexcept;
    static bool modify_fd(const clap::Host* host, int fd, clap::PosixFdFlags flags) noexcept;
    static bool unregister_fd(const clap::Host* host, int fd) noexcept;
    // Main-thread services called from elsewhere are recorded; false when refused. `what`
    // is a string literal.
    bool check_gui_call(const char* what) noexcept;

    Violations& violations_;
    const HostOptions options_;
    const std::thread::id main_thread_;
    clap::Host host_{};
    std::atomic<bool> in_create_{false};
    std::atomic<bool> active_{false};
    std::atomic<bool> restart_{false};
    std::atomic<bool> callback_{false};
    std::atomic<std::uint64_t> process_{0};
    std::atomic<std::uint64_t> dirty_{0};
    std::atomic<std::uint64_t> latency_{0};
    mutable std::mutex log_lock_;  // guards log_
    std::vector<std::string> log_;
    std::vector<HostTimer> timers_;  // main thread
    std::vector<HostFd> fds_;        // main thread
    clap::Id next_timer_ = 1;

    static constexpr clap::HostThreadCheck thread_check_{&thread_is_main, &thread_is_audio};
    static constexpr clap::HostLog log_ext_{&log};
    static constexpr clap::HostState state_ext_{&mark_dirty};
    static constexpr clap::HostLatency latency_ext_{&latency_changed};
    static constexpr clap::HostTimerSupport timer_ext_{&register_timer, &unregister_timer};
    static constexpr clap::HostPosixFdSupport fd_ext_{&register_fd, &modify_fd, &unregister_fd};
};

}  // namespace corvellink::host
