#pragma once
// Helpers for the host tests: the built plug-in's variants, a host that keeps its log to
// itself, running corvel-host as a child process, and looking at this process's descriptors
// and threads the way the system shows them.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvellink/child/environment.hpp"
#include "corvellink_host/host_context.hpp"
#include "descriptors.hpp"

namespace corvellink::host_test {

// A variant of the built plug-in: its name, what its CLAP id adds to the stereo one, and
// its channels.
struct Variant {
    const char* name;
    const char* suffix;
    std::uint32_t channels;
};

inline constexpr Variant variants[] = {
    {"mono", "-mono", 1}, {"stereo", "", 2},     {"4ch", "-4ch", 4},
    {"8ch", "-8ch", 8},   {"16ch", "-16ch", 16},
};

// Names the variant in test output instead of its bytes.
inline void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.name;
}

// A host whose log stays out of the test's output.
inline host::HostOptions quiet() {
    host::HostOptions options;
    options.print_log = false;
    return options;
}

struct ToolRun {
    int exit_code = -1;  // -1: ended by a signal
    std::string err;     // everything written to standard error
};

// Runs `program` with `args`, standard output discarded, standard error captured. With
// `max_files`, the child's descriptor limit is lowered to it before the program starts;
// `environment` entries ("NAME=value") replace or add to the inherited ones.
inline ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                        std::optional<rlim_t> max_files = std::nullopt,
                        const std::vector<std::string>& environment = {}) {
    char pattern[] = "/tmp/corvel-host-test-XXXXXX";
    const int err_fd = ::mkstemp(pattern);
    if (err_fd < 0) throw std::runtime_error("mkstemp");
    ::unlink(pattern);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    const std::vector<char*> argv = child::exec_list(argv_text);
    std::vector<std::string> env_text = child::environment_with(environ, environment);
    const std::vector<char*> envp = child::exec_list(env_text);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        ::dup2(err_fd, 2);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) ::dup2(null_fd, 1);
        // Nothing of the test process may count against the child's descriptor limit.
        ::close_range(3, ~0u, 0);
        if (max_files) {
            const rlimit low{*max_files, *max_files};
            if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    ToolRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::lseek(err_fd, 0, SEEK_SET);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(err_fd, buffer, sizeof buffer);
        if (n <= 0) break;
        run.err.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(err_fd);
    return run;
}

// A path in the temporary directory that no other test process uses at the same time.
inline std::string temp_path(const std::string& name) {
    return std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()));
}

// The names of this process's threads.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

// How many of this process's threads are a link's workers.
inline std::size_t link_threads() {
    std::size_t n = 0;
    for (const auto& name : thread_names()) {
        if (name.rfind("cvlink", 0) == 0) ++n;
    }
    return n;
}

// The link's worker count once it has settled at `expected`, or the last count after a
// generous wait. A joined thread can stay listed under /proc for a moment after pthread_join
// returns (the kernel clears the thread id before it reaps the task), so counts are polled.
inline std::size_t link_threads_settled(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t n = link_threads();
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = link_threads();
    }
    return n;
}

// The sockets this process holds open, by inode.
inline std::set<std::string> open_sockets() {
    std::set<std::string> sockets;
    std::error_code ignored;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(fd.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0) sockets.insert(target.string());
    }
    return sockets;
}

using test::open_descriptors;

}  // namespace corvellink::host_test
