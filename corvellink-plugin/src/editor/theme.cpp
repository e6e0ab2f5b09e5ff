// Where each value of the look lives in Dear ImGui (sizes are points × scale):
//
//   look                                  ImGui setting
//   ------------------------------------  ------------------------------------------------
//   heading 18, Inter SemiBold + Regular  atlas font 1 (SemiBold, Regular merged for gaps)
//   body and button 13, Inter Regular     atlas font 0 (the default font)
//   small 11, Inter Regular               atlas font 2
//   monospace                             atlas font 3, the toolkit's own face at 13
//   item spacing 8, 6                     ItemSpacing
//   button margin 8, 4; height 26         FramePadding (8, (26 - 13) / 2): frames are 26 high
//   text colour 207                       Colors[Text]
//   window fill 38, stroke 1 × 58, r 3    Colors[WindowBg], Colors[PopupBg], Colors[Border],
//                                         WindowBorderSize, PopupBorderSize, WindowRounding,
//                                         PopupRounding (the panel pushes its own look)
//   panel fill 22                         pushed as WindowBg by the frame
//   extreme background 22                 Colors[ScrollbarBg]
//   widget fills 30 / 44 / 68             Colors[FrameBg, Button, *Hovered, *Active]
//   widget stroke 1 × 58, radius 3        FrameBorderSize, Colors[Border], FrameRounding,
//                                         GrabRounding
//   non-interactive stroke 56             Colors[Separator]
//   selection 224, 138, 0 at 89           Colors[Header], Colors[TextSelectedBg]
//   selection stroke 224, 138, 0          Colors[NavHighlight]
//   faint background (grid stripe)        Colors[TableRowBgAlt] = 27: gray 5 added to the 22
//                                         panel, since ImGui blends by alpha, not by adding
//
// Not carried: ImGui draws no popup shadows, and its text cursor is one pixel in the text
// colour with its own blink.

#include "theme.hpp"

#include <algorithm>
#include <cstdint>

#include "fonts.hpp"

