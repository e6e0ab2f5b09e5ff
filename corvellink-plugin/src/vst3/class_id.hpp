#pragma once
// VST3 class ids of the variants: name-based UUIDs (version 5, SHA-1) of each variant's
// CLAP id, so that they stay the same across builds and differ between variants. A project
// saved with one build finds its plug-ins again in the next.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvellink_plugin/vst3/base.hpp"

namespace corvellink::plugin::vst3 {

using Sha1Digest = std::array<std::uint8_t, 20>;

// SHA-1, used for nothing but deriving ids.
class Sha1 {
  public:
    void update(std::string_view bytes) noexcept;
    // The digest of everything fed so far; the object is spent afterwards.
    [[nodiscard]] Sha1Digest finish() noexcept;

  private:
    void feed(std::uint8_t byte) noexcept;

    std::array<std::uint32_t, 5> h_ = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::array<std::uint8_t, 64> block_{};
    std::size_t used_ = 0;
    std::uint64_t length_ = 0;
};

[[nodiscard]] Sha1Digest sha1(std::string_view bytes) noexcept;

// The namespace the ids are drawn in: a fixed UUID of ours, never to change.
inline constexpr std::array<std::uint8_t, 16> class_id_namespace = {
    0x5c, 0x0e, 0x2b, 0x7a, 0x91, 0x4d, 0x4f, 0x36, 0xb8, 0x27, 0x61, 0xd3, 0x0f, 0xa4, 0x9e, 0x52};

// The UUID (version 5) of `clap_id` in that namespace, its bytes in the UUID's own order.
[[nodiscard]] corvellink::vst3::Uid class_id(std::string_view clap_id) noexcept;

}  // namespace corvellink::plugin::vst3
