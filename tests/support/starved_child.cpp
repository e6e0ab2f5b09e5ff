/*
 * Forks a child that runs the body under a low descriptor limit and sends its text through a pipe,
 * which the parent reads to the end before it reaps the child.
 */
#include "starved_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace corvellink::test {

std::string run_with_descriptor_limit(rlim_t limit, const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        if (pipe_fds[1] != 3) dup2(pipe_fds[1], 3);
        for (int fd = 4; fd < 1024; ++fd)
            close(fd);
        const rlimit low{limit, limit};
        // The limit is one above the highest number allowed: 6 leaves 4 and 5 to the body.
        const std::string report = setrlimit(RLIMIT_NOFILE, &low) != 0 ? "setrlimit failed" : body();
        static_cast<void>(write(3, report.data(), report.size()));
        _exit(0);
    }
    // While the parent held a write end itself, its read loop would never see the end of the pipe.
    close(pipe_fds[1]);
    std::string report;
    char buffer[512];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        report.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return report;
}

}  // namespace corvellink::test
