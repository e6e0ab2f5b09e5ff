#include "corvellink/history.hpp"

#include <algorithm>

namespace corvellink::history {

namespace {
constexpr std::size_t max_packet_frames = 65535;
}  // namespace

Sender::Sender(std::uint8_t channels, std::uint32_t claim, std::size_t max_bytes)
    : channels_(channels == 0 ? 1 : channels), claim_(claim) {
    const std::size_t payload = max_bytes > wire::header_len ? max_bytes - wire::header_len : 0;
    const std::size_t frame_bytes = 4 * std::size_t{channels_};
    frames_per_packet_ =
        frame_bytes > payload ? 1 : std::min(payload / frame_bytes, max_packet_frames);
    // Full size now, so that not even the first packet allocates on the tick thread.
    bytes_.reserve(wire::header_len + frame_bytes * frames_per_packet_);
}

// Tick thread: no locks; no allocation once bytes_ has its size.
void Sender::encode_packet(std::uint32_t sequence, std::uint64_t first_frame, std::uint16_t frames,
                           std::span<const float> samples, std::uint16_t flags) {
    wire::DataHeader header;
    header.kind = wire::DataKind::audio;
    header.channels = channels_;
    header.claim = claim_;
    header.sequence = sequence;
    header.first_frame = first_frame;
    header.frames = frames;
    header.flags = flags;
    wire::encode(bytes_, header, samples);
}

// Tick thread: no locks, no allocation.
bool Sender::all_zero(std::span<const float> samples) noexcept {
    // == compares -0 equal to 0 and NaN unequal to everything, as wanted.
    return std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; });
}

}  // namespace corvellink::history
