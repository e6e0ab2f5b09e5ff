#pragma once
// CPU time of another process and of each of its threads, in nanoseconds as the scheduler
// keeps it. /proc's stat fields count clock ticks: a thread that runs a few hundred
// microseconds a second reads as 0 or 1 tick, and a few hundred such threads add up to
// nothing or to a whole core. The scheduler's own sum (schedstat) is exact.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvellink::selftest {

struct ThreadCpu {
    pid_t tid = 0;
    std::string name;
    std::uint64_t ns = 0;  // on a core since the thread began
};

// Every thread of `pid` still running, from /proc/PID/task/TID/{comm,schedstat}.
[[nodiscard]] std::vector<ThreadCpu> thread_cpu(pid_t pid);

// The whole process's CPU time, threads that have ended included; nothing once it is gone.
[[nodiscard]] std::optional<std::uint64_t> process_cpu_ns(pid_t pid);

// The first field of a schedstat line (ns on a core), nothing when it does not hold one.
[[nodiscard]] std::optional<std::uint64_t> schedstat_ns(std::string_view text);

// What a thread does, by its name: a link's workers are "cvlink ROLE TAG" with a tag per
// instance, so their role is the first two words; any other thread's role is its name.
[[nodiscard]] std::string thread_role(std::string_view name);

struct RoleCpu {
    std::string role;
    std::size_t threads = 0;
    std::uint64_t ns = 0;  // over the stretch, all its threads together
};

// CPU each role used between two readings, by role name. A thread born in between counts
// from its start; one that ended in between is not counted (the process total still has it).
[[nodiscard]] std::vector<RoleCpu> cpu_by_role(const std::vector<ThreadCpu>& from,
                                               const std::vector<ThreadCpu>& to);

}  // namespace corvellink::selftest
