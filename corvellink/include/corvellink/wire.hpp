#pragma once
// Every datagram a clock end and a sender exchange: audio and tick packets with their
// 40-byte header, and the thirteen fixed-length control messages. Decoding is strict
// and works in place; encoders write into buffers the caller owns and reuses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "corvellink/name.hpp"

namespace corvellink::wire {

using Bytes = std::vector<std::uint8_t>;
using InstanceId = std::array<std::uint8_t, 16>;

inline constexpr std::array<std::uint8_t, 4> magic{'C', 'R', 'V', 'L'};
inline constexpr std::uint8_t version = 1;
inline constexpr std::size_t header_len = 40;
// The largest datagram a receiver accepts; longer ones are cut by the socket.
inline constexpr std::size_t max_datagram = 9000;
inline constexpr std::uint8_t max_channels = 64;

inline constexpr std::uint8_t kind_audio = 1;
inline constexpr std::uint8_t kind_tick = 2;
inline constexpr std::uint8_t kind_first_control = 16;

// Audio packet flags.
inline constexpr std::uint16_t flag_silence = 1;
inline constexpr std::uint16_t flag_repeat = 8;

enum class DataKind : std::uint8_t { audio = 0, tick = 1 };

// The 40-byte header shared by audio (kind 1) and tick (kind 2) packets. A tick uses
// `sequence` as its tick number, `first_frame` as the host position and `frames` as
// the period; `buffered` and `latency` exist only in ticks, `channels` and `flags`
// only in audio packets.
struct DataHeader {
    DataKind kind = DataKind::audio;
    std::uint8_t channels = 0;
    std::uint32_t claim = 0;
    std::uint32_t sequence = 0;
    std::uint64_t first_frame = 0;
    std::uint16_t frames = 0;
    std::uint16_t flags = 0;
    std::uint32_t buffered = 0;
    std::uint32_t latency = 0;

    friend bool operator==(const DataHeader&, const DataHeader&) = default;
};

// Little-endian float32 samples, still inside the received datagram.
class Samples {
public:
    Samples() = default;
    explicit Samples(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size() / 4; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    [[nodiscard]] float operator[](std::size_t i) const noexcept;
    // Copies all samples into `out`, which must have room for size() floats.
    void copy_to(std::span<float> out) const noexcept;

private:
    std::span<const std::uint8_t> bytes_;
};

struct Audio {
    DataHeader header;
    Samples samples;  // empty for a silence packet
};

struct Tick {
    DataHeader header;
};

struct Beacon {
    InstanceId instance{};
    std::uint64_t nonce = 0;
    std::uint32_t rate = 0;
    std::uint16_t port = 0;
    std::uint8_t channels_out = 0;
    std::uint8_t channels_in = 0;
    std::uint8_t beacon_version = 1;
    std::uint8_t beacon_flag = 0;
    Name name;
    friend bool operator==(const Beacon&, const Beacon&) = default;
};

struct Hold {
    std::uint32_t claim = 0;
    std::uint8_t mode = 1;
    Name name;
    std::uint8_t return_form = 0;
    std::uint16_t return_port = 0;
    friend bool operator==(const Hold&, const Hold&) = default;
};

struct Granted {
    std::uint32_t claim = 0;
    std::uint32_t rate = 0;
    std::uint8_t channels_out = 0;
    std::uint8_t channels_in = 0;
    std::uint16_t max_block = 0;
    std::uint16_t accept_word = 0;
    friend bool operator==(const Granted&, const Granted&) = default;
};

struct Refused {
    static constexpr std::uint8_t held_by_another = 1;
    static constexpr std::uint8_t not_compatible = 3;
    std::uint32_t claim = 0;
    std::uint8_t reason = 0;
    friend bool operator==(const Refused&, const Refused&) = default;
};

struct Resend {
    std::uint32_t claim = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    friend bool operator==(const Resend&, const Resend&) = default;
};

struct Missing {
    std::uint32_t claim = 0;
    std::uint32_t dry = 0;
    std::uint32_t holes = 0;
    friend bool operator==(const Missing&, const Missing&) = default;
};

struct Release {
    std::uint32_t claim = 0;
    friend bool operator==(const Release&, const Release&) = default;
};

struct Rename {
    InstanceId instance{};
    Name name;
    friend bool operator==(const Rename&, const Rename&) = default;
};

struct Reassign {
    InstanceId instance{};
    InstanceId new_instance{};
    friend bool operator==(const Reassign&, const Reassign&) = default;
};

// Kinds 25 and 26 are carried for other parties; a clock end never sends or acts on
// them. Fields are named by their offsets.
struct Kind25 {
    std::uint32_t at8 = 0;
    std::uint32_t at12 = 0;
    std::uint8_t at16 = 0;
    std::uint32_t at20 = 0;
    friend bool operator==(const Kind25&, const Kind25&) = default;
};

struct Kind26 {
    std::uint32_t at8 = 0;
    std::uint32_t at12 = 0;
    std::uint32_t at16 = 0;
    std::uint8_t at20 = 0;
    std::uint8_t at21 = 0;
    std::uint16_t at22 = 0;
    std::uint32_t at24 = 0;
    Name name;
    friend bool operator==(const Kind26&, const Kind26&) = default;
};

struct Ask {
    static constexpr std::uint16_t flag_auto = 1;
    std::uint32_t claim = 0;
    std::uint32_t sequence = 0;
    std::uint32_t leeway = 0;
    std::uint16_t option = 0;
    std::uint16_t ask_flags = 0;
    friend bool operator==(const Ask&, const Ask&) = default;
};

struct Report {
    static constexpr std::uint16_t flag_auto = 1;
    static constexpr std::uint16_t flag_auto_allowed = 2;
    static constexpr std::uint16_t flag_periods_allowed = 4;
    static constexpr std::uint16_t flag_by_holder = 16;
    static constexpr std::uint16_t flag_margin = 32;

