#pragma once
// What JACK captures, as the source of a stream: the JACK side's queue read through a
// resampler whose ratio a RateLoop steers, so that the queue's fill, and with it the latency,
// stays where it locked while the instance's clock (its ticks) and JACK's drift apart.
// Rendered frame by frame number: a stretch the stream skips is read and thrown away, so the
// audio after it keeps its place in time.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "corvellink/follower/live/jack_link.hpp"
#include "corvellink/follower/live/live_clock.hpp"
#include "corvellink/follower/live/live_figures.hpp"
#include "corvellink/follower/live/rate_loop.hpp"
#include "corvellink/follower/live/resampler.hpp"
#include "corvellink/follower/source.hpp"

namespace corvellink::follower::live {

// The clock's frame time made 64-bit, for one reader.
class FrameTimeline {
  public:
    std::uint64_t unwrap(std::uint32_t frame_time) noexcept;

  private:
    bool started_ = false;
    std::size_t block_ = 0;  // frames the stream reads at a time, as at its start
    std::uint32_t last_ = 0;
    std::uint64_t high_ = 0;
};

// Added latency beyond the period and the block: what a late JACK cycle may cost.
inline constexpr double safety_ms = 3.0;

class LiveCapture final : public Source {
  public:
    // `group.to_instance` holds frames of the instance's channel count at JACK's rate.
    LiveCapture(JackGroup& group, const LiveClock& clock, std::uint32_t instance_rate,
                const RateLoopSettings& loop = {});

    // Session thread: frames `frame` ... of the stream. Real-time: no lock, no allocation.
    void render(std::uint64_t frame, std::uint64_t start, std::span<float> out) noexcept override;

    [[nodiscard]] const LiveFigures& figures() const noexcept { return figures_; }
    [[nodiscard]] const RateLoop& loop() const noexcept { return loop_; }
    // Frames of JACK's rate behind the instance's position (the queue's target): fixed from the
    // first block until a re-lock.
    [[nodiscard]] double target_frames() const noexcept { return target_; }
    // Session thread, before the stream's next range: the link's latency rose by `frames` (of
    // the instance's rate), so that range is that much longer than the time that passed.
    // Real-time: no lock, no allocation.
    void latency_rose(std::uint32_t frames) noexcept;
    // Takes what happened to JACK since the last call into the figures (session thread).
    void take_notes() noexcept;
    // Completes the figures once the stream is over.
    LiveFigures finish();

  private:
    static std::size_t pull(void* self, float* out, std::size_t max) noexcept;
    void start(std::size_t frames) noexcept;
    void relock() noexcept;
    void read(float* out, std::size_t frames) noexcept;
    void note_losses() noexcept;
    void drop(std::uint64_t frames) noexcept;
    [[nodiscard]] double error() noexcept;
    [[nodiscard]] double now_s() noexcept;
    void note_second() noexcept;

    // Silence in place of audio JACK never delivered (an xrun, a full queue), put where the
    // audio was missing: before the frame the queue counted `at` (JACK's count of frames in).
    struct Gap {
        std::uint64_t at = 0;
        std::uint64_t frames = 0;
    };
    static constexpr std::size_t max_gaps = 16;

    JackGroup& group_;
    const LiveClock& clock_;
    std::uint32_t channels_;
    std::uint32_t instance_rate_;
    std::uint32_t jack_rate_;
    double nominal_;    // instance rate over JACK's
    double ratio_ = 0;  // the ratio the last read ended at
    Resampler resampler_;
    RateLoop loop_;
    FrameTimeline timeline_;
    LiveFigures figures_;
    bool started_ = false;
    std::size_t block_ = 0;         // frames the stream reads at a time, as at its start
    std::uint64_t next_frame_ = 0;  // the stream frame the next render is expected at
    double target_ = 0;             // JACK frames between capture and the resampler's output
    // The resampler's input is a line of frames in capture order: what JACK wrote, silence in
    // its gaps. Input frame r (counted by `phase_`, as the output has used it) was captured at
    // JACK's frame time origin_ + r.
    double phase_ = 0;
    std::int64_t origin_ = 0;
    std::uint64_t taken_ = 0;    // frames taken out of the queue (read or dropped)
    std::uint64_t priming_ = 0;  // silence still to go in before the queue's first frame
    std::array<Gap, max_gaps> gaps_{};
    std::size_t gap_count_ = 0;
    // What JACK said of the queue at the stream's start, and since: the frames it should have
    // written by the frame time of its last period, against those it did.
    std::uint64_t start_time_ = 0;
    std::uint64_t start_count_ = 0;
    std::uint64_t count_ = 0;         // the queue's count at the last look, unwrapped
    std::uint64_t lost_ = 0;          // frames JACK never delivered since the start
    std::uint64_t corrected_at_ = 0;  // the loop's window a jump was last put right in
    std::uint64_t xruns_at_start_ = 0;
    std::uint32_t changes_seen_ = 0;
    std::uint64_t dropped_seen_ = 0;
    double next_second_ = 0;
    std::vector<float> scratch_;
};

}  // namespace corvellink::follower::live
