#include "framework/log.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace corvellink::plugin {
namespace {

// Time, logger name and level around the message, so lines from several plug-ins in one
// host's log stay apart.
constexpr const char* line_pattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v";

std::shared_ptr<spdlog::logger> make_logger() {
    std::shared_ptr<spdlog::sinks::sink> sink;
    const char* path = std::getenv(log_file_variable);
    if (path != nullptr && *path != '\0') {
        try {
            sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
        } catch (const spdlog::spdlog_ex&) {
            // An unwritable log file must not keep the plug-in from loading: fall back to
            // standard error.
        }
    }
    if (!sink) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto made = std::make_shared<spdlog::logger>(std::string(log_target), std::move(sink));
    made->set_pattern(line_pattern);
    made->set_level(spdlog::level::info);
    // Every record is information level, and a host may be killed rather than closed:
    // write each line through.
    made->flush_on(spdlog::level::info);
    return made;
}

std::terminate_handler previous_handler = nullptr;

[[noreturn]] void on_terminate() noexcept {
    try {
        const std::shared_ptr<spdlog::logger> log = logger();
        std::exception_ptr current = std::current_exception();
        if (current) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                log->info("Corvel Link: terminating: {}", e.what());
            } catch (...) {
                log->info("Corvel Link: terminating");
            }
        } else {
            log->info("Corvel Link: terminating");
        }
        log->flush();
    } catch (...) {
        // Nothing more can be reported; abort below regardless.
    }
    if (previous_handler != nullptr && previous_handler != &on_terminate) previous_handler();
    std::abort();
}

std::atomic<int> logger_users{0};

// The handler lives in this library's code: it is taken out again by the last deinit, and
// when the library is unloaded (or the process exits) without one, so that a later
// terminate in the host never jumps into unmapped code.
void set_hook() {
    if (std::get_terminate() != &on_terminate) previous_handler = std::set_terminate(&on_terminate);
}
void clear_hook() noexcept {
    if (std::get_terminate() == &on_terminate) std::set_terminate(previous_handler);
}

struct LoggerHolder {
    std::mutex mutex;                        // guards `logger`
    std::shared_ptr<spdlog::logger> logger;  // null until first use or install
    LoggerHolder() = default;
    LoggerHolder(const LoggerHolder&) = delete;
    LoggerHolder& operator=(const LoggerHolder&) = delete;
    // Runs at unload or exit. Freeing the logger matters for hosts that load and unload the
    // library many times (a scan), each load making a logger and maybe opening a file; but
    // with an instance still alive its threads may log on, so the logger is kept then.
    ~LoggerHolder() {
        clear_hook();
        if (logger_users.load() > 0 && logger) {
            ::new (kept) std::shared_ptr<spdlog::logger>(std::move(logger));
        }
    }
    // Where a kept logger's last share lives: plain bytes, never destroyed.
    alignas(std::shared_ptr<spdlog::logger>) static inline std::byte
        kept[sizeof(std::shared_ptr<spdlog::logger>)];
};

LoggerHolder& holder() {
    static LoggerHolder instance;
    return instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
    LoggerHolder& h = holder();
    std::lock_guard lock(h.mutex);
    if (!h.logger) h.logger = make_logger();
    return h.logger;
}

LoggerUse::LoggerUse() noexcept {
    logger_users.fetch_add(1);
}
LoggerUse::~LoggerUse() {
    logger_users.fetch_sub(1);
}

void install_logging() {
    (void)logger();
    set_hook();
}

void uninstall_logging() noexcept {
    clear_hook();
    // With an instance still alive (a host that breaks the order) its threads may log on:
    // the logger stays for them.
    if (logger_users.load() > 0) return;
    LoggerHolder& h = holder();
    std::shared_ptr<spdlog::logger> released;
    {
        std::lock_guard lock(h.mutex);
        released = std::move(h.logger);
    }
    try {
        if (released) released->flush();
    } catch (...) {
    }
}

}  // namespace corvellink::plugin
