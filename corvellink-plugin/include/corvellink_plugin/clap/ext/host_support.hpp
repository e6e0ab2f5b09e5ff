/*
 * Timers and file descriptors need two tables: the plug-in registers through the host's, and the
 * host calls back through the plug-in's. Thread checks and logging go one way, from plug-in to
 * host, so they have a host table alone.
 */
#pragma once
// Host-side services a plug-in may use: timers, file-descriptor watching, thread identity
// and logging ("clap.timer-support", "clap.posix-fd-support", "clap.thread-check",
// "clap.log"). Every one is optional: a host may offer none.

#include <cstdint>

#include "corvellink_plugin/clap/host.hpp"
#include "corvellink_plugin/clap/plugin.hpp"
#include "corvellink_plugin/clap/version.hpp"

namespace corvellink::clap {

inline constexpr char ext_timer_support[] = "clap.timer-support";
inline constexpr char ext_posix_fd_support[] = "clap.posix-fd-support";
inline constexpr char ext_thread_check[] = "clap.thread-check";
inline constexpr char ext_log[] = "clap.log";

struct PluginTimerSupport {
    void (*on_timer)(const Plugin* plugin, Id timer_id);
};

struct HostTimerSupport {
    // On success the host writes the new timer's id to timer_id. Keep it: on_timer passes it back
    // to tell timers apart, and unregister_timer needs it.
    bool (*register_timer)(const Host* host, std::uint32_t period_ms, Id* timer_id);
    bool (*unregister_timer)(const Host* host, Id timer_id);
};

using PosixFdFlags = std::uint32_t;
// Bits to be joined with or: watching for input and errors is 1 | 4 = 5. In on_fd the same bits
// say what happened, and several may be set at once.
inline constexpr PosixFdFlags posix_fd_read = 1u << 0;
inline constexpr PosixFdFlags posix_fd_write = 1u << 1;
inline constexpr PosixFdFlags posix_fd_error = 1u << 2;

struct PluginPosixFdSupport {
    void (*on_fd)(const Plugin* plugin, int fd, PosixFdFlags flags);
};

struct HostPosixFdSupport {
    bool (*register_fd)(const Host* host, int fd, PosixFdFlags flags);
    // Replaces the flags of a descriptor that is already registered; it does not add to them.
    bool (*modify_fd)(const Host* host, int fd, PosixFdFlags flags);
    bool (*unregister_fd)(const Host* host, int fd);
};

struct HostThreadCheck {
    // Two separate questions, because a thread may be neither: a false answer here does not mean
    // the audio thread.
    bool (*is_main_thread)(const Host* host);
    bool (*is_audio_thread)(const Host* host);
};

using LogSeverity = std::int32_t;
// Consecutive numbers, not bits. Severity rises from 0 to 4, while 5 and 6 name the side that
// broke the rules, so a filter such as severity >= log_error lets those two through as well.
inline constexpr LogSeverity log_debug = 0;
inline constexpr LogSeverity log_info = 1;
inline constexpr LogSeverity log_warning = 2;
inline constexpr LogSeverity log_error = 3;
inline constexpr LogSeverity log_fatal = 4;
inline constexpr LogSeverity log_host_misbehaving = 5;
inline constexpr LogSeverity log_plugin_misbehaving = 6;

struct HostLog {
    void (*log)(const Host* host, LogSeverity severity, const char* msg);
};

}  // namespace corvellink::clap
