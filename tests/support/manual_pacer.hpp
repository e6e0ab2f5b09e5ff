#pragma once
// A pacer whose time moves only when a test moves it, and hosts that read the same time:
// a test drives the engine's services pass by pass, at exact moments, without sleeping.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "corvellink/clock_end/pacer.hpp"
#include "test_host.hpp"

namespace corvellink::test {

class ManualPacer final : public clock_end::Pacer {
  public:
    explicit ManualPacer(std::uint64_t start_ns = 1'000'000'000) : now_(start_ns) {}

    std::uint64_t now_ns() noexcept override { return now_.load(std::memory_order_acquire); }

    // Returns when the word moved or the test moved the time to the deadline. The word is
    // looked at every millisecond, since its wake-ups go to the futex, not here.
    void wait_until(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                    std::uint64_t deadline_ns) noexcept override {
        std::unique_lock lock(mutex_);
        while (word.load(std::memory_order_acquire) == seen && now_ns() < deadline_ns) {
            moved_.wait_for(lock, std::chrono::milliseconds(1));
        }
    }

    void set(std::uint64_t ns) {
        {
            std::lock_guard lock(mutex_);
            now_.store(ns, std::memory_order_release);
        }
        moved_.notify_all();
    }
    void advance(std::uint64_t ns) { set(now_ns() + ns); }

  private:
    std::atomic<std::uint64_t> now_;
    std::mutex mutex_;
    std::condition_variable moved_;
};

// A TestHost whose clock is the pacer's.
class PacedHost : public TestHost {
  public:
    explicit PacedHost(std::shared_ptr<ManualPacer> pacer) : pacer_(std::move(pacer)) {}
    std::uint64_t now_ns() override { return pacer_->now_ns(); }

  private:
    std::shared_ptr<ManualPacer> pacer_;
};

}  // namespace corvellink::test
