#pragma once
// The per-block work of the host's audio thread on the counters record.

#include <cstdint>
#include <span>

#include "corvellink/clock_end/audio_record.hpp"

namespace corvellink::clock_end {

// Audio thread: no locks, no allocation, no system call.
// Stamps the block clock, plays the incoming ring into `outputs` (plainly, or faded around
// gaps), counts holes and dry frames, raises the ring's floor, and returns the input that
// `outputs` held on entry into the outgoing ring under the same frame numbers. `buffers`
// are per-channel buffers of the instance's block size: their length sets the chunks longer
// host blocks are played in, their count how many channels of input are returned.
void serve(AudioRecord& counted, std::uint64_t now_ns, std::span<const std::span<float>> outputs,
           std::span<const std::span<float>> buffers) noexcept;

}  // namespace corvellink::clock_end
