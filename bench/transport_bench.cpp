// Transport hot paths, each beside a plain memcpy of the same bytes in the same run.
// Pairs share a prefix ("ring_write_170x2/…"), so they sort together, and a table of
// each path's time relative to its memcpy is printed at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "corvellink/history.hpp"
#include "corvellink/ring.hpp"
#include "corvellink/wire.hpp"

namespace {

using namespace corvellink;

// A ring sized like a few blocks of leeway; the floor trails the writer by this many
// packets so that every write lands on fresh frames, as in steady streaming.
constexpr std::size_t ring_frames = 1024;
constexpr std::uint64_t floor_lag_packets = 4;

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(per_iteration));
}

void ring_write(benchmark::State& state, std::uint8_t channels, std::size_t frames) {
    ring::Ring ring(channels, ring_frames);
    const std::vector<float> samples(frames * channels, 0.5f);
    std::uint64_t next = 0;
    std::uint64_t packet = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring.write(next, samples));
        next += frames;
        if (++packet % floor_lag_packets == 0) ring.raise_floor(next);
    }
    set_bytes(state, frames * channels * 4);
}

// The same bytes into the same footprint as the ring's samples, moving on each time.
void ring_memcpy(benchmark::State& state, std::uint8_t channels, std::size_t frames) {
    const std::size_t bytes = frames * channels * 4;
    const std::vector<float> samples(frames * channels, 0.5f);
    std::vector<float> destination(ring_frames * channels);
    std::size_t slot = 0;
    for (auto _ : state) {
        if (slot + frames > ring_frames) slot = 0;
        std::memcpy(destination.data() + slot * channels, samples.data(), bytes);
        benchmark::ClobberMemory();
        slot += frames;
    }
    set_bytes(state, bytes);
}

void plain_memcpy(benchmark::State& state, std::size_t bytes) {
    const std::vector<std::uint8_t> source(bytes, 0x5A);
    std::vector<std::uint8_t> destination(bytes);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), bytes);
        benchmark::ClobberMemory();
    }
    set_bytes(state, bytes);
}

wire::Bytes audio_packet_1400() {
    wire::DataHeader header;
    header.channels = 2;
    header.claim = 7;
    header.first_frame = 1'000'000;
    header.frames = 170;
    const std::vector<float> samples(170 * 2, 0.25f);
    wire::Bytes bytes;
    wire::encode(bytes, header, samples);
    return bytes;
}

void decode_audio(benchmark::State& state) {
    const wire::Bytes bytes = audio_packet_1400();
    for (auto _ : state) {
        auto packet = wire::decode(bytes);
        benchmark::DoNotOptimize(packet);
    }
    set_bytes(state, bytes.size());
}

void sender_packet(benchmark::State& state) {
    history::Sender sender(2, 7, 1400);
    history::Counters counters;
    const std::vector<float> samples(170 * 2, 0.25f);
    const auto send = [](std::span<const std::uint8_t> datagram) {
        benchmark::DoNotOptimize(datagram.data());
    };
    std::uint64_t next = 0;
    for (auto _ : state) {
        sender.packet(next, 170, samples, 0, counters, send);
        next += 170;
    }
    set_bytes(state, samples.size() * 4);
}

BENCHMARK_CAPTURE(ring_write, 170x2, 2, 170)->Name("ring_write_170x2/ring");
BENCHMARK_CAPTURE(ring_memcpy, 170x2, 2, 170)->Name("ring_write_170x2/memcpy");
BENCHMARK_CAPTURE(ring_write, 21x16, 16, 21)->Name("ring_write_21x16/ring");
BENCHMARK_CAPTURE(ring_memcpy, 21x16, 16, 21)->Name("ring_write_21x16/memcpy");
BENCHMARK(decode_audio)->Name("decode_1400/decode");
BENCHMARK_CAPTURE(plain_memcpy, 1400, 1400)->Name("decode_1400/memcpy");
BENCHMARK(sender_packet)->Name("sender_packet_170x2/packet");
BENCHMARK_CAPTURE(plain_memcpy, 1360, 1360)->Name("sender_packet_170x2/memcpy");

// Passes every run to the console and keeps its CPU time per iteration for the table
// (CPU time, because on a busy machine wall time mostly measures the other processes).
// With repetitions, the median stands for the benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times_[name] = run.GetAdjustedCPUTime();
                medians_.push_back(name);
            } else if (run.run_type == Run::RT_Iteration &&
                       std::find(medians_.begin(), medians_.end(), name) == medians_.end()) {
                times_[name] = run.GetAdjustedCPUTime();
            }
        }
    }

    void print_ratios() const {
        std::printf("\n%-24s %12s %12s %10s\n", "pair (CPU time)", "path (ns)", "memcpy (ns)",
                    "ratio");
        for (const auto& [name, time] : times_) {
            const auto slash = name.find('/');
            if (slash == std::string::npos || name.compare(slash + 1, 6, "memcpy") == 0) continue;
            const auto base = times_.find(name.substr(0, slash) + "/memcpy");
            if (base == times_.end() || base->second <= 0) continue;
            std::printf("%-24s %12.1f %12.1f %9.2fx\n", name.substr(0, slash).c_str(), time,
                        base->second, time / base->second);
        }
    }

  private:
    std::map<std::string, double> times_;
    std::vector<std::string> medians_;
};

}  // namespace

// Our own main, so the ratio table can follow the usual report; the library's
// benchmark_main is then not pulled in.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