namespace corvellink::plugin::theme {
namespace {

// Latin with its extensions, Greek, Cyrillic, punctuation, currency and the replacement
// character: what instance and network names plausibly hold. The atlas keeps a pointer.
constexpr ImWchar glyph_ranges[] = {
    0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x1E00, 0x1EFF,
    0x2000, 0x206F, 0x20A0, 0x20CF, 0xFFFD, 0xFFFD, 0,
};

ImVec4 rgb(int r, int g, int b, int a = 255) {
    return ImVec4(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
                  static_cast<float>(b) / 255.0f, static_cast<float>(a) / 255.0f);
}

const ImVec4 text_colour = rgb(207, 207, 207);

ImFont* add_face(ImFontAtlas& atlas, std::span<const std::uint8_t> face, float pixels, bool merge) {
    ImFontConfig config;
    // ImGui copies data it does not own, and frees data it owns. The bytes live in the
    // library's read-only data for the life of the process, so hand them over as owned (no
    // copy) and take the ownership back at once (never freed).
    config.FontDataOwnedByAtlas = true;
    config.MergeMode = merge;
    config.FontNo = 0;
    // The toolkit only reads the data; its interface is older than const.
    void* data = const_cast<std::uint8_t*>(face.data());
    ImFont* font = atlas.AddFontFromMemoryTTF(data, static_cast<int>(face.size()), pixels, &config,
                                              glyph_ranges);
    atlas.ConfigData.back().FontDataOwnedByAtlas = false;
    return font;
}

void add_default_face(ImFontAtlas& atlas, float pixels) {
    ImFontConfig config;
    config.SizePixels = pixels;
    atlas.AddFontDefault(&config);
}

void add_inter_fonts(ImFontAtlas& atlas, float scale) {
    add_face(atlas, fonts::inter(), body_points * scale, false);
    add_face(atlas, fonts::semibold(), heading_points * scale, false);
    // Characters SemiBold lacks come from Regular; merged glyphs never replace present ones.
    add_face(atlas, fonts::inter(), heading_points * scale, true);
    add_face(atlas, fonts::inter(), small_points * scale, false);
    add_default_face(atlas, monospace_points * scale);
}

void add_fallback_fonts(ImFontAtlas& atlas, float scale) {
    for (const float points : {body_points, heading_points, small_points, monospace_points})
        add_default_face(atlas, points * scale);
}

ImGuiStyle dark_style(float scale) {
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.ScaleAllSizes(scale);

    style.ItemSpacing = ImVec2(8.0f * scale, 6.0f * scale);
    style.FramePadding = ImVec2(8.0f * scale, (interactive_height - body_points) / 2.0f * scale);
    style.WindowRounding = 3.0f * scale;
    style.PopupRounding = 3.0f * scale;
    style.WindowBorderSize = 1.0f * scale;
    style.PopupBorderSize = 1.0f * scale;
    style.FrameRounding = 3.0f * scale;
    style.GrabRounding = 3.0f * scale;
    style.FrameBorderSize = 1.0f * scale;

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = text_colour;
    c[ImGuiCol_WindowBg] = rgb(38, 38, 38);
    c[ImGuiCol_PopupBg] = rgb(38, 38, 38);
    c[ImGuiCol_Border] = rgb(58, 58, 58);
    c[ImGuiCol_BorderShadow] = rgb(0, 0, 0, 0);
    c[ImGuiCol_ScrollbarBg] = rgb(22, 22, 22);
    c[ImGuiCol_FrameBg] = rgb(30, 30, 30);
    c[ImGuiCol_FrameBgHovered] = rgb(44, 44, 44);
    c[ImGuiCol_FrameBgActive] = rgb(68, 68, 68);
    c[ImGuiCol_Button] = rgb(30, 30, 30);
    c[ImGuiCol_ButtonHovered] = rgb(44, 44, 44);
    c[ImGuiCol_ButtonActive] = rgb(68, 68, 68);
    c[ImGuiCol_Header] = rgb(224, 138, 0, 89);
    c[ImGuiCol_HeaderHovered] = rgb(44, 44, 44);
    c[ImGuiCol_HeaderActive] = rgb(68, 68, 68);
    c[ImGuiCol_TextSelectedBg] = rgb(224, 138, 0, 89);
    c[ImGuiCol_NavHighlight] = rgb(224, 138, 0);
    c[ImGuiCol_Separator] = rgb(56, 56, 56);
    c[ImGuiCol_TableRowBg] = rgb(0, 0, 0, 0);
    c[ImGuiCol_TableRowBgAlt] = rgb(27, 27, 27);
    return style;
}

}  // namespace

bool apply(float scale) {
    if (!(scale > 0.0f)) scale = 1.0f;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.Clear();
    add_inter_fonts(atlas, scale);
    bool built = atlas.Build();
    if (!built) {
        atlas.Clear();
        add_fallback_fonts(atlas, scale);
        atlas.Build();
    }
    ImGui::GetIO().FontDefault = nullptr;  // the first font: body
    ImGui::GetIO().FontGlobalScale = 1.0f;
    ImGui::GetStyle() = dark_style(scale);
    return built;
}

ImFont* font(TextStyle style) {
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const int index = static_cast<int>(style);
    if (index < atlas.Fonts.Size) return atlas.Fonts[index];
    return ImGui::GetFont();
}

float scale() {
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    if (atlas.Fonts.Size == 0 || !(atlas.Fonts[0]->FontSize > 0.0f)) return 1.0f;
    return atlas.Fonts[0]->FontSize / body_points;
}

std::array<ImVec2, 3> chevron_points(ImVec2 min, ImVec2 max, float scale) {
    const float w = std::min(max.x - min.x, 10.0f * scale);
    const float cx = (min.x + max.x) / 2.0f;
    const float cy = (min.y + max.y) / 2.0f;
    return {ImVec2(cx - w / 2.0f, cy - w / 4.0f), ImVec2(cx, cy + w / 4.0f),
            ImVec2(cx + w / 2.0f, cy - w / 4.0f)};
}

void chevron(ImDrawList& list, ImVec2 min, ImVec2 max, float scale) {
    const std::array<ImVec2, 3> points = chevron_points(min, max, scale);
    list.AddPolyline(points.data(), static_cast<int>(points.size()),
                     ImGui::ColorConvertFloat4ToU32(text_colour), ImDrawFlags_None, 1.5f * scale);
}

}  // namespace corvellink::plugin::theme
