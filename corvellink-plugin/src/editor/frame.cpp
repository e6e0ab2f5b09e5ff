#include "frame.hpp"

#include <imgui.h>

#include <cfloat>
#include <optional>
#include <string>
#include <vector>

#include "../variants.hpp"
#include "corvellink/net.hpp"
#include "menus.hpp"
#include "status_lines.hpp"
#include "theme.hpp"

namespace corvellink::plugin::editor {
namespace {

constexpr float panel_margin = 14.0f;
constexpr float section_space = 4.0f;

// Divides by 255 to get the toolkit's 0 to 1 range, so 51 becomes 0.2; alpha is always opaque.
ImVec4 colour(Rgb rgb) {
    return ImVec4(static_cast<float>(rgb.r) / 255.0f, static_cast<float>(rgb.g) / 255.0f,
                  static_cast<float>(rgb.b) / 255.0f, 1.0f);
}

void advance(float pixels) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + pixels);
}

// The variant name on the left; the version label right-aligned and centred on its row.
void header(std::string_view variant_name) {
    ImGui::PushFont(theme::font(theme::TextStyle::heading));
    ImGui::TextUnformatted(variant_name.data(), variant_name.data() + variant_name.size());
    ImGui::PopFont();
    // The rectangle of the name just drawn, in screen coordinates; it has to be read before
    // another item replaces it as the last one.
    const ImVec2 row_min = ImGui::GetItemRectMin();
    const ImVec2 row_max = ImGui::GetItemRectMax();

    const std::string label = version_label();
    const ImFont* small = theme::font(theme::TextStyle::small);
    const ImVec2 size = small->CalcTextSizeA(small->FontSize, FLT_MAX, 0.0f, label.c_str());
    // The content region's edge is relative to the window, while AddText wants screen coordinates,
    // hence the added window position.
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    // Half the spare height goes above the label: in a row 20 pixels high, a 12-pixel label starts
    // 4 pixels down.
    const ImVec2 at(right - size.x, row_min.y + (row_max.y - row_min.y - size.y) / 2.0f);
    // Text on the draw list is not a layout item, so the cursor stays below the name and the state
    // line follows there.
    ImGui::GetWindowDrawList()->AddText(small, small->FontSize, at,
                                        ImGui::GetColorU32(colour(dim_gray)), label.c_str());
}

// Two rows that keep their height when a line is missing, so nothing below them jumps.
// Lighter than the version label and body-sized: they carry the figures a user acts on. A
// line too long for its row at that size (several extras, a long holder name) is set in
// the small style, centred in the same row, rather than cut short sooner.
void link_rows(const std::vector<std::string>& lines) {
    const ImFont* body = theme::font(theme::TextStyle::body);
    const ImFont* small = theme::font(theme::TextStyle::small);
    const float room = ImGui::GetContentRegionAvail().x;
    const ImU32 ink = ImGui::GetColorU32(colour(soft_gray));
    ImDrawList& list = *ImGui::GetWindowDrawList();
    for (std::size_t row = 0; row < 2; ++row) {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(0.0f, body->FontSize));
        if (row >= lines.size()) continue;
        const char* text = lines[row].c_str();
        const bool fits = body->CalcTextSizeA(body->FontSize, FLT_MAX, 0.0f, text).x <= room;
        const ImFont* font = fits ? body : small;
        const ImVec2 place(at.x, at.y + (body->FontSize - font->FontSize) / 2.0f);
        list.AddText(font, font->FontSize, place, ink, text);
    }
}

}  // namespace

void draw_frame(const FrameArgs& args) {
    const float scale = theme::scale();
    const std::optional<Live> live = args.live.get();
    const std::uint64_t now = net::now_ns();
    const StateLine state = state_line(live, now);

    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                        ImVec2(panel_margin * scale, panel_margin * scale));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg,
                          ImVec4(22.0f / 255.0f, 22.0f / 255.0f, 22.0f / 255.0f, 1.0f));
    const ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::Begin("##corvellink", nullptr, flags);
    // Popups opened from the panel take the theme's own padding and look.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);

    header(args.variant_name);

    ImGui::PushStyleColor(ImGuiCol_Text, colour(state.colour));
    ImGui::TextUnformatted(state.text.c_str());
    ImGui::PopStyleColor();

    advance(section_space * scale);
    ImGui::Separator();
    advance(section_space * scale);

    const std::vector<net::Network>& networks = args.adapters.get();
    window_menus(MenuArgs{args.params, live, args.variant_name, networks, args.keys,
                          args.name_memory, args.window_lost_focus});

    advance(section_space * scale);
    ImGui::Separator();

    std::vector<std::string> lines = live ? link_lines(*live) : std::vector<std::string>{};
    if (lines.empty()) lines = hint_lines(state);
    link_rows(lines);

    ImGui::End();
}

}  // namespace corvellink::plugin::editor
