#pragma once
// Latencies as a user can match them to the instance's editor. A tick carries the latency in
// force: the instance's own latency (the editor's setting, or what a holder asked for, or
// where the automatic latency has taken it) plus the block allowance that the instance adds
// while the host's blocks come irregularly. Both are frames at the instance's rate; the
// editor speaks in milliseconds.

#include <cstdint>
#include <optional>
#include <string>

#include "corvellink/wire.hpp"

namespace corvellink::follower {

// "20.0 ms"; "-" at a rate of 0 (nothing granted yet).
[[nodiscard]] std::string ms_text(std::uint64_t frames, std::uint32_t rate);

// "1472 frames (30.7 ms)".
[[nodiscard]] std::string frames_text(std::uint64_t frames, std::uint32_t rate);

// What a tick's latency is made of, by the instance's last Report, e.g. "20.0 ms instance
// latency + 10.7 ms block allowance (the host's blocks vary)". The allowance is what the tick
// carries beyond the Report's latency: a Report follows a change of the allowance only within
// a second, but comes at once when the instance's latency changes. Empty without a Report, or
// when the tick's latency is below the Report's.
[[nodiscard]] std::string latency_parts(std::uint32_t latency, std::uint32_t rate,
                                        const std::optional<wire::Report>& report);

// frames_text, then " = " and latency_parts when there are any.
[[nodiscard]] std::string latency_text(std::uint32_t latency, std::uint32_t rate,
                                       const std::optional<wire::Report>& report);

}  // namespace corvellink::follower
