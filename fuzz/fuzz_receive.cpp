// Datagram sequences into the receive thread's handler of an in-process clock end whose
// claim is already held, on a clock the input moves. After every datagram the incoming ring
// and the counters must still agree: nothing stored beyond the ring's window, every stored
// frame below the top, counters that only grow and move by no more than one packet's frames,
// nothing stored from anyone but the holder.
//
// Input: records of [control byte][length, 2 bytes little-endian][datagram]. Control bits
// 0-1 pick the sender (0: the first holder's address; others: strangers, who may claim once
// the holder falls silent), bits 2-4 move the
// clock ahead by 0, 1, 10, 100, 250, 1000, 3000 or 10000 ms, bits 5-7 raise the ring's floor
// (as the audio thread would) by that many eighths of the ring, at most to its top.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "clock_end/rx.hpp"
#include "corvellink/clock_end/audio_record.hpp"
#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/clock_end/config.hpp"
#include "corvellink/clock_end/host.hpp"
#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"
#include "rig_config.hpp"

namespace {

using namespace corvellink;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_receive: %s\n", what);
        std::abort();
    }
}

class FuzzHost : public clock_end::Host {
  public:
    std::uint64_t now_ns() override { return now; }
    bool promote(std::uint32_t) override { return true; }
    bool stopping() override { return false; }
    void on_tick() override {}
    void stopped() override {}
    void event(const clock_end::Event&) override {}

    std::uint64_t now = 1'000'000'000;
};

constexpr std::uint32_t holder_claim = 7;
constexpr std::size_t ring_frames = 1024;
constexpr std::array<std::uint64_t, 8> steps_ms{0, 1, 10, 100, 250, 1000, 3000, 10000};

// Replies to Holds go out of this socket, to the senders' ports on loopback: its own port,
// so nothing is ever sent anywhere else.
struct Wiring {
    net::Socket socket;
    std::uint16_t port = 0;
};

const Wiring& wiring() {
    static Wiring w = [] {
        Wiring made;
        check(!net::open(0, made.socket) && !made.socket.local_port(made.port), "socket");
        return made;
    }();
    return w;
}

// The receive tests' clock end, its replies going to the wiring's own port.
clock_end::Config config() {
    clock_end::Config c = test::rig_config();
    c.thread_tag = "fuzz";
    c.ports = {wiring().port};
    return c;
}

struct Figures {
    std::uint64_t floor, top, packets, written, repeated, ahead, late, repaired, claims, releases;
};

Figures figures(const clock_end::ClockEndState& dev) {
    const auto& ring = dev.counted->ring;
    const auto& s = *dev.status;
    const auto r = std::memory_order_relaxed;
    return {ring.floor(),
            ring.top(),
            dev.stats.packets_in.load(r),
            dev.stats.frames_written.load(r),
            dev.stats.frames_repeated.load(r),
            dev.stats.frames_ahead.load(r),
            s.late.load(r),
            s.repaired.load(r),
            dev.stats.claims.load(r),
            dev.stats.releases.load(r)};
}

void check_ring(const clock_end::ClockEndState& dev) {
    const auto& ring = dev.counted->ring;
    const std::uint64_t floor = ring.floor();
    const std::uint64_t top = ring.top();
    check(floor <= top, "floor above top");
    check(top - floor <= ring.capacity(), "top beyond the window");
    for (std::uint64_t f = floor; f < floor + ring.capacity(); ++f) {
        if (ring.holds(f)) check(f < top, "a frame held at or above top");
    }
    check(dev.arrival_count.load() <= dev.arrivals.size(), "arrival records overrun");
}

std::uint64_t frames_of(std::span<const std::uint8_t> datagram) {
    const auto packet = wire::decode(datagram);
    if (!packet) return 0;
    if (const auto* audio = std::get_if<wire::Audio>(&*packet)) return audio->header.frames;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Wiring& w = wiring();
    auto host = std::make_shared<FuzzHost>();
    auto counted = std::make_shared<clock_end::AudioRecord>(std::uint8_t{2}, ring_frames);
    clock_end::ClockEndState dev(config(), host, counted, w.port);
    clock_end::RxState state;

    // The holder claims first.
    const net::Endpoint holder{net::loopback, w.port};
    wire::Bytes hold;
    wire::Control{wire::Hold{holder_claim, 1, wire::Name("holder"), 0, 0}}.encode(hold);
    clock_end::handle_datagram(dev, state, w.socket, hold, holder);
    check(dev.claim.holder().has_value(), "the holder's claim was not granted");

    std::span<const std::uint8_t> input(data, size);
    Figures last = figures(dev);
    while (input.size() >= 3) {
        const std::uint8_t control = input[0];
        const std::size_t length =
            std::min<std::size_t>(input[1] | (std::size_t{input[2]} << 8), input.size() - 3);
        const auto datagram = input.subspan(3, length);
        input = input.subspan(3 + length);

        host->now += steps_ms[(control >> 2) & 7] * 1'000'000;
        const std::uint64_t raise = ring_frames / 8 * ((control >> 5) & 7);
        if (raise != 0) {
            auto& ring = counted->ring;
            ring.raise_floor(std::min(ring.top(), ring.floor() + raise));
        }
        // Strangers share the loopback address but not the port.
        const net::Endpoint from{net::loopback, static_cast<std::uint16_t>(w.port + (control & 3))};
        const Figures before = figures(dev);
        clock_end::handle_datagram(dev, state, w.socket, datagram, from);
        const Figures now = figures(dev);

        check(now.floor >= last.floor && now.top >= last.top, "the ring went back");
        check(now.packets >= before.packets && now.packets <= before.packets + 1, "packets_in");
        check(now.written >= before.written && now.repeated >= before.repeated &&
                  now.ahead >= before.ahead && now.claims >= before.claims &&
                  now.releases >= before.releases,
              "a counter went back");
        // A fresh claim starts its stream's figures again; nothing else lowers them.
        const bool fresh_claim = now.claims > before.claims;
        check(fresh_claim || (now.late >= before.late && now.repaired >= before.repaired),
              "a stream figure went back without a fresh claim");
        const std::uint64_t frames = frames_of(datagram);
        check(now.written - before.written + now.repeated - before.repeated + now.ahead -
                      before.ahead <=
                  frames,
              "more frames counted than the packet had");
        if (now.packets == before.packets) {
            check(now.top == before.top && now.written == before.written, "stored unaccepted");
        }
        if (now.packets != before.packets) {
            // Just heard, so asking for the holder expires nothing.
            const auto claim = dev.claim.holder();
            check(claim && claim->addr == from,
                  "audio accepted from someone who does not hold the claim");
        }
        check_ring(dev);
        last = now;
    }
    return 0;
}
