#pragma once
// Small X11 helpers shared by the window and the focus code. X11 headers stay inside the
// linux/ files; nothing outside platform/linux sees them.

#include <X11/Xlib.h>

#include <mutex>
#include <string_view>

namespace corvellink::plugin::editor::platform::x11 {

// The WM_CLASS class of every editor window, so one editor can tell another's window (and
// its own) from the host's.
inline constexpr char editor_class[] = "CorvelLinkEditor";
inline constexpr char editor_instance[] = "corvellink-editor";

// Catches the protocol errors of one connection while it lives, instead of Xlib's default
// handler, which ends the process. Errors of other connections (the host's) go on to the
// handler that was installed before. The handler is process-wide, so traps are taken one at
// a time.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to answer everything sent so far; true when no error came.
    [[nodiscard]] bool ok();

  private:
    static int handle(Display* display, XErrorEvent* event);

    std::unique_lock<std::mutex> lock_;
    Display* display_;
};

// Whether `window` is an editor window (ours or another instance's): its WM_CLASS class
// begins with editor_class. False for windows that no longer exist.
[[nodiscard]] bool is_editor_window(Display* display, ::Window window);

}  // namespace corvellink::plugin::editor::platform::x11
