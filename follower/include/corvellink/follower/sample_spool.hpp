#pragma once
// Samples a session hands to a thread of their own that writes them out (a recording's
// file): a write to a disk can wait for as long as the disk takes, and a session streams at
// real-time priority, beside others that share the disk. The session copies its samples into
// a ring and goes on; it waits only while the ring is full, when the writing has fallen
// behind by all the ring holds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <thread>
#include <vector>

namespace corvellink::follower {

class SampleSpool {
  public:
    // Gets the samples in the order written, in runs of whole frames.
    using Sink = std::function<void(std::span<const float>)>;

    // Room for `frames` frames of `channels`; the writing thread starts at once.
    SampleSpool(std::size_t frames, std::size_t channels, Sink sink);
    ~SampleSpool();
    SampleSpool(const SampleSpool&) = delete;
    SampleSpool& operator=(const SampleSpool&) = delete;

    // The session's side; a partial frame at the end is left out.
    void write(std::span<const float> samples);
    // Hands the sink what is left and ends the thread; rethrows what the sink threw (after
    // which nothing more reached it).
    void finish();
    // How often write() found the ring full and waited.
    [[nodiscard]] std::uint64_t waits() const noexcept { return waits_; }

  private:
    void drain();

    std::size_t channels_;
    std::vector<float> ring_;
    Sink sink_;
    std::atomic<std::size_t> head_{0};  // samples written; only the session moves it
    std::atomic<std::size_t> tail_{0};  // samples handed on; only the writing thread does
    std::atomic<bool> done_{false};
    std::exception_ptr error_;  // the writing thread's, read once it has been joined
    std::uint64_t waits_ = 0;
    std::thread thread_;
};

}  // namespace corvellink::follower
