#pragma once
// The editor's three settings: the instance name, the latency and the network. Each frame
// reads its values from LinkParams; a change is written back there and applied at once to
// the open link, if any. The decision (what the user chose, drawn with ImGui) and the effect
// (apply_*: settings and link) are separate so the effects stand on their own.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../link_params.hpp"
#include "../live.hpp"
#include "corvellink/net.hpp"
#include "keys.hpp"

namespace corvellink::plugin::editor {

struct LatencyChoice {
    std::uint32_t leeway_us = 0;
    bool automatic = false;
    friend bool operator==(const LatencyChoice&, const LatencyChoice&) = default;
};

// The fixed latencies the list offers, in milliseconds, above "Auto (Wi-Fi)".
inline constexpr std::array<float, 12> latency_entries_ms{
    0.25f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 5.0f, 10.0f, 20.0f, 50.0f, 100.0f, 200.0f};

// Milliseconds × 1000 in single precision, to whole microseconds (negative 0, too large
// the largest value).
[[nodiscard]] std::uint32_t entry_us(float ms) noexcept;

// GUI thread. Stores the latency; on an open link sets the leeway that the setting gives at
// its rate and takes the latency back from a holder that had chosen it.
void apply_latency(LinkParams& params, const std::optional<Live>& live, LatencyChoice choice);
// GUI thread. Announces on the chosen network at once, then stores it.
void apply_network(LinkParams& params, const std::optional<Live>& live, const std::string& network);
// GUI thread. Stores the typed name cleaned (empty: the default name) and shows it to
// senders at once. Returns the stored name.
std::string apply_name(LinkParams& params, const std::optional<Live>& live,
                       std::string_view variant_name, std::string_view typed);

// What the name field keeps from the start of an edit to its end: the stored name from
// before it, which Escape puts back. One per window, kept by its owner between frames.
struct NameEditMemory {
    std::optional<std::string> before;  // present while the field has the focus
    bool edited = false;                // the user changed the text during this edit
};

struct MenuArgs {
    LinkParams& params;
    const std::optional<Live>& live;
    std::string_view variant_name;
    std::span<const net::Network> networks;
    Keys& keys;
    NameEditMemory& name_memory;
    // The toolkit's "window lost focus" event arrived in this frame's input.
    bool window_lost_focus = false;
};

// GUI thread, between NewFrame and Render, inside the editor's panel: the settings grid.
void window_menus(const MenuArgs& args);

}  // namespace corvellink::plugin::editor
