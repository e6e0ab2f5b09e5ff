/*
 * Scales a logical size to pixels and clamps each side on its own, so extreme sizes can lose their
 * proportions.
 */
#include "editor/platform/window.hpp"

#include <cmath>

namespace corvellink::plugin::editor::platform {

PixelSize physical_size(std::uint32_t width, std::uint32_t height, double scale) noexcept {
    if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
    const auto side = [scale](std::uint32_t points) {
        const double pixels = std::round(static_cast<double>(points) * scale);
        // The limits are tested on the double, since casting one beyond 32 bits is undefined; 0
        // points gives 1.
        if (pixels < 1) return std::uint32_t{1};
        if (pixels > 65535) return std::uint32_t{65535};  // X11's largest window side
        return static_cast<std::uint32_t>(pixels);
    };
    return {side(width), side(height)};
}

}  // namespace corvellink::plugin::editor::platform
