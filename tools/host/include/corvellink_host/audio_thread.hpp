#pragma once
// The host's audio thread: processes every instance block after block, paced by absolute
// deadlines of the monotonic clock as a sound card would pace it, or as fast as it can for
// offline rendering.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvellink/platform/thread.hpp"
#include "corvellink_host/frame_ring.hpp"
#include "corvellink_host/hosted_instance.hpp"
#include "corvellink_host/signal.hpp"

namespace corvellink::host {

struct AudioSettings {
    double rate = 48000;
    // How far the block clock runs from real time, in parts per million (positive: fast), as
    // the sound card of another machine's host would.
    double clock_ppm = 0;
    // Block sizes, used in turn; one entry for regular blocks. Each at most the instances'
    // activated maximum.
    std::vector<std::uint32_t> blocks{512};
    // Wait for each block's deadline; off for offline rendering.
    bool paced = true;
    // Frames to process before the thread ends on its own; 0: until asked to stop.
    std::uint64_t frames = 0;
    // Call start_processing before the first block and stop_processing after the last.
    bool start_processing = true;
    bool stop_processing = true;
    // Ask for real-time scheduling before the first block. Paced runs only: offline rendering
    // runs flat out, and at real-time priority it would starve the whole machine.
    bool realtime = false;
    // A hung host: before the block that starts at frame `stall_at` of this run (or the first
    // after it) the thread calls nothing for `stall_ns`, then carries on from the clock's now
    // as a sound card does after missed periods. Not set: no stall.
    std::optional<std::uint64_t> stall_at;
    std::uint64_t stall_ns = 0;
};

// What became of the real-time request of a run.
enum class Realtime : int { pending, not_asked, granted, refused };

class AudioThread {
  public:
    AudioThread() = default;
    // Stops and joins a running thread.
    ~AudioThread();
    AudioThread(const AudioThread&) = delete;
    AudioThread& operator=(const AudioThread&) = delete;

    // Main thread. Starts the thread over `plugins` (active, not processing), feeding each
    // the same input from `source` and putting their main outputs side by side into `out`
    // (when given; it needs the sum of their output channels). Throws HostError when the
    // thread cannot start.
    void start(std::vector<HostedInstance*> plugins, AudioSettings settings, SignalSource& source,
               FrameRing* out = nullptr);
    // Any thread: the thread ends after the block it is in.
    void request_stop() noexcept { stop_.store(true, std::memory_order_release); }
    // Main thread: waits for the end. Throws HostError with what went wrong on the thread
    // (a plug-in that refused start_processing, a misuse of the host).
    void join();

    [[nodiscard]] bool finished() const noexcept {
        return finished_.load(std::memory_order_acquire);
    }
    [[nodiscard]] Realtime realtime() const noexcept {
        return static_cast<Realtime>(realtime_.load(std::memory_order_acquire));
    }
    [[nodiscard]] std::uint64_t frames_done() const noexcept {
        return frames_done_.load(std::memory_order_acquire);
    }
    // Blocks that started more than one block's duration after their deadline.
    [[nodiscard]] std::uint64_t late_blocks() const noexcept { return late_.load(); }
    // Frames the reader of `out` did not take in time, dropped from the output.
    [[nodiscard]] std::uint64_t dropped_frames() const noexcept { return dropped_.load(); }
    // Whether the stall asked for in the settings has begun.
    [[nodiscard]] bool stalled() const noexcept { return stalled_.load(std::memory_order_acquire); }

  private:
    void run() noexcept;

    platform::Thread thread_;
    std::vector<HostedInstance*> plugins_;
    AudioSettings settings_;
    SignalSource* source_ = nullptr;
    FrameRing* out_ = nullptr;
    std::vector<std::vector<float>> input_;
    std::vector<const float*> input_pointers_;
    std::vector<float*> input_writers_;
    std::string failure_;  // written by the thread before finished_, read after join
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<int> realtime_{static_cast<int>(Realtime::pending)};
    std::atomic<std::uint64_t> frames_done_{0};
    std::atomic<std::uint64_t> late_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace corvellink::host
