#pragma once
// The plug-in's log: one logger named after the plug-in library, every record at the
// information level. Installed by the library entry's first init and taken down by the deinit
// that balances it; records written outside (or without it, in tests) go to a logger made
// on first use.

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace corvellink::plugin {

inline constexpr std::string_view log_target = "corvellink_plugin";
// Names a file to log to instead of standard error.
inline constexpr const char* log_file_variable = "CORVELLINK_LOG";

// Creates the logger (standard error, or the file named by CORVELLINK_LOG) unless one is
// there, and a terminate handler that logs before aborting. Safe to call more than once.
void install_logging();
// Undoes install_logging: puts the previous terminate handler back and lets go of the
// logger (closing its file), which the next record or install makes afresh. The logger is
// kept while an instance is alive.
void uninstall_logging() noexcept;

// The logger; made with the default sink (or CORVELLINK_LOG's file) when there is none.
// Any thread but the audio thread: it takes a lock.
std::shared_ptr<spdlog::logger> logger();

// Held by every live plug-in instance. The logger is released when the library is unloaded
// (or the process exits), unless an instance is still alive then: a host that exits without
// destroying its plug-ins may still have link threads that log.
class LoggerUse {
  public:
    LoggerUse() noexcept;
    ~LoggerUse();
    LoggerUse(const LoggerUse&) = delete;
    LoggerUse& operator=(const LoggerUse&) = delete;
};

template <class... Args>
void log_info(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    logger()->info(fmt, std::forward<Args>(args)...);
}

}  // namespace corvellink::plugin
