#pragma once
// The editor's window as the windowing system provides it: a child of the host's window,
// an OpenGL context and a Dear ImGui context of its own, input from the system into ImGui,
// and the keyboard focus the name field takes (the `Keys` interface). One implementation
// per system sits beside this header (linux/: X11 and GLX); the editor object and the
// drawing code only know this interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "editor/key_slot.hpp"
#include "editor/keys.hpp"

namespace corvellink::plugin::editor::platform {

// The host's window the editor is embedded in. X11: a window id.
struct Parent {
    std::uint64_t x11 = 0;
};

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The window's size in pixels for a size in logical points: each side times the scale,
// rounded to the nearest pixel and at least 1. A scale that is not a positive finite number
// counts as 1.
[[nodiscard]] PixelSize physical_size(std::uint32_t width, std::uint32_t height,
                                      double scale) noexcept;

// The system's factor of pixels per logical point (X11: the Xft.dpi resource over 96,
// rounded to a quarter), 1 when it names none or there is no display. Asked once per
// process.
[[nodiscard]] double system_scale();

// Who calls the window's event and redraw work.
enum class Drive {
    // The host's main thread, from its timer and from its watch of the connection's fd
    // (`on_timer`, `on_fd`).
    host,
    // A private thread with an X connection and GL context of its own, for hosts that offer
    // no timer.
    own_thread,
};

struct WindowSpec {
    Parent parent;
    PixelSize size;
    double scale = 1.0;
    // The shared slot of the editor object.
    std::shared_ptr<KeySlot> keys;
    // Once per window, with its ImGui context current, before the first frame: the look
    // and the fonts.
    std::function<void(float scale)> build;
    // Every frame, with the window's ImGui and GL contexts current, between NewFrame and
    // Render. `window_lost_focus`: the window lost the input focus since the last frame.
    std::function<void(Keys& keys, bool window_lost_focus)> frame;
};

class Window {
  public:
    virtual ~Window() = default;

    // Gives the keyboard focus back when the name field still holds it and the window
    // still has it. Called before the window closes; the destructor does it too.
    virtual void give_keys_back() = 0;

    virtual void show() = 0;
    virtual void hide() = 0;

    // Drive::host: the connection's fd to watch for reading; -1 for Drive::own_thread.
    [[nodiscard]] virtual int fd() const noexcept = 0;
    // Drive::host, main thread: the host's timer (about 30 Hz) and the fd becoming
    // readable. Each drains every pending event; the timer also redraws when 250 ms have
    // passed or input is waiting to be shown.
    virtual void on_timer() = 0;
    virtual void on_fd() = 0;

    // The windowing system's id of the editor window (X11: its window id).
    [[nodiscard]] virtual std::uint64_t native_id() const noexcept = 0;
    // Frames drawn so far.
    [[nodiscard]] virtual std::uint64_t frames() const noexcept = 0;
};

// Opens the window inside `spec.parent`. Null, with `error` filled, when the windowing
// system refuses (no display, no GL visual, the parent does not exist).
[[nodiscard]] std::unique_ptr<Window> open_window(WindowSpec spec, Drive drive, std::string& error);

}  // namespace corvellink::plugin::editor::platform
