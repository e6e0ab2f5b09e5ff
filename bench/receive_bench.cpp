// The receive thread's work per audio datagram (decode, the claim check in ClaimSlot::heard, the
// gap, the ring write, tallies, margin and stream marks), without the socket's system
// call. 1400-byte stereo packets of 170 frames from the holder of a prepared claim.
//
// The counter "x_16ch_96k" compares the rate with what the largest variant needs:
// 16 channels at 96 kHz are 96000 * 16 * 4 bytes of samples a second, in packets of
// 1360 sample bytes, about 4518 packets a second.
//
// Below it, Ring::write alone next to a memcpy of the same sample bytes (see ring_write).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "clock_end/rx.hpp"
#include "corvellink/clock_end/audio_record.hpp"
#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/clock_end/host.hpp"
#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"
#include "timing.hpp"

namespace {

using namespace corvellink;
using namespace corvellink::clock_end;

constexpr double packets_per_s_16ch_96k = 96000.0 * 16 * 4 / 1360;
constexpr std::uint16_t frames_per_packet = 170;
constexpr std::uint8_t channels = 2;
constexpr std::size_t first_frame_offset = 16;
// The reader raises the ring's floor this often, so writes keep landing inside the window.
constexpr std::uint64_t floor_every_packets = 64;

class BenchHost final : public Host {
  public:
    std::uint64_t now_ns() override { return net::now_ns(); }
    bool promote(std::uint32_t) override { return true; }
    bool stopping() override { return false; }
    void on_tick() override {}
    void stopped() override {}
    void event(const Event&) override {}
};

void set_first_frame(wire::Bytes& datagram, std::uint64_t frame) {
    for (std::size_t i = 0; i < 8; ++i) {
        datagram[first_frame_offset + i] = static_cast<std::uint8_t>(frame >> (8 * i));
    }
}

void rx_audio_datagram_1400b_stereo(benchmark::State& state) {
    auto host = std::make_shared<BenchHost>();
    auto counted = std::make_shared<AudioRecord>(channels, incoming_ring_frames(48000));
    Config config;
    config.rate = 48000;
    config.channels_out = channels;
    config.channels_in = channels;
    ClockEndState dev(config, host, counted, 0);
    const net::Endpoint holder{net::loopback, 40000};
    dev.claim.locked([&](std::optional<Claim>& claim) {
        claim = Claim{host->now_ns(), holder, wire::Name("bench"), 1};
    });
    // The host is processing, so every packet's margin is measured.
    counted->write_block_clock(BlockClock{0, host->now_ns(), 256});

    wire::DataHeader header;
    header.channels = channels;
    header.claim = 1;
    header.frames = frames_per_packet;
    const std::vector<float> samples(std::size_t{frames_per_packet} * channels, 0.25f);
    wire::Bytes datagram;
    wire::encode(datagram, header, samples);

    RxState rx;
    const net::Socket no_socket;  // audio is never answered
    std::uint64_t frame = 0;
    std::uint64_t packets = 0;
    for (auto _ : state) {
        set_first_frame(datagram, frame);
        handle_datagram(dev, rx, no_socket, datagram, holder);
        frame += frames_per_packet;
        if (++packets % floor_every_packets == 0) counted->ring.raise_floor(frame);
    }

    if (dev.stats.frames_written.load() != packets * frames_per_packet) {
        state.SkipWithError("packets were not stored");
        return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(packets * datagram.size()));
    state.counters["x_16ch_96k"] = benchmark::Counter(
        static_cast<double>(packets) / packets_per_s_16ch_96k, benchmark::Counter::kIsRate);
}
BENCHMARK(rx_audio_datagram_1400b_stereo);

// Ring::write as the receive thread calls it: consecutive writes of `frames` frames, the
// reader's floor kept a quarter ring behind, so every frame is fresh. The ring holds 1024
// frames (hot in cache, as transport_bench's ring_write pairs) or is of the plug-in's size
// at 48 kHz (0; the slots written were last touched a lap ago). Each iteration times `ring_batch`
// writes, then `ring_batch` memcpys of the same sample bytes from the same packet into a buffer as
// large as the ring's samples, at the same offsets (so the destination is as cold as the ring's).
// x_memcpy is median write time / median memcpy time per write; goal_x is the ratio aimed at.
//
// The floor of a write is more than a memcpy: each frame's stamp is read (is it held
// already?) and written, 8 bytes a frame, as many bytes as a stereo frame's samples.
constexpr std::size_t ring_batch_max = 16;

using corvellink::bench::Clock;

using corvellink::bench::median;
using corvellink::bench::nanoseconds;

void ring_write(benchmark::State& state, double goal) {
    const auto ring_channels = static_cast<std::size_t>(state.range(0));
    const auto frames = static_cast<std::size_t>(state.range(1));
    const auto ring_frames = static_cast<std::size_t>(state.range(2));
    ring::Ring ring(static_cast<std::uint8_t>(ring_channels),
                    ring_frames != 0 ? ring_frames : incoming_ring_frames(48000));
    std::vector<float> packet(frames * ring_channels);
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = std::sin(static_cast<float>(i) * 0.01f);
    std::vector<float> target(ring.capacity() * ring_channels);

    std::vector<double> write_ns;
    std::vector<double> memcpy_ns;
    write_ns.reserve(1 << 20);
    memcpy_ns.reserve(1 << 20);
    std::uint64_t frame = 0;
    std::uint64_t written = 0;
    const std::uint64_t behind = ring.capacity() / 4;
    // A batch stays inside the window the floor leaves it.
    const std::size_t ring_batch =
        std::min<std::size_t>(ring_batch_max, (ring.capacity() - behind) / frames);
    for (auto _ : state) {
        const std::uint64_t from = frame;
        const auto t0 = Clock::now();
        for (std::size_t b = 0; b < ring_batch; ++b) {
            written += ring.write(frame, packet).written;
            frame += frames;
        }
        const auto t1 = Clock::now();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        for (std::size_t b = 0; b < ring_batch; ++b) {
            // The same slots the writes took, wrapped the same way.
            const std::size_t slot = (from + b * frames) & ring.mask();
            const std::size_t first = std::min(frames, ring.capacity() - slot);
            std::memcpy(&target[slot * ring_channels], packet.data(),
                        first * ring_channels * sizeof(float));
            std::memcpy(target.data(), packet.data() + first * ring_channels,
                        (frames - first) * ring_channels * sizeof(float));
            benchmark::ClobberMemory();
        }
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(target.data());
        if (frame > behind) ring.raise_floor(frame - behind);
        const double per_write = nanoseconds(t1 - t0) / static_cast<double>(ring_batch);
        if (write_ns.size() < write_ns.capacity()) {
            write_ns.push_back(per_write);
            memcpy_ns.push_back(nanoseconds(t3 - t2) / static_cast<double>(ring_batch));
        }
        // The whole batch, so the run lasts about as long as its minimum time asks.
        state.SetIterationTime(nanoseconds(t1 - t0) * 1e-9);
    }
    if (written != frame) {
        state.SkipWithError("frames were not stored");
        return;
    }
    const double w = median(write_ns);
    const double m = median(memcpy_ns);
    state.counters["write_ns"] = w;
    state.counters["memcpy_ns"] = m;
    state.counters["x_memcpy"] = m > 0 ? w / m : 0;
    state.counters["goal_x"] = goal;
    state.SetBytesProcessed(static_cast<std::int64_t>(frame * ring_channels * sizeof(float)));
}

// The largest audio datagram's samples: 1360 bytes, 170 stereo frames or 21 of 16 channels.
void ring_write_2ch(benchmark::State& state) {
    ring_write(state, 4.0);
}
void ring_write_16ch(benchmark::State& state) {
    ring_write(state, 1.5);
}
BENCHMARK(ring_write_2ch)->Args({2, 170, 1024})->Args({2, 170, 0})->UseManualTime();
BENCHMARK(ring_write_16ch)->Args({16, 21, 1024})->Args({16, 21, 0})->UseManualTime();

}  // namespace
