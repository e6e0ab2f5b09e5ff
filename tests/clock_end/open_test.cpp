#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "clock_end/engine.hpp"
#include "clock_end/open_with.hpp"
#include "corvellink/clock_end/clock_end.hpp"
#include "descriptors.hpp"
#include "eventually.hpp"
#include "peer.hpp"
#include "starved_child.hpp"
#include "test_host.hpp"

namespace corvellink::clock_end {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::open_descriptors;
using test::Peer;
using test::TestHost;

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t leeway_20ms = rate * 20 / 1000;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        names.insert(read_text(task.path() / "comm"));
    }
    return names;
}

// How many threads carry `name` once that count has settled at `expected`, or after a generous
// wait. A joined thread can stay listed under /proc for a moment after pthread_join returns.
std::size_t threads_named(const std::string& name, std::size_t expected) {
    std::size_t n = 0;
    eventually([&] { return (n = thread_names().count(name)) == expected; }, 5000ms, 1ms);
    return n;
}

Config loopback_config(std::string tag, std::uint16_t beacon_port) {
    Config config;
    config.thread_tag = std::move(tag);
    config.name = "Deck";
    config.network = "lo";
    config.ports = {beacon_port};
    config.rate = rate;
    config.leeway = leeway_20ms;
    return config;
}

std::shared_ptr<AudioRecord> make_counted() {
    auto counted = std::make_shared<AudioRecord>(2, incoming_ring_frames(rate));
    counted->with_out(2, outgoing_ring_frames(rate));
    return counted;
}

ClockEnd expect_open(OpenResult result) {
    if (auto* error = std::get_if<std::string>(&result)) {
        throw std::runtime_error("open failed: " + *error);
    }
    return std::move(std::get<ClockEnd>(result));
}

template <class F>
std::chrono::milliseconds time_of(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

TEST(PlatformThread, RunsNamedWithTheStackAskedFor) {
    std::string seen_name;
    std::size_t seen_stack = 0;
    platform::Thread thread;
    // 16 bytes, with a two-byte character across the limit: the name keeps 14.
    const auto error = platform::Thread::start(thread, "cvlink tick ABé", worker_stack_bytes, [&] {
        seen_name = read_text("/proc/thread-self/comm");
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            static_cast<void>(pthread_attr_getstacksize(&attr, &seen_stack));
            pthread_attr_destroy(&attr);
        }
    });
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(seen_name, "cvlink tick AB");
    EXPECT_GE(seen_stack, worker_stack_bytes);
}

TEST(PlatformThread, ExceptionsEndOnlyTheThread) {
    platform::Thread thread;
    ASSERT_FALSE(platform::Thread::start(thread, "thrower", 1 << 16,
                                         [] { throw std::runtime_error("escaped"); }));
    thread.join();  // the process is still here
}

TEST(PlatformThread, MoveAndDestructorJoin) {
    std::atomic<bool> finished{false};
    {
        platform::Thread first;
        ASSERT_FALSE(platform::Thread::start(first, "mover", 1 << 16, [&] {
            std::this_thread::sleep_for(50ms);
            finished = true;
        }));
        platform::Thread second(std::move(first));
        EXPECT_FALSE(first.joinable());  // NOLINT(bugprone-use-after-move)
        EXPECT_TRUE(second.joinable());
        platform::Thread third;
        third = std::move(second);
        EXPECT_TRUE(third.joinable());
    }  // third's destructor joins
    EXPECT_TRUE(finished);
}

// The permissions of the mapping that holds `address` ("rw-p", "---p"), or "" when none does.
std::string mapping_at(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3) continue;
        if (begin <= address && address < end) return perms;
    }
    return "";
}

// A thread's stack lies above a guard page, stays mapped after the join (the joining thread
// must not pay for unmapping it) and is gone once the handle is, replaced or destroyed.
TEST(PlatformThread, StackIsGuardedAndReturnedWithItsHandle) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer the C library owns the stacks";
#endif
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto stack_of = [](platform::Thread& thread) {
        std::uintptr_t low = 0;
        EXPECT_FALSE(platform::Thread::start(thread, "stacked", 1 << 16, [&low] {
            pthread_attr_t attr;
            void* address = nullptr;
            std::size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                static_cast<void>(pthread_attr_getstack(&attr, &address, &size));
                pthread_attr_destroy(&attr);
            }
            low = reinterpret_cast<std::uintptr_t>(address);
        }));
        thread.join();
        return low;
    };
    platform::Thread first;
    const std::uintptr_t first_low = stack_of(first);
    ASSERT_NE(first_low, 0U);
    EXPECT_EQ(mapping_at(first_low), "rw-p") << "unmapped at the join";
    EXPECT_EQ(mapping_at(first_low - page), "---p") << "no guard page below the stack";

    platform::Thread second;
    const std::uintptr_t second_low = stack_of(second);
    first = std::move(second);  // the replaced handle's stack goes
    EXPECT_EQ(mapping_at(first_low), "");
    EXPECT_EQ(mapping_at(second_low), "rw-p");
    first = platform::Thread();
    EXPECT_EQ(mapping_at(second_low), "");
}

