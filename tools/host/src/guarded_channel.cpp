/*
 * Wraps one channel of audio in marker samples and finds out afterwards what a call did to it.
 * Storage is laid out once with the fence pattern. Before a call the channel is either loaded as
 * input by hold or marked as output by mark_unwritten; after it, check_input or check_output
 * compares the bits. Both steps need the same frame count, because everything from that frame on
 * is expected to be fence. A check records each kind of damage at most once, so a bad block does
 * not flood the violations.
 */
#include "corvellink_host/guarded_channel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace corvellink::host {
namespace {

// What an output sample holds before the call: a quiet NaN with a payload of our own, so a
// sample the plug-in never wrote is told apart from a NaN it did write.
constexpr std::uint32_t unwritten_bits = 0x7fc0dea1u;
// What the guards and the capacity beyond the block hold; a NaN no arithmetic produces.
constexpr std::uint32_t fence_bits = 0x7fa5a5a5u;

const float unwritten = std::bit_cast<float>(unwritten_bits);
const float fence = std::bit_cast<float>(fence_bits);

// Compares bit patterns because a NaN is unequal even to itself, so == could never recognise a
// marker.
bool has_bits(float sample, std::uint32_t bits) noexcept {
    return std::bit_cast<std::uint32_t>(sample) == bits;
}

}  // namespace

void GuardedChannel::allocate(std::size_t capacity) {
    storage_.assign(std::max<std::size_t>(capacity, 1) + 2 * std::size_t{guard_frames}, fence);
}

void GuardedChannel::fence_after(std::uint32_t frames) noexcept {
    std::fill(data() + frames, data() + capacity(), fence);
}

void GuardedChannel::hold(std::uint32_t frames, const float* source) noexcept {
    float* out = data();
    for (std::uint32_t f = 0; f < frames; ++f)
        out[f] = source != nullptr ? source[f] : 0.0f;
    fence_after(frames);
}

void GuardedChannel::mark_unwritten(std::uint32_t frames) noexcept {
    std::fill(data(), data() + frames, unwritten);
    fence_after(frames);
}

bool GuardedChannel::check_output(std::uint32_t channel, std::uint32_t frames,
                                  const char* past_block, Violations& violations,
                                  float& peak) const noexcept {
    const float* samples = data();
    bool silent = true;
    for (std::uint32_t f = 0; f < frames; ++f) {
        const float sample = samples[f];
        // The marker is itself a NaN, so it is tested before isfinite, which would report it as a
        // written one. Either breach ends the scan, and peak then covers just the samples before
        // it.
        if (has_bits(sample, unwritten_bits)) {
            violations.record("output sample left unwritten", "channel", channel, "frame", f);
            silent = false;
            break;
        }
        if (!std::isfinite(sample)) {
            violations.record("output sample not finite", "channel", channel, "frame", f);
            silent = false;
            break;
        }
        silent = silent && sample == 0.0f;
        peak = std::max(peak, std::fabs(sample));
    }
    for (std::uint32_t g = 0; g < guard_frames; ++g) {
        if (!has_bits(storage_[g], fence_bits)) {
            violations.record("output written before its buffer", "channel", channel);
            break;
        }
    }
    // Indices count from the first sample of the block, so this covers unused capacity and the
    // rear guard: with capacity 512 and 128 frames it runs from 128 to 511 + guard_frames.
    for (std::size_t f = frames; f < capacity() + guard_frames; ++f) {
        if (!has_bits(samples[f], fence_bits)) {
            violations.record(past_block, "channel", channel, "frame", f);
            break;
        }
    }
    return silent;
}

void GuardedChannel::check_input(std::uint32_t channel, std::uint32_t frames, const float* source,
                                 Violations& violations) const noexcept {
    const float* samples = data();
    for (std::uint32_t f = 0; f < frames; ++f) {
        const float expected = source != nullptr ? source[f] : 0.0f;
        // Comparing bits lets a NaN in the source match itself and still notices a zero whose sign
        // changed.
        if (std::bit_cast<std::uint32_t>(samples[f]) != std::bit_cast<std::uint32_t>(expected)) {
            violations.record("input buffer written by the plug-in", "channel", channel, "frame",
                              f);
            break;
        }
    }
    bool fenced = true;
    for (std::uint32_t g = 0; g < guard_frames; ++g)
        fenced = fenced && has_bits(storage_[g], fence_bits);
    for (std::size_t f = frames; f < capacity() + guard_frames; ++f)
        fenced = fenced && has_bits(samples[f], fence_bits);
    if (!fenced) violations.record("input written outside its block", "channel", channel);
}

}  // namespace corvellink::host
