#pragma once
// Every text the editor window shows, built fresh each frame from the instance's state:
// the version label, the state line with its colour, the link lines, the value texts of
// the latency and network settings, and the default instance name.
//
// Each builder comes twice: a pure function of plain values (what the tests drive), and a
// reader that takes those values from the shared records of an open link.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../live.hpp"
#include "corvellink/clock_end/audio_record.hpp"
#include "corvellink/clock_end/status.hpp"
#include "corvellink/net.hpp"

namespace corvellink::plugin::editor {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb dim_gray{110, 110, 110};
inline constexpr Rgb light_gray{207, 207, 207};
inline constexpr Rgb alert_red{255, 107, 107};
inline constexpr Rgb held_green{105, 219, 124};
// The link lines and the hint below the settings: secondary text that still reads easily on
// the panel's gray 22 (about 7:1, where dim gray gives 3.6:1).
inline constexpr Rgb soft_gray{160, 160, 160};

// The largest host block a link serves; larger ones are refused by the clock end.
inline constexpr std::uint32_t max_host_block = 8192;
// Longer than this since the host's last block, the host counts as not processing.
inline constexpr std::uint64_t host_silent_ns = 1'000'000'000;

struct StateLine {
    std::string text;
    Rgb colour;
    friend bool operator==(const StateLine&, const StateLine&) = default;
};

// What the state line is made from, read from an open link.
struct StateInputs {
    clock_end::BlockClock clock;
    bool no_targets = false;
    clock_end::Peer peer;
    std::string failure;  // a link thread that ended on an exception; empty while all run
};

// What the link lines are made from, read from an open link.
struct LinkInputs {
    std::string holder;  // empty: nobody holds the instance
    std::uint64_t late = 0;
    std::uint64_t stream_holes = 0;
    std::uint64_t stream_dry = 0;
    std::int64_t margin_since_claim = clock_end::no_margin;
    clock_end::LastHour last_hour;
    std::uint32_t leeway = 0;
    std::uint32_t leeway_ceiling = 0;
    bool leeway_by_holder = false;
    std::uint32_t rate = 0;
};

// "v" and the version, e.g. "v0.9.0".
[[nodiscard]] std::string version_label();

// No inputs: no link is open.
[[nodiscard]] StateLine state_line(const std::optional<StateInputs>& inputs, std::uint64_t now_ns);
// Reads the block clock without waiting, the rest from the link's published view.
[[nodiscard]] StateLine state_line(const std::optional<Live>& live, std::uint64_t now_ns);

// What a ready instance that nobody holds shows where the link lines go: how a sender
// finds it. No lines in any other state.
[[nodiscard]] std::vector<std::string> hint_lines(const StateLine& state);

// How early the audio that came closest to its play time arrived since the claim, from the
// smallest arrival margin in microseconds: "audio at least 16.3 ms early" (rounded down),
// or "audio up to 1.5 ms late" (rounded up) for a margin below 0.
[[nodiscard]] std::string arrival_text(std::int64_t margin_us);

// No lines while nobody holds the instance; otherwise the reception figures, and a second
// line for dropouts and latency when there is something to say.
[[nodiscard]] std::vector<std::string> link_lines(const LinkInputs& inputs);
// From the link's published view (the dropout history as of its last publication).
[[nodiscard]] std::vector<std::string> link_lines(const Live& live);

// Two decimals without trailing zeros or point: "0.25 ms", "1 ms", "1.23 ms".
[[nodiscard]] std::string latency_text(float ms);
// The closed latency box: "Auto (Wi-Fi)", or the fixed latency in milliseconds.
[[nodiscard]] std::string latency_value_text(bool automatic, std::uint32_t leeway_us);

inline constexpr std::string_view all_networks_text = "All networks";
inline constexpr std::string_view this_computer_text = "This computer";
inline constexpr std::string_view this_computer_value = "lo";
inline constexpr std::string_view auto_latency_text = "Auto (Wi-Fi)";

// "en0 · 192.168.1.20" for a listed network.
[[nodiscard]] std::string network_entry_text(const net::Network& network);
// The stored network as the user reads it; one missing from the list keeps its name with
// "(not here)".
[[nodiscard]] std::string network_text(std::span<const net::Network> networks,
                                       std::string_view stored);

// The variant name and the first two bytes of the stored id ("Corvel Link Stereo 3FA2");
// an id that is not exactly 32 hexadecimal digits gives 0000.
[[nodiscard]] std::string default_name(std::string_view variant_name, std::string_view stored_id);

}  // namespace corvellink::plugin::editor
