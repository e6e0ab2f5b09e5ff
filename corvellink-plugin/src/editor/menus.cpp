#include "menus.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "../names.hpp"
#include "corvellink/clock_end/clock_end.hpp"
#include "status_lines.hpp"
#include "theme.hpp"

namespace corvellink::plugin::editor {
namespace {

constexpr float column_spacing = 12.0f;
constexpr float row_spacing = 8.0f;
constexpr float min_control_width = 120.0f;
constexpr float min_column_width = 40.0f;
// A combo list is never taller than this many entries, and opens below its box where at
// least the smaller number fits.
constexpr int list_max_entries = 20;
constexpr int list_min_entries = 4;
// Room for a name typed or pasted past the 64 bytes a name keeps, so the cut is seen.
constexpr std::size_t name_buffer_bytes = 256;

// What the name field's callback needs and learns within one InputText call.
struct NameEdit {
    std::string_view shown;   // the stored name, or the default name
    std::string_view stored;  // the stored name; empty while the field is emptied
    // Set only by the edit event; without it name_row stores nothing, so merely drawing or
    // focusing the field leaves the name alone.
    bool edited = false;
    // Meaningful only when edited is set. Empty then means that the default name applies.
    std::string cleaned;
};

// Goes through ImGui's own edit calls so that its text length and change flag stay right. `cursor`
// is a byte offset from 0 to text.size(). Both selection ends move there too, as the old ones
// refer to text that is gone.
void replace_text(ImGuiInputTextCallbackData& data, const std::string& text, int cursor) {
    data.DeleteChars(0, data.BufTextLen);
    data.InsertChars(0, text.data(), text.data() + text.size());
    data.CursorPos = cursor;
    data.SelectionStart = cursor;
    data.SelectionEnd = cursor;
}

// While the field has the focus ImGui edits its own copy of the text; this keeps that copy
// equal to what is stored, so the field never shows a character the name will not keep.
// An emptied field stays empty while it has the focus (the user is about to type a new
// name); it shows the default name once it is left so.
int name_callback(ImGuiInputTextCallbackData* data) {
    NameEdit& edit = *static_cast<NameEdit*>(data->UserData);
    const std::string_view text(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
        edit.edited = true;
        edit.cleaned = clean_name(text);
        if (edit.cleaned != text) {
            const auto before =
                static_cast<std::size_t>(std::clamp(data->CursorPos, 0, data->BufTextLen));
            const std::size_t cursor =
                std::min(clean_name(text.substr(0, before)).size(), edit.cleaned.size());
            replace_text(*data, edit.cleaned, static_cast<int>(cursor));
        }
        return 0;
    }
    // Not edited in this frame: follow a change made elsewhere (a sender renamed us).
    if (text != edit.shown && text != edit.stored) {
        const std::string shown(edit.shown);
        replace_text(*data, shown, static_cast<int>(shown.size()));
    }
    return 0;
}

struct NameFocus {
    bool gained = false;
    bool left = false;
};

// Gains and losses of the name field's focus, with the keys taken from and given back to
// the host around them. The focus of the previous frame is kept in the window's storage.
NameFocus track_name_focus(const MenuArgs& args) {
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    const ImGuiID field = ImGui::GetItemID();
    const ImGuiID had_key = ImGui::GetID("name focus");
    const bool had = storage.GetBool(had_key, false);
    bool active = ImGui::IsItemActive();
    const bool gained = active && !had;
    if (gained) args.keys.take_keys();
    if (args.window_lost_focus && active && ImGui::GetActiveID() == field) {
        ImGui::ClearActiveID();
        active = false;
    }
    const bool left = (had || gained) && !active;
    if (left) args.keys.give_keys_back();
    storage.SetBool(had_key, active);
    return {gained, left};
}

void name_row(const MenuArgs& args, float width) {
    const std::string instance_id = args.params.instance_id();
    const std::string stored = args.params.name();
    const std::string shown =
        stored.empty() ? default_name(args.variant_name, instance_id) : stored;

    std::array<char, name_buffer_bytes> buffer{};
    const std::size_t length = std::min(shown.size(), buffer.size() - 1);
    std::memcpy(buffer.data(), shown.data(), length);

    NameEdit edit{shown, stored, false, {}};
    ImGui::SetNextItemWidth(width);
    ImGui::InputText("##name", buffer.data(), buffer.size(),
                     ImGuiInputTextFlags_CallbackEdit | ImGuiInputTextFlags_CallbackAlways,
                     name_callback, &edit);
    const NameFocus focus = track_name_focus(args);
    NameEditMemory& memory = args.name_memory;
    if (focus.gained) memory = {stored, false};
    if (edit.edited) {
        apply_name(args.params, args.live, args.variant_name, edit.cleaned);
        memory.edited = true;
    }
    if (focus.left) {
        // ImGui puts its own copy of the text back on Escape without calling us, and the
        // name typed so far is stored and announced already: put back and announce the
        // name from before the edit.
        const bool escaped = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
        if (escaped && memory.before && memory.edited)
            apply_name(args.params, args.live, args.variant_name, *memory.before);
        memory = {};
    }
}

// The height of a combo list of `entries` entries, as ImGui lays one out.
float list_height(int entries) {
    const ImGuiStyle& style = ImGui::GetStyle();
    return (ImGui::GetFontSize() + style.ItemSpacing.y) * static_cast<float>(entries) -
           style.ItemSpacing.y + style.WindowPadding.y * 2.0f;
}

// The tallest the list of a combo box at min.y..max.y may be. ImGui lets a list that fits
// nowhere cover the whole window, its own box too. Kept within the window, it opens below
// the box where a few entries fit there, else on the side with more room, and scrolls.
float list_room(float top, float bottom) {
    const float pad = ImGui::GetStyle().DisplaySafeAreaPadding.y;
    const float below = ImGui::GetIO().DisplaySize.y - pad - bottom;
    const float above = top - pad;
    const float few = list_height(list_min_entries);
    const float room = below >= few ? below : std::max(below, above);
    // A window too small for even one entry still gets a list of one, scrolled.
    return std::floor(std::clamp(room, list_height(1), list_height(list_max_entries)));
}

// A combo box whose closed face shows `text` beside the theme's chevron. Returns true while
// its list is open; the caller then draws the entries and calls ImGui::EndCombo.
bool begin_combo(const char* id, const std::string& text, float width) {
    const float scale = theme::scale();
    ImDrawList& face = *ImGui::GetWindowDrawList();
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetFrameHeight();
    const ImVec2 max(min.x + width, min.y + height);

    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f),
                                        ImVec2(FLT_MAX, list_room(min.y, max.y)));
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo(id, nullptr, ImGuiComboFlags_NoArrowButton);

