#include "corvellink/selftest/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "corvellink/child/environment.hpp"

extern char** environ;

namespace corvellink::selftest {
namespace {

double seconds_of(const timeval& t) noexcept {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

std::string find_program(const std::string& name, const std::string& more_dirs) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    if (!more_dirs.empty()) dirs += ":" + more_dirs;
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, colon - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = colon + 1;
    }
    return {};
}

// A file that cannot be opened gives an empty text, not an error; the /proc readers below rely on
// that when a process or thread has just gone.
std::string read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Process::Process(std::vector<std::string> argv, std::string log_base,
                 const std::vector<std::string>& environment)
    : argv_(std::move(argv)), log_base_(std::move(log_base)) {
    if (argv_.empty()) throw std::runtime_error("no program to start");
    // A vector of char* owns no text, so env_text is kept in a local of its own until the spawn
    // has returned.
    std::vector<std::string> env_text = child::environment_with(environ, environment);
    const std::vector<char*> envp = child::exec_list(env_text);
    const std::vector<char*> args = child::exec_list(argv_);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out_path = log_base_ + ".out";
    const std::string err_path = log_base_ + ".err";
    // The child opens these on its own descriptors 0, 1 and 2, so the parent holds none of them.
    // O_TRUNC empties the files of an earlier child with the same log base.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The same process group: a Ctrl-C at the terminal stops the children the usual way too.
    const int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message is made from the return value
    // and not from errno.
    if (error != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv_[0] + ": " + std::strerror(error));
    }
}

Process::~Process() {
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_, SIGKILL);
        (void)reap(0);
    }
}

// With WNOHANG this returns at once, with 0 it blocks until the child ends. Once the code is
// stored it must not wait again: a reaped pid can no longer be waited for.
bool Process::reap(int options) {
    if (exit_code_) return true;
    int status = 0;
    rusage usage{};
    pid_t got = -1;
    do {
        got = ::wait4(pid_, &status, options, &usage);
    } while (got < 0 && errno == EINTR);
    if (got != pid_) return false;
    // Death by a signal is told the shell's way, as 128 plus its number: SIGKILL (9) gives 137,
    // SIGTERM (15) gives 143.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status)
                                   : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255);
    total_cpu_ = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    return true;
}

// Asking also reaps: the call that finds the child ended stores its exit code, and cpu_seconds has
// no value from then on.
bool Process::running() {
    return !reap(WNOHANG);
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is polled before the clock is read, so a timeout of zero still collects one that
    // has already ended.
    while (!reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exit_code_;
}

// Escalates: the given timeout, then SIGTERM and two seconds more, then SIGKILL and a wait without
// limit.
int Process::finish(std::chrono::milliseconds timeout) {
    if (const auto code = wait_for(timeout)) return *code;
    send_signal(SIGTERM);
    if (const auto code = wait_for(std::chrono::seconds(2))) return *code;
    send_signal(SIGKILL);
    (void)reap(0);
    return *exit_code_;
}

void Process::send_signal(int signal_number) noexcept {
    if (pid_ > 0 && !exit_code_) ::kill(pid_, signal_number);
}

std::optional<double> Process::cpu_seconds() const {
    if (pid_ <= 0 || exit_code_) return std::nullopt;
    const auto ns = process_cpu_ns(pid_);
    if (!ns) return std::nullopt;
    return static_cast<double>(*ns) / 1e9;
}

std::vector<ThreadCpu> Process::threads() const {
    if (pid_ <= 0 || exit_code_) return {};
    return thread_cpu(pid_);
}

std::optional<double> Process::thread_cpu_seconds(const std::string& prefix) const {
    if (pid_ <= 0 || exit_code_) return std::nullopt;
    const std::vector<ThreadCpu> all = thread_cpu(pid_);
    if (all.empty()) return std::nullopt;
    std::uint64_t total = 0;
    for (const ThreadCpu& t : all) {
        if (t.name.rfind(prefix, 0) == 0) total += t.ns;
    }
    return static_cast<double>(total) / 1e9;
}

std::string Process::out_text() const {
    return read_text(log_base_ + ".out");
}

std::string Process::err_text() const {
    return read_text(log_base_ + ".err");
}

std::string Process::describe() const {
    std::string text;
    for (const auto& a : argv_) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    if (exit_code_) text += " (exit " + std::to_string(*exit_code_) + ")";
    return text;
}

}  // namespace corvellink::selftest
