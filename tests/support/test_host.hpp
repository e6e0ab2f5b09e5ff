#pragma once
// A Host for tests: the real link clock plus an adjustable offset (so claim time-outs and
// timers can be driven forward without sleeping), a stop switch, and a record of every
// event raised.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "corvellink/clock_end/host.hpp"
#include "corvellink/net.hpp"

namespace corvellink::test {

class TestHost : public clock_end::Host {
  public:
    std::uint64_t now_ns() override {
        return net::now_ns() + offset_ns_.load(std::memory_order_relaxed);
    }
    bool promote(std::uint32_t) override {
        promotions.fetch_add(1);
        if (throw_in_promote.load()) throw std::runtime_error("promotion exploded");
        return !refuse_promotion.load();
    }
    bool stopping() override { return stop_.load(std::memory_order_acquire); }
    void on_tick() override { ticks.fetch_add(1); }
    void stopped() override { stopped_calls.fetch_add(1); }
    void event(const clock_end::Event& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }

    // Moves the host clock forward by `ns` (never backwards).
    void advance(std::uint64_t ns) { offset_ns_.fetch_add(ns, std::memory_order_relaxed); }
    void request_stop() { stop_.store(true, std::memory_order_release); }

    [[nodiscard]] std::vector<clock_end::Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    template <class T>
    [[nodiscard]] std::vector<T> events_of() const {
        std::vector<T> out;
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
        }
        return out;
    }
    template <class T>
    [[nodiscard]] std::size_t count_of() const {
        return events_of<T>().size();
    }
    // Waits until at least `n` events of type T were raised; returns the n-th.
    template <class T>
    std::optional<T> wait_for(std::size_t n = 1,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        std::optional<T> found;
        changed_.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (const auto& e : events_) {
                if (const T* t = std::get_if<T>(&e); t && ++seen == n) {
                    found = *t;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    void clear_events() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    std::atomic<int> promotions{0};
    std::atomic<bool> refuse_promotion{false};
    std::atomic<bool> throw_in_promote{false};
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<int> stopped_calls{0};

  private:
    std::atomic<std::uint64_t> offset_ns_{0};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<clock_end::Event> events_;
};

}  // namespace corvellink::test
