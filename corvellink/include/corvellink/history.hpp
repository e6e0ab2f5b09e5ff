#pragma once
// The packetizer of the clock end's outgoing stream: cuts frames into audio packets for
// the holder, sizes them to a byte budget, numbers them, sends silent stretches without
// samples and, on a real network, sends every packet twice. Owned by the tick thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "corvellink/wire.hpp"

namespace corvellink::history {

// Packets and frames handed to the send operation, whether or not they left.
struct Counters {
    std::uint32_t packets = 0;
    std::uint32_t frames = 0;
};

// Most frames one call of Sender::send takes from the outgoing ring.
inline constexpr std::size_t max_taken_frames = 1024;

class Sender {
  public:
    // channels 0 is taken as 1; packets with samples stay within max_bytes.
    Sender(std::uint8_t channels, std::uint32_t claim, std::size_t max_bytes);

    [[nodiscard]] std::uint8_t channels() const noexcept { return channels_; }
    [[nodiscard]] std::size_t frames_per_packet() const noexcept { return frames_per_packet_; }
    [[nodiscard]] std::uint32_t claim() const noexcept { return claim_; }
    [[nodiscard]] std::uint32_t next_sequence() const noexcept { return next_sequence_; }
    [[nodiscard]] bool twice() const noexcept { return twice_; }
    void set_claim(std::uint32_t claim) noexcept { claim_ = claim; }
    void set_twice(bool twice) noexcept { twice_ = twice; }

    // Builds one audio packet and hands it to `send` (a callable taking
    // std::span<const uint8_t>; it owns the socket and destination and may drop the
    // datagram). With `twice`, a repeat-flagged copy with the same sequence follows.
    // No allocation once the packet buffer has grown to its size.
    template <class SendFn>
    void packet(std::uint64_t first_frame, std::uint16_t frames, std::span<const float> samples,
                std::uint16_t flags, Counters& counters, SendFn&& send) {
        const std::uint32_t sequence = next_sequence_++;
        encode_packet(sequence, first_frame, frames, samples, flags);
        send(std::span<const std::uint8_t>(bytes_));
        counters.packets += 1;
        counters.frames += frames;
        if (twice_) {
            encode_packet(sequence, first_frame, frames, samples, flags | wire::flag_repeat);
            send(std::span<const std::uint8_t>(bytes_));
            counters.packets += 1;
        }
    }

    // Sends frames taken from the outgoing ring (interleaved, at most max_taken_frames):
    // all-zero frames as silence packets, otherwise pieces of frames_per_packet frames,
    // each piece that is all zero as a silence packet. `flags` go into every packet (a
    // sender answering a resend request marks its packets as repeats).
    template <class SendFn>
    void send(std::uint64_t first_frame, std::span<const float> samples, Counters& counters,
              SendFn&& send_fn, std::uint16_t flags = 0) {
        const std::size_t frames = samples.size() / channels_;
        if (all_zero(samples.first(frames * channels_))) {
            for (std::size_t done = 0; done < frames;) {
                const std::size_t n = std::min<std::size_t>(frames - done, 65535);
                packet(first_frame + done, static_cast<std::uint16_t>(n), {},
                       flags | wire::flag_silence, counters, send_fn);
                done += n;
            }
            return;
        }
        for (std::size_t done = 0; done < frames;) {
            const std::size_t n = std::min(frames - done, frames_per_packet_);
            const auto piece = samples.subspan(done * channels_, n * channels_);
            if (all_zero(piece)) {
                packet(first_frame + done, static_cast<std::uint16_t>(n), {},
                       flags | wire::flag_silence, counters, send_fn);
            } else {
                packet(first_frame + done, static_cast<std::uint16_t>(n), piece, flags, counters,
                       send_fn);
            }
            done += n;
        }
    }

  private:
    // True when every sample is exactly zero (negative zero counts, NaN does not).
    [[nodiscard]] static bool all_zero(std::span<const float> samples) noexcept;
    void encode_packet(std::uint32_t sequence, std::uint64_t first_frame, std::uint16_t frames,
                       std::span<const float> samples, std::uint16_t flags);

    std::uint8_t channels_;
    std::size_t frames_per_packet_;
    std::uint32_t claim_;
    std::uint32_t next_sequence_ = 0;
    bool twice_ = false;
    wire::Bytes bytes_;
};

}  // namespace corvellink::history
