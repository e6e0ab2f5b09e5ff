#include "x_server.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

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
// Mesa's GL driver keeps blocks it allocated once per process in its own globals and frees
// none of them when it is unloaded (the editor's display closing unloads it). Unloaded, its
// globals are no longer scanned, and its frames have no names left to suppress by: the blocks
// look like leaks of an unknown library. Kept loaded until exit, the blocks stay reachable
// and nothing is reported, while whatever else leaks is reported as before. Every dlclose in
// the test process comes here (ours of the plug-in too); only a driver is kept.
extern "C" int dlclose(void* handle) {
    using Close = int (*)(void*);
    static const auto next = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "dlclose"));
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        std::string_view(map->l_name).ends_with("_dri.so")) {
        // NODELETE on a library that is loaded already: it stays, whoever closes it.
        (void)::dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
    return next(handle);
}

// What the X and GL libraries keep until exit is theirs, not the editor's: per-process
// records of libX11 and the GL dispatch.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libX11.so\n"
           "leak:libGLX_mesa.so\n"
           "leak:libGLX.so\n"
           "leak:libGL.so\n"
           "leak:libGLdispatch.so\n"
           "leak:_dri.so\n"
           "leak:libLLVM\n"
           "leak:libglapi.so\n";
}
#endif
