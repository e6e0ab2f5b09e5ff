// What an instance sends to its follower, arbitrary, through the follower's handling of it:
// the wire decoder, then ticks into the streamer and the tick lag, resend requests into the
// streamer's history, returned audio into the recorder, and loss reports, reports, grants
// and refusals decoded and read, the way a follower session dispatches them. The session
// itself owns a socket, so its dispatch is repeated here over the same public pieces.
// Beyond not crashing: everything the streamer sends is one of our audio packets within the
// range it says it sent (or was asked for again), counters only grow, and the recorder's
// file grows by no more than its window per packet.
//
// Input: records of [control byte][length, 2 bytes little-endian][datagram]; the control
// byte moves the arrival clock ahead by that many hundred microseconds.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "corvellink/follower/returned.hpp"
#include "corvellink/follower/source.hpp"
#include "corvellink/follower/stream.hpp"
#include "corvellink/follower/tick_lag.hpp"
#include "corvellink/wire.hpp"

namespace {

using namespace corvellink;
using namespace corvellink::follower;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_follower_decode: %s\n", what);
        std::abort();
    }
}

constexpr std::uint32_t claim = 7;
constexpr std::uint8_t channels = 2;
constexpr std::uint32_t rate = 8000;  // a small recorder window keeps runs fast

// Frame numbers as samples, so that a resent frame can be told from another.
class CountingSource : public Source {
  public:
    void render(std::uint64_t frame, std::uint64_t, std::span<float> out) noexcept override {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<float>((frame + i / channels) % 1024) / 1024.0F;
    }
};

struct Sent {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool repeat = false;
    std::uint64_t packets = 0;
    std::uint64_t frames = 0;
};

const std::string& wav_path() {
    static const std::string path =
        "/tmp/fuzz_follower_decode." + std::to_string(::getpid()) + ".wav";
    return path;
}

StreamCounts counts_floor(const StreamCounts& a, const StreamCounts& b) {
    check(b.frames_sent >= a.frames_sent && b.packets_sent >= a.packets_sent &&
              b.frames_skipped >= a.frames_skipped && b.resends_asked >= a.resends_asked &&
              b.resends_answered >= a.resends_answered && b.resend_requests >= a.resend_requests,
          "a stream counter went back");
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CountingSource source;
    Sent sent;
    const auto on_send = [&](std::span<const std::uint8_t> datagram) {
        check(datagram.size() <= Streamer::max_bytes, "a datagram too large");
        const auto packet = wire::decode(datagram);
        check(packet && std::holds_alternative<wire::Audio>(*packet), "sent a non-audio packet");
        const auto& h = std::get<wire::Audio>(*packet).header;
        check(h.claim == claim && h.channels == channels && h.frames > 0, "sent a foreign packet");
        check(h.first_frame >= sent.from && h.first_frame + h.frames <= sent.to,
              "sent frames outside the range");
        check(((h.flags & wire::flag_repeat) != 0) == sent.repeat, "repeat flag");
        ++sent.packets;
        sent.frames += h.frames;
    };
    StreamOptions options;
    options.channels = channels;
    options.claim = claim;
    options.margin = 64;
    options.max_ahead = 4096;
    options.history = 4096;
    Streamer streamer(options, source, on_send);
    TickLag lag(rate);
    ReturnedRecorder recorder(wav_path(), rate, channels);

    std::uint64_t now = 1'000'000'000;
    std::uint64_t audio_packets = 0;
    StreamCounts counts;
    std::span<const std::uint8_t> input(data, size);
    while (input.size() >= 3) {
        now += std::uint64_t{input[0]} * 100'000;
        const std::size_t length =
            std::min<std::size_t>(input[1] | (std::size_t{input[2]} << 8), input.size() - 3);
        const auto datagram = input.subspan(3, length);
        input = input.subspan(3 + length);

        const auto packet = wire::decode(datagram);
        if (!packet) continue;
        if (const auto* tick = std::get_if<wire::Tick>(&*packet)) {
            const auto& h = tick->header;
            if (h.claim != claim) continue;
            lag.add(now, h.first_frame);
            const std::uint64_t next = streamer.planner().next_frame();
            sent = {.from = next, .to = UINT64_MAX};
            const PlanRange range = streamer.on_tick(TickInfo{h.first_frame, h.frames, h.latency});
            check(sent.frames == range.frames(), "sent other than the range");
        } else if (const auto* audio = std::get_if<wire::Audio>(&*packet)) {
            if (audio->header.claim != claim) continue;
            const auto before = recorder.frames();
            const auto dropped = recorder.frames_dropped();
            recorder.on_audio(*audio);
            ++audio_packets;
            check(recorder.frames_dropped() >= dropped, "dropped frames went back");
            check(recorder.frames() >= before, "the recording shrank");
            // The window is two seconds, rounded up to a power of two.
            check(recorder.frames() - before <= 8 * std::uint64_t{rate} + audio->header.frames,
                  "the recording grew by more than its window");
        } else if (const auto* control = std::get_if<wire::Control>(&*packet)) {
            if (const auto* resend = std::get_if<wire::Resend>(control)) {
                if (resend->claim != claim) continue;
                sent = {.from = resend->from, .to = resend->to, .repeat = true};
                const auto answered = streamer.on_resend(resend->from, resend->to);
                check(answered == sent.frames, "answered other than sent");
                check(resend->to <= resend->from || answered <= resend->to - resend->from,
                      "answered more than asked");
            }
            // Missing, Report, Granted and Refused carry figures a session only stores.
        }
        counts = counts_floor(counts, streamer.counts());
    }
    (void)lag.figures();
    recorder.close();
    return 0;
}