class OpenTest : public ::testing::Test {
  protected:
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<AudioRecord> counted = make_counted();
    Peer peer;
};

// The link threads, as the engine names them.
constexpr std::array<const char*, 3> engine_threads = {"cvlink rx", "cvlink tick", "cvlink chores"};

std::size_t engine_threads_running(std::size_t expected_each) {
    std::size_t n = 0;
    for (const char* name : engine_threads)
        n += threads_named(name, expected_each);
    return n;
}

// Whether each link thread sleeps (state S): one that was woken is runnable until it has
// run, so a sleeping one is back in its wait.
bool engine_threads_asleep() {
    std::size_t asleep = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string name = read_text(task.path() / "comm");
        if (std::find(engine_threads.begin(), engine_threads.end(), name) == engine_threads.end()) {
            continue;
        }
        const std::string stat = read_text(task.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') {
            return false;
        }
        ++asleep;
    }
    return asleep == engine_threads.size();
}

TEST_F(OpenTest, RunsOnTheEngineThreadsThatEndWithTheLastLink) {
    auto end = expect_open(open(loopback_config("Deck", peer.port()), counted, host));
    EXPECT_NE(end.dev()->port, 0);
    EXPECT_EQ(end.status()->name(), "Deck");
    EXPECT_EQ(counted->leeway.load(), leeway_20ms);
    EXPECT_EQ(engine_threads_running(1), 3U);

    host->request_stop();
    const auto took = time_of([&] { end.join(); });
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(engine_threads_running(0), 0U);
}

// Every link of the process shares one set of threads; the last one to close ends them,
// and the next open starts a fresh set.
TEST_F(OpenTest, OneSetOfThreadsForEveryLinkStartedAgainAfterTheLast) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::shared_ptr<TestHost>> hosts;
        std::vector<ClockEnd> ends;
        for (int i = 0; i < 8; ++i) {
            hosts.push_back(std::make_shared<TestHost>());
            ends.push_back(
                expect_open(open(loopback_config("M", peer.port()), make_counted(), hosts.back())));
        }
        EXPECT_EQ(engine_threads_running(1), 3U);
        for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
            hosts[i]->request_stop();
            ends[i].join();
        }
        EXPECT_EQ(engine_threads_running(1), 3U) << "one link still open";
        ends.back().join();
        EXPECT_EQ(engine_threads_running(0), 0U);
        ends.clear();
        for (const auto& h : hosts)
            EXPECT_EQ(h.use_count(), 1);
    }
}

TEST_F(OpenTest, EverythingIsReleasedAfterStopAndDrop) {
    const std::size_t descriptors = open_descriptors();
    {
        auto end = expect_open(open(loopback_config("R", peer.port()), counted, host));
        // Receive, beacon, the engine's watch list and wake-up; the chores service may
        // hold a passing one more.
        EXPECT_GE(open_descriptors(), descriptors + 4);
        host->request_stop();
        end.join();
    }
    EXPECT_EQ(host.use_count(), 1);
    EXPECT_EQ(counted.use_count(), 1);
    EXPECT_EQ(open_descriptors(), descriptors);
}

// A handle dropped without a stop request stops its threads itself.
TEST_F(OpenTest, DroppedHandleStopsItsThreads) {
    auto result = open(loopback_config("D", peer.port()), counted, host);
    ASSERT_TRUE(std::holds_alternative<ClockEnd>(result));
    const auto took = time_of([&] { result = std::string("dropped"); });
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(engine_threads_running(0), 0U);
    EXPECT_EQ(host.use_count(), 1);
}

// Replacing a running handle stops and joins the replaced link, instead of waiting forever
// for threads that were never told to stop.
TEST_F(OpenTest, MoveAssignmentStopsTheReplacedLink) {
    auto host_b = std::make_shared<TestHost>();
    auto a = expect_open(open(loopback_config("A", peer.port()), counted, host));
    auto b = expect_open(open(loopback_config("B", peer.port()), make_counted(), host_b));
    const auto took = time_of([&] { a = std::move(b); });
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(engine_threads_running(1), 3U) << "B still runs";
    EXPECT_EQ(host.use_count(), 1) << "A is gone";
    host_b->request_stop();
    a.join();
}

