/*
 * Gives a run loop one turn without waiting: readable descriptors first, then the timers due at
 * `now`.
 */
#include "vst3_host_objects.hpp"

#include <poll.h>

namespace corvellink::vst3_host {

void serve(host::RunLoop& loop, host::RunLoop::Clock::time_point now) {
    for (const int fd : loop.fds()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) loop.fd_ready(fd);
    }
    (void)loop.fire_timers(now);
}

}  // namespace corvellink::vst3_host
