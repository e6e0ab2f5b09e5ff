#pragma once
// A pacer whose time moves only when a test moves it, and hosts that read the same time:
// a test drives the engine's services pass by pass, at exact moments, without sleeping.
// Services on threads of their own are driven the same way: the test moves the time (or
// wakes a clock end) and then waits until every service is back in its wait with nothing
// left to do, which is the end of the passes that the move made due.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
    // looked at every millisecond, since its wake-ups go to the futex, not here, and at
    // once when a test waits for the services to settle.
    void wait_until(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                    std::uint64_t deadline_ns) noexcept override {
        std::unique_lock lock(mutex_);
        std::uint64_t idle_in = 0;  // the round in which this wait counted itself idle
        while (word.load(std::memory_order_acquire) == seen && now_ns() < deadline_ns) {
            if (idle_in != round_) {
                idle_in = round_;
                ++idle_;
                idled_.notify_all();
            }
            moved_.wait_for(lock, std::chrono::milliseconds(1));
        }
        if (idle_in == round_) --idle_;
    }

    void set(std::uint64_t ns) {
        {
            std::lock_guard lock(mutex_);
            now_.store(ns, std::memory_order_release);
            new_round();
        }
        moved_.notify_all();
    }
    void advance(std::uint64_t ns) { set(now_ns() + ns); }

    // Returns once `services` threads wait on this pacer with nothing due: each has looked
    // at the time and at its word after this call and found no reason to run a pass. What
    // the test did before the call (a moved time, a clock end woken) has been served then.
    // False after `timeout` of real time.
    [[nodiscard]] bool settle(std::size_t services,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        new_round();
        moved_.notify_all();
        return idled_.wait_for(lock, timeout, [&] { return idle_ >= services; });
    }
    // Moves the time to `ns` and returns once the services have run what that made due.
    [[nodiscard]] bool run_to(std::uint64_t ns, std::size_t services) {
        set(ns);
        return settle(services);
    }

  private:
    // Every waiter looks again before it counts as idle. Under mutex_.
    void new_round() {
        ++round_;
        idle_ = 0;
    }

    std::atomic<std::uint64_t> now_;
    std::mutex mutex_;
    std::condition_variable moved_;
    std::condition_variable idled_;
    std::uint64_t round_ = 1;  // under mutex_
    std::size_t idle_ = 0;     // waits idle in the current round, under mutex_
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
