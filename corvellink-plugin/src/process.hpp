#pragma once
// The process call: what the host's audio thread runs once per block around
// clock_end::serve, measuring the host's call timing on the way.

#include <cstdint>
#include <span>

#include "running.hpp"

namespace corvellink::plugin {

// Audio thread: no locks, no allocation, no system call. One host block through the open
// link: the host's call timing is measured against `now` (the host clock read once by the
// caller) and the block is served. `channels` hold the host's input on entry and the output
// on return.
void process_block(Running& running, std::uint64_t now, std::span<float* const> channels,
                   std::uint32_t frames) noexcept;

}  // namespace corvellink::plugin
