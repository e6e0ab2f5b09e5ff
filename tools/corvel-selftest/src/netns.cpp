#include "corvellink/selftest/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "corvellink/selftest/process.hpp"
#include "corvellink/selftest/rig.hpp"

namespace corvellink::selftest {
namespace {

// The full path of a system program (posix_spawn does not search): the PATH first, then the
// places root's tools live when the PATH leaves them out.
std::string system_program(const std::string& name) {
    std::string found = find_program(name, "/usr/sbin:/sbin:/usr/bin:/bin");
    if (found.empty()) throw std::runtime_error(name + " is not installed");
    return found;
}

// Runs a command to its end; its error output in the exception when it fails.
void run_command(std::vector<std::string> argv) {
    const std::string dir = make_run_dir("corvel-netns");
    std::string failure;
    {
        Process p(argv, dir + "/command");
        const int code = p.finish(std::chrono::seconds(20));
        if (code != 0) failure = p.describe() + ": " + p.err_text();
    }
    std::filesystem::remove_all(dir);
    if (!failure.empty()) throw std::runtime_error(failure);
}

std::vector<std::string> in_namespace(const NetNamespace& ns, std::vector<std::string> command) {
    std::vector<std::string> argv{system_program("nsenter"),
                                  "--net=/proc/" + std::to_string(ns.holder()) + "/ns/net", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

}  // namespace

// The holder is forked rather than spawned so that it can report, through a pipe, whether the
// namespace was made. Between fork and pause it makes system calls only. Its parent death
// signal follows the thread that forks it: make a namespace on a thread that outlives it.
NetNamespace::NetNamespace() {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const pid_t parent = ::getpid();
    holder_ = ::fork();
    if (holder_ < 0) {
        const int error = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(error));
    }
    if (holder_ == 0) {
        ::close(pipe_fds[0]);
        int result = 0;
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
        if (::unshare(CLONE_NEWNET) != 0) result = errno;
        (void)!::write(pipe_fds[1], &result, sizeof result);
        if (result != 0) ::_exit(1);
        // It holds nothing of its parent's open.
        (void)::close_range(0, ~0U, 0);
        for (;;)
            ::pause();
    }
    ::close(pipe_fds[1]);
    int result = 0;
    ssize_t got = -1;
    do {
        got = ::read(pipe_fds[0], &result, sizeof result);
    } while (got < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    if (got != static_cast<ssize_t>(sizeof result) || result != 0) {
        ::kill(holder_, SIGKILL);
        (void)::waitpid(holder_, nullptr, 0);
        holder_ = -1;
        throw std::runtime_error(std::string("unshare(CLONE_NEWNET): ") +
                                 (got == static_cast<ssize_t>(sizeof result)
                                      ? std::strerror(result)
                                      : "the holder ended before it could tell"));
    }
    try {
        ip({"link", "set", "lo", "up"});
    } catch (...) {
        ::kill(holder_, SIGKILL);
        (void)::waitpid(holder_, nullptr, 0);
        throw;
    }
}

NetNamespace::~NetNamespace() {
    if (holder_ <= 0) return;
    ::kill(holder_, SIGKILL);
    while (::waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::vector<std::string> NetNamespace::launcher() const {
    return in_namespace(*this, {system_program("setpriv"), "--pdeathsig", "KILL", "--"});
}

void NetNamespace::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> command{system_program("ip")};
    command.insert(command.end(), args.begin(), args.end());
    run_command(in_namespace(*this, command));
}

void join(const VethEnd& a, const VethEnd& b) {
    // Made straight into the two namespaces: the names never exist where this process runs.
    run_command({system_program("ip"), "link", "add", a.name, "netns",
                 std::to_string(a.ns->holder()), "type", "veth", "peer", "name", b.name, "netns",
                 std::to_string(b.ns->holder())});
    for (const VethEnd* end : {&a, &b}) {
        end->ns->ip({"address", "add", end->address, "broadcast", "+", "dev", end->name});
        end->ns->ip({"link", "set", end->name, "up"});
    }
}

const std::string& namespaces_unavailable() {
    static const std::string reason = []() -> std::string {
        if (::geteuid() != 0) return "not root: making network namespaces takes root";
        try {
            const NetNamespace a;
            const NetNamespace b;
            join(VethEnd{&a, "probe0", "10.231.255.1/24"},
                 VethEnd{&b, "probe1", "10.231.255.2/24"});
            (void)a.launcher();
        } catch (const std::exception& e) {
            return std::string("network namespaces joined by a veth pair are refused here: ") +
                   e.what();
        }
        return {};
    }();
    return reason;
}

}  // namespace corvellink::selftest
