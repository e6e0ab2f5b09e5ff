/*
 * Prepares the buffers and the record for a process call and judges the outputs afterwards. The
 * constructor allocates once and links sample vectors, pointer arrays, buses and `data`; prepare
 * then refills the same memory. A test calls prepare, passes its result to process, then asks
 * outputs_finite.
 */
#include "audio_block.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvellink::vst3_host {

AudioBlock::AudioBlock(std::int32_t channels, std::int32_t frames, std::int32_t out_channels)
    : in_(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames))),
      out_(static_cast<std::size_t>(out_channels < 0 ? channels : out_channels),
           std::vector<float>(static_cast<std::size_t>(frames))) {
    // A copied AudioBlock would still point into the original's vectors.
    for (auto& c : in_)
        in_ptrs_.push_back(c.data());
    for (auto& c : out_)
        out_ptrs_.push_back(c.data());
    in_bus_.num_channels = static_cast<std::int32_t>(in_.size());
    // Taken after the last push_back, which could have moved the array.
    in_bus_.channels32 = in_ptrs_.data();
    out_bus_.num_channels = static_cast<std::int32_t>(out_.size());
    out_bus_.channels32 = out_ptrs_.data();
    data.process_mode = corvellink::vst3::mode_realtime;
    data.symbolic_sample_size = corvellink::vst3::sample_32;
    data.num_inputs = 1;
    data.num_outputs = 1;
    data.inputs = &in_bus_;
    data.outputs = &out_bus_;
}

corvellink::vst3::ProcessData& AudioBlock::prepare(std::int32_t frames, float input) {
    for (auto& c : in_)
        std::fill(c.begin(), c.end(), input);
    for (auto& c : out_)
        std::fill(c.begin(), c.end(), std::numeric_limits<float>::quiet_NaN());
    // Zero input sets every channel's flag, any other value none.
    in_bus_.silence_flags = input == 0.0f ? ~std::uint64_t{0} : 0;
    out_bus_.silence_flags = 0xA5A5A5A5A5A5A5A5ULL;
    data.num_samples = frames;
    return data;
}

bool AudioBlock::outputs_finite(std::int32_t frames) const {
    for (const auto& c : out_) {
        // `frames` must not exceed the constructor's count.
        if (!std::all_of(c.begin(), c.begin() + frames, [](float s) { return std::isfinite(s); })) {
            return false;
        }
    }
    return true;
}

}  // namespace corvellink::vst3_host
