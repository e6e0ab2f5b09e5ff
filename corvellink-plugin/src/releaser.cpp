#include "releaser.hpp"

#include <atomic>
#include <system_error>
#include <utility>

namespace corvellink::plugin {

namespace {

// Destructors of rings, buffers and records need little of it.
constexpr std::size_t stack_bytes = 512 * 1024;
// Not "cvlink ...": that names a link's own workers, which tools count and time.
constexpr const char* thread_name = "corvel release";

}  // namespace

Releaser::~Releaser() {
    shut_down();
}

void Releaser::release(std::shared_ptr<const void> what) noexcept {
    if (!what) return;
    try {
        if (!thread_.joinable() &&
            platform::Thread::start(thread_, thread_name, stack_bytes, [this] { run(); })) {
            return;  // no thread: `what` is freed here, as before there was a releaser
        }
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(what));
        lock.unlock();
        wake_.notify_one();
    } catch (const std::exception&) {
        // No thread or no room in the queue: freed here, as before there was a releaser.
        what.reset();
    }
}

void Releaser::shut_down() noexcept {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
}

// Releaser thread: takes the whole queue at once and frees it outside the lock, so a
// release on the main thread never waits for an unmap.
void Releaser::run() {
    std::vector<std::shared_ptr<const void>> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left
        batch.swap(queue_);
        lock.unlock();
        batch.clear();
        lock.lock();
    }
}

namespace {

// Trivially destructible, so it still reads true after the releaser itself is gone.
std::atomic<bool> releaser_gone{false};

struct ProcessReleaser {
    Releaser releaser;
    ~ProcessReleaser() { releaser_gone.store(true, std::memory_order_relaxed); }
};

ProcessReleaser& process_releaser() {
    static ProcessReleaser r;
    return r;
}

}  // namespace

void release(std::shared_ptr<const void> what) noexcept {
    if (releaser_gone.load(std::memory_order_relaxed)) return;  // `what` is freed here
    process_releaser().releaser.release(std::move(what));
}

void shut_down_releaser() noexcept {
    if (releaser_gone.load(std::memory_order_relaxed)) return;
    process_releaser().releaser.shut_down();
}

}  // namespace corvellink::plugin
