#pragma once
// The buffers of one process call as a strict host prepares them: NaN in every output
// sample and garbage in the silence flags before each call, so that a plug-in that leaves
// anything unwritten is caught.

#include <cstdint>
#include <vector>

#include "corvellink_plugin/vst3/processor.hpp"

namespace corvellink::vst3_host {

class AudioBlock {
  public:
    // `out_channels` defaults to `channels`.
    AudioBlock(std::int32_t channels, std::int32_t frames, std::int32_t out_channels = -1);

    // Sets every input sample to `input`, every output sample to NaN, and the output
    // silence flags to garbage; returns the call's data for `frames` samples.
    corvellink::vst3::ProcessData& prepare(std::int32_t frames, float input = 0.0f);

    // Whether the first `frames` samples of every output are finite.
    [[nodiscard]] bool outputs_finite(std::int32_t frames) const;
    [[nodiscard]] const std::vector<float>& output(std::size_t channel) const {
        return out_[channel];
    }
    [[nodiscard]] std::uint64_t silence_flags() const noexcept { return out_bus_.silence_flags; }

    corvellink::vst3::ProcessData data{};
    corvellink::vst3::AudioBusBuffers in_bus_{};
    corvellink::vst3::AudioBusBuffers out_bus_{};

  private:
    std::vector<std::vector<float>> in_;
    std::vector<std::vector<float>> out_;
    std::vector<float*> in_ptrs_;
    std::vector<float*> out_ptrs_;
};

}  // namespace corvellink::vst3_host
