#include "corvellink/follower/source.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "corvellink/wav/wav.hpp"

namespace corvellink::follower {
namespace {

class SilenceSource final : public Source {
  public:
    void render(std::uint64_t, std::uint64_t, std::span<float> out) noexcept override {
        std::fill(out.begin(), out.end(), 0.0f);
    }
};

// The signal follows the absolute frame number and ignores the start, unlike the tone and the WAV
// file.
class TestSource final : public Source {
  public:
    explicit TestSource(std::uint8_t channels) noexcept : channels_(channels) {}
    void render(std::uint64_t frame, std::uint64_t, std::span<float> out) noexcept override {
        const std::size_t frames = out.size() / channels_;
        for (std::size_t i = 0; i < frames; ++i) {
            for (std::uint32_t c = 0; c < channels_; ++c)
                out[i * channels_ + c] = test_signal(frame + i, c);
        }
    }

  private:
    std::uint8_t channels_;
};

// The phase comes from the frame's distance to the start, not from a running sum, so a
// tone stays in step across skipped stretches and never accumulates rounding.
class ToneSource final : public Source {
  public:
    // A rate of at least 1 keeps the modulo and the divisions in render away from zero.
    ToneSource(std::uint32_t rate, double hz, std::uint8_t channels) noexcept
        : rate_(std::max<std::uint32_t>(rate, 1)), hz_(hz), channels_(channels) {}
    void render(std::uint64_t frame, std::uint64_t start, std::span<float> out) noexcept override {
        const std::size_t frames = out.size() / channels_;
        for (std::size_t i = 0; i < frames; ++i) {
            // Frames before the start get index 0, where the sine is zero, instead of wrapping
            // round in the unsigned subtraction.
            const std::uint64_t index = frame + i >= start ? frame + i - start : 0;
            // Whole periods of the rate drop out first, so the product stays small.
            const double cycles = static_cast<double>(index % rate_) * hz_ / rate_ +
                                  static_cast<double>(index / rate_) * hz_;
            // Only the fraction of a cycle matters. At rate 48000 and 440.5 Hz, index 72000 gives
            // 220.25 + 440.5 = 660.75 cycles, so the phase is 0.75 and the sample -0.5.
            const double phase = cycles - std::floor(cycles);
            const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * phase));
            for (std::size_t c = 0; c < channels_; ++c)
                out[i * channels_ + c] = v;
        }
    }

  private:
    std::uint32_t rate_;
    double hz_;
    std::uint8_t channels_;
};

// Expects samples already interleaved for `channels` channels, which make_source ensures by
// converting them first.
class WavSource final : public Source {
  public:
    WavSource(std::vector<float> samples, std::uint8_t channels, bool loop) noexcept
        : samples_(std::move(samples)), channels_(channels), loop_(loop) {}
    void render(std::uint64_t frame, std::uint64_t start, std::span<float> out) noexcept override {
        const std::size_t frames = out.size() / channels_;
        const std::uint64_t length = samples_.size() / channels_;
        for (std::size_t i = 0; i < frames; ++i) {
            float* to = &out[i * channels_];
            const std::uint64_t f = frame + i;
            // The value `length` marks a frame before the start as outside the file, which without
            // looping gives silence.
            std::uint64_t index = f >= start ? f - start : length;
            // With 1000 frames, the stream's frame 2500 plays frame 500 when looping and silence
            // otherwise. The length test avoids a modulo by zero, so an empty file is silent
            // either way.
            if (loop_ && length > 0) index %= length;
            if (index >= length) {
                std::fill(to, to + channels_, 0.0f);
            } else {
                std::copy_n(&samples_[index * channels_], channels_, to);
            }
        }
    }

  private:
    std::vector<float> samples_;
    std::uint8_t channels_;
    bool loop_;
};

}  // namespace

// Going up, the source channels repeat in turn: 2 to 5 gives 0, 1, 0, 1, 0. Going down, they are
// averaged in groups: 6 to 2 mixes 0, 2, 4 and 1, 3, 5. A zero count on either side gives an empty
// result, and an incomplete last frame is dropped.
std::vector<float> convert_channels(std::span<const float> samples, std::uint16_t from,
                                    std::uint16_t to) {
    if (from == 0 || to == 0) return {};
    const std::size_t frames = samples.size() / from;
    std::vector<float> out(frames * to, 0.0f);
    if (to >= from) {
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t c = 0; c < to; ++c)
                out[f * to + c] = samples[f * from + c % from];
        }
        return out;
    }
    // Each output channel k mixes the source channels k, k + to, k + 2 * to, ...
    std::vector<float> count(to, 0.0f);
    // Groups can differ in size, so each has its own divisor: 3 to 2 counts 2 and 1, and the frame
    // 0.2, 0.4, 0.6 becomes 0.4, 0.4. Since `from` exceeds `to` here, no count stays zero.
    for (std::size_t c = 0; c < from; ++c)
        count[c % to] += 1.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < from; ++c)
            out[f * to + c % to] += samples[f * from + c];
        for (std::size_t k = 0; k < to; ++k)
            out[f * to + k] /= count[k];
    }
    return out;
}

std::unique_ptr<Source> make_source(const SourceSpec& spec, std::uint32_t rate,
                                    std::uint8_t channels, std::string* warning) {
    channels = std::max<std::uint8_t>(channels, 1);
    switch (spec.kind) {
        case SourceKind::silence:
            return std::make_unique<SilenceSource>();
        case SourceKind::test:
            return std::make_unique<TestSource>(channels);
        case SourceKind::tone:
            return std::make_unique<ToneSource>(rate, spec.tone_hz, channels);
        case SourceKind::wav:
            break;
    }
    const wav::WavData data = wav::read_audio(spec.wav_path);
    if (warning != nullptr && data.rate != rate) {
        *warning = spec.wav_path + " has " + std::to_string(data.rate) +
                   " Hz; it plays unchanged at the instance's " + std::to_string(rate) + " Hz";
    }
    return std::make_unique<WavSource>(convert_channels(data.samples, data.channels, channels),
                                       channels, spec.loop);
}

}  // namespace corvellink::follower
