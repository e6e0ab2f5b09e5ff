// The figures' CPU readings: exact per thread (a thread's reading is its own CPU clock), by
// role, and the parsing of what /proc gives.

#include "corvellink/selftest/thread_cpu.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace corvellink::selftest {
namespace {

std::uint64_t own_cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(t.tv_nsec);
}

// A thread that works in short bursts (each far below a clock tick), then parks until told
// to end; `used` is its own reading of its CPU time once parked.
struct Worker {
    std::atomic<pid_t> tid{0};
    std::atomic<std::uint64_t> used{0};
    std::atomic<bool> parked{false};
    std::atomic<bool> end{false};
    std::thread thread;

    explicit Worker(const char* name, int bursts) {
        thread = std::thread([this, name, bursts] {
            pthread_setname_np(pthread_self(), name);
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            for (int i = 0; i < bursts; ++i) {
                const std::uint64_t until = own_cpu_ns() + 200'000;  // 0.2 ms on a core
                while (own_cpu_ns() < until) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            used = own_cpu_ns();
            parked = true;
            while (!end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        while (!parked)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Worker() {
        end = true;
        thread.join();
    }
};

std::optional<ThreadCpu> find(const std::vector<ThreadCpu>& all, pid_t tid) {
    for (const ThreadCpu& t : all)
        if (t.tid == tid) return t;
    return std::nullopt;
}

TEST(ThreadCpu, ReadsEachThreadsOwnCpuClockAndItsName) {
    // 100 bursts of 0.2 ms: 20 ms, two clock ticks at 100 Hz, which /proc/.../stat rounds.
    Worker a("cvlink tick A", 100);
    Worker b("cvlink tick B", 30);
    const std::vector<ThreadCpu> all = thread_cpu(::getpid());
    for (const Worker* w : {&a, &b}) {
        const auto t = find(all, w->tid);
        ASSERT_TRUE(t.has_value());
        // What it used before parking, and at most the little its parking loop costs since.
        EXPECT_GE(t->ns, w->used.load());
        EXPECT_LE(t->ns, w->used.load() + 5'000'000) << t->name;
    }
    EXPECT_EQ(find(all, a.tid)->name, "cvlink tick A");
    std::uint64_t sum = 0;
    for (const ThreadCpu& t : all)
        sum += t.ns;
    const auto total = process_cpu_ns(::getpid());
    ASSERT_TRUE(total.has_value());
    EXPECT_GE(*total + 1'000'000, sum);  // the process clock holds every thread's time
}

TEST(ThreadCpu, ByRoleCountsTheStretchAndThreadsBornInIt) {
    const std::vector<ThreadCpu> from{
        {1, "cvlink rx one", 1000}, {2, "cvlink rx two", 500}, {3, "corvel-audio", 50}};
    const std::vector<ThreadCpu> to{{1, "cvlink rx one", 1600},
                                    {2, "cvlink rx two", 700},
                                    {3, "corvel-audio", 80},
                                    {4, "cvlink chores x", 40}};  // born in between
    // Thread 5 ended in between: the process total has it, the roles cannot.
    const std::vector<RoleCpu> roles = cpu_by_role(from, to);
    ASSERT_EQ(roles.size(), 3U);
    const auto role = [&](const char* name) {
        return *std::find_if(roles.begin(), roles.end(),
                             [&](const RoleCpu& r) { return r.role == name; });
    };
    EXPECT_EQ(role("cvlink rx").threads, 2U);
    EXPECT_EQ(role("cvlink rx").ns, 800U);
    EXPECT_EQ(role("cvlink chores").ns, 40U);
    EXPECT_EQ(role("corvel-audio").ns, 30U);
}

TEST(ThreadCpu, ParsesWhatProcGivesAndNamesRoles) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> ns;
    };
    for (const Case& c :
         {Case{"123456789 2345 67\n", 123456789}, Case{"0 0 0\n", 0},
          Case{"18446744073709551615 1 1\n", 18446744073709551615ULL}, Case{"", std::nullopt},
          Case{"x 1 2", std::nullopt}, Case{"12x 1 2", std::nullopt},
          Case{"99999999999999999999 1 1", std::nullopt}}) {
        EXPECT_EQ(schedstat_ns(c.text), c.ns) << '"' << c.text << '"';
    }
    struct Role {
        const char* name;
        const char* role;
    };
    for (const Role& r :
         {Role{"cvlink rx Corve", "cvlink rx"}, Role{"cvlink tick e2e", "cvlink tick"},
          Role{"cvlink chores C", "cvlink chores"}, Role{"cvlink", "cvlink"},
          Role{"corvel-audio", "corvel-audio"}, Role{"corvel-host", "corvel-host"}}) {
        EXPECT_EQ(thread_role(r.name), r.role);
    }
}

}  // namespace
}  // namespace corvellink::selftest
