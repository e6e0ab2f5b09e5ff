#pragma once
// The process call: what the host's audio thread runs once per block around
// clock_end::serve, measuring the host's call timing on the way.

#include <cstdint>
#include <span>

#include "running.hpp"

namespace corvellink::plugin {

// Audio thread: no locks, no allocation, no system call beyond reading the clock once.
// Without a link (`running` null) every channel is filled with zeros. `channels` hold the
// host's input on entry and the output on return.
void process_block(Running* running, std::span<float* const> channels,
                   std::uint32_t frames) noexcept;

// Audio thread: the same with the clock already read as `now` (tests drive it directly).
void process_block_at(Running& running, std::uint64_t now, std::span<float* const> channels,
                      std::uint32_t frames) noexcept;

}  // namespace corvellink::plugin
