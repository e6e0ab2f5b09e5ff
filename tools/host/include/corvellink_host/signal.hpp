#pragma once
// What the host feeds into a plug-in's input: silence, a test tone or a WAV file.

#include <cstdint>
#include <span>

#include "corvellink/wav/wav.hpp"

namespace corvellink::host {

class SignalSource {
  public:
    virtual ~SignalSource() = default;
    // Audio thread: no locks, no allocation. Fills `frames` frames of every channel.
    virtual void fill(std::span<float* const> channels, std::uint32_t frames) noexcept = 0;
};

class SilenceSource final : public SignalSource {
  public:
    void fill(std::span<float* const> channels, std::uint32_t frames) noexcept override;
};

// A sine of `hz` at `amplitude` on every channel, continuous across calls.
class ToneSource final : public SignalSource {
  public:
    ToneSource(double rate, double hz, float amplitude = 0.25f) noexcept;
    void fill(std::span<float* const> channels, std::uint32_t frames) noexcept override;

  private:
    double step_;  // radians per frame
    double phase_ = 0;
    float amplitude_;
};

// A WAV file's frames, then silence. A file with fewer channels than asked for repeats its
// channels in turn (mono goes to every channel).
class WavSource final : public SignalSource {
  public:
    explicit WavSource(wav::WavData data) noexcept : data_(std::move(data)) {}
    void fill(std::span<float* const> channels, std::uint32_t frames) noexcept override;
    [[nodiscard]] bool done() const noexcept { return position_ >= data_.frames(); }

  private:
    wav::WavData data_;
    std::size_t position_ = 0;
};

}  // namespace corvellink::host
