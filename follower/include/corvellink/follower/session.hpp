#pragma once
// One follower run: find the instance, claim it, stream to its ticks, answer its resend
// requests, record what it returns, send the requests asked for, and release it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvellink/follower/impair.hpp"
#include "corvellink/follower/live/live_figures.hpp"
#include "corvellink/follower/options.hpp"
#include "corvellink/follower/stream.hpp"
#include "corvellink/follower/tick_lag.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::follower {

inline constexpr int exit_ok = 0;
inline constexpr int exit_error = 1;
inline constexpr int exit_refused = 2;
inline constexpr int exit_not_found = 3;
// The stream ran to its end, but frames were played as silence or came too late to be played.
inline constexpr int exit_damaged = 4;

struct Summary {
    bool granted = false;
    std::optional<std::uint8_t> refused_reason;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    std::uint8_t channels_in = 0;
    std::optional<std::uint64_t> first_frame;
    StreamCounts stream;
    std::uint64_t missing_dry = 0;
    std::uint64_t missing_holes = 0;
    // Frames that arrived after their block had begun, as the instance's Reports count them
    // (from the stream's first packet on; held at 65535).
    std::uint64_t late = 0;
    // Whether `late` reached the most a Report can carry: the true count may be higher.
    [[nodiscard]] bool late_held() const noexcept { return late >= 65535; }
    // `late` as a reader should see it: "65535 or more" once held.
    [[nodiscard]] std::string late_text() const;
    // Whether the instance played anything of the stream short: missing or late frames.
    [[nodiscard]] bool damaged() const noexcept { return missing_dry + missing_holes + late > 0; }
    std::uint64_t ticks = 0;
    LagFigures tick_lag;
    std::optional<double> round_trip_us;  // smoothed, from claim renewals and their answers
    std::optional<std::uint32_t> latency_first;
    std::optional<std::uint32_t> latency_last;
    std::optional<std::uint64_t> last_position;
    std::optional<wire::Report> report;
    std::optional<std::uint64_t> returned_first_frame;
    std::uint64_t returned_frames = 0;  // in the --record file (gaps filled with zeros)
    // Frames in the returned audio packets that came, recorded or not (a packet that came
    // twice counts twice), and whether they went to a --record file.
    std::uint64_t returned_heard = 0;
    bool returned_recorded = false;
    bool released_by_instance = false;
    // What a rehearsed bad network did to each direction (with --impair only).
    std::optional<ImpairStats> impair_send;
    std::optional<ImpairStats> impair_receive;
    std::uint64_t impair_frames_lost = 0;  // audio frames in the datagrams the send stage lost
    std::string instance_name;
    std::string instance_address;
    // Live audio (with --jack): what JACK sent to the instance, and what came back to JACK.
    std::optional<live::LiveFigures> live_in;
    std::optional<live::LiveFigures> live_back;
};

// The summary as a JSON object (the keys the command line's --summary-json writes).
[[nodiscard]] std::string summary_json(const Summary& summary);
// Human-readable, several lines.
[[nodiscard]] std::string summary_text(const Summary& summary);
// "held by another sender", "not compatible", or "unknown".
[[nodiscard]] std::string_view refusal_text(std::uint8_t reason) noexcept;
[[nodiscard]] std::string_view answer_text(std::uint8_t code) noexcept;

struct RunResult {
    int exit_code = exit_ok;
    Summary summary;
};

// Log lines (no trailing newline) and the live status line (rewritten in place).
struct Output {
    std::function<void(std::string_view)> log;
    std::function<void(std::string_view)> status;  // empty: no status line
};

// Runs until the stream is done or `stop` turns true. Writes --summary-json itself.
[[nodiscard]] RunResult run(const Options& options, const std::atomic<bool>& stop,
                            const Output& output);

// --list: prints one line per instance through `print`. Exit code.
[[nodiscard]] int list(const Options& options, const std::atomic<bool>& stop, const Output& output,
                       const std::function<void(std::string_view)>& print);

}  // namespace corvellink::follower
