#pragma once
// The editor's keyboard focus on X11. A plug-in window inside a host's window receives key
// events only while it holds the X input focus, and hosts keep that focus on their own
// windows for their shortcuts. So while the name field is being edited the editor takes the
// focus, remembers whose it was, and hands it back when the edit ends or the window closes.

#include <X11/Xlib.h>

#include <memory>

#include "editor/key_slot.hpp"
#include "editor/keys.hpp"

namespace corvellink::plugin::editor::platform::x11 {

class FocusKeys final : public Keys {
  public:
    // `display` and `window` belong to the editor window and outlive this object.
    FocusKeys(Display* display, ::Window window, std::shared_ptr<KeySlot> slot)
        : display_(display), window_(window), slot_(std::move(slot)) {}

    // Takes the X input focus for the editor window. Remembers the window that had it unless
    // that is an editor window (this one or another instance's) or nothing.
    void take_keys() override;
    // Hands the focus back to the remembered window if the editor window still has it.
    void give_keys_back() override;

  private:
    Display* display_;
    ::Window window_;
    std::shared_ptr<KeySlot> slot_;
};

}  // namespace corvellink::plugin::editor::platform::x11
