#pragma once
// A variable-ratio resampler between two clocks (libsamplerate's best sinc converter). The ratio
// (output rate over input rate) may change before every call; it changes in one step, which at
// the parts-per-million a clock drifts by is far below hearing, and keeps the input consumed
// exactly the sum of output frames over ratio, which the rate loop counts on.

#include <cstddef>
#include <cstdint>
#include <vector>

struct SRC_STATE_tag;

namespace corvellink::follower::live {

class Resampler {
  public:
    // Input is pulled this many frames at a time: what is pulled ahead of need stays small.
    static constexpr std::size_t input_chunk = 32;

    // Pulls up to `max` interleaved frames of input into `out`; returns how many (0: none now).
    using Pull = std::size_t (*)(void* context, float* out, std::size_t max) noexcept;

    // Throws std::runtime_error when the converter cannot be made.
    Resampler(std::uint32_t channels, double nominal_ratio);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Fills `frames` output frames at `ratio`, pulling input as it needs it; returns the frames
    // made, fewer when the input ran dry. Real-time: no lock, no allocation.
    std::size_t process(double ratio, float* out, std::size_t frames, Pull pull,
                        void* context) noexcept;
    // The same, the ratio moving evenly from `from` to `to` across the frames, a few frames a
    // step; `used` receives the input the output took (output frames over their ratio).
    std::size_t process_gliding(double from, double to, float* out, std::size_t frames, Pull pull,
                                void* context, double& used) noexcept;
    // Forgets what it holds (the next call starts from fresh input).
    void reset() noexcept;

    // Input frames pulled but not yet turned into output (held for the filter's span).
    [[nodiscard]] std::size_t held() const noexcept { return held_end_ - held_begin_; }
    // How many input frames the converter reads ahead of its output (measured when it is
    // made): what it adds to the latency, its output keeping the input's timing.
    [[nodiscard]] double lookahead_frames() const noexcept { return lookahead_; }
    [[nodiscard]] std::uint32_t channels() const noexcept { return channels_; }

  private:
    SRC_STATE_tag* state_ = nullptr;
    std::uint32_t channels_;
    std::vector<float> input_;
    std::size_t held_begin_ = 0;
    std::size_t held_end_ = 0;
    double last_ratio_ = 0;
    double lookahead_ = 0;
};

}  // namespace corvellink::follower::live
