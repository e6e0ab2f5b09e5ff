/*
 * Translates keysyms, button numbers, modifier masks and typed bytes from X11 into ImGui's terms.
 * The functions share no state: each result depends on the arguments alone, and an input without a
 * counterpart gives nothing, `none` or zero steps. Keys and text are separate paths, as one key
 * press can yield both an ImGui key and characters.
 */
#include "editor/platform/linux/x11_input.hpp"

#include <X11/X.h>
#include <X11/keysym.h>
#include <imgui.h>

namespace corvellink::plugin::editor::platform::x11 {
namespace {

// Keeps a character of typed text: tab and line feed are left for the text field to judge
// (single-line fields refuse them); other control characters, which keys like Backspace
// and Escape also produce as text, are not text.
void keep_char(std::string& out, unsigned char c) {
    // The Return key produces a carriage return as its text, while ImGui's text fields work with
    // line feeds.
    if (c == '\r') {
        out.push_back('\n');
    } else if (c >= 0x20 && c != 0x7f) {
        out.push_back(static_cast<char>(c));
    } else if (c == '\t' || c == '\n') {
        out.push_back(static_cast<char>(c));
    }
}

}  // namespace

std::optional<int> imgui_key(unsigned long keysym) noexcept {
    switch (keysym) {
        case XK_Tab:
        // X commonly reports Shift+Tab as this keysym, so without it going backwards through
        // fields would fail.
        case XK_ISO_Left_Tab:
        case XK_KP_Tab:
            return ImGuiKey_Tab;
        case XK_Left:
        case XK_KP_Left:
            return ImGuiKey_LeftArrow;
        case XK_Right:
        case XK_KP_Right:
            return ImGuiKey_RightArrow;
        case XK_Up:
        case XK_KP_Up:
            return ImGuiKey_UpArrow;
        case XK_Down:
        case XK_KP_Down:
            return ImGuiKey_DownArrow;
        case XK_Prior:
        case XK_KP_Prior:
            return ImGuiKey_PageUp;
        case XK_Next:
        case XK_KP_Next:
            return ImGuiKey_PageDown;
        case XK_Home:
        case XK_KP_Home:
            return ImGuiKey_Home;
        case XK_End:
        case XK_KP_End:
            return ImGuiKey_End;
        case XK_Insert:
        case XK_KP_Insert:
            return ImGuiKey_Insert;
        case XK_Delete:
        case XK_KP_Delete:
            return ImGuiKey_Delete;
        case XK_BackSpace:
            return ImGuiKey_Backspace;
        case XK_space:
            return ImGuiKey_Space;
        case XK_Return:
            return ImGuiKey_Enter;
        case XK_Escape:
            return ImGuiKey_Escape;
        case XK_KP_Enter:
            return ImGuiKey_KeyPadEnter;
        // Shift and Caps Lock change the keysym of a letter, so both cases lead to the same key.
        // Only letters that ImGui uses for its editing shortcuts are listed; others arrive as text
        // alone.
        case XK_a:
        case XK_A:
            return ImGuiKey_A;
        case XK_c:
        case XK_C:
            return ImGuiKey_C;
        case XK_v:
        case XK_V:
            return ImGuiKey_V;
        case XK_x:
        case XK_X:
            return ImGuiKey_X;
        case XK_y:
        case XK_Y:
            return ImGuiKey_Y;
        case XK_z:
        case XK_Z:
            return ImGuiKey_Z;
        default:
            return std::nullopt;
    }
}

Modifier modifier_of(unsigned long keysym) noexcept {
    switch (keysym) {
        case XK_Shift_L:
        case XK_Shift_R:
            return Modifier::shift;
        case XK_Control_L:
        case XK_Control_R:
            return Modifier::ctrl;
        case XK_Alt_L:
        case XK_Alt_R:
        // Meta counts as Alt, since many keyboard layouts give the Alt key this keysym while Shift
        // is held.
        case XK_Meta_L:
        case XK_Meta_R:
            return Modifier::alt;
        case XK_Super_L:
        case XK_Super_R:
            return Modifier::super;
        default:
            return Modifier::none;
    }
}

// Pressing Shift alone arrives with an empty mask, and the switch turns shift on. Its release
// arrives with ShiftMask still set, and the switch turns it off. For other keys the mask is taken
// as it is. Mod1 and Mod4 are read as Alt and Super, their customary assignment.
Modifiers modifiers_after(unsigned int state, unsigned long keysym, bool press) noexcept {
    Modifiers m{(state & ShiftMask) != 0, (state & ControlMask) != 0, (state & Mod1Mask) != 0,
                (state & Mod4Mask) != 0};
    switch (modifier_of(keysym)) {
        case Modifier::shift:
            m.shift = press;
            break;
        case Modifier::ctrl:
            m.ctrl = press;
            break;
        case Modifier::alt:
            m.alt = press;
            break;
        case Modifier::super:
            m.super = press;
            break;
        case Modifier::none:
            break;
    }
    return m;
}

// The numbering differs: X counts left, middle, right, while ImGui has left 0, right 1, middle 2.
// X button 3 therefore becomes 1.
std::optional<int> imgui_button(unsigned int button) noexcept {
    switch (button) {
        case Button1:
            return ImGuiMouseButton_Left;
        case Button2:
            return ImGuiMouseButton_Middle;
        case Button3:
            return ImGuiMouseButton_Right;
        default:
            return std::nullopt;
    }
}

// X reports a wheel step as a press and a release of a button, so a caller must count only one of
// the two.
Wheel wheel_of(unsigned int button) noexcept {
    switch (button) {
        case Button4:
            return {1.0f, 0.0f};
        case Button5:
            return {-1.0f, 0.0f};
        // X.h has names only for buttons 1 to 5, hence the plain numbers.
        case 6:
            return {0.0f, 1.0f};
        case 7:
            return {0.0f, -1.0f};
        default:
            return {};
    }
}

std::string text_from_latin1(const char* bytes, int length) {
    std::string out;
    for (int i = 0; i < length; ++i) {
        // Where char is signed, a byte such as 0xe9 would be negative and pass the test for ASCII
        // below.
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            keep_char(out, c);
        } else if (c >= 0xa0) {  // 0x80 to 0x9f are control characters too
            // Two-byte UTF-8: the upper two bits go into the first byte, the lower six into the
            // second. 0xe9 (é) becomes 0xc3 0xa9.
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

std::string text_from_utf8(const char* bytes, int length) {
    std::string out;
    for (int i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Every byte of a multi-byte UTF-8 sequence is 0x80 or higher, so this test never touches
        // part of a longer character.
        if (c < 0x80) {
            keep_char(out, c);
        } else {
            out.push_back(static_cast<char>(c));  // ImGui decodes and checks the sequence
        }
    }
    return out;
}

}  // namespace corvellink::plugin::editor::platform::x11
