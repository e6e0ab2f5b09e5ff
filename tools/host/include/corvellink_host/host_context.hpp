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

    static constexpr clap::HostThreadCheck thread_check_{&thread_is_main, &thread_is_audio};
    static constexpr clap::HostLog log_ext_{&log};
    static constexpr clap::HostState state_ext_{&mark_dirty};
    static constexpr clap::HostLatency latency_ext_{&latency_changed};
};

}  // namespace corvellink::host
