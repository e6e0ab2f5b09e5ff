#pragma once
// Our declaration of the plug-in standard's C ABI, version 1.2.2. Field order, types and
// identifier strings match the standard byte for byte (checked by static_asserts in
// abi_checks.cpp); the C++ names are ours. Only what the plug-in and our host use is
// declared.

#include <cstdint>

namespace corvellink::clap {

struct Version {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t revision;
};

inline constexpr Version version{1, 2, 2};

// A host or plug-in of major version 1 or later speaks this ABI.
[[nodiscard]] constexpr bool version_is_compatible(const Version& v) noexcept {
    return v.major >= 1;
}

using Id = std::uint32_t;
inline constexpr Id invalid_id = UINT32_MAX;

inline constexpr std::uint32_t name_size = 256;
inline constexpr std::uint32_t path_size = 1024;

}  // namespace corvellink::clap
