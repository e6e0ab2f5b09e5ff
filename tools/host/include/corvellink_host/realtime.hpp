#pragma once
// Real-time running as a DAW does it: the audio thread under SCHED_FIFO above the link's own
// worker threads, and the process's memory locked so that no page fault stalls a block.

#include <string>

namespace corvellink::host {

// The SCHED_FIFO priority of the host's audio thread: where hosts and audio servers put
// theirs, above the link's receive and tick threads (the lowest priority plus two), so that
// those never preempt the block they serve.
[[nodiscard]] int audio_thread_priority() noexcept;

// Audio thread, once before its first block: asks for SCHED_FIFO at audio_thread_priority().
// False when the system refuses (no CAP_SYS_NICE, no RLIMIT_RTPRIO allowance).
[[nodiscard]] bool make_audio_thread_realtime() noexcept;

// Main thread, before the plug-in runs: locks the process's memory, present and future,
// where no limit stands in the way (CAP_IPC_LOCK, or an unlimited RLIMIT_MEMLOCK). Empty
// when done, else the reason it was not. Sanitizer builds skip it, since their shadow memory
// is far larger than any limit: the reason says so.
[[nodiscard]] std::string lock_memory();

}  // namespace corvellink::host
