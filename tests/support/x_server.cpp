#include "x_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace corvellink::editor_test {
namespace {

struct Server {
    pid_t pid = -1;
    bool running = false;
    std::string failure;

    ~Server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    void start() {
        int fds[2];
        if (::pipe(fds) != 0) {
            failure = "pipe failed";
            return;
        }
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        pid = ::fork();
        if (pid < 0) {
            failure = "fork failed";
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        if (pid == 0) {
            // The server goes with the test process, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                     "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // Xvfb writes its display number once it accepts connections.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        for (int waited = 0; waited < 100; ++waited) {
            if (::poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            const ssize_t n = ::read(fds[0], &c, 1);
            if (n <= 0) break;
            if (c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty()) {
            failure = "Xvfb did not start (is the xvfb package installed?)";
            return;
        }
        const std::string display = ":" + number;
        ::setenv("DISPLAY", display.c_str(), 1);
        // Software GL only, whatever the machine has, drawing in the calling thread: fewer
        // threads, and the editor's own cost is what the tests see.
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        ::setenv("LP_NUM_THREADS", "0", 1);
        running = true;
    }
};

}  // namespace

bool start_x_server(std::string* why) {
    static Server server;
    static std::once_flag once;
    std::call_once(once, [] { server.start(); });
    if (!server.running && why != nullptr) *why = server.failure;
    return server.running;
}

}  // namespace corvellink::editor_test

#if defined(__SANITIZE_ADDRESS__)
// What the X and GL libraries keep until exit is theirs, not the editor's: per-process
// records of libX11 and the GL dispatch, and Mesa's driver configuration, whose strdup and
// calloc copies outlive the driver (unloaded by then, so its frames have no names). The
// editor's own code calls neither strdup nor calloc.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libX11.so\n"
           "leak:libGLX_mesa.so\n"
           "leak:libGLX.so\n"
           "leak:libGL.so\n"
           "leak:libGLdispatch.so\n"
           "leak:_dri.so\n"
           "leak:libLLVM\n"
           "leak:libglapi.so\n"
           "leak:__interceptor_strdup\n"
           "leak:__interceptor_calloc\n";
}
#endif