    const ImGuiStyle& style = ImGui::GetStyle();
    const float arrow_left = max.x - height;
    const ImVec4 clip(min.x + style.FramePadding.x, min.y, arrow_left, max.y);
    const ImFont* font = theme::font(theme::TextStyle::body);
    face.AddText(
        font, font->FontSize, ImVec2(min.x + style.FramePadding.x, min.y + style.FramePadding.y),
        ImGui::GetColorU32(ImGuiCol_Text), text.data(), text.data() + text.size(), 0.0f, &clip);
    theme::chevron(face, ImVec2(arrow_left, min.y), max, scale);
    return open;
}

// The selected entry of a list that just opened: the keyboard starts there, and the list
// opens scrolled to show it in its middle (or as near as its ends allow).
void show_selected() {
    ImGui::SetItemDefaultFocus();
    if (ImGui::IsWindowAppearing()) ImGui::SetScrollHereY(0.5f);
}

std::optional<LatencyChoice> latency_row(float width, bool automatic, std::uint32_t leeway_us) {
    std::optional<LatencyChoice> choice;
    if (!begin_combo("##latency", latency_value_text(automatic, leeway_us), width)) return choice;
    int index = 0;
    for (const float ms : latency_entries_ms) {
        const std::uint32_t us = entry_us(ms);
        const bool selected = !automatic && leeway_us == us;
        ImGui::PushID(index++);
        if (ImGui::Selectable(latency_text(ms).c_str(), selected))
            choice = LatencyChoice{us, false};
        if (selected) show_selected();
        ImGui::PopID();
    }
    ImGui::PushID(index);
    if (ImGui::Selectable(std::string(auto_latency_text).c_str(), automatic))
        choice = LatencyChoice{leeway_us, true};
    if (automatic) show_selected();
    ImGui::PopID();
    ImGui::EndCombo();
    return choice;
}

