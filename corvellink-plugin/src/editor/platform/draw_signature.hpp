#pragma once
// A fingerprint of one rendered Dear ImGui frame. The editor redraws its state four times a
// second even when nothing moved; with software GL, rasterising an unchanged picture again
// costs more than everything else the idle editor does, so the window code compares
// fingerprints and leaves the shown picture in place when they match.

#include <cstdint>

struct ImDrawData;

namespace corvellink::plugin::editor::platform {

// GUI thread. Covers everything the renderer reads: the display rectangle and scale, every
// vertex and index, and each command's clip rectangle, texture and ranges. Equal pictures
// give equal values; a changed picture gives a different value but for a 64-bit collision.
// Draw callbacks are not covered (the editor adds none).
[[nodiscard]] std::uint64_t draw_signature(const ImDrawData& data) noexcept;

}  // namespace corvellink::plugin::editor::platform
