/*
 * Turns X errors, which Xlib reports asynchronously through one process-wide handler, into a
 * result the caller can ask for. The mutex is held for a trap's whole life, so a thread must end
 * one trap before it starts another or calls is_editor_window.
 */
#include "editor/platform/linux/x11_util.hpp"

#include <X11/Xutil.h>

#include <cstring>

namespace corvellink::plugin::editor::platform::x11 {
namespace {

std::mutex trap_mutex;
// Under trap_mutex.
Display* trapped_display = nullptr;
bool trapped_error = false;
XErrorHandler previous_handler = nullptr;

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : lock_(trap_mutex), display_(display) {
    // Errors of requests sent before the trap belong to whoever sent them.
    XSync(display_, False);
    trapped_display = display_;
    trapped_error = false;
    previous_handler = XSetErrorHandler(&ErrorTrap::handle);
}

// Waits first, so that late errors of trapped requests still arrive here and not at the restored
// handler.
ErrorTrap::~ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_handler);
    trapped_display = nullptr;
    previous_handler = nullptr;
}

bool ErrorTrap::ok() {
    XSync(display_, False);
    return !trapped_error;
}

int ErrorTrap::handle(Display* display, XErrorEvent* event) {
    if (display == trapped_display) {
        trapped_error = true;
        return 0;
    }
    return previous_handler != nullptr ? previous_handler(display, event) : 0;
}

bool is_editor_window(Display* display, ::Window window) {
    // These two values are focus states, not windows that could be queried.
    if (window == None || window == PointerRoot) return false;
    XClassHint hint{};
    bool editor = false;
    ErrorTrap trap(display);
    if (XGetClassHint(display, window, &hint) != 0) {
        editor = hint.res_class != nullptr &&
                 std::strncmp(hint.res_class, editor_class, sizeof editor_class - 1) == 0;
    }
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    // A window that vanished raises an error during the query, which makes this false.
    return trap.ok() && editor;
}

}  // namespace corvellink::plugin::editor::platform::x11