std::optional<std::string> network_row(const MenuArgs& args, float width,
                                       const std::string& network) {
    std::optional<std::string> choice;
    if (!begin_combo("##network", network_text(args.networks, network), width)) return choice;
    struct Entry {
        std::string value;
        std::string text;
    };
    std::vector<Entry> entries;
    entries.push_back({"", std::string(all_networks_text)});
    entries.push_back({std::string(this_computer_value), std::string(this_computer_text)});
    for (const net::Network& listed : args.networks)
        entries.push_back({listed.interface, network_entry_text(listed)});
    int index = 0;
    for (const Entry& entry : entries) {
        const bool selected = entry.value == network;
        ImGui::PushID(index++);
        if (ImGui::Selectable(entry.text.c_str(), selected)) choice = entry.value;
        if (selected) show_selected();
        ImGui::PopID();
    }
    ImGui::EndCombo();
    return choice;
}

// Expects a row started with TableNextRow. Leaves the cursor in the second cell, where the caller
// draws the control.
void row_label(const char* label) {
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::TableNextColumn();
}

}  // namespace

// The range is checked before the cast, because converting a float outside the target's range is
// undefined. 0.25 gives 250.
std::uint32_t entry_us(float ms) noexcept {
    const float us = ms * 1000.0f;
    if (!(us > 0.0f)) return 0;  // negative and NaN
    // The bound is 2 to the power of 32: the largest 32-bit value itself has no exact float and
    // would round up to this.
    if (us >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(us);
}

// Both settings are stored before params.leeway is asked, so the open link gets the result of the
// new choice. Without a link the function stops after storing.
void apply_latency(LinkParams& params, const std::optional<Live>& live, LatencyChoice choice) {
    params.set_leeway_us(choice.leeway_us);
    params.set_auto_leeway(choice.automatic);
    if (!live) return;
    const Leeway leeway = params.leeway(live->rate);
    clock_end::set_leeway(*live->dev, leeway.leeway, leeway.ceiling);
    // The user takes the latency back from a holder that had chosen it.
    live->status->leeway_by_holder.store(false, std::memory_order_relaxed);
}

void apply_network(LinkParams& params, const std::optional<Live>& live,
                   const std::string& network) {
    if (live) live->status->set_network(network);
    params.set_network(network);
}

// The two targets differ for an empty result: the open link is given the default name spelled out,
// while the parameters store the empty string, from which name_row derives the default again.
std::string apply_name(LinkParams& params, const std::optional<Live>& live,
                       std::string_view variant_name, std::string_view typed) {
    std::string cleaned = clean_name(typed);
    if (live) {
        live->status->set_name(cleaned.empty() ? default_name(variant_name, params.instance_id())
                                               : cleaned);
    }
    params.set_name(cleaned);
    return cleaned;
}

void window_menus(const MenuArgs& args) {
    const float scale = theme::scale();
    const bool automatic = args.params.auto_leeway();
    const std::uint32_t leeway_us = args.params.leeway_us();
    const std::string network = args.params.network();

    const char* labels[] = {"Name", "Latency", "Network"};
    float widest = 0.0f;
    for (const char* label : labels)
        widest = std::max(widest, ImGui::CalcTextSize(label).x);
    const float label_width = std::max(widest, min_column_width * scale);
    // At scale 1 with 300 available and a label column of 50, the control gets 300 - 50 - 12 =
    // 238. With 150 available the sum gives 88, and the minimum of 120 wins.
    const float control_width =
        std::max(ImGui::GetContentRegionAvail().x - label_width - column_spacing * scale,
                 min_control_width * scale);

    std::optional<LatencyChoice> latency;
    std::optional<std::string> network_choice;
    // Cell padding is on both sides of a cell: half the spacing between columns and rows.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding,
                        ImVec2(column_spacing * scale / 2.0f, row_spacing * scale / 2.0f));
    // False when ImGui skips the table, for instance because it is clipped. EndTable must then not
    // be called, but the style variable must still be popped.
    if (ImGui::BeginTable("settings", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_NoPadOuterX)) {
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, label_width);
        ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthFixed, control_width);
        const float row_height = theme::interactive_height * scale;

        ImGui::TableNextRow(ImGuiTableRowFlags_None, row_height);
        row_label(labels[0]);
        name_row(args, control_width);

        ImGui::TableNextRow(ImGuiTableRowFlags_None, row_height);
        row_label(labels[1]);
        latency = latency_row(control_width, automatic, leeway_us);

        ImGui::TableNextRow(ImGuiTableRowFlags_None, row_height);
        row_label(labels[2]);
        network_choice = network_row(args, control_width, network);

        ImGui::EndTable();
    }
    ImGui::PopStyleVar();

    // Applied after drawing, so the latency and network rows of one frame show the values read at
    // its start.
    if (latency) apply_latency(args.params, args.live, *latency);
    if (network_choice) apply_network(args.params, args.live, *network_choice);
}

}  // namespace corvellink::plugin::editor
