#pragma once
// A child program run for a self-test: started with posix_spawn, its standard output and error
// captured to files, waited for with a deadline, and its CPU time read as the scheduler keeps
// it (nanoseconds; see thread_cpu.hpp).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "corvellink/selftest/thread_cpu.hpp"

namespace corvellink::selftest {

// The full path of a program as a shell would find it (posix_spawn does not search): each
// folder of the PATH, then `more_dirs` (colon-separated); empty when there is none.
[[nodiscard]] std::string find_program(const std::string& name, const std::string& more_dirs = "");

class Process {
  public:
    // Starts `argv[0]` with the arguments; standard output goes to `log_base`.out and standard
    // error to `log_base`.err; `environment` entries ("NAME=value") replace or add to the
    // inherited ones. Throws std::runtime_error when the program cannot be started.
    Process(std::vector<std::string> argv, std::string log_base,
            const std::vector<std::string>& environment = {});
    // A child still running is killed (SIGKILL) and reaped: a test never leaves one behind.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    [[nodiscard]] const std::vector<std::string>& argv() const noexcept { return argv_; }
    // Whether it is still running (reaps it when it has ended).
    [[nodiscard]] bool running();
    // The exit code once it has ended within `timeout` (128 + signal number when a signal
    // ended it), or nothing while it still runs.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Waits up to `timeout`; then SIGTERM, two more seconds, then SIGKILL. The exit code.
    int finish(std::chrono::milliseconds timeout);
    void send_signal(int signal_number) noexcept;
    // CPU seconds so far, every thread it had; nothing once it has ended.
    [[nodiscard]] std::optional<double> cpu_seconds() const;
    // Its threads running now and the CPU each has used; empty once it has ended.
    [[nodiscard]] std::vector<ThreadCpu> threads() const;
    // CPU seconds of its running threads whose name starts with `prefix`.
    [[nodiscard]] std::optional<double> thread_cpu_seconds(const std::string& prefix) const;
    // User plus system CPU seconds of the whole run, once it has ended.
    [[nodiscard]] std::optional<double> total_cpu_seconds() const noexcept { return total_cpu_; }

    [[nodiscard]] std::string out_text() const;
    [[nodiscard]] std::string err_text() const;
    // "name (args...)" and the exit, for messages.
    [[nodiscard]] std::string describe() const;

  private:
    bool reap(int options);

    std::vector<std::string> argv_;
    std::string log_base_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::optional<double> total_cpu_;
};

// The contents of a text file, or an empty text when it cannot be read.
[[nodiscard]] std::string read_text(const std::string& path);

}  // namespace corvellink::selftest