    static constexpr std::uint8_t code_applied = 1;
    static constexpr std::uint8_t code_out_of_range = 2;
    static constexpr std::uint8_t code_too_soon = 4;
    static constexpr std::uint8_t code_not_permitted = 6;

    std::uint32_t claim = 0;
    std::uint32_t version = 0;
    std::uint32_t leeway_base = 0;
    std::uint32_t leeway = 0;
    std::uint32_t allowance = 0;
    std::uint32_t leeway_ceiling = 0;
    std::uint32_t leeway_min = 0;
    std::uint32_t leeway_max = 0;
    std::uint16_t min_period = 0;
    std::uint16_t report_flags = 0;
    std::uint32_t ask_seq = 0;
    std::uint8_t ask_code = 0;
    std::uint32_t ask_detail = 0;  // 24 bits on the wire
    std::int32_t margin = 0;
    std::uint16_t late = 0;
    std::uint16_t missed = 0;
    friend bool operator==(const Report&, const Report&) = default;
};

// The control messages in kind order: the variant index is kind - 16.
using ControlMessage = std::variant<Beacon, Hold, Granted, Refused, Resend, Missing, Release,
                                    Rename, Reassign, Kind25, Kind26, Ask, Report>;

struct Control : ControlMessage {
    using ControlMessage::ControlMessage;

    [[nodiscard]] std::uint8_t kind() const noexcept {
        return static_cast<std::uint8_t>(kind_first_control + index());
    }
    // Clears `out` and writes the message at its fixed length. Allocates only while
    // `out` is smaller than the message.
    void encode(Bytes& out) const;
};

// Fixed length of each control kind, indexed by kind - 16.
inline constexpr std::array<std::size_t, 13> control_lengths{140, 112, 52, 16, 32, 20, 12,
                                                             88,  40,  24, 96, 32, 64};

using Packet = std::variant<Audio, Tick, Control>;

// Nothing for every datagram that is not exactly right. Never reads outside
// `datagram`, never allocates; an audio packet's samples point into `datagram`.
[[nodiscard]] std::optional<Packet> decode(std::span<const std::uint8_t> datagram) noexcept;

// Clears `out` and writes a data packet: the header (kind byte 1 + header.kind), then
// each sample as 4 little-endian bytes. For a silent packet the caller sets
// flag_silence and passes no samples.
void encode(Bytes& out, const DataHeader& header, std::span<const float> samples);

}  // namespace corvellink::wire
