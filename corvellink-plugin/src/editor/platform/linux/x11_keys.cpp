#include "editor/platform/linux/x11_keys.hpp"

#include "editor/platform/linux/x11_util.hpp"

namespace corvellink::plugin::editor::platform::x11 {

void FocusKeys::take_keys() {
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == window_) return;  // the keys are already here

    bool taken = false;
    {
        ErrorTrap trap(display_);
        // Should the window go away while it has the focus, the focus falls back to the
        // host's window that holds it.
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        taken = trap.ok();
    }
    // None means no window had the focus: there is nothing to hand back. PointerRoot (the
    // focus follows the pointer) is a state worth restoring.
    if (!taken || focus == None || is_editor_window(display_, focus)) return;
    slot_->put(KeyPair{static_cast<std::uint64_t>(focus), static_cast<std::uint64_t>(window_)});
}

void FocusKeys::give_keys_back() {
    const std::optional<KeyPair> pair = slot_->take();
    if (!pair) return;
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // Someone else chose the focus meanwhile (the user clicked into the host): that stands.
    if (focus != static_cast<::Window>(pair->view)) return;
    ErrorTrap trap(display_);
    // The remembered window may be gone by now; the error is caught and the focus stays.
    XSetInputFocus(display_, static_cast<::Window>(pair->previous), RevertToParent, CurrentTime);
    (void)trap.ok();
}

}  // namespace corvellink::plugin::editor::platform::x11
