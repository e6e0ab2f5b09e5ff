// The whole process call, entered the way a host enters it (the factory's plug-in table:
// create_plugin, init, activate, start_processing, process with in-place buffers), next to
// serve alone on a record in the same state. Both play 256-frame blocks with every frame
// present; each iteration times a batch of each, so the counter x_serve (median process
// time / median serve time per block) compares them under the same load.
//
// The plug-in's link is open on "lo" with nobody holding it, so its receive thread writes
// nothing and this thread can fill the incoming ring in the receive thread's place, and
// drain the outgoing one as the tick thread does.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "clap/factory.hpp"
#include "corvellink/clock_end/serve.hpp"
#include "corvellink_plugin/clap/entry.hpp"
#include "framework/plugin_shell.hpp"
#include "link.hpp"
#include "timing.hpp"

namespace {

namespace clap = corvellink::clap;
using corvellink::bench::Clock;
using corvellink::clock_end::AudioRecord;

constexpr std::uint32_t block = 256;
constexpr std::size_t batch = 8;
constexpr std::size_t ahead = block * batch;

const clap::Host bench_host{clap::version,
                            nullptr,
                            "process_bench",
                            "Corvel",
                            "",
                            "1",
                            [](const clap::Host*, const char*) -> const void* { return nullptr; },
                            [](const clap::Host*) {},
                            [](const clap::Host*) {},
                            [](const clap::Host*) {}};

using corvellink::bench::median;
using corvellink::bench::nanoseconds;

std::string plugin_id(std::uint32_t channels) {
    std::string id = std::string(CORVELLINK_ID_PREFIX) + ".corvellink";
    if (channels == 16) id += "-16ch";
    return id;
}

void fill(AudioRecord& counted, const std::vector<float>& packet) {
    const auto tally = counted.ring.write(counted.play_pos.load(), packet);
    if (tally.written != ahead) throw std::runtime_error("ring refill fell short");
}

void BM_process_call(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    const auto& factory = corvellink::plugin::plugin_factory();
    const clap::Plugin* plugin =
        factory.create_plugin(&factory, &bench_host, plugin_id(channels).c_str());
    if (plugin == nullptr || !plugin->init(plugin)) {
        state.SkipWithError("no plug-in");
        return;
    }
    auto& link = dynamic_cast<corvellink::plugin::Link&>(
        corvellink::plugin::PluginShell::from(plugin)->instance());
    link.params()->set_network("lo");  // nothing may leave loopback here
    if (!plugin->activate(plugin, 48000, 1, block) || !plugin->start_processing(plugin)) {
        state.SkipWithError("not activated");
        return;
    }
    const auto live = link.live()->get();
    if (!live) {
        state.SkipWithError("link not open");
        return;
    }
    AudioRecord& linked = *live->counted;

    // serve alone, on a record shaped like the plug-in's.
    AudioRecord alone(static_cast<std::uint8_t>(channels), linked.ring.capacity());
    alone.with_out(static_cast<std::uint8_t>(channels), linked.out_ring->capacity());
    alone.leeway.store(linked.leeway.load());
    alone.fade_frames.store(linked.fade_frames.load());

    std::vector<float> packet(ahead * channels);
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = std::sin(static_cast<float>(i) * 0.01f);
    std::vector<std::vector<float>> channel_data(channels, std::vector<float>(block));
    std::vector<float*> pointers(channels);
    std::vector<std::vector<float>> buffers(channels, std::vector<float>(block));
    std::vector<std::span<float>> output_spans;
    std::vector<std::span<float>> buffer_spans;
    for (std::uint32_t c = 0; c < channels; ++c) {
        pointers[c] = channel_data[c].data();
        output_spans.emplace_back(channel_data[c]);
        buffer_spans.emplace_back(buffers[c]);
    }
    clap::AudioBuffer audio{pointers.data(), nullptr, channels, 0, 0};
    clap::Process process{};
    process.steady_time = -1;
    process.frames_count = block;
    process.audio_inputs = &audio;
    process.audio_outputs = &audio;  // in place, as most hosts give them
    process.audio_inputs_count = 1;
    process.audio_outputs_count = 1;

    std::vector<double> process_ns;
    std::vector<double> serve_ns;
    process_ns.reserve(1 << 20);
    serve_ns.reserve(1 << 20);
    std::uint64_t now = 1;
    for (auto _ : state) {
        fill(linked, packet);
        // The tick thread drains the returned input only every few milliseconds; keep the
        // outgoing window as open as serve alone finds it.
        linked.out_ring->raise_floor(linked.out_pos.load());
        const auto t0 = Clock::now();
        for (std::size_t b = 0; b < batch; ++b)
            plugin->process(plugin, &process);
        const auto t1 = Clock::now();
        benchmark::ClobberMemory();

        fill(alone, packet);
        alone.out_ring->raise_floor(alone.out_pos.load());
        const auto t2 = Clock::now();
        for (std::size_t b = 0; b < batch; ++b) {
            corvellink::clock_end::serve(alone, now++, output_spans, buffer_spans);
        }
        const auto t3 = Clock::now();
        benchmark::ClobberMemory();

        if (process_ns.size() < process_ns.capacity()) {
            process_ns.push_back(nanoseconds(t1 - t0) / batch);
            serve_ns.push_back(nanoseconds(t3 - t2) / batch);
        }
        state.SetIterationTime(nanoseconds(t1 - t0) / batch * 1e-9);
    }
    if (linked.holes_frames.load() + linked.dry_frames.load() != 0) {
        state.SkipWithError("frames were missing in the plug-in's ring");
    }
    const double p = median(process_ns);
    const double s = median(serve_ns);
    state.counters["process_ns"] = p;
    state.counters["serve_ns"] = s;
    state.counters["x_serve"] = s > 0 ? p / s : 0;

    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
}

BENCHMARK(BM_process_call)->Arg(2)->Arg(16)->UseManualTime();

}  // namespace
