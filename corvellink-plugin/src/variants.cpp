#include "variants.hpp"

namespace corvellink::plugin {

std::string layout_name(std::uint32_t inputs, std::uint32_t outputs) {
    // Named by the output: that is the channel layout the host's track sees.
    if (outputs == 1) return "Mono";
    if (outputs == 2) return "Stereo";
    return std::to_string(inputs) + " inputs, " + std::to_string(outputs) + " outputs";
}

}  // namespace corvellink::plugin
