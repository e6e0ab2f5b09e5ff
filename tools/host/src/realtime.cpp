#include "corvellink_host/realtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVELLINK_HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVELLINK_HOST_SANITIZED 1
#endif
#endif

namespace corvellink::host {
namespace {

// Priority 10 on Linux, where the minimum is 1; the link threads sit at 3.
constexpr int audio_above_min = 9;
constexpr unsigned cap_ipc_lock = 14;

// Whether the process may lock memory beyond its limit (CAP_IPC_LOCK in effect).
[[maybe_unused]] bool may_lock_beyond_limit() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        constexpr std::string_view key = "CapEff:";
        if (line.rfind(key, 0) != 0) continue;
        const std::uint64_t caps = std::strtoull(line.c_str() + key.size(), nullptr, 16);
        return ((caps >> cap_ipc_lock) & 1u) != 0;
    }
    return false;
}

}  // namespace

int audio_thread_priority() noexcept {
    const int min = sched_get_priority_min(SCHED_FIFO);
    const int max = sched_get_priority_max(SCHED_FIFO);
    if (min < 0 || max < 0) return -1;
    return min + audio_above_min <= max ? min + audio_above_min : max;
}

// Audio thread: one system call, before the first block.
bool make_audio_thread_realtime() noexcept {
    const int priority = audio_thread_priority();
    if (priority < 0) return false;
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

std::string lock_memory() {
#ifdef CORVELLINK_HOST_SANITIZED
    return "skipped in a sanitizer build";
#else
    // Under a finite limit, locking the future too would turn every allocation past the limit
    // into a failure later on; better not to lock at all.
    rlimit limit{};
    if (!may_lock_beyond_limit() && ::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 &&
        limit.rlim_cur != RLIM_INFINITY) {
        return "the limit is " + std::to_string(limit.rlim_cur / 1024) + " KiB (ulimit -l)";
    }
    if (::mlockall(MCL_CURRENT | MCL_FUTURE) == 0) return {};
    return std::strerror(errno);
#endif
}

}  // namespace corvellink::host
