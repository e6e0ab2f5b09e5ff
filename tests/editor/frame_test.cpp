// The whole frame: it fits the window at any scale, the link-line rows keep their height
// whether or not there are lines to show, and its signature follows what it shows.

#include "editor/frame.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <string>

#include "editor/platform/draw_signature.hpp"
#include "imgui_fixture.hpp"
#include "live_fixture.hpp"

namespace corvellink::plugin::editor::test {
namespace {

class NoKeys final : public Keys {
  public:
    void take_keys() override {}
    void give_keys_back() override {}
};

struct Panel {
    float content_bottom;  // lowest point the layout reached
    float display_bottom;
};

// Draws one frame of the editor and reports where its content ended.
Panel draw_once(ImGuiContextFixture& gui, LiveSlot& slot, LinkParams& params) {
    NoKeys keys;
    Adapters adapters([] { return std::vector<net::Network>{}; });
    NameEditMemory memory;
    gui.frame([&] {
        draw_frame(FrameArgs{slot, params, keys, adapters, memory, "Corvel Link 16ch", false});
    });
    const ImGuiWindow* panel = ImGui::FindWindowByName("##corvellink");
    EXPECT_NE(panel, nullptr);
    if (panel == nullptr) return {};
    return {panel->DC.CursorMaxPos.y, ImGui::GetIO().DisplaySize.y};
}

TEST(Frame, FitsTheWindowAndKeepsTheLinkRowsHeight) {
    for (const float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        ImGuiContextFixture gui(scale);
        LinkParams params;
        LiveSlot slot;
        LiveFixture link;

        const Panel offline = draw_once(gui, slot, params);
        EXPECT_LE(offline.content_bottom, offline.display_bottom - 14.0f * scale)
            << "the panel's margin stays clear";

        slot.set(link.live());
        link.status().set_peer(wire::Name("Studio"),
                               net::Endpoint{net::Ipv4::of(127, 0, 0, 1), 40000});
        link.publish(net::now_ns());
        const Panel one_line = draw_once(gui, slot, params);
        link.status().leeway_by_holder.store(true);
        link.publish(net::now_ns());
        const Panel two_lines = draw_once(gui, slot, params);
        // Lines too long for the row at body size are set smaller in the same rows.
        link.status().set_peer(wire::Name("Quillmark on the studio's second machine"),
                               net::Endpoint{net::Ipv4::of(127, 0, 0, 1), 40000});
        link.status().push_dropout(net::now_ns(), 4800);
        link.publish(net::now_ns());
        const Panel long_lines = draw_once(gui, slot, params);

        EXPECT_FLOAT_EQ(offline.content_bottom, one_line.content_bottom);
        EXPECT_FLOAT_EQ(offline.content_bottom, two_lines.content_bottom);
        EXPECT_FLOAT_EQ(offline.content_bottom, long_lines.content_bottom);
    }
}

TEST(Frame, PanelFillsTheDisplay) {
    ImGuiContextFixture gui(1.0f, ImVec2(500.0f, 300.0f));
    LinkParams params;
    LiveSlot slot;
    draw_once(gui, slot, params);
    const ImGuiWindow* panel = ImGui::FindWindowByName("##corvellink");
    ASSERT_NE(panel, nullptr);
    EXPECT_FLOAT_EQ(panel->Pos.x, 0.0f);
    EXPECT_FLOAT_EQ(panel->Pos.y, 0.0f);
    EXPECT_FLOAT_EQ(panel->Size.x, 500.0f);
    EXPECT_FLOAT_EQ(panel->Size.y, 300.0f);
}

// The window leaves an unchanged picture in place: equal frames must sign alike, and any
// change the user could see must sign differently.
TEST(Frame, SignatureFollowsWhatIsShown) {
    ImGuiContextFixture gui;
    LinkParams params;
    LiveSlot slot;
    LiveFixture link;
    slot.set(link.live());
    const auto signed_frame = [&] {
        draw_once(gui, slot, params);
        return platform::draw_signature(*ImGui::GetDrawData());
    };
    // A window's first frames settle its size.
    for (int i = 0; i < 3; ++i)
        (void)signed_frame();

    const std::uint64_t idle = signed_frame();
    EXPECT_EQ(signed_frame(), idle) << "nothing changed";

    link.status().set_peer(wire::Name("Studio"), net::Endpoint{net::Ipv4::of(127, 0, 0, 1), 40000});
    link.publish(net::now_ns());
    const std::uint64_t held = signed_frame();
    EXPECT_NE(held, idle) << "a holder's line appeared";
    EXPECT_EQ(signed_frame(), held);

    link.status().late.store(1);
    link.publish(net::now_ns());
    EXPECT_NE(signed_frame(), held) << "one digit of a line changed";

    const std::uint64_t renamed = signed_frame();
    ImGui::GetIO().DisplaySize = ImVec2(400.0f, 244.0f);
    EXPECT_NE(signed_frame(), renamed) << "the display grew";
}

}  // namespace
}  // namespace corvellink::plugin::editor::test
