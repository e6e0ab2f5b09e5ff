// The settings: the effects of a choice on LinkParams and on an open link, then the same
// choices made with the mouse and keyboard in a headless frame of the editor.

#include "editor/menus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "editor/frame.hpp"
#include "editor/status_lines.hpp"
#include "imgui_fixture.hpp"
#include "live_fixture.hpp"

namespace corvellink::plugin::editor::test {
namespace {

constexpr const char* variant = "Corvel Link Stereo";
constexpr const char* id_0a7f = "0a7f00000000400080000000000000aa";

TEST(LatencyEntries, MicrosecondsOfTheTwelveEntries) {
    const std::uint32_t expected[] = {250,  500,   1000,  1500,  2000,   3000,
                                      5000, 10000, 20000, 50000, 100000, 200000};
    for (std::size_t i = 0; i < latency_entries_ms.size(); ++i)
        EXPECT_EQ(entry_us(latency_entries_ms[i]), expected[i]) << latency_entries_ms[i];
    EXPECT_EQ(entry_us(-1.0f), 0U);
    EXPECT_EQ(entry_us(std::nanf("")), 0U);
    EXPECT_EQ(entry_us(1e10f), std::numeric_limits<std::uint32_t>::max());
}

struct LatencyCase {
    const char* what;
    bool auto_before;
    LatencyChoice choice;
    std::uint32_t leeway_us_after;
    std::uint32_t base;
    std::uint32_t ceiling;
};

TEST(ApplyLatency, StoresAndSetsTheOpenLinksLeeway) {
    const std::vector<LatencyCase> cases = {
        {"2 ms while auto is on", true, {2000, false}, 2000, 96, 0},
        {"auto keeps the fixed value", false, {3000, true}, 3000, 4800, 24000},
        {"the entry already selected applies again", false, {1000, false}, 1000, 48, 0},
        {"held to the smallest leeway", false, {250, false}, 250, 12, 0},
    };
    for (const LatencyCase& c : cases) {
        SCOPED_TRACE(c.what);
        LinkParams params;
        params.set_leeway_us(c.choice.automatic ? c.leeway_us_after : 1000);
        params.set_auto_leeway(c.auto_before);
        LiveFixture link;
        // A holder had chosen another latency.
        link.status().leeway_base.store(777);
        link.status().leeway_by_holder.store(true);
        const std::uint32_t version = link.status().version.load();

        apply_latency(params, link.live(), c.choice);

        EXPECT_EQ(params.leeway_us(), c.leeway_us_after);
        EXPECT_EQ(params.auto_leeway(), c.choice.automatic);
        EXPECT_EQ(link.status().leeway_base.load(), c.base);
        EXPECT_EQ(link.status().leeway.load(), c.base);
        EXPECT_EQ(link.status().leeway_ceiling.load(), c.ceiling);
        EXPECT_EQ(link.counted->leeway.load(), c.base);
        EXPECT_FALSE(link.status().leeway_by_holder.load());
        EXPECT_GT(link.status().version.load(), version);
    }
}

TEST(ApplyLatency, WithoutALinkOnlyTheSettingsChange) {
    LinkParams params;
    apply_latency(params, std::nullopt, {5000, false});
    EXPECT_EQ(params.leeway_us(), 5000U);
    EXPECT_FALSE(params.auto_leeway());
}

TEST(ApplyNetwork, AnnouncesOnTheOpenLinkAndStores) {
    LinkParams params;
    LiveFixture link;
    apply_network(params, link.live(), "lo");
    EXPECT_EQ(params.network(), "lo");
    EXPECT_EQ(link.status().network(), "lo");

    // The same value again is written again.
    link.status().set_network("en9");
    apply_network(params, link.live(), "lo");
    EXPECT_EQ(link.status().network(), "lo");

    LinkParams offline;
    apply_network(offline, std::nullopt, "en0");
    EXPECT_EQ(offline.network(), "en0");
}

TEST(ApplyName, CleanedOrDefaultOnTheLinkCleanedInTheSettings) {
    struct Case {
        std::string typed;
        std::string stored;
        std::string shown_to_senders;
    };
    const std::vector<Case> cases = {
        {"Deck A", "Deck A", "Deck A"},
        {"Deck\tA\n", "DeckA", "DeckA"},
        {"Deck\xC2\x85"
         "A\x7F",
         "DeckA", "DeckA"},  // NEL (a C1 control) and DEL
        {"", "", "Corvel Link Stereo 0A7F"},
        {"\t\n\r", "", "Corvel Link Stereo 0A7F"},
        {std::string(80, 'x'), std::string(64, 'x'), std::string(64, 'x')},
    };
    for (const Case& c : cases) {
        LinkParams params;
        params.set_instance_id(id_0a7f);
        LiveFixture link;
        EXPECT_EQ(apply_name(params, link.live(), variant, c.typed), c.stored);
        EXPECT_EQ(params.name(), c.stored);
        EXPECT_EQ(link.status().name(), c.shown_to_senders);
    }
}

// ---- The same through the editor's frame -------------------------------------------

class FakeKeys final : public Keys {
  public:
    void take_keys() override { ++taken; }
    void give_keys_back() override { ++given; }
    int taken = 0;
    int given = 0;
};

class EditorFrame : public ::testing::Test {
  protected:
    EditorFrame() {
        params.set_instance_id(id_0a7f);
        draw = [this] {
            draw_frame(FrameArgs{slot, params, keys, adapters, memory, variant, lost_focus});
        };
    }

