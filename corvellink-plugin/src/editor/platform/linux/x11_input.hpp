#pragma once
// Translation of X11 input into what Dear ImGui 1.86 takes: key indices for io.KeysDown
// (the ImGuiKey_ values themselves, io.KeyMap being the identity), mouse button indices and
// modifier flags. Pure functions, so they can be checked without a server.

#include <cstdint>
#include <optional>
#include <string>

namespace corvellink::plugin::editor::platform::x11 {

// The ImGuiKey_ of a keysym (unshifted or shifted), or nothing for keys ImGui does not
// name.
[[nodiscard]] std::optional<int> imgui_key(unsigned long keysym) noexcept;

// The modifier a keysym is, if any.
enum class Modifier : std::uint8_t { none, shift, ctrl, alt, super };
[[nodiscard]] Modifier modifier_of(unsigned long keysym) noexcept;

struct Modifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool super = false;
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};
// The modifiers in force after a key event: `state` is the event's modifier mask, which X
// reports as it was before the event; a modifier key's own press or release is applied on
// top of it.
[[nodiscard]] Modifiers modifiers_after(unsigned int state, unsigned long keysym,
                                        bool press) noexcept;

// ImGui's mouse button for an X button (1 left, 2 middle, 3 right), or nothing for the
// wheel and the rest.
[[nodiscard]] std::optional<int> imgui_button(unsigned int button) noexcept;
// Wheel steps of an X button: vertical (4 up, 5 down) and horizontal (6 left, 7 right).
struct Wheel {
    float vertical = 0;
    float horizontal = 0;
};
[[nodiscard]] Wheel wheel_of(unsigned int button) noexcept;

// Text a key press produced, as UTF-8 from Latin-1 bytes (what XLookupString returns
// without an input method). Control characters other than tab and line feed are dropped,
// a carriage return becomes a line feed.
[[nodiscard]] std::string text_from_latin1(const char* bytes, int length);
// The same cleaning for UTF-8 text from an input method.
[[nodiscard]] std::string text_from_utf8(const char* bytes, int length);

}  // namespace corvellink::plugin::editor::platform::x11
