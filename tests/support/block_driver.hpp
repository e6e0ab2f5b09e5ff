#pragma once
// Plays the host's part for clock-end tests: a thread that calls serve at the pace of a
// host (blocks of `block` frames at `rate`, on absolute deadlines), feeding each block's
// input from a generator and keeping what was played.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corvellink/clock_end/audio_record.hpp"
#include "test_host.hpp"

namespace corvellink::test {

class BlockDriver {
public:
    // input(channel, frame_index_since_start) gives the host's input sample.
    using Input = std::function<float(std::size_t channel, std::uint64_t frame)>;

    BlockDriver(TestHost& host, std::shared_ptr<clock_end::AudioRecord> counted,
                std::size_t channels, std::uint32_t block, std::uint32_t rate,
                Input input = nullptr, bool keep_output = false);
    ~BlockDriver();
    BlockDriver(const BlockDriver&) = delete;
    BlockDriver& operator=(const BlockDriver&) = delete;

    void start();
    void stop();
    // Host block size from the next block on (at most the size given at construction).
    void set_block(std::uint32_t frames) { next_block_.store(frames); }
    // A paused host makes no process calls.
    void pause(bool paused) { paused_.store(paused); }

    [[nodiscard]] std::uint64_t blocks() const { return blocks_.load(); }
    // Interleaved output of every block played so far (when keep_output).
    [[nodiscard]] std::vector<float> output() const;

private:
    void run();

    TestHost& host_;
    std::shared_ptr<clock_end::AudioRecord> counted_;
    std::size_t channels_;
    std::uint32_t max_block_;
    std::uint32_t rate_;
    Input input_;
    bool keep_output_;
    std::atomic<std::uint32_t> next_block_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> blocks_{0};
    std::thread thread_;
    mutable std::mutex output_mutex_;
    std::vector<float> output_;
};

}  // namespace corvellink::test
