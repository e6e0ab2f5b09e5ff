// The theme: the embedded faces rasterise, the atlas holds the five text styles at the
// window's scale without copying the font data, and the style carries the palette.

#include "editor/theme.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "editor/fonts.hpp"
#include "imgui_fixture.hpp"

namespace corvellink::plugin::editor::test {
namespace {

// An unreadable path gives an empty vector rather than an error, because the stream iterator then
// equals the end at once. Callers therefore have to check for empty before comparing.
std::vector<std::uint8_t> file_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Fonts, EmbeddedBytesAreTheInstalledOpenTypeFiles) {
    const std::vector<std::uint8_t> regular = file_bytes(CORVELLINK_TEST_INTER_REGULAR);
    const std::vector<std::uint8_t> semibold = file_bytes(CORVELLINK_TEST_INTER_SEMIBOLD);
    ASSERT_FALSE(regular.empty());
    ASSERT_FALSE(semibold.empty());
    // The four-iterator form of std::equal compares lengths too, so an embedded copy that is cut
    // short or padded fails as surely as one with a changed byte.
    EXPECT_TRUE(
        std::equal(regular.begin(), regular.end(), fonts::inter().begin(), fonts::inter().end()));
    EXPECT_TRUE(std::equal(semibold.begin(), semibold.end(), fonts::semibold().begin(),
                           fonts::semibold().end()));
    // Guards against both accessors being fed from the same face, which HeadingDrawsSemiBoldGlyphs
    // relies on as well.
    EXPECT_NE(regular, semibold);
}

TEST(Theme, AtlasHoldsTheTextStylesAtTheWindowsScale) {
    for (const float scale : {1.0f, 1.5f, 2.0f}) {
        SCOPED_TRACE(scale);
        ImGuiContextFixture gui(scale);
        ASSERT_TRUE(gui.built()) << "stb_truetype could not rasterise the embedded faces";
        const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        // Four fonts come from five sources: the heading's merged fallback adds glyphs to the
        // heading font instead of making one of its own.
        ASSERT_EQ(atlas.Fonts.Size, 4);
        EXPECT_GT(atlas.TexWidth, 0);
        // Sizes follow the scale without rounding to whole pixels: at 1.5 the body is 19.5, the
        // heading 27 and the small text 16.5.
        EXPECT_FLOAT_EQ(theme::font(theme::TextStyle::body)->FontSize, 13.0f * scale);
        EXPECT_FLOAT_EQ(theme::font(theme::TextStyle::heading)->FontSize, 18.0f * scale);
        EXPECT_FLOAT_EQ(theme::font(theme::TextStyle::small)->FontSize, 11.0f * scale);
        EXPECT_FLOAT_EQ(theme::font(theme::TextStyle::monospace)->FontSize, 13.0f * scale);
        EXPECT_FLOAT_EQ(theme::scale(), scale);

        // Every character the texts use is drawn from the face, not as a fallback box.
        for (const auto style :
             {theme::TextStyle::body, theme::TextStyle::heading, theme::TextStyle::small}) {
            const ImFont& font = *theme::font(style);
            // Samples ASCII, Latin-1, Cyrillic and Greek. The lookup is on the finished font, so a
            // heading glyph supplied by the merged fallback counts too.
            for (const ImWchar c : {ImWchar{'A'}, ImWchar{'g'}, ImWchar{0x00B7}, ImWchar{0x00E9},
                                    ImWchar{0x0416}, ImWchar{0x03A9}})
                EXPECT_NE(font.FindGlyphNoFallback(c), nullptr)
                    << int(style) << " U+" << std::hex << c;
        }
    }
}

TEST(Theme, FontDataStaysInPlace) {
    ImGuiContextFixture gui;
    const ImVector<ImFontConfig>& configs = ImGui::GetIO().Fonts->ConfigData;
    // Has to stop the test on a mismatch, since the entries are indexed directly below.
    ASSERT_EQ(configs.Size, 5);  // body, heading, its merged fallback, small, monospace
    const void* inter = fonts::inter().data();
    const void* semibold = fonts::semibold().data();
    EXPECT_EQ(configs[0].FontData, inter);
    EXPECT_EQ(configs[1].FontData, semibold);
    EXPECT_EQ(configs[2].FontData, inter);
    // Dear ImGui merges such an entry into the font added before it, so it must come straight
    // after the heading's own entry.
    EXPECT_TRUE(configs[2].MergeMode);
    EXPECT_EQ(configs[3].FontData, inter);
    for (int i = 0; i < 4; ++i) {
        // An atlas that owned the data would free it on destruction, but these bytes are part of
        // the program and not from ImGui's allocator.
        EXPECT_FALSE(configs[i].FontDataOwnedByAtlas) << i;
        EXPECT_EQ(configs[i].FontNo, 0) << i;
    }
}

TEST(Theme, HeadingDrawsSemiBoldGlyphs) {
    ImGuiContextFixture gui;
    // Reference faces at the heading's size, in an atlas of their own.
    ImFontAtlas reference;
    ImFontConfig config;
    // Both reference fonts share this config; the atlas must leave the embedded bytes alone when
    // it goes out of scope.
    config.FontDataOwnedByAtlas = false;
    // The ImGui call takes a non-const pointer, hence the casts.
    void* regular_data = const_cast<std::uint8_t*>(fonts::inter().data());
    void* semibold_data = const_cast<std::uint8_t*>(fonts::semibold().data());
    ImFont* regular = reference.AddFontFromMemoryTTF(
        regular_data, static_cast<int>(fonts::inter().size()), 18.0f, &config);
    ImFont* semibold = reference.AddFontFromMemoryTTF(
        semibold_data, static_cast<int>(fonts::semibold().size()), 18.0f, &config);
    // Glyph advances exist only after the build, so text can't be measured with the reference
    // fonts before it.
    ASSERT_TRUE(reference.Build());

    const ImFont& heading = *theme::font(theme::TextStyle::heading);
    const char* sample = "Corvel Link Stereo 0A7F";
    // FLT_MAX sets no width limit and 0 turns wrapping off, so x is the full width of the single
    // line.
    const float heading_width = heading.CalcTextSizeA(18.0f, FLT_MAX, 0.0f, sample).x;
    EXPECT_FLOAT_EQ(heading_width, semibold->CalcTextSizeA(18.0f, FLT_MAX, 0.0f, sample).x);
    // Shows that the sample tells the two faces apart; without it, the match above would prove
    // nothing about the weight.
    EXPECT_NE(heading_width, regular->CalcTextSizeA(18.0f, FLT_MAX, 0.0f, sample).x);
}

TEST(Theme, ApplyingAgainRebuildsRatherThanAppends) {
    ImGuiContextFixture gui(1.0f);
    ASSERT_TRUE(theme::apply(2.0f));
    // Appending would leave eight fonts, four from the fixture and four from this call.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 4);
    EXPECT_FLOAT_EQ(theme::scale(), 2.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().ItemSpacing.x, 16.0f);
}

bool same_colour(const ImVec4& c, int r, int g, int b, int a = 255) {
    // Adding 0.5 rounds to the nearest step: a stored 207/255 may come back as 206.99999, which
    // plain truncation would turn into 206.
    const auto byte = [](float f) { return static_cast<int>(f * 255.0f + 0.5f); };
    return byte(c.x) == r && byte(c.y) == g && byte(c.z) == b && byte(c.w) == a;
}

TEST(Theme, SpacingAndPalette) {
    for (const float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        ImGuiContextFixture gui(scale);
        const ImGuiStyle& style = ImGui::GetStyle();
        EXPECT_FLOAT_EQ(style.ItemSpacing.x, 8.0f * scale);
        EXPECT_FLOAT_EQ(style.ItemSpacing.y, 6.0f * scale);
        // The vertical padding is checked through the field height instead: 13 + 2 * 6.5 = 26 at
        // scale 1.
        EXPECT_FLOAT_EQ(style.FramePadding.x, 8.0f * scale);
        // Text fields and combo boxes come out at the interactive height.
        EXPECT_FLOAT_EQ(theme::font(theme::TextStyle::body)->FontSize + 2.0f * style.FramePadding.y,
                        26.0f * scale);
        EXPECT_FLOAT_EQ(style.FrameRounding, 3.0f * scale);
        EXPECT_FLOAT_EQ(style.PopupRounding, 3.0f * scale);
        EXPECT_FLOAT_EQ(style.PopupBorderSize, 1.0f * scale);

        const ImVec4* c = style.Colors;
        EXPECT_TRUE(same_colour(c[ImGuiCol_Text], 207, 207, 207));
        EXPECT_TRUE(same_colour(c[ImGuiCol_PopupBg], 38, 38, 38));
        EXPECT_TRUE(same_colour(c[ImGuiCol_Border], 58, 58, 58));
        EXPECT_TRUE(same_colour(c[ImGuiCol_FrameBg], 30, 30, 30));
        EXPECT_TRUE(same_colour(c[ImGuiCol_FrameBgHovered], 44, 44, 44));
        EXPECT_TRUE(same_colour(c[ImGuiCol_ButtonActive], 68, 68, 68));
        // Alpha 89 of 255 is about 35 percent, so what lies beneath the highlight shows through.
        EXPECT_TRUE(same_colour(c[ImGuiCol_Header], 224, 138, 0, 89));
        EXPECT_TRUE(same_colour(c[ImGuiCol_TextSelectedBg], 224, 138, 0, 89));
        EXPECT_TRUE(same_colour(c[ImGuiCol_TableRowBgAlt], 27, 27, 27));
        // Ordinary rows are fully transparent; only the alternate ones paint a background.
        EXPECT_TRUE(same_colour(c[ImGuiCol_TableRowBg], 0, 0, 0, 0));
    }
}

TEST(Chevron, AtMostTenPointsWideAndCentred) {
    struct Case {
        ImVec2 min, max;
        float scale;
        // Expected width in pixels: the smaller of the rect's width and 10 * scale.
        float width;
    };
    const Case cases[] = {
        {{100, 50}, {140, 76}, 1.0f, 10.0f},  // wider rect: still 10
        {{100, 50}, {106, 76}, 1.0f, 6.0f},   // narrower rect: its width
        {{200, 100}, {252, 152}, 2.0f, 20.0f},
    };
    for (const Case& c : cases) {
        // The points run left tip, middle, right tip. The first case is centred on (120, 63) and
        // gives (115, 60.5), (120, 65.5) and (125, 60.5), so the chevron is half as tall as it is
        // wide.
        const auto p = theme::chevron_points(c.min, c.max, c.scale);
        const float cx = (c.min.x + c.max.x) / 2.0f;
        const float cy = (c.min.y + c.max.y) / 2.0f;
        EXPECT_FLOAT_EQ(p[2].x - p[0].x, c.width);
        EXPECT_FLOAT_EQ(p[1].x, cx);
        // Pointing down: the middle point is lowest (y grows downwards).
        EXPECT_FLOAT_EQ(p[1].y, cy + c.width / 4.0f);
        EXPECT_FLOAT_EQ(p[0].y, cy - c.width / 4.0f);
        EXPECT_FLOAT_EQ(p[2].y, p[0].y);
    }
}

}  // namespace
}  // namespace corvellink::plugin::editor::test
