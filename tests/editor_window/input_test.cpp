// X11 input into Dear ImGui's terms, and the window's pixel size: pure functions, no server.

#include <gtest/gtest.h>
// After gtest: X11 defines macros (None, Bool) that gtest uses as names.
#include <X11/X.h>
#include <X11/keysym.h>
#include <imgui.h>

#include <limits>
#include <string>

#include "editor/platform/linux/x11_input.hpp"
#include "editor/platform/window.hpp"

namespace corvellink::plugin::editor::platform {
namespace {

TEST(X11Input, KeysymsMapToImGuiKeysInEitherCase) {
    struct Case {
        unsigned long keysym;
        int key;
    };
    const Case cases[] = {
        {XK_Tab, ImGuiKey_Tab},
        {XK_ISO_Left_Tab, ImGuiKey_Tab},
        {XK_Left, ImGuiKey_LeftArrow},
        {XK_KP_Right, ImGuiKey_RightArrow},
        {XK_Home, ImGuiKey_Home},
        {XK_End, ImGuiKey_End},
        {XK_BackSpace, ImGuiKey_Backspace},
        {XK_Delete, ImGuiKey_Delete},
        {XK_Return, ImGuiKey_Enter},
        {XK_KP_Enter, ImGuiKey_KeyPadEnter},
        {XK_Escape, ImGuiKey_Escape},
        {XK_space, ImGuiKey_Space},
        {XK_a, ImGuiKey_A},
        {XK_A, ImGuiKey_A},
        {XK_v, ImGuiKey_V},
        {XK_Z, ImGuiKey_Z},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x11::imgui_key(c.keysym), c.key) << std::hex << c.keysym;
    }
    // Letters without a shortcut, and modifiers, are no ImGui keys: they arrive as text or
    // as modifier flags.
    for (const int keysym : {XK_b, XK_Q, XK_Shift_L, XK_Control_R, XK_F1}) {
        EXPECT_FALSE(x11::imgui_key(static_cast<unsigned long>(keysym)).has_value())
            << std::hex << keysym;
    }
}

TEST(X11Input, ModifiersIncludeTheEventsOwnKey) {
    using M = x11::Modifiers;
    // X reports the state before the event: a Control press with no modifier down yet
    // already means Ctrl, its release with ControlMask set no longer does.
    EXPECT_EQ(x11::modifiers_after(0, XK_Control_L, true), (M{false, true, false, false}));
    EXPECT_EQ(x11::modifiers_after(ControlMask, XK_Control_L, false), (M{}));
    EXPECT_EQ(x11::modifiers_after(ShiftMask | Mod1Mask, XK_a, true),
              (M{true, false, true, false}));
    EXPECT_EQ(x11::modifiers_after(0, XK_Super_R, true), (M{false, false, false, true}));
    EXPECT_EQ(x11::modifiers_after(Mod4Mask, XK_Meta_L, true), (M{false, false, true, true}));
}

TEST(X11Input, ButtonsAndWheel) {
    EXPECT_EQ(x11::imgui_button(Button1), ImGuiMouseButton_Left);
    EXPECT_EQ(x11::imgui_button(Button2), ImGuiMouseButton_Middle);
    EXPECT_EQ(x11::imgui_button(Button3), ImGuiMouseButton_Right);
    for (const unsigned int wheel : {4u, 5u, 6u, 7u, 8u}) {
        EXPECT_FALSE(x11::imgui_button(wheel).has_value()) << wheel;
    }
    EXPECT_EQ(x11::wheel_of(Button4).vertical, 1.0f);
    EXPECT_EQ(x11::wheel_of(Button5).vertical, -1.0f);
    EXPECT_EQ(x11::wheel_of(6).horizontal, 1.0f);
    EXPECT_EQ(x11::wheel_of(7).horizontal, -1.0f);
    EXPECT_EQ(x11::wheel_of(Button1).vertical, 0.0f);
}

TEST(X11Input, TypedTextKeepsTabAndLineFeedAndDropsOtherControls) {
    struct Case {
        std::string in;
        std::string latin1_out;
    };
    const Case cases[] = {
        {"abc", "abc"},
        {"a\tb", "a\tb"},  // left for the field to refuse or take
        {"a\nb", "a\nb"},
        {"a\rb", "a\nb"},  // Return's text is a line feed
        {"\x08", ""},      // Backspace, Escape and Delete are keys, not text
        {"\x1b", ""},
        {"\x7f", ""},
        {std::string("\xe9", 1), "\xc3\xa9"},  // é in Latin-1 becomes UTF-8
        {std::string("\x85", 1), ""},          // a C1 control
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x11::text_from_latin1(c.in.data(), static_cast<int>(c.in.size())), c.latin1_out)
            << c.in;
    }
    const std::string utf8 = "K\xc3\xbc\x63he\x01";  // "Küche" and a control character
    EXPECT_EQ(x11::text_from_utf8(utf8.data(), static_cast<int>(utf8.size())), "K\xc3\xbc\x63he");
}

TEST(PixelSize, LogicalPointsTimesTheScale) {
    struct Case {
        double scale;
        PixelSize size;
    };
    const Case cases[] = {
        {1.0, {380, 244}}, {2.0, {760, 488}},  {1.5, {570, 366}}, {1.25, {475, 305}},
        {0.0, {380, 244}}, {-2.0, {380, 244}}, {1e-9, {1, 1}},    {1e9, {65535, 65535}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(physical_size(380, 244, c.scale), c.size) << c.scale;
    }
    EXPECT_EQ(physical_size(380, 244, std::numeric_limits<double>::quiet_NaN()),
              (PixelSize{380, 244}));
}

}  // namespace
}  // namespace corvellink::plugin::editor::platform
