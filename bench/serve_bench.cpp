// The audio thread's per-block work next to a plain memcpy of the same sample bytes.
//
// Each iteration first refills the incoming ring ahead of play_pos and lets the outgoing
// ring drain (the receive and tick threads' parts, untimed), then times `batch` host blocks
// of serve with every frame present. The same iteration times `batch` memcpys of the same
// number of sample bytes from the freshly written ring memory, so the counter x_memcpy
// (median serve time / median memcpy time per block) compares both under the same load and
// cache state. serve_ns and memcpy_ns are those medians; goal_x is the ratio aimed at for
// the whole call (playback and the return of the input): 6 at 2 channels, 3 at 16.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "corvellink/clock_end/audio_record.hpp"
#include "corvellink/clock_end/serve.hpp"

namespace {

using corvellink::clock_end::AudioRecord;
using Clock = std::chrono::steady_clock;

constexpr std::size_t block = 256;
constexpr std::size_t batch = 8;
constexpr std::size_t ahead = block * batch;

enum class Way { plain, faded };

struct Rig {
    Rig(std::size_t channels, Way way, bool with_out)
        : counted(static_cast<std::uint8_t>(channels), 1 << 16),
          packet(ahead * channels),
          outputs(channels, std::vector<float>(block)),
          buffers(channels, std::vector<float>(block)),
          memcpy_target(block * channels) {
        if (with_out) counted.with_out(static_cast<std::uint8_t>(channels), 1 << 14);
        // A leeway well beyond the chunk and both fades, so the faded way is taken.
        counted.leeway.store(48000);
        counted.fade_frames.store(way == Way::faded ? 240 : 0);
        // Count from the first frame, so a frame that is not there shows as an error.
        counted.count_from.store(0);
        counted.total_from.store(0);
        for (std::size_t i = 0; i < packet.size(); ++i) {
            packet[i] = std::sin(static_cast<float>(i) * 0.01f);
        }
        for (std::size_t c = 0; c < channels; ++c) {
            output_spans.emplace_back(outputs[c]);
            buffer_spans.emplace_back(buffers[c]);
        }
    }

    // The receive thread's part: the next `ahead` frames from play_pos on. The tick
    // thread's part: the outgoing ring is read up to out_pos.
    void refill() {
        const std::uint64_t from = counted.play_pos.load();
        const auto tally = counted.ring.write(from, packet);
        if (tally.written != ahead) throw std::runtime_error("ring refill fell short");
        if (counted.out_ring) counted.out_ring->raise_floor(counted.out_pos.load());
    }

    AudioRecord counted;
    std::vector<float> packet;
    std::vector<std::vector<float>> outputs;
    std::vector<std::vector<float>> buffers;
    std::vector<std::span<float>> output_spans;
    std::vector<std::span<float>> buffer_spans;
    std::vector<float> memcpy_target;
};

double nanoseconds(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

double median(std::vector<double>& values) {
    if (values.empty()) return 0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

void run(benchmark::State& state, Way way, bool with_out) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    Rig rig(channels, way, with_out);
    const std::size_t bytes = block * channels * sizeof(float);
    // Per-block times of each iteration; medians keep a descheduled batch from skewing them.
    std::vector<double> serve_ns;
    std::vector<double> memcpy_ns;
    serve_ns.reserve(1 << 20);
    memcpy_ns.reserve(1 << 20);
    std::uint64_t now = 1;
    for (auto _ : state) {
        rig.refill();
        const std::uint64_t from = rig.counted.play_pos.load();
        const auto t0 = Clock::now();
        for (std::size_t b = 0; b < batch; ++b) {
            corvellink::clock_end::serve(rig.counted, now++, rig.output_spans, rig.buffer_spans);
        }
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(rig.outputs[0].data());
        benchmark::ClobberMemory();
        if (rig.counted.play_pos.load() != from + ahead) throw std::runtime_error("no progress");

        // The same bytes once more, from the ring memory just written. Positions move by
        // whole batches, so a batch never straddles the ring's end.
        rig.refill();
        const float* source = rig.counted.ring.frame_samples(rig.counted.play_pos.load());
        const auto t2 = Clock::now();
        for (std::size_t b = 0; b < batch; ++b) {
            std::memcpy(rig.memcpy_target.data(), source + b * block * channels, bytes);
            benchmark::ClobberMemory();
        }
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(rig.memcpy_target.data());
        // Play those frames too, untimed, so the stream stays in step.
        for (std::size_t b = 0; b < batch; ++b) {
            corvellink::clock_end::serve(rig.counted, now++, rig.output_spans, rig.buffer_spans);
        }

        const double serve_block = nanoseconds(t1 - t0) / batch;
        if (serve_ns.size() < serve_ns.capacity()) {
            serve_ns.push_back(serve_block);
            memcpy_ns.push_back(nanoseconds(t3 - t2) / batch);
        }
        state.SetIterationTime(serve_block * 1e-9);
    }
    const auto missing = rig.counted.holes_frames.load() + rig.counted.dry_frames.load() +
                         rig.counted.missing_frames.load();
    if (missing != 0) state.SkipWithError("frames were missing");
    const double serve_median = median(serve_ns);
    const double memcpy_median = median(memcpy_ns);
    state.counters["serve_ns"] = serve_median;
    state.counters["memcpy_ns"] = memcpy_median;
    state.counters["x_memcpy"] = memcpy_median > 0 ? serve_median / memcpy_median : 0;
    if (with_out) state.counters["goal_x"] = channels <= 2 ? 6.0 : 3.0;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_serve_plain(benchmark::State& state) {
    run(state, Way::plain, true);
}
void BM_serve_faded(benchmark::State& state) {
    run(state, Way::faded, true);
}
// Playback alone, without returning the input: the share of the incoming side.
void BM_serve_plain_no_return(benchmark::State& state) {
    run(state, Way::plain, false);
}

BENCHMARK(BM_serve_plain)->Arg(2)->Arg(16)->UseManualTime();
BENCHMARK(BM_serve_faded)->Arg(2)->Arg(16)->UseManualTime();
BENCHMARK(BM_serve_plain_no_return)->Arg(2)->Arg(16)->UseManualTime();

// A plain memcpy of one block's sample bytes (2 or 16 channels × 256 frames), hot in cache.
void BM_serve_memcpy(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    std::vector<float> from(block * channels, 0.5f);
    std::vector<float> to(block * channels);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size() * sizeof(float));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(from.size() * sizeof(float)));
}
BENCHMARK(BM_serve_memcpy)->Arg(2)->Arg(16);

}  // namespace
