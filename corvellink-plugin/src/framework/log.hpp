#pragma once
// The plug-in's log: one logger named after the plug-in library, every record at the
// information level. Installed once per process by the entry's init; records written
// before that (or without it, in tests) go to the same logger, created on first use.

#include <spdlog/spdlog.h>

#include <string_view>

namespace corvellink::plugin {

inline constexpr std::string_view log_target = "corvellink_plugin";
// Names a file to log to instead of standard error.
inline constexpr const char* log_file_variable = "CORVELLINK_LOG";

// Creates the logger (standard error, or the file named by CORVELLINK_LOG) and a
// terminate handler that logs before aborting. Safe to call more than once.
void install_logging();

// The logger; created with the default sink if install_logging has not run.
spdlog::logger& logger();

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
    logger().info(fmt, std::forward<Args>(args)...);
}

}  // namespace corvellink::plugin
