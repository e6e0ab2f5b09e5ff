#pragma once
// Every rule of the leeway (the playback latency) in one place, for the clock end and the
// plug-in alike: the persisted microseconds in frames and back, the range a holder may ask
// for, the automatic leeway and how it adapts, and what the leeway decides elsewhere (fades,
// claim time-outs, resend requests). All pure arithmetic: safe on every thread.

#include <algorithm>
#include <cstdint>

#include "corvellink/units.hpp"

namespace corvellink::settings {

// A latency request of the holder, as the receive thread leaves it for the chores thread.
struct Ask {
    std::uint32_t leeway = 0;  // frames
    std::uint16_t option = 0;
    bool automatic = false;
    friend bool operator==(const Ask&, const Ask&) = default;
};

// A leeway in frames and its ceiling: 0 keeps the leeway fixed, otherwise it adapts up to
// the ceiling.
struct Leeway {
    std::uint32_t leeway = 0;
    std::uint32_t ceiling = 0;
    friend bool operator==(const Leeway&, const Leeway&) = default;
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

// Below 3 ms of leeway a resent frame could never arrive in time to be played, so the
// clock end asks for none.
[[nodiscard]] constexpr std::uint32_t resend_floor(std::uint32_t rate) noexcept {
    return static_cast<std::uint32_t>(std::uint64_t{rate} * 3 / 1000);
}

// The fixed leeways a holder may ask for, and the user may set: 0.25 ms (at least one
// frame) to 200 ms.
[[nodiscard]] constexpr std::uint32_t leeway_min(std::uint32_t rate) noexcept {
    return std::max<std::uint32_t>(1, rate / 4000);
}
[[nodiscard]] constexpr std::uint32_t leeway_max(std::uint32_t rate) noexcept {
    return std::max(rate / 5, leeway_min(rate));
}

// The automatic leeway: 100 ms, adapting up to 500 ms.
[[nodiscard]] constexpr Leeway auto_leeway(std::uint32_t rate) noexcept {
    return {static_cast<std::uint32_t>(std::uint64_t{rate} * 100 / 1000),
            static_cast<std::uint32_t>(std::uint64_t{rate} * 500 / 1000)};
}

// The persisted fixed leeway in frames: microseconds rounded half up, held to the range a
// holder may ask for.
[[nodiscard]] constexpr Leeway fixed_leeway(std::uint32_t leeway_us, std::uint32_t rate) noexcept {
    const std::uint64_t frames = (std::uint64_t{rate} * leeway_us + 500'000) / 1'000'000;
    return {static_cast<std::uint32_t>(
                std::clamp<std::uint64_t>(frames, leeway_min(rate), leeway_max(rate))),
            0};
}

// A leeway in frames as persisted microseconds, rounded half up.
[[nodiscard]] constexpr std::uint32_t leeway_us(std::uint32_t leeway, std::uint32_t rate) noexcept {
    const std::uint64_t r = rate_or_one(rate);
    return held<std::uint32_t>((std::uint64_t{leeway} * 1'000'000 + r / 2) / r);
}

// The adaptive leeway. A gap longer than half a second is an outage, not jitter: no leeway
// bridges it, so it never moves the leeway.
[[nodiscard]] constexpr std::uint32_t bridgeable_frames(std::uint32_t rate) noexcept {
    return static_cast<std::uint32_t>(std::uint64_t{rate} * 500 / 1000);
}

// After a loss: the base plus what the worst gap needed, never below the current leeway
// nor above the ceiling.
[[nodiscard]] constexpr std::uint32_t raised_leeway(std::uint32_t leeway, std::uint32_t base,
                                                    std::uint32_t ceiling,
                                                    std::uint32_t need) noexcept {
    return std::min(std::max(held<std::uint32_t>(std::uint64_t{base} + need), leeway), ceiling);
}

// After a quiet half hour: the base plus the most any gap of it needed, never above the
// current leeway nor below the base.
[[nodiscard]] constexpr std::uint32_t lowered_leeway(std::uint32_t leeway, std::uint32_t base,
                                                     std::uint32_t need_max) noexcept {
    return std::max(std::min(held<std::uint32_t>(std::uint64_t{base} + need_max), leeway), base);
}

}  // namespace corvellink::settings
