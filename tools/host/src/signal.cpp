#include "corvellink_host/signal.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvellink::host {

// Audio thread: no locks, no allocation.
void SilenceSource::fill(std::span<float* const> channels, std::uint32_t frames) noexcept {
    for (float* channel : channels)
        std::fill_n(channel, frames, 0.0f);
}

ToneSource::ToneSource(double rate, double hz, float amplitude) noexcept
    : step_(rate > 0 ? 2.0 * std::numbers::pi * hz / rate : 0.0), amplitude_(amplitude) {}

// Audio thread: no locks, no allocation.
void ToneSource::fill(std::span<float* const> channels, std::uint32_t frames) noexcept {
    for (std::uint32_t f = 0; f < frames; ++f) {
        const auto sample = static_cast<float>(std::sin(phase_)) * amplitude_;
        for (float* channel : channels)
            channel[f] = sample;
        phase_ += step_;
        // Kept small so the sine stays exact over hours.
        if (phase_ >= 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
    }
}

// Audio thread: no locks, no allocation.
void WavSource::fill(std::span<float* const> channels, std::uint32_t frames) noexcept {
    const std::size_t total = data_.frames();
    for (std::uint32_t f = 0; f < frames; ++f) {
        const std::size_t frame = position_ + f;
        for (std::size_t c = 0; c < channels.size(); ++c) {
            channels[c][f] =
                frame < total ? data_.samples[frame * data_.channels + c % data_.channels] : 0.0f;
        }
    }
    position_ += frames;
}

}  // namespace corvellink::host
