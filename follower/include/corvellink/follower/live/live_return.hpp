#pragma once
// What the instance returns, played into JACK: its packets put in frame order, resampled to
// JACK's clock by a ratio a RateLoop steers so that the queue the process callback plays from
// stays at its target fill. The mirror of LiveCapture.

#include <cstdint>
#include <vector>

#include "corvellink/follower/live/jack_link.hpp"
#include "corvellink/follower/live/live_capture.hpp"
#include "corvellink/follower/live/live_clock.hpp"
#include "corvellink/follower/live/live_figures.hpp"
#include "corvellink/follower/live/rate_loop.hpp"
#include "corvellink/follower/live/resampler.hpp"
#include "corvellink/ring.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::follower::live {

class LiveReturn {
  public:
    // `group.from_instance` takes frames of the instance's returned channel count.
    LiveReturn(JackGroup& group, const LiveClock& clock, std::uint32_t instance_rate,
               std::uint32_t block, const RateLoopSettings& loop = {});

    // Session thread: one returned packet, read `waited_ns` after the first of the datagrams
    // that came with it (see DatagramWait). Real-time: no lock, no allocation.
    void on_audio(const wire::Audio& audio, std::uint64_t waited_ns = 0) noexcept;

    [[nodiscard]] const RateLoop& loop() const noexcept { return loop_; }
    [[nodiscard]] const LiveFigures& figures() const noexcept { return figures_; }
    [[nodiscard]] std::uint64_t frames_received() const noexcept { return received_; }
    LiveFigures finish();

  private:
    static std::size_t pull(void* self, float* out, std::size_t max) noexcept;
    void start() noexcept;
    void advance() noexcept;
    void produce() noexcept;
    [[nodiscard]] double error(double waited = 0) noexcept;
    void note_missing() noexcept;
    void line_up(double frames) noexcept;
    void note_second() noexcept;

    JackGroup& group_;
    const LiveClock& clock_;
    std::uint32_t channels_;
    std::uint32_t instance_rate_;
    std::uint32_t jack_rate_;
    std::uint32_t block_;
    double nominal_;  // JACK's rate over the instance's
    double ratio_;    // the ratio in force
    Resampler resampler_;
    RateLoop loop_;
    FrameTimeline timeline_;
    LiveFigures figures_;
    ring::Ring window_;  // returned frames by number, until they are resampled
    bool started_ = false;
    std::uint64_t front_ = 0;  // the next returned frame to resample
    std::uint64_t top_ = 0;    // one past the highest returned frame
    std::uint64_t ready_ = 0;  // returned frames below this may be resampled (holes as silence)
    std::uint64_t received_ = 0;
    std::uint64_t first_heard_ = 0;  // JACK's frame time of the first returned packet
    std::uint64_t written_ = 0;      // frames put in the queue
    double in_pos_ = 0;           // where in the returned frames the resampler's next output stands
    std::uint64_t drop_due_ = 0;  // resampled frames still to throw away after a jump
    double target_ = 0;
    double waited_ = 0;   // JACK frames the packet at hand waited behind others, as it counts
    double run_at_ = -1;  // JACK's frame time the packets that came together began to come at
    std::uint64_t run_first_ = 0;  // their first frame
    // JACK plays queue frame p at frame time base_ + p + missing_ (the time it played silence
    // for, or skipped, since the start): what its marks say.
    std::int64_t base_ = 0;
    std::uint64_t start_time_ = 0;
    std::uint64_t start_count_ = 0;
    std::uint64_t played_ = 0;  // the queue's count of frames taken, unwrapped
    std::uint64_t missing_ = 0;
    std::uint64_t corrected_at_ = 0;  // the loop's window a jump was last put right in
    std::uint64_t xruns_at_start_ = 0;
    std::uint32_t changes_seen_ = 0;
    double next_second_ = 0;
    std::vector<float> scratch_;
    std::vector<float> made_;
};

}  // namespace corvellink::follower::live
