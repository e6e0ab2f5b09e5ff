// Socket options on Linux.

#include <sys/socket.h>

#include "corvellink/platform/socket_options.hpp"

namespace corvellink::platform {

void set_voice_priority(int fd) noexcept {
    // The nearest thing to an interactive-voice service class: priority 6 is the highest
    // an unprivileged process may set, and it maps to the interactive band of the default
    // queueing disciplines.
    const int priority = 6;
    static_cast<void>(setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority));
}

int enable_monotonic_rx_timestamps(int fd) noexcept {
    // Linux stamps received datagrams only on the realtime clock, which cannot be
    // compared with the link clock; there is nothing to turn on.
    static_cast<void>(fd);
    return 0;
}

}  // namespace corvellink::platform
