#pragma once
// The two Inter faces the editor draws with, built into the library as read-only data.
// Registered with the toolkit in place: nothing copies them.

#include <cstdint>
#include <span>

namespace corvellink::plugin::fonts {

// Inter Regular (weight 400), OpenType.
[[nodiscard]] std::span<const std::uint8_t> inter() noexcept;
// Inter SemiBold (weight 600), OpenType.
[[nodiscard]] std::span<const std::uint8_t> semibold() noexcept;

}  // namespace corvellink::plugin::fonts
