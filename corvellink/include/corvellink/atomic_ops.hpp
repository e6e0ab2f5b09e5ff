#pragma once
// Atomic maximum and minimum: compare-and-exchange loops that keep the larger (or
// smaller) value. Lock-free, no allocation: safe on every thread, the audio thread too.

#include <atomic>

namespace corvellink {

// Returns the value before the call.
template <class T>
T atomic_max(std::atomic<T>& target, T value,
             std::memory_order order = std::memory_order_acq_rel) noexcept {
    T current = target.load(std::memory_order_relaxed);
    while (current < value &&
           !target.compare_exchange_weak(current, value, order, std::memory_order_relaxed)) {
    }
    return current;
}

template <class T>
T atomic_min(std::atomic<T>& target, T value,
             std::memory_order order = std::memory_order_acq_rel) noexcept {
    T current = target.load(std::memory_order_relaxed);
    while (value < current &&
           !target.compare_exchange_weak(current, value, order, std::memory_order_relaxed)) {
    }
    return current;
}

}  // namespace corvellink
