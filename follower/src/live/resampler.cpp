#include "corvellink/follower/live/resampler.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace corvellink::follower::live {
namespace {

constexpr int converter = SRC_SINC_BEST_QUALITY;

SRC_STATE* make_state(std::uint32_t channels) {
    int error = 0;
    SRC_STATE* state = src_new(converter, static_cast<int>(channels), &error);
    if (state == nullptr) {
        throw std::runtime_error(std::string("cannot make a resampler: ") + src_strerror(error));
    }
    return state;
}

// How far ahead of its output the converter reads: the input it holds back for its filter's
// span (its output keeps the input's timing, so this is the latency it adds).
double measure_lookahead(double ratio) {
    SRC_STATE* state = make_state(1);
    constexpr std::size_t n = 8192;
    std::vector<float> in(n, 0.0f);
    std::vector<float> out(static_cast<std::size_t>(std::ceil(n * ratio)) + 64, 0.0f);
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = static_cast<long>(n);
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = ratio;
    (void)src_process(state, &data);
    src_delete(state);
    return std::max(0.0, static_cast<double>(data.input_frames_used) -
                             static_cast<double>(data.output_frames_gen) / ratio);
}

}  // namespace

Resampler::Resampler(std::uint32_t channels, double nominal_ratio)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      input_(input_chunk * channels_),
      last_ratio_(nominal_ratio) {
    if (!(nominal_ratio > 1.0 / 256 && nominal_ratio < 256)) {
        throw std::runtime_error("resampling ratio out of range");
    }
    lookahead_ = measure_lookahead(nominal_ratio);
    state_ = make_state(channels_);
    (void)src_set_ratio(state_, nominal_ratio);
}

Resampler::~Resampler() {
    src_delete(state_);
}

void Resampler::reset() noexcept {
    (void)src_reset(state_);
    (void)src_set_ratio(state_, last_ratio_);
    held_begin_ = held_end_ = 0;
}

// Real-time (session thread): no lock, no allocation.
std::size_t Resampler::process(double ratio, float* out, std::size_t frames, Pull pull,
                               void* context) noexcept {
    if (ratio != last_ratio_) {
        (void)src_set_ratio(state_, ratio);
        last_ratio_ = ratio;
    }
    std::size_t made = 0;
    while (made < frames) {
        if (held_begin_ == held_end_) {
            held_begin_ = 0;
            held_end_ = pull(context, input_.data(), input_chunk);
            if (held_end_ == 0) break;
        }
        SRC_DATA data{};
        data.data_in = input_.data() + held_begin_ * channels_;
        data.input_frames = static_cast<long>(held_end_ - held_begin_);
        data.data_out = out + made * channels_;
        data.output_frames = static_cast<long>(frames - made);
        data.src_ratio = ratio;
        if (src_process(state_, &data) != 0) break;
        held_begin_ += static_cast<std::size_t>(data.input_frames_used);
        made += static_cast<std::size_t>(data.output_frames_gen);
        if (data.input_frames_used == 0 && data.output_frames_gen == 0) break;
    }
    return made;
}

// Real-time (session thread): no lock, no allocation.
std::size_t Resampler::process_gliding(double from, double to, float* out, std::size_t frames,
                                       Pull pull, void* context, double& used) noexcept {
    constexpr std::size_t step = 16;
    std::size_t made = 0;
    used = 0;
    while (made < frames) {
        const std::size_t n = std::min(step, frames - made);
        const double at = static_cast<double>(made + n) / static_cast<double>(frames);
        const double ratio = from + (to - from) * at;
        const std::size_t got = process(ratio, out + made * channels_, n, pull, context);
        used += static_cast<double>(got) / ratio;
        made += got;
        if (got < n) break;
    }
    return made;
}

}  // namespace corvellink::follower::live
