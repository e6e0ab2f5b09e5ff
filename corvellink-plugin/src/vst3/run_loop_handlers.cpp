/*
 * Passes run loop callbacks on to the owning Component, ignoring events for any descriptor but the
 * handler's own.
 */
#include "vst3/run_loop_handlers.hpp"

#include "vst3/component.hpp"

namespace corvellink::plugin::vst3 {

void TimerHandler::on_timer() {
    component_.on_timer(id_);
}

void FdHandler::on_fd_is_set(int fd) {
    if (fd == fd_) component_.on_fd(fd);
}

}  // namespace corvellink::plugin::vst3
