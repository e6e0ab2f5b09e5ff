#pragma once
// The latency rules that the clock end and the plug-in share: fades, claim time-outs,
// automatic leeway, and the latency request record a holder sends.

#include <cstdint>

namespace corvellink::settings {

// A latency request of the holder, as the receive thread leaves it for the chores thread.
struct Ask {
    std::uint32_t leeway = 0;  // frames
    std::uint16_t option = 0;
    bool automatic = false;
    friend bool operator==(const Ask&, const Ask&) = default;
};

// Below 20 ms of leeway a link is tuned for the wire: no fades and quick claim expiry.
[[nodiscard]] constexpr bool is_short_leeway(std::uint32_t leeway, std::uint32_t rate) noexcept {
    return std::uint64_t{leeway} * 1000 < std::uint64_t{rate} * 20;
}

// Length of the fades around gaps in the incoming audio: none below 20 ms of leeway,
// else 5 ms.
[[nodiscard]] constexpr std::uint32_t fade_frames(std::uint32_t leeway,
                                                  std::uint32_t rate) noexcept {
    return is_short_leeway(leeway, rate)
               ? 0
               : static_cast<std::uint32_t>(std::uint64_t{rate} * 5 / 1000);
}

// Whole seconds of silence after which a holder loses its claim.
[[nodiscard]] constexpr std::uint64_t claim_timeout_s(std::uint32_t leeway,
                                                      std::uint32_t rate) noexcept {
    return is_short_leeway(leeway, rate) ? 3 : 10;
}

// The automatic leeway a holder can ask for: 100 ms, adapting up to 500 ms.
// 32-bit arithmetic, as the holder computes it too.
[[nodiscard]] constexpr std::uint32_t auto_leeway(std::uint32_t rate) noexcept {
    return rate * 100 / 1000;
}
[[nodiscard]] constexpr std::uint32_t auto_ceiling(std::uint32_t rate) noexcept {
    return rate * 500 / 1000;
}

}  // namespace corvellink::settings