    void run_link() { slot.set(link.live()); }

    struct Controls {
        ImVec2 name, latency, network;
    };
    // Finds the three controls down the control column, as a pointer would.
    Controls controls() {
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        const auto found = gui.items_down(draw, size.x * 0.8f, 0.0f, size.y - 1.0f);
        EXPECT_EQ(found.size(), 3U);
        if (found.size() != 3) return {};
        return {found[0].centre, found[1].centre, found[2].centre};
    }
    // The entries of the open list, top first.
    std::vector<ImVec2> list_entries(float x) {
        std::vector<ImVec2> out;
        for (const auto& f : gui.items_down(draw, x, 0.0f, ImGui::GetIO().DisplaySize.y - 1.0f))
            out.push_back(f.centre);
        return out;
    }
    [[nodiscard]] static std::string field_text() {
        return GImGui->InputTextState.TextA.Data ? std::string(GImGui->InputTextState.TextA.Data)
                                                 : std::string();
    }
    [[nodiscard]] static bool editing() {
        return GImGui->ActiveId != 0 && GImGui->ActiveId == GImGui->InputTextState.ID;
    }

    ImGuiContextFixture gui;
    LinkParams params;
    LiveSlot slot;
    FakeKeys keys;
    Adapters adapters{[] {
        return std::vector<net::Network>{{"en0", net::Ipv4::of(192, 168, 1, 20)}};
    }};
    NameEditMemory memory;
    LiveFixture link;
    bool lost_focus = false;
    std::function<void()> draw;
};

TEST_F(EditorFrame, ChoosingTwoMillisecondsWhileAutoIsOn) {
    params.set_auto_leeway(true);
    run_link();
    link.status().leeway_by_holder.store(true);
    const Controls at = controls();

    gui.click(draw, at.latency);
    // The list opens at "Auto (Wi-Fi)", its last entry; the wheel brings up its top.
    gui.wheel(draw, list_entries(at.latency.x).at(0), 20.0f);
    const std::vector<ImVec2> entries = list_entries(at.latency.x);
    ASSERT_GE(entries.size(), 5U) << "the list shows at least 0.25 to 2 ms";
    gui.click(draw, entries[4]);

    EXPECT_EQ(params.leeway_us(), 2000U);
    EXPECT_FALSE(params.auto_leeway());
    EXPECT_EQ(link.status().leeway_base.load(), 96U);
    EXPECT_EQ(link.status().leeway_ceiling.load(), 0U);
    EXPECT_FALSE(link.status().leeway_by_holder.load());
    // The list closed with the choice; the next frames change nothing more.
    gui.frame(draw);
    EXPECT_EQ(list_entries(at.latency.x).size(), 3U);
    EXPECT_EQ(params.leeway_us(), 2000U);
}

// The latency list stays inside the window and off its own box, below it, and opens
// scrolled to the selected entry: what is shown first and last tells where it stands.
TEST_F(EditorFrame, TheLatencyListFitsAndOpensAtTheSelectedEntry) {
    struct Case {
        const char* what;
        std::uint32_t leeway_us;
        bool automatic;
        bool click_last;  // else the first entry shown
        LatencyChoice chosen;
    };
    const std::vector<Case> cases = {
        {"0.25 ms, the first entry", 250, false, false, {250, false}},
        {"1 ms: 0.25 ms stays in view", 1000, false, false, {250, false}},
        {"200 ms: scrolled to the end", 200000, false, true, {200000, true}},
        {"Auto (Wi-Fi), the last entry", 3000, true, true, {3000, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        params.set_leeway_us(c.leeway_us);
        params.set_auto_leeway(c.automatic);
        const Controls at = controls();
        gui.click(draw, at.latency);
        const std::vector<ImVec2> entries = list_entries(at.latency.x);
        ASSERT_GE(entries.size(), 3U);
        ASSERT_GT(GImGui->OpenPopupStack.Size, 0);
        const ImGuiWindow& list = *GImGui->OpenPopupStack.back().Window;
        const float box_bottom = at.latency.y + ImGui::GetFrameHeight() / 2.0f;
        EXPECT_GE(list.Pos.y, box_bottom - 1.0f) << "below its box";
        EXPECT_LE(list.Pos.y + list.Size.y, ImGui::GetIO().DisplaySize.y) << "inside the window";
        EXPECT_LT(entries.size(), latency_entries_ms.size() + 1) << "it scrolls";

        gui.click(draw, c.click_last ? entries.back() : entries.front());
        EXPECT_EQ((LatencyChoice{params.leeway_us(), params.auto_leeway()}), c.chosen);
    }
}

TEST_F(EditorFrame, ChoosingThisComputer) {
    run_link();
    const Controls at = controls();
    gui.click(draw, at.network);
    const std::vector<ImVec2> entries = list_entries(at.network.x);
    ASSERT_EQ(entries.size(), 3U);  // All networks, This computer, en0
    gui.click(draw, entries[1]);
    EXPECT_EQ(params.network(), "lo");
    EXPECT_EQ(link.status().network(), "lo");

    // And the listed network, with no link open: the setting alone.
    slot.set(std::nullopt);
    gui.click(draw, at.network);
    gui.click(draw, list_entries(at.network.x).at(2));
    EXPECT_EQ(params.network(), "en0");
    EXPECT_EQ(link.status().network(), "lo");
}

TEST_F(EditorFrame, TypedControlCharactersNeverReachTheName) {
    run_link();
    const Controls at = controls();
    gui.click(draw, at.name);
    ASSERT_TRUE(editing());
    gui.press(draw, key_a, true);  // select all
    gui.type(draw,
             "Deck\tA\nB\xC2\x85"
             "C");

    EXPECT_EQ(params.name(), "DeckABC");
    EXPECT_EQ(link.status().name(), "DeckABC");
    EXPECT_EQ(field_text(), "DeckABC") << "the field shows what is stored";
}

TEST_F(EditorFrame, TypingPastSixtyFourBytesIsCut) {
    const Controls at = controls();
    gui.click(draw, at.name);
    gui.press(draw, key_a, true);
    gui.type(draw, std::string(80, 'n').c_str());
    EXPECT_EQ(params.name(), std::string(64, 'n'));
    EXPECT_EQ(field_text(), std::string(64, 'n'));
}

// While the field has the focus it shows what was typed, even nothing; the default name
// is what an empty name is announced as, and what the field shows once it is left empty.
TEST_F(EditorFrame, AnEmptiedFieldStaysEmptyUntilLeft) {
    params.set_name("Deck");
    run_link();
    link.status().set_name("Deck");
    const Controls at = controls();
    gui.click(draw, at.name);
    gui.press(draw, key_a, true);
    gui.press(draw, key_backspace);

    EXPECT_EQ(params.name(), "");
    EXPECT_EQ(link.status().name(), "Corvel Link Stereo 0A7F") << "announced at once";
    EXPECT_EQ(field_text(), "") << "not refilled under the user's cursor";
    gui.frame(draw);
    EXPECT_EQ(field_text(), "");

    // A new name typed into the empty field is that name alone.
    gui.type(draw, "Foo");
    EXPECT_EQ(field_text(), "Foo");
    EXPECT_EQ(params.name(), "Foo");
    EXPECT_EQ(link.status().name(), "Foo");

    // Emptied again and left: the field shows the default name, which is not stored.
    gui.press(draw, key_a, true);
    gui.press(draw, key_backspace);
    gui.click(draw, ImVec2(4.0f, 4.0f));
    ASSERT_FALSE(editing());
    gui.frame(draw);
    EXPECT_EQ(params.name(), "") << "showing the default name does not store it";
    EXPECT_EQ(link.status().name(), "Corvel Link Stereo 0A7F");
    gui.click(draw, at.name);
    EXPECT_EQ(field_text(), "Corvel Link Stereo 0A7F");
    EXPECT_EQ(params.name(), "");
}

// Escape ends the edit with the name from before it, stored and announced again.
TEST_F(EditorFrame, EscapePutsBackTheNameFromBeforeTheEdit) {
    struct Case {
        const char* what;
        std::string before;  // stored when the edit starts
        std::string announced_after;
    };
    const std::vector<Case> cases = {
        {"a name of its own", "Deck", "Deck"},
        {"the default name (stored empty)", "", "Corvel Link Stereo 0A7F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        params.set_name(c.before);
        run_link();
        link.status().set_name(c.announced_after);
        const Controls at = controls();
        gui.click(draw, at.name);
        gui.press(draw, key_a, true);
        gui.type(draw, "Other");
        ASSERT_EQ(link.status().name(), "Other") << "typing is announced as it goes";
        gui.press(draw, key_backspace);
        gui.press(draw, key_escape);

        EXPECT_FALSE(editing());
        EXPECT_EQ(params.name(), c.before);
        EXPECT_EQ(link.status().name(), c.announced_after);
        gui.frame(draw);
        EXPECT_EQ(params.name(), c.before) << "nothing of the edit comes back";
        EXPECT_EQ(keys.given, keys.taken) << "Escape hands the keys back";
    }

    // From an emptied field too; and an edit left by a click keeps what was typed.
    params.set_name("Deck");
    const Controls at = controls();
    gui.click(draw, at.name);
    gui.press(draw, key_a, true);
    gui.press(draw, key_backspace);
    gui.press(draw, key_escape);
    EXPECT_EQ(params.name(), "Deck");
    EXPECT_EQ(link.status().name(), "Deck");
    gui.click(draw, at.name);
    gui.press(draw, key_a, true);
    gui.type(draw, "Kept");
    gui.click(draw, ImVec2(4.0f, 4.0f));
    gui.press(draw, key_escape);  // after the edit: nothing to undo
    EXPECT_EQ(params.name(), "Kept");
    EXPECT_EQ(link.status().name(), "Kept");
}

// Escape with nothing typed leaves a name that a sender pushed meanwhile alone.
TEST_F(EditorFrame, EscapeWithoutAnEditChangesNothing) {
    params.set_name("Deck");
    run_link();
    const Controls at = controls();
    gui.click(draw, at.name);
    params.set_name("Pushed by a sender");
    link.status().set_name("Pushed by a sender");
    gui.frame(draw);
    gui.press(draw, key_escape);
    EXPECT_FALSE(editing());
    EXPECT_EQ(params.name(), "Pushed by a sender");
    EXPECT_EQ(link.status().name(), "Pushed by a sender");
}

TEST_F(EditorFrame, KeysTakenOnFocusAndGivenBackOnLeaving) {
    const Controls at = controls();
    gui.click(draw, at.name);
    gui.frame(draw);
    EXPECT_EQ(keys.taken, 1);
    EXPECT_EQ(keys.given, 0);

    // The window lost the focus while typing: the field lets go in the same frame.
    lost_focus = true;
    gui.frame(draw);
    lost_focus = false;
    EXPECT_FALSE(editing());
    EXPECT_EQ(keys.given, 1);
    gui.frame(draw);
    EXPECT_EQ(keys.given, 1);

    // In again, then a click on the bare panel.
    gui.click(draw, at.name);
    EXPECT_EQ(keys.taken, 2);
    gui.click(draw, ImVec2(4.0f, 4.0f));
    EXPECT_FALSE(editing());
    EXPECT_EQ(keys.given, 2);
    // A focus loss with the field idle gives nothing back.
    lost_focus = true;
    gui.frame(draw);
    EXPECT_EQ(keys.given, 2);
    EXPECT_EQ(params.name(), "") << "focus alone changes no setting";
}

TEST_F(EditorFrame, ARenameFromElsewhereShowsWhileEditing) {
    const Controls at = controls();
    gui.click(draw, at.name);
    ASSERT_TRUE(editing());
    params.set_name("Pushed by a sender");
    gui.frame(draw);
    EXPECT_EQ(field_text(), "Pushed by a sender");
    EXPECT_EQ(params.name(), "Pushed by a sender");
}

}  // namespace
}  // namespace corvellink::plugin::editor::test
