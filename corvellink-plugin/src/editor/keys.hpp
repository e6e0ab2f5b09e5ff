#pragma once
// Taking the keyboard focus from the host while the user types a name, and giving it back.
// The name field only knows this interface; each windowing system implements it beside its
// window code (X11 today), so the drawing code stays free of platform calls.

namespace corvellink::plugin::editor {

class Keys {
  public:
    virtual ~Keys() = default;
    // The name field gained the toolkit's keyboard focus in this frame.
    virtual void take_keys() = 0;
    // The name field lost the focus, or the window closes. Gives the focus back only if the
    // editor's window still has it, so a choice the user made in the host meanwhile stands.
    virtual void give_keys_back() = 0;
};

}  // namespace corvellink::plugin::editor
