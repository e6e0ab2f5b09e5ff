// The real-time and per-packet paths must not allocate once warm: the audio thread may
// never, and the network threads must not for every datagram.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "alloc_counter.hpp"
#include "corvellink/history.hpp"
#include "corvellink/ring.hpp"
#include "corvellink/wire.hpp"

namespace corvellink {
namespace {

using test::CountAllocations;

// Allocations made by `f` on this thread.
template <class F>
std::size_t allocations_in(F&& f) {
    // The scope has to exist before f runs and is read while still alive, so the count covers the
    // call and nothing made earlier.
    CountAllocations scope;
    f();
    return scope.count();
}

// The other tests expect a count of zero, which would also pass if the counter saw nothing. This
// one shows that it does count, and that an empty call gives zero.
TEST(NoAlloc, CounterSeesAllocations) {
    std::vector<int> v;
    EXPECT_GT(allocations_in([&] { v.push_back(1); }), 0u);
    EXPECT_EQ(allocations_in([] {}), 0u);
    // Nested scopes: the inner one ends without switching the outer one off.
    CountAllocations outer;
    { const CountAllocations inner; }
    // Growing to 1000 elements forces a reallocation after inner has ended. If the end of inner
    // had stopped the counting, outer would still read zero here.
    v.resize(1000);
    EXPECT_GT(outer.count(), 0u);
}

TEST(NoAlloc, RingOperations) {
    ring::Ring ring(2, 1024);
    std::vector<float> interleaved(170 * 2, 0.5f);
    std::vector<float> left(170, 0.25f);
    std::vector<float> right(170, -0.25f);
    const std::vector<float> one_frame{1.0f, -1.0f};
    const std::vector<const float*> planes{left.data(), right.data()};
    std::vector<ring::Range> holes;
    // The capacity is reserved up front, so filling the vector with max_holes entries inside the
    // measured loop needs no growth.
    holes.reserve(ring::max_holes);

    // Warm: every path once.
    ring.write(0, interleaved);
    ring.write_silence(170, 170);
    ring.write_planar(340, planes, 170);
    ring.holes(holes);

    // The warm-up covers frames 0 to 509, so starting at 1000 leaves it behind. Each round then
    // moves on by 1024 and touches frames no earlier round wrote.
    std::uint64_t next = 1000;
    std::size_t held = 0;
    const std::size_t n = allocations_in([&] {
        for (int i = 0; i < 100; ++i) {
            ring.raise_floor(next);
            ring.write(next, interleaved);
            ring.write(next, interleaved);  // repeats
            ring.write_silence(next + 170, 170);
            ring.write_planar(next + 340, planes, 170);
            // Gaps below top, so that holes fills all eight entries.
            for (std::uint64_t g = 0; g < 9; ++g)
                ring.write(next + 600 + 2 * g, one_frame);
            // The written parts end at next + 510, and nine single frames follow at next + 600,
            // 602 and so on to 616. That leaves one gap of 90 frames and eight of one frame, nine
            // in all, which is more than the eight entries can take.
            ring.holes(holes);
            held += ring.held_from(next, 1024);
            next += 1024;
        }
    });
    EXPECT_EQ(n, 0u);
    // These two checks show that the loop did real work: a ring that stored nothing would also
    // allocate nothing.
    EXPECT_EQ(holes.size(), ring::max_holes);
    EXPECT_GT(held, 0u);
}

TEST(NoAlloc, WireEncodeAndDecode) {
    const std::vector<float> samples(170 * 2, 0.125f);
    wire::DataHeader audio;
    audio.channels = 2;
    audio.frames = 170;
    wire::DataHeader tick;
    tick.kind = wire::DataKind::tick;
    tick.frames = 512;

    // Beacon has to stay first, because controls.front() is what sizes the control buffer below.
    const std::vector<wire::Control> controls{
        wire::Beacon{},  wire::Hold{},    wire::Granted{}, wire::Refused{},  wire::Resend{0, 1, 2},
        wire::Missing{}, wire::Release{}, wire::Rename{},  wire::Reassign{}, wire::Kind25{},
        wire::Kind26{},  wire::Ask{},     wire::Report{},
    };

    wire::Bytes data;
    wire::Bytes control;
    wire::encode(data, audio, samples);  // warm: the largest data packet
    // Copies are taken because the next encode reuses the same buffer.
    const wire::Bytes audio_bytes = data;
    wire::encode(data, tick, {});
    const wire::Bytes tick_bytes = data;
    controls.front().encode(control);  // warm: Beacon is the longest control message
    const wire::Bytes beacon_bytes = control;
    // A packet one byte short takes the failing path of decode, which must not allocate either. It
    // is cut before the spans are formed, as they keep the size they were made with.
    wire::Bytes bad = audio_bytes;
    bad.pop_back();
    const std::span<const std::uint8_t> datagrams[] = {audio_bytes, tick_bytes, beacon_bytes, bad};

    std::size_t decoded = 0;
    const std::size_t n = allocations_in([&] {
        for (int i = 0; i < 100; ++i) {
            wire::encode(data, audio, samples);
            wire::encode(data, tick, {});
            for (const wire::Control& c : controls)
                c.encode(control);
            for (const auto d : datagrams) {
                if (wire::decode(d)) ++decoded;
            }
        }
    });
    EXPECT_EQ(n, 0u);
    // Three of the four datagrams are valid, so 100 rounds give 300. A higher count would mean
    // that the short packet was accepted.
    EXPECT_EQ(decoded, 300u);
}

TEST(NoAlloc, SenderFromTheFirstPacket) {
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice);
        history::Sender sender(2, 5, 1400);
        sender.set_twice(twice);
        history::Counters counters;
        std::size_t bytes = 0;
        const auto send = [&](std::span<const std::uint8_t> datagram) { bytes += datagram.size(); };
        std::vector<float> taken(history::max_taken_frames * 2, 0.0f);
        // One non-zero sample keeps the block from being all zeros.
        taken[3] = 1.0f;
        const std::vector<float> full(170 * 2, 0.5f);

        // Cold: the packet buffer was sized when the sender was made.
        const std::size_t n = allocations_in([&] {
            // The calls follow on without a gap: frames 0 to 169, silence from 170 to 269, then
            // ten sends starting at 270.
            sender.packet(0, 170, full, 0, counters, send);
            sender.packet(170, 100, {}, wire::flag_silence, counters, send);
            for (std::uint64_t f = 270; f < 270 + 10 * 1024; f += 1024) {
                sender.send(f, taken, counters, send);
            }
        });
        EXPECT_EQ(n, 0u);
        EXPECT_GT(bytes, 0u);
        EXPECT_GT(counters.packets, 0u);
    }
}

}  // namespace
}  // namespace corvellink
