#pragma once
// What the GUI shell asks of an instance's editor and of its open window, free of the
// editor's own types: the shell answers "clap.gui" and the host's timer and fd over these
// interfaces alone, whatever draws the window.

#include <cstdint>
#include <memory>
#include <string>

namespace corvellink::plugin {

// The host's window the view is embedded in. X11: a window id.
struct ViewParent {
    std::uint64_t x11 = 0;
};

struct ViewSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ViewSize&, const ViewSize&) = default;
};

// Who calls the open window's event and redraw work.
enum class ViewDrive {
    // The host's main thread, from its timer and its watch of the window's fd.
    host,
    // A thread of the window's own, for hosts that offer no timer.
    own_thread,
};

// An open window. Dropping it closes the window.
class ViewWindow {
  public:
    virtual ~ViewWindow() = default;

    virtual void show() = 0;
    virtual void hide() = 0;
    // ViewDrive::host: the descriptor to watch for reading; -1 when there is none.
    [[nodiscard]] virtual int fd() const noexcept = 0;
    // ViewDrive::host, main thread: the host's timer, and the fd becoming readable.
    virtual void on_timer() = 0;
    virtual void on_fd() = 0;
};

// The editor of one instance, kept as long as the instance; its window may be opened and
// closed many times. Every call on the host's main thread.
class View {
  public:
    virtual ~View() = default;

    // Taken only while no window is open, and for positive finite factors.
    virtual bool set_scale_factor(float factor) = 0;
    // The window's size in pixels at the current scale.
    [[nodiscard]] virtual ViewSize pixel_size() const = 0;
    // Opens the window inside `parent`. Null, with `error` filled, when it cannot be
    // opened (a window is open already, the windowing system refuses).
    [[nodiscard]] virtual std::unique_ptr<ViewWindow> open(ViewParent parent, ViewDrive drive,
                                                           std::string& error) = 0;
};

}  // namespace corvellink::plugin
