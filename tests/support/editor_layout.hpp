#pragma once
// The editor's panel as the window tests see it at scale 1: its size, and where its name
// field and an empty stretch of the panel lie (what the tests click).

#include <cstdint>

namespace corvellink::editor_test {

inline constexpr std::uint32_t width = 380;
inline constexpr std::uint32_t height = 244;
inline constexpr int name_x = 200;
inline constexpr int name_y = 88;
inline constexpr int empty_x = 200;
inline constexpr int empty_y = 215;

}  // namespace corvellink::editor_test
