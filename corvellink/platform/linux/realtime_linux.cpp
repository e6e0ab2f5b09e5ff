// Real-time promotion on Linux.
//
// The worker threads that ask for it are not periodic in the scheduler's sense: the
// receive thread wakes on datagrams, and the tick thread sleeps on absolute deadlines
// taken from the host's block clock, which drift against any period the kernel would
// keep on its own. SCHED_DEADLINE would throttle such a thread whenever a burst of work
// crossed its runtime budget, its admission control fails for threads whose affinity
// does not span the whole root domain (common in hosts that pin their threads), and a
// forked child would inherit it. SCHED_FIFO has none of these traps, so it is used alone;
// the period and computation only tell the caller's intent.
//
// The priority is the lowest real-time priority plus a small offset: above every
// ordinary thread, so a busy GUI or disk thread cannot delay a tick, but below the
// priorities that audio servers and hosts give their own process threads (ten and
// above), so these helpers never preempt the audio callback they serve.

#include <pthread.h>
#include <sched.h>

#include <cstdint>

#include "corvellink/platform/realtime.hpp"

namespace corvellink::platform {

namespace {

constexpr int priority_above_min = 2;

}  // namespace

bool make_realtime(std::uint64_t period_ns, std::uint64_t computation_ns) noexcept {
    static_cast<void>(period_ns);
    static_cast<void>(computation_ns);
    const int min = sched_get_priority_min(SCHED_FIFO);
    const int max = sched_get_priority_max(SCHED_FIFO);
    if (min < 0 || max < 0) return false;
    sched_param param{};
    param.sched_priority = min + priority_above_min <= max ? min + priority_above_min : max;
    // EPERM without CAP_SYS_NICE or an RLIMIT_RTPRIO allowance (containers, default
    // desktop limits): the thread simply stays where it is.
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

bool make_ordinary() noexcept {
    sched_param param{};
    param.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), SCHED_OTHER, &param) == 0;
}

}  // namespace corvellink::platform
