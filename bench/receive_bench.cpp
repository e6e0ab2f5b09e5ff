// The receive thread's work per audio datagram (decode, the claim check in ClaimSlot::heard, the
// gap, the ring write, tallies, margin and stream marks), without the socket's system
// call. 1400-byte stereo packets of 170 frames from the holder of a prepared claim.
//
// The counter "x_16ch_96k" compares the rate with what the largest variant needs:
// 16 channels at 96 kHz are 96000 * 16 * 4 bytes of samples a second, in packets of
// 1360 sample bytes, about 4518 packets a second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "clock_end/rx.hpp"
#include "corvellink/clock_end/counted.hpp"
#include "corvellink/clock_end/dev.hpp"
#include "corvellink/clock_end/host.hpp"
#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"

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
    auto counted = std::make_shared<Counted>(channels, incoming_ring_frames(48000));
    Config config;
    config.rate = 48000;
    config.channels_out = channels;
    config.channels_in = channels;
    Dev dev(config, host, counted, 0);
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

    if (dev.frames_written.load() != packets * frames_per_packet) {
        state.SkipWithError("packets were not stored");
        return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(packets * datagram.size()));
    state.counters["x_16ch_96k"] = benchmark::Counter(
        static_cast<double>(packets) / packets_per_s_16ch_96k, benchmark::Counter::kIsRate);
}
BENCHMARK(rx_audio_datagram_1400b_stereo);

}  // namespace
