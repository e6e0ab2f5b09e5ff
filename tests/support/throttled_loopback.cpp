#include "throttled_loopback.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace corvellink::test {

namespace {

std::string system_error(std::string_view what) {
    std::string text(what);
    text += ": ";
    text += std::strerror(errno);
    return text;
}

std::string bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return system_error("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = system_error("reading the flags of lo");
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = system_error("bringing lo up");
    }
    ::close(fd);
    return error;
}

}  // namespace

std::string enter_throttled_loopback() {
    if (::unshare(CLONE_NEWNET) != 0) return system_error("a network namespace (unshare)");
    if (std::string error = bring_loopback_up(); !error.empty()) return error;
    // The forked shell starts in the calling thread's namespace. 1 kbit/s lets one
    // 1400-byte datagram through every eleven seconds once the first burst is spent; the
    // queue limit lies far beyond any send buffer, so the bucket drops nothing.
    const int status = std::system(
        "tc qdisc add dev lo root tbf rate 1kbit burst 1600 limit 100000000 >/dev/null 2>&1 || "
        "/usr/sbin/tc qdisc add dev lo root tbf rate 1kbit burst 1600 limit 100000000 "
        ">/dev/null 2>&1");
    if (status == -1) return system_error("running tc");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "tc could not put a token bucket on lo (iproute2 and the tbf queueing "
               "discipline are needed)";
    }
    return {};
}

bool throttled_loopback_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace corvellink::test