// Stopping wakes every thread from its wait: none runs its wait's course (the receive
// thread's read and the idle tick thread's wait last a second, the chores thread's 100 ms).
TEST_F(OpenTest, StopWakesEveryThreadAtOnce) {
    auto end = expect_open(open(loopback_config("W", peer.port()), counted, host));
    // All three are inside their waits once the receive and tick services have met the
    // link (each promotes for it) and every thread sleeps again.
    ASSERT_TRUE(eventually([&] { return host->promotions.load() == 2 && engine_threads_asleep(); },
                           5000ms, 1ms));
    host->request_stop();
    const auto took = time_of([&] { end.join(); });
    EXPECT_LT(took, 400ms);
    EXPECT_EQ(engine_threads_running(0), 0U);
}

// The link threads never log: a refused priority and a thread ended by an exception reach
// the host as events, and a dead thread shows in the status.
TEST_F(OpenTest, RefusalsAndFailuresOfTheLinkThreadsAreReported) {
    {
        host->refuse_promotion = true;
        auto end = expect_open(open(loopback_config("P", peer.port()), counted, host));
        const auto refused = host->wait_for<NoRealtime>();
        ASSERT_TRUE(refused);
        EXPECT_TRUE(eventually([&] {
            const std::vector<NoRealtime> seen = host->events_of<NoRealtime>();
            return !seen.empty() && seen.back().threads == 2;
        }));
        host->request_stop();
        end.join();
    }
    auto failing = std::make_shared<TestHost>();
    failing->throw_in_promote = true;
    auto end = expect_open(open(loopback_config("F", peer.port()), make_counted(), failing));
    ASSERT_TRUE(failing->wait_for<WorkerFailed>(2));
    std::set<std::string> threads;
    for (const WorkerFailed& failed : failing->events_of<WorkerFailed>()) {
        threads.insert(failed.thread);
        EXPECT_EQ(failed.what, "promotion exploded");
    }
    EXPECT_EQ(threads, (std::set<std::string>{"rx", "tick"}));
    const std::string failure = end.status()->failure();
    EXPECT_TRUE(failure == "rx: promotion exploded" || failure == "tick: promotion exploded")
        << failure;
    failing->request_stop();
    end.join();  // the chores thread still stops; the dead ones are joined
}

std::uint64_t beacon_nonce(Peer& peer, std::uint16_t port) {
    const auto got = peer.receive_until(
        [port](const test::Received& r) {
            const auto* b = r.control<wire::Beacon>();
            return b != nullptr && b->port == port;
        },
        5s);
    const wire::Beacon* beacon = got ? got->control<wire::Beacon>() : nullptr;
    if (beacon == nullptr) throw std::runtime_error("no beacon");
    return beacon->nonce;
}

TEST_F(OpenTest, NonceFromConfigOrFreshAtEveryOpen) {
    auto open_and_read = [&](std::uint64_t nonce) {
        auto config = loopback_config("N", peer.port());
        config.nonce = nonce;
        config.beacon_always = true;
        auto local_host = std::make_shared<TestHost>();
        auto end = expect_open(open(std::move(config), make_counted(), local_host));
        const std::uint64_t seen = beacon_nonce(peer, end.dev()->port);
        local_host->request_stop();
        end.join();
        peer.drain();
        return seen;
    };
    const std::uint64_t first = open_and_read(0);
    const std::uint64_t second = open_and_read(0);
    EXPECT_NE(first, 0U);
    EXPECT_NE(second, 0U);
    EXPECT_NE(first, second);
    EXPECT_EQ(open_and_read(0x0123456789ABCDEFULL), 0x0123456789ABCDEFULL);
}

TEST(Nonce, FreshOnEveryCallAndThread) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 1000; ++i)
        seen.insert(nonce());
    std::vector<std::uint64_t> from_threads(4);
    std::vector<std::thread> threads;
    for (auto& slot : from_threads)
        threads.emplace_back([&slot] { slot = nonce(); });
    for (auto& t : threads)
        t.join();
    seen.insert(from_threads.begin(), from_threads.end());
    EXPECT_EQ(seen.size(), 1004U);
}

