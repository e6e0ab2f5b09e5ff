#pragma once
// The follower's JACK client: one client for the whole process, one group of ports per
// instance followed (in_1 ... for what is sent to the instance, back_1 ... for what it
// returns). The process callback moves audio between the ports and each group's two queues
// and notes, per period, JACK's frame time beside the queue's count, which is what the session
// threads steer their resamplers by.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvellink/follower/live/frame_fifo.hpp"
#include "corvellink/follower/live/live_clock.hpp"

struct _jack_client;
struct _jack_port;

namespace corvellink::follower::live {

// A queue's count (frames in or out, modulo 2^32) at the JACK frame time of a period's start,
// published together in one word.
struct Mark {
    std::uint32_t frame_time = 0;
    std::uint32_t count = 0;
    [[nodiscard]] static Mark unpack(std::uint64_t word) noexcept {
        return {static_cast<std::uint32_t>(word >> 32), static_cast<std::uint32_t>(word)};
    }
    [[nodiscard]] std::uint64_t pack() const noexcept {
        return (std::uint64_t{frame_time} << 32) | count;
    }
};

// One instance's ports and queues. Shared by the process callback and one session thread;
// every field the two share is an atomic or a queue with one writer a side.
struct JackGroup {
    JackGroup(std::uint32_t channels_to, std::uint32_t channels_back, std::size_t queue_frames);

    std::uint32_t channels_back;          // what the instance returns (0: nothing)
    std::vector<_jack_port*> in_ports;    // the instance's channels, read from JACK
    std::vector<_jack_port*> back_ports;  // what the instance returns, written to JACK
    FrameFifo to_instance;                // callback -> session
    FrameFifo from_instance;              // session -> callback

    std::atomic<std::uint64_t> captured{0};  // Mark of to_instance's frames written
    // The callback has served the group once: before that the marks say nothing yet.
    std::atomic<bool> served{false};
    std::atomic<std::uint64_t> played{0};    // Mark of from_instance's frames taken
    // The session has started writing back: from then on, a period it left short is counted.
    std::atomic<bool> back_started{false};
    std::atomic<std::uint64_t> capture_dropped{0};  // frames the full queue had no room for
    std::atomic<std::uint64_t> back_short{0};       // frames played as silence for want of audio
    std::atomic<std::uint32_t> disconnected{0};     // input ports without a connection, now
};

// One period of one group, as the process callback serves it: `in` holds the instance's
// channels from JACK (a null plane: a port with no connection, heard as silence), `back` the
// returned channels to play. JACK process thread: no lock, no allocation, no system call.
void serve_period(JackGroup& group, std::uint32_t frame_time, std::uint32_t frames,
                  const float* const* in, float* const* back) noexcept;

class JackLink final : public LiveClock {
  public:
    // Opens the client without starting a server. Empty with `error` set when there is none.
    [[nodiscard]] static std::unique_ptr<JackLink> open(const std::string& name,
                                                        std::string& error);
    ~JackLink() override;
    JackLink(const JackLink&) = delete;
    JackLink& operator=(const JackLink&) = delete;

    // Any session thread: registers a group's ports (named "<prefix>in_1" ...), makes its queues
    // and hands it to the callback. Null with `error` set when JACK refuses a port.
    JackGroup* add_group(const std::string& prefix, std::uint32_t channels_to,
                         std::uint32_t channels_back, std::string& error);
    // Connects port `ours` (a short name of this client's) to or from `theirs`; the error text.
    [[nodiscard]] std::string connect(const std::string& theirs, const std::string& ours,
                                      bool into_ours);

    // LiveClock: JACK's frame time now (any thread).
    [[nodiscard]] std::uint32_t frame_time() const noexcept override;
    [[nodiscard]] std::uint32_t sample_rate() const noexcept override {
        return rate_.load(std::memory_order_acquire);
    }
    [[nodiscard]] std::uint32_t period() const noexcept override {
        return period_.load(std::memory_order_acquire);
    }
    [[nodiscard]] std::uint64_t xruns() const noexcept override {
        return xruns_.load(std::memory_order_acquire);
    }
    [[nodiscard]] std::uint32_t changes() const noexcept override {
        return changes_.load(std::memory_order_acquire);
    }
    [[nodiscard]] bool gone() const noexcept override {
        return gone_.load(std::memory_order_acquire);
    }
    [[nodiscard]] std::string gone_reason() const;
    // What the process callback cost: periods served, their time in all and the longest.
    struct Cost {
        std::uint64_t periods = 0;
        std::uint64_t total_ns = 0;
        std::uint64_t longest_ns = 0;
    };
    [[nodiscard]] Cost cost() const noexcept;
    [[nodiscard]] std::string client_name() const;

  public:
    // JACK's shutdown notice (public for the C callback that forwards it).
    static void on_shutdown(int code, const char* reason, void* self) noexcept;

  private:
    JackLink() = default;
    static int on_process(std::uint32_t frames, void* self) noexcept;
    static int on_rate(std::uint32_t rate, void* self) noexcept;
    static int on_period(std::uint32_t frames, void* self) noexcept;
    static int on_xrun(void* self) noexcept;
    void process(std::uint32_t frames) noexcept;

    static constexpr std::size_t max_groups = 64;

    _jack_client* client_ = nullptr;
    // Every request to the server from the sessions' threads is made under this lock: the
    // client library's request channel takes one caller at a time, and two sessions
    // registering and connecting ports at once garbled it until the server gave up. Groups
    // are added under it too and never removed while the client lives; the callback reads
    // only the count, released after the group is complete.
    std::mutex calls_lock_;
    std::array<std::unique_ptr<JackGroup>, max_groups> groups_;
    std::atomic<std::size_t> group_count_{0};

    std::atomic<std::uint32_t> rate_{0};
    std::atomic<std::uint32_t> period_{0};
    std::atomic<std::uint64_t> xruns_{0};
    std::atomic<std::uint32_t> changes_{0};  // sample rate or period changes after the start
    // JACK may call its shutdown callback from its own real-time thread: the reason is
    // copied into fixed storage before gone_ is released, and read only after it.
    std::atomic<std::uint64_t> periods_{0};
    std::atomic<std::uint64_t> process_ns_{0};
    std::atomic<std::uint64_t> longest_ns_{0};
    std::atomic<bool> gone_{false};
    std::array<char, 256> reason_{};
};

}  // namespace corvellink::follower::live
