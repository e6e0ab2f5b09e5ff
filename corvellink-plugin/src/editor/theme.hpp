#pragma once
// The editor's look: two embedded Inter faces in five text sizes, tighter spacing, and a
// dark palette with an orange selection. Fixed; there is no user setting for it.

#include <imgui.h>

#include <array>

namespace corvellink::plugin::theme {

// The fonts apply() puts into the atlas, by position. Buttons use the body font.
enum class TextStyle : int { body = 0, heading = 1, small = 2, monospace = 3 };

inline constexpr float body_points = 13.0f;
inline constexpr float heading_points = 18.0f;
inline constexpr float small_points = 11.0f;
// The toolkit's own monospace face is drawn for 13 pixels; other sizes blur it.
inline constexpr float monospace_points = 13.0f;
inline constexpr float interactive_height = 26.0f;

// GUI thread, current ImGui context, before the first frame of a window (and before the
// renderer uploads the font texture). Replaces the atlas and the style; sizes are physical
// pixels, so `scale` is the window's factor of pixels per logical point. Builds the atlas:
// false when the embedded faces could not be rasterised, in which case the toolkit's own
// font stands in at every size so the window still shows its text.
bool apply(float scale);

// The font of a text style, once apply() has run in the current context.
[[nodiscard]] ImFont* font(TextStyle style);

// Pixels per logical point of the current context, as apply() set it (1 before).
[[nodiscard]] float scale();

// The combo box's arrow: an open "v" at most 10 points wide, centred in the rect, always
// pointing down and always in the text colour.
void chevron(ImDrawList& list, ImVec2 min, ImVec2 max, float scale);
// The chevron's three points, left to right.
[[nodiscard]] std::array<ImVec2, 3> chevron_points(ImVec2 min, ImVec2 max, float scale);

}  // namespace corvellink::plugin::theme
