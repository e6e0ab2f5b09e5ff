#include "corvellink/clock_end/audio_record.hpp"

namespace corvellink::clock_end {

namespace {
// Checked tries of a block-clock read before one more read is taken as it comes.
constexpr int checked_tries = 3;
}  // namespace

AudioRecord::AudioRecord(std::uint8_t channels, std::size_t min_frames)
    : ring(channels, min_frames) {}

AudioRecord& AudioRecord::with_out(std::uint8_t channels, std::size_t min_frames) {
    if (channels == 0) {
        out_ring.reset();
    } else {
        out_ring.emplace(channels, min_frames);
    }
    return *this;
}

// Relaxed stores: whoever uses the record next starts after this (a thread started, a host's
// activation), which orders them before its first look.
void AudioRecord::reset() noexcept {
    ring.clear();
    if (out_ring) out_ring->clear();
    play_pos.store(0, std::memory_order_relaxed);
    holes_frames.store(0, std::memory_order_relaxed);
    dry_frames.store(0, std::memory_order_relaxed);
    count_from.store(unset, std::memory_order_relaxed);
    missing_frames.store(0, std::memory_order_relaxed);
    total_from.store(unset, std::memory_order_relaxed);
    leeway.store(0, std::memory_order_relaxed);
    out_pos.store(0, std::memory_order_relaxed);
    fade_frames.store(0, std::memory_order_relaxed);
    block_allowance.store(0, std::memory_order_relaxed);
    fade_gain = 0.0f;
    // Under the sequence word as the process call writes it: the editor may still be
    // reading the block clock through the share it took of the last link.
    write_block_clock(BlockClock{});
}

// Audio thread: no locks, no allocation.
// The process call is the only writer, so the sequence word is advanced by plain stores.
// The fields are stored with release order: a reader that sees any new field value also
// sees the odd sequence word stored before it, and so rejects the mix.
void AudioRecord::write_block_clock(const BlockClock& clock) noexcept {
    const std::uint32_t seq = seq_.load(std::memory_order_relaxed);
    seq_.store(seq + 1, std::memory_order_relaxed);
    block_start_.store(clock.block_start, std::memory_order_release);
    block_ns_.store(clock.block_ns, std::memory_order_release);
    block_frames_.store(clock.block_frames, std::memory_order_release);
    seq_.store(seq + 2, std::memory_order_release);
}

// Any thread: never waits. The fields are loaded with acquire order so that the second
// load of the sequence word cannot be satisfied before them; this does what a fence
// between them would, in a form the thread sanitizer understands.
BlockClock AudioRecord::read_block_clock() const noexcept {
    BlockClock clock;
    for (int attempt = 0; attempt <= checked_tries; ++attempt) {
        const std::uint32_t before = seq_.load(std::memory_order_acquire);
        clock.block_start = block_start_.load(std::memory_order_acquire);
        clock.block_ns = block_ns_.load(std::memory_order_acquire);
        clock.block_frames = block_frames_.load(std::memory_order_acquire);
        const std::uint32_t after = seq_.load(std::memory_order_relaxed);
        if (before == after && (before & 1U) == 0) break;
    }
    return clock;
}

}  // namespace corvellink::clock_end
