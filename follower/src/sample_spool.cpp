#include "corvellink/follower/sample_spool.hpp"

#include <algorithm>
#include <chrono>

namespace corvellink::follower {
namespace {

// How often the writing thread looks for samples: a recording's file is not read meanwhile.
constexpr std::chrono::milliseconds write_every{20};

}  // namespace

SampleSpool::SampleSpool(std::size_t frames, std::size_t channels, Sink sink)
    : channels_(std::max<std::size_t>(channels, 1)),
      ring_(std::max<std::size_t>(frames, 1) * channels_),
      sink_(std::move(sink)) {
    thread_ = std::thread([this] {
        while (!done_.load(std::memory_order_acquire)) {
            drain();
            std::this_thread::sleep_for(write_every);
        }
        drain();
    });
}

SampleSpool::~SampleSpool() {
    try {
        finish();
    } catch (...) {
        // Already told through finish() where the caller wanted to know.
    }
}

void SampleSpool::drain() {
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    // Acquire: the samples below the head are all written into the ring.
    const std::size_t head = head_.load(std::memory_order_acquire);
    while (tail != head) {
        const std::size_t at = tail % ring_.size();
        const std::size_t n = std::min(head - tail, ring_.size() - at);
        if (!error_) {
            try {
                sink_(std::span<const float>(ring_.data() + at, n));
            } catch (...) {
                // The rest is let through unwritten, so that the session never waits on it.
                error_ = std::current_exception();
            }
        }
        tail += n;
        // Release: the session may write over these samples only once they are handed on.
        tail_.store(tail, std::memory_order_release);
    }
}

void SampleSpool::write(std::span<const float> samples) {
    samples = samples.first(samples.size() - samples.size() % channels_);
    bool waited = false;
    while (!samples.empty()) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        // Acquire: the writing thread is done with what it has handed on.
        const std::size_t room = ring_.size() - (head - tail_.load(std::memory_order_acquire));
        // Whole frames at a time, and never across the ring's end: every run the sink gets
        // is whole frames (the ring holds a whole number of them).
        std::size_t n = std::min({samples.size(), room, ring_.size() - head % ring_.size()});
        n -= n % channels_;
        if (n == 0) {
            waited = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        std::copy_n(samples.data(), n, ring_.data() + head % ring_.size());
        // Release: the writing thread sees these samples once it sees the new head.
        head_.store(head + n, std::memory_order_release);
        samples = samples.subspan(n);
    }
    if (waited) ++waits_;
}

void SampleSpool::finish() {
    if (thread_.joinable()) {
        done_.store(true, std::memory_order_release);
        thread_.join();
    }
    if (error_) {
        const std::exception_ptr error = error_;
        error_ = nullptr;
        std::rethrow_exception(error);
    }
}

}  // namespace corvellink::follower
