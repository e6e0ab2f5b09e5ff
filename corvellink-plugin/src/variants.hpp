#pragma once
// The five variants of the plug-in: the same code, generic over the channel count N.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvellink/version.hpp"

namespace corvellink::plugin {

struct Variant {
    std::uint8_t channels;
    std::string_view id_suffix;  // appended to "<prefix>.corvellink"
    std::string_view name;       // what the host shows
    const char* port_type;       // "mono", "stereo", or null (no type given)
};

inline constexpr std::array<Variant, 5> variants{{
    {1, "-mono", "Corvel Link Mono", "mono"},
    {2, "", "Corvel Link Stereo", "stereo"},
    {4, "-4ch", "Corvel Link 4ch", nullptr},
    {8, "-8ch", "Corvel Link 8ch", nullptr},
    {16, "-16ch", "Corvel Link 16ch", nullptr},
}};

// The project's version: the descriptors' version and the one written into saved states.
inline constexpr std::string_view plugin_version = corvellink::version;
inline constexpr std::string_view plugin_description =
    "Plays what a Corvel Link follower (Quillmark) sends";

// "Mono", "Stereo", or "{} inputs, {} outputs".
[[nodiscard]] std::string layout_name(std::uint32_t inputs, std::uint32_t outputs);

class Instance;
// Creates the instance of a variant (Link with N channels). Draws its nonce and default
// settings and makes its rings; opens nothing on the network.
[[nodiscard]] std::unique_ptr<Instance> create_link(const Variant& variant);

}  // namespace corvellink::plugin
