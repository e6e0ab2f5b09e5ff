/*
 * One Process describes one block: the plug-in reads the input buffers, writes frames_count frames
 * per output channel, and returns a status telling the host whether to go on calling.
 */
#pragma once
// The audio process call's arguments.

#include <cstdint>

#include "corvellink_plugin/clap/events.hpp"

namespace corvellink::clap {

struct AudioBuffer {
    // Indexed by channel, then frame. One of data32 and data64 is in use, according to the sample
    // size.
    float** data32;
    double** data64;
    std::uint32_t channel_count;
    std::uint32_t latency;
    // Bit n hints that channel n holds one value throughout: 2 marks channel 1. The samples are
    // still filled in.
    std::uint64_t constant_mask;
};

// Transport information; read by neither side here.
struct EventTransport;

struct Process {
    // Frame counter across blocks, or -1 if the host has none.
    std::int64_t steady_time;
    std::uint32_t frames_count;
    const EventTransport* transport;
    const AudioBuffer* audio_inputs;
    AudioBuffer* audio_outputs;
    std::uint32_t audio_inputs_count;
    std::uint32_t audio_outputs_count;
    const InputEvents* in_events;
    const OutputEvents* out_events;
};

using ProcessStatus = std::int32_t;
inline constexpr ProcessStatus process_error = 0;
inline constexpr ProcessStatus process_continue = 1;
inline constexpr ProcessStatus process_continue_if_not_quiet = 2;
inline constexpr ProcessStatus process_tail = 3;
inline constexpr ProcessStatus process_sleep = 4;

}  // namespace corvellink::clap
