// What closed links leave behind is freed on the releaser's thread, never on the caller's,
// and shutting the releaser down frees everything still queued before it returns.

#include "releaser.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvellink::plugin {
namespace {

// Records the thread that destroys it; slow, so a queue builds up behind it.
struct Tracked {
    struct Log {
        std::mutex mutex;
        std::vector<std::thread::id> freed_on;  // under mutex
    };
    explicit Tracked(Log& l) : log(l) {}
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(log.mutex);
        log.freed_on.push_back(std::this_thread::get_id());
    }
    Log& log;
};

TEST(Releaser, FreesOffTheCallersThreadAndShutDownWaitsForEverything) {
    Tracked::Log log;
    Releaser releaser;
    constexpr int count = 20;
    for (int i = 0; i < count; ++i)
        releaser.release(std::make_shared<Tracked>(log));
    releaser.release(nullptr);  // nothing to free
    releaser.shut_down();
    {
        std::lock_guard lock(log.mutex);
        ASSERT_EQ(log.freed_on.size(), static_cast<std::size_t>(count));
        for (const auto& id : log.freed_on)
            EXPECT_NE(id, std::this_thread::get_id());
    }

    // After a shut-down the next release starts a thread again (a host that deinits the
    // library and inits it anew), and the destructor drains it too.
    std::weak_ptr<Tracked> late;
    {
        Releaser again;
        again.shut_down();  // nothing started: nothing to do
        auto object = std::make_shared<Tracked>(log);
        late = object;
        again.release(std::move(object));
    }
    EXPECT_TRUE(late.expired());
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.freed_on.size(), static_cast<std::size_t>(count + 1));
    EXPECT_NE(log.freed_on.back(), std::this_thread::get_id());
}

}  // namespace
}  // namespace corvellink::plugin
