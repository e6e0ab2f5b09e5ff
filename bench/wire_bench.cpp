// Encode and decode of each datagram kind alone: the data packets the receive and tick
// threads handle per block, and every control message (the tick thread's Report, Resend and
// Missing, the receive thread's Hold and Ask). Encodes reuse one warm buffer, as the sending
// paths do, so each run times the writing of the fields and the buffer's clearing only.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "corvellink/wire.hpp"

namespace {

using namespace corvellink;

wire::InstanceId instance_id() {
    wire::InstanceId id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(0x40 + i);
    return id;
}

const std::vector<wire::Control>& controls() {
    static const std::vector<wire::Control> table{
        wire::Control{wire::Beacon{.instance = instance_id(),
                                   .nonce = 0x0102030405060708ULL,
                                   .rate = 48000,
                                   .port = 40000,
                                   .channels_out = 2,
                                   .channels_in = 2,
                                   .beacon_flag = 1,
                                   .name = wire::Name("Corvel Link Stereo 4A2F")}},
        wire::Control{wire::Hold{.claim = 7, .name = wire::Name("follower on desk")}},
        wire::Control{wire::Granted{
            .claim = 7, .rate = 48000, .channels_out = 2, .channels_in = 2, .max_block = 65535}},
        wire::Control{wire::Refused{.claim = 7, .reason = wire::Refused::held_by_another}},
        wire::Control{wire::Resend{.claim = 7, .from = 1'000'000, .to = 1'000'170}},
        wire::Control{wire::Missing{.claim = 7, .dry = 12, .holes = 340}},
        wire::Control{wire::Release{.claim = 7}},
        wire::Control{wire::Rename{.instance = instance_id(), .name = wire::Name("Drums")}},
        wire::Control{wire::Reassign{.instance = instance_id(), .new_instance = {}}},
        wire::Control{wire::Kind25{.at8 = 1, .at12 = 2, .at16 = 3, .at20 = 4}},
        wire::Control{wire::Kind26{.at8 = 1, .at24 = 5, .name = wire::Name("k26")}},
        wire::Control{wire::Ask{.claim = 7, .sequence = 3, .leeway = 480}},
        wire::Control{wire::Report{.claim = 7,
                                   .version = 12,
                                   .leeway_base = 480,
                                   .leeway = 512,
                                   .leeway_min = 64,
                                   .leeway_max = 48000,
                                   .report_flags = wire::Report::flag_margin,
                                   .ask_seq = 3,
                                   .ask_code = wire::Report::code_applied,
                                   .margin = -250,
                                   .late = 2,
                                   .missed = 9}},
    };
    return table;
}

const char* const control_names[] = {"beacon",  "hold",    "granted", "refused",  "resend",
                                     "missing", "release", "rename",  "reassign", "kind25",
                                     "kind26",  "ask",     "report"};

void encode_control(benchmark::State& state) {
    const wire::Control& message = controls().at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(control_names[message.index()]);
    wire::Bytes out;
    out.reserve(wire::max_datagram);
    for (auto _ : state) {
        message.encode(out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void decode_control(benchmark::State& state) {
    const wire::Control& message = controls().at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(control_names[message.index()]);
    wire::Bytes bytes;
    message.encode(bytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        auto packet = wire::decode(bytes);
        benchmark::DoNotOptimize(packet);
    }
    if (!wire::decode(bytes)) state.SkipWithError("the message did not decode");
}

wire::DataHeader tick_header() {
    return wire::DataHeader{.kind = wire::DataKind::tick,
                            .claim = 7,
                            .sequence = 1234,
                            .first_frame = 1'000'000,
                            .frames = 256,
                            .buffered = 700,
                            .latency = 512};
}

wire::DataHeader audio_header(bool silent) {
    return wire::DataHeader{.kind = wire::DataKind::audio,
                            .channels = 2,
                            .claim = 7,
                            .sequence = 99,
                            .first_frame = 1'000'000,
                            .frames = 170,
                            .flags = silent ? wire::flag_silence : std::uint16_t{0}};
}

void encode_tick(benchmark::State& state) {
    const wire::DataHeader header = tick_header();
    wire::Bytes out;
    out.reserve(wire::max_datagram);
    for (auto _ : state) {
        wire::encode(out, header, {});
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void decode_tick(benchmark::State& state) {
    wire::Bytes bytes;
    wire::encode(bytes, tick_header(), {});
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        auto packet = wire::decode(bytes);
        benchmark::DoNotOptimize(packet);
    }
}

// 170 stereo frames (a 1400-byte datagram), or the same header as a silence packet.
void encode_audio(benchmark::State& state) {
    const bool silent = state.range(0) != 0;
    const wire::DataHeader header = audio_header(silent);
    const std::vector<float> samples(silent ? 0 : 170 * 2, 0.25f);
    wire::Bytes out;
    out.reserve(wire::max_datagram);
    for (auto _ : state) {
        wire::encode(out, header, samples);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void decode_audio(benchmark::State& state) {
    const bool silent = state.range(0) != 0;
    const std::vector<float> samples(silent ? 0 : 170 * 2, 0.25f);
    wire::Bytes bytes;
    wire::encode(bytes, audio_header(silent), samples);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        auto packet = wire::decode(bytes);
        benchmark::DoNotOptimize(packet);
    }
}

BENCHMARK(encode_control)->Name("wire_encode_control")->DenseRange(0, 12);
BENCHMARK(decode_control)->Name("wire_decode_control")->DenseRange(0, 12);
BENCHMARK(encode_tick)->Name("wire_encode_tick");
BENCHMARK(decode_tick)->Name("wire_decode_tick");
BENCHMARK(encode_audio)->Name("wire_encode_audio_170x2")->Arg(0)->Arg(1);
BENCHMARK(decode_audio)->Name("wire_decode_audio_170x2")->Arg(0)->Arg(1);

}  // namespace