// set_leeway on a handle without threads, so no chores pass takes leeway_changed or
// bumps version in between.
TEST(SetLeeway, FadesFromExactly20ms) {
    struct Case {
        std::uint32_t leeway;
        std::uint32_t fade;
    };
    auto host = std::make_shared<TestHost>();
    auto counted = make_counted();
    auto dev = std::make_shared<ClockEndState>(loopback_config("S", 1), host, counted, 1);
    ClockEnd end(dev);
    std::uint32_t version = dev->status->version.load();
    for (const Case c :
         {Case{leeway_20ms, 240}, Case{leeway_20ms - 1, 0}, Case{9600, 240}, Case{0, 0}}) {
        SCOPED_TRACE(c.leeway);
        dev->status->leeway_changed.store(false);
        end.set_leeway(c.leeway, 2 * c.leeway);
        EXPECT_EQ(dev->status->leeway.load(), c.leeway);
        EXPECT_EQ(dev->status->leeway_base.load(), c.leeway);
        EXPECT_EQ(dev->status->leeway_ceiling.load(), 2 * c.leeway);
        EXPECT_TRUE(dev->status->leeway_changed.load());
        EXPECT_EQ(counted->leeway.load(), c.leeway);
        EXPECT_EQ(counted->fade_frames.load(), c.fade);
        EXPECT_EQ(dev->status->version.load(), ++version);
    }
}

// Starts threads for real until call number `fail_at`, which fails; counts bodies that ended.
struct FailingStarter {
    int fail_at;
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

    std::error_code operator()(platform::Thread& out, std::string_view name, std::size_t stack,
                               std::function<void()> body) const {
        if (calls->fetch_add(1) == fail_at) {
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        }
        return platform::Thread::start(out, name, stack, [body = std::move(body), ended = ended] {
            body();
            ended->fetch_add(1);
        });
    }
};

TEST_F(OpenTest, ThreadStartFailureJoinsTheStartedThreads) {
    const std::string expected =
        "Corvel Link thread: " +
        std::make_error_code(std::errc::resource_unavailable_try_again).message();
    const std::size_t descriptors = open_descriptors();
    for (int fail_at = 0; fail_at < 3; ++fail_at) {
        SCOPED_TRACE(fail_at);
        const FailingStarter starter{fail_at};
        std::optional<EngineResult> result;
        const auto took = time_of([&] { result.emplace(Engine::start(system_pacer(), starter)); });
        ASSERT_TRUE(std::holds_alternative<std::string>(*result));
        EXPECT_EQ(std::get<std::string>(*result), expected);
        // The threads started before the failure ended and were joined before start returned.
        EXPECT_EQ(starter.ended->load(), fail_at);
        EXPECT_LT(took, 1000ms);
        EXPECT_EQ(engine_threads_running(0), 0U);
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

// Runs open in a child whose descriptors end at `limit` (0-2 and the report pipe on 3 are
// in use, so 4 is the first free one). Reports open's text, or "opened", then whether
// every descriptor from 4 on is closed again.
std::string open_with_descriptor_limit(rlim_t limit) {
    return test::run_with_descriptor_limit(limit, [] {
        auto child_host = std::make_shared<TestHost>();
        Config config = loopback_config("C", 1);
        config.ports.clear();  // no beacons from the child
        config.nonce = 1;
        auto result = open(std::move(config), make_counted(), child_host);
        std::string report;
        if (auto* text = std::get_if<std::string>(&result)) {
            report = *text;
        } else {
            report = "opened";
            child_host->request_stop();
            std::get<ClockEnd>(result).join();
        }
        result = std::string();
        bool closed = true;
        for (int fd = 4; fd < 16; ++fd)
            closed = closed && fcntl(fd, F_GETFD) == -1;
        return report + (closed ? "|closed" : "|leaked");
    });
}

TEST(OpenSockets, FailuresCloseWhatWasOpened) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime tests memory through a pipe of its own; a child with no spare
    // descriptors makes every vptr check fail falsely. The plain build runs this test.
    GTEST_SKIP() << "descriptor-starved child: sanitizer runtime needs descriptors";
#endif
    const std::string emfile = std::make_error_code(std::errc::too_many_files_open).message();
    struct Case {
        rlim_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {4, "Corvel Link socket: " + emfile + "|closed"},  // receive socket
        {5, "Corvel Link socket: " + emfile + "|closed"},  // beacon socket
        {6, "Corvel Link thread: " + emfile + "|closed"},  // the engine's watch list
        {7, "Corvel Link thread: " + emfile + "|closed"},  // and its wake-up
        {8, "opened|closed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open_with_descriptor_limit(c.limit), c.expected) << "limit " << c.limit;
    }
}

}  // namespace
}  // namespace corvellink::clock_end
