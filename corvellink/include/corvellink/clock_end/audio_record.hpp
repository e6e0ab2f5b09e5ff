#pragma once
// The one record the host's audio thread shares with a clock end: the incoming ring,
// the optional outgoing ring, the play position, the host's block clock, the leeway and
// fade length, and the frame-loss counters. Nothing here is locked, so the audio thread
// never waits for the clock end.
//
// Writers: the process call (serve) alone writes the block clock, play_pos, out_pos,
// missing_frames, fade_gain and block_allowance, the incoming ring's floor and the
// outgoing ring's frames. The receive thread writes the incoming ring's frames and the
// stream-start marks; the tick thread rolls back the loss counters, clears count_from on a
// pause and raises the outgoing ring's floor; open and set_leeway write leeway and
// fade_frames.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "corvellink/ring.hpp"

namespace corvellink::clock_end {

// A frame mark that is not set.
inline constexpr std::uint64_t unset = std::numeric_limits<std::uint64_t>::max();

struct BlockClock {
    std::uint64_t block_start = 0;  // play_pos at the start of the host's last block
    std::uint64_t block_ns = 0;     // host clock at that block; 0 = the host never processed
    std::uint32_t block_frames = 0;
    friend bool operator==(const BlockClock&, const BlockClock&) = default;
};

class AudioRecord {
public:
    // AudioRecord::new: the incoming ring, every counter 0, both stream marks unset, no
    // outgoing ring.
    AudioRecord(std::uint8_t channels, std::size_t min_frames);
    AudioRecord(const AudioRecord&) = delete;
    AudioRecord& operator=(const AudioRecord&) = delete;

    // Replaces the outgoing ring (none for 0 channels). Only before the record is shared.
    AudioRecord& with_out(std::uint8_t channels, std::size_t min_frames);
    // Back to what AudioRecord::new and with_out made, the rings emptied but kept: a record
    // reused for the next link of the same sizes. Only while no other thread uses it (the
    // last link's workers joined, its process calls over); holders that are merely letting
    // go of an old share may still do so.
    void reset() noexcept;

    // Audio thread: publishes the block clock under the sequence word.
    void write_block_clock(const BlockClock& clock) noexcept;
    // Any thread, never waits: retries while the sequence word is odd or moved, at most
    // three times; the fourth read is used unchecked.
    [[nodiscard]] BlockClock read_block_clock() const noexcept;

    ring::Ring ring;
    std::optional<ring::Ring> out_ring;

    std::atomic<std::uint64_t> play_pos{0};
    std::atomic<std::uint64_t> holes_frames{0};
    std::atomic<std::uint64_t> dry_frames{0};
    std::atomic<std::uint64_t> count_from{unset};
    std::atomic<std::uint64_t> missing_frames{0};
    std::atomic<std::uint64_t> total_from{unset};
    std::atomic<std::uint64_t> leeway{0};
    std::atomic<std::uint64_t> out_pos{0};
    std::atomic<std::uint32_t> fade_frames{0};
    std::atomic<std::uint32_t> block_allowance{0};
    float fade_gain = 0.0f;  // audio thread only

private:
    // Lets tests hold the sequence word odd, as a writer stopped mid-write would.
    friend struct AudioRecordTestAccess;

    std::atomic<std::uint32_t> seq_{0};
    std::atomic<std::uint64_t> block_start_{0};
    std::atomic<std::uint64_t> block_ns_{0};
    std::atomic<std::uint32_t> block_frames_{0};
};

// The ring sizes the plug-in asks for at `rate`: 500 ms of the largest leeway, 150 ms of
// slack and 16384 frames for the largest host block; the outgoing ring 150 ms and 8192.
[[nodiscard]] constexpr std::size_t incoming_ring_frames(std::uint32_t rate) noexcept {
    return std::size_t{rate} * 500 / 1000 + std::size_t{rate} * 150 / 1000 + 16384;
}
[[nodiscard]] constexpr std::size_t outgoing_ring_frames(std::uint32_t rate) noexcept {
    return std::size_t{rate} * 150 / 1000 + 8192;
}

}  // namespace corvellink::clock_end
