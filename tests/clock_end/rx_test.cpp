// The receive thread: the loop on a real socket, and the holder's audio through it into the
// incoming ring with its tallies, stream marks, gaps, margins and arrival records.

#include "clock_end/rx.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "block_driver.hpp"
#include "eventually.hpp"
#include "rx_rig.hpp"

namespace corvellink::clock_end {
namespace {

using test::frame_pattern;
using test::Peer;
using test::RxRig;

// Nanoseconds in a millisecond: the test host's clock and the gap counters are in nanoseconds,
// while margins are in microseconds.
constexpr std::uint64_t ms = 1'000'000;
// What an arrival record's margin holds when there was no block clock to measure against. No real
// margin reaches it: margin_us divides by 1000, so its results stay far above the smallest int64.
constexpr std::int64_t no_margin_record = std::numeric_limits<std::int64_t>::min();

// A claim held by `holder`; the tests send its audio.
class RxAudio : public ::testing::Test {
  protected:
    static constexpr std::uint32_t claim_id = 0xC1A1;

    // rig.claim asserts inside a void function, which ends that function alone. The wrapper passes
    // a refused claim on as a failed set-up, so no test body runs without its claim.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(rig.claim(holder, claim_id, "Quill")); }

    // The samples are computed from the absolute frame number, so sending the same range again
    // repeats it bit for bit, and a check can rebuild the expected data with frame_pattern instead
    // of keeping a copy.
    void send(std::uint64_t first, std::size_t frames, std::uint16_t flags = 0) {
        rig.send_audio(holder, claim_id, first, frame_pattern(first, frames), flags);
    }

    // True when the ring holds exactly these interleaved samples from `first` on.
    [[nodiscard]] bool ring_holds(std::uint64_t first, std::span<const float> samples) const {
        // Compares bytes rather than floats: with == a stored +0.0 would pass for -0.0, and a NaN
        // would never match itself. holds() is asked before a frame's samples are read, so a slot
        // with another turn's frame fails here instead of being compared.
        const ring::Ring& ring = rig.counted->ring;
        const std::size_t channels = ring.channels();
        for (std::size_t f = 0; f < samples.size() / channels; ++f) {
            if (!ring.holds(first + f)) return false;
            if (std::memcmp(ring.frame_samples(first + f), &samples[f * channels],
                            channels * sizeof(float)) != 0) {
                return false;
            }
        }
        return true;
    }

    RxRig rig;
    Peer holder;
};

TEST_F(RxAudio, HolderAudioIsStoredBitExactAndStartsTheStream) {
    std::vector<float> samples = frame_pattern(1000, 170);
    // Values a conversion would not keep.
    samples[0] = -0.0f;
    samples[1] = std::numeric_limits<float>::denorm_min();
    samples[2] = std::bit_cast<float>(0x7FC01234U);  // a NaN with a payload
    samples[339] = std::numeric_limits<float>::infinity();
    rig.send_audio(holder, claim_id, 1000, samples);
    rig.sync();

    EXPECT_TRUE(ring_holds(1000, samples));
    EXPECT_FALSE(rig.counted->ring.holds(999));
    EXPECT_FALSE(rig.counted->ring.holds(1170));
    ClockEndState& dev = *rig.dev;
    EXPECT_EQ(dev.stats.packets_in.load(), 1u);
    EXPECT_EQ(dev.stats.frames_written.load(), 170u);
    EXPECT_EQ(dev.stats.frames_repeated.load(), 0u);
    EXPECT_EQ(dev.stats.frames_ahead.load(), 0u);
    EXPECT_EQ(dev.stream_tag.load(), stream_tag_present | claim_id);
    EXPECT_EQ(dev.arrival_pos.load(), 1170u);
    EXPECT_EQ(rig.counted->total_from.load(), 1000u);
    EXPECT_EQ(rig.counted->count_from.load(), 1000u);
    EXPECT_NE(dev.gap_start.load(), 0u);

    // The stream goes on: the marks stay at its first frame.
    send(1170, 170);
    rig.sync();
    EXPECT_TRUE(ring_holds(1170, frame_pattern(1170, 170)));
    EXPECT_EQ(dev.stats.packets_in.load(), 2u);
    EXPECT_EQ(dev.stats.frames_written.load(), 340u);
    EXPECT_EQ(dev.arrival_pos.load(), 1340u);
    EXPECT_EQ(rig.counted->count_from.load(), 1000u);
    EXPECT_EQ(rig.status().late.load(), 0u);
}

TEST(RxForeignAudio, IsDroppedWithoutDisturbingTheRunningStream) {
    constexpr std::uint32_t id = 0xC1A1;
    struct Case {
        const char* what;
        bool other_port;
        std::uint32_t claim;
        std::uint8_t channels;
    };
    const Case cases[] = {
        {"holder's claim id from another port", true, id, 2},
        {"wrong claim id", false, id + 1, 2},
        {"mono into a stereo ring", false, id, 1},
        {"four channels into a stereo ring", false, id, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RxRig rig;
        Peer holder;
        Peer other;
        ASSERT_NO_FATAL_FAILURE(rig.claim(holder, id, "Quill"));
        rig.send_audio(holder, id, 0, frame_pattern(0, 170));
        rig.sync();
        ClockEndState& dev = *rig.dev;
        const std::uint64_t gap_start = dev.gap_start.load();

        rig.host->advance(100 * ms);  // a gap would show if the packet were taken
        rig.send_audio(c.other_port ? other : holder, c.claim, 170,
                       frame_pattern(170, 170, c.channels), 0, c.channels);
        rig.sync();
        EXPECT_FALSE(rig.counted->ring.holds(170));
        EXPECT_EQ(dev.stats.packets_in.load(), 1u);
        EXPECT_EQ(dev.stats.frames_written.load(), 170u);
        EXPECT_EQ(dev.gap_start.load(), gap_start);
        EXPECT_EQ(dev.stats.gaps_50ms.load(), 0u);
        EXPECT_EQ(dev.arrival_pos.load(), 170u);
        EXPECT_EQ(dev.arrival_count.load(), 1u);
        EXPECT_EQ(dev.stream_tag.load(), stream_tag_present | id);
        EXPECT_FALSE(other.receive(std::chrono::milliseconds(10))) << "dropped without answer";

        rig.send_audio(holder, id, 170, frame_pattern(170, 170));
        rig.sync();
        EXPECT_TRUE(rig.counted->ring.holds(339));
        EXPECT_EQ(dev.stats.packets_in.load(), 2u);
        EXPECT_EQ(rig.counted->count_from.load(), 0u);
    }
}

TEST_F(RxAudio, SilencePacketWritesZeroFramesAsFreshData) {
    rig.send_silence(holder, claim_id, 0, 480);
    rig.sync();
    EXPECT_EQ(rig.dev->stats.frames_written.load(), 480u);
    EXPECT_EQ(rig.dev->stream_tag.load(), stream_tag_present | claim_id);
    EXPECT_EQ(rig.counted->count_from.load(), 0u);
    EXPECT_TRUE(ring_holds(0, std::vector<float>(2 * 480, 0.0f)));
    EXPECT_FALSE(rig.counted->ring.holds(480));

    // Silence really clears a slot that held sound one ring turn earlier.
    send(480, 480);
    rig.sync();
    rig.counted->ring.raise_floor(960);  // the test plays the reader
    const std::uint64_t next_turn = 480 + rig.counted->ring.capacity();
    rig.send_silence(holder, claim_id, next_turn, 480);
    rig.sync();
    EXPECT_TRUE(ring_holds(next_turn, std::vector<float>(2 * 480, 0.0f)));
}

TEST_F(RxAudio, DuplicatePacketCountsRepeatsAndLeavesTheStreamTag) {
    send(0, 170);
    send(0, 170);
    rig.sync();
    EXPECT_EQ(rig.dev->stats.packets_in.load(), 2u);
    EXPECT_EQ(rig.dev->stats.frames_written.load(), 170u);
    EXPECT_EQ(rig.dev->stats.frames_repeated.load(), 170u);

    // A new claim clears the tag; a packet of nothing but repeats does not set it, nor start
    // a stream.
    holder.send(wire::Control{wire::Release{claim_id}}, rig.target());
    ASSERT_NO_FATAL_FAILURE(rig.claim(holder, claim_id + 1, "Quill"));
    rig.send_audio(holder, claim_id + 1, 0, frame_pattern(0, 170));
    rig.sync();
    EXPECT_EQ(rig.dev->stats.frames_repeated.load(), 340u);
    EXPECT_EQ(rig.dev->stream_tag.load(), 0u);
    EXPECT_EQ(rig.counted->count_from.load(), unset);
    EXPECT_EQ(rig.counted->total_from.load(), unset);
}

TEST_F(RxAudio, RepeatFlagCountsTheFramesItRepaired) {
    send(0, 100);
    send(200, 100);  // 100 ... 199 went missing
    send(100, 100, wire::flag_repeat);
    rig.sync();
    EXPECT_EQ(rig.status().repaired.load(), 100u);
    EXPECT_TRUE(ring_holds(100, frame_pattern(100, 100)));

    send(0, 100, wire::flag_repeat);  // held already: nothing repaired
    send(300, 100);                   // new, but no repeat
    rig.sync();
    EXPECT_EQ(rig.status().repaired.load(), 100u);
    EXPECT_EQ(rig.dev->stats.frames_repeated.load(), 100u);
    EXPECT_EQ(rig.dev->stats.frames_written.load(), 400u);
}

TEST_F(RxAudio, LateFramesCountOnlyOnceTheStreamRuns) {
    rig.counted->ring.raise_floor(1000);  // the host has played up to frame 1000
    send(0, 100);
    rig.sync();
    EXPECT_EQ(rig.status().late.load(), 0u) << "a stream's first packet is late by choice";
    EXPECT_EQ(rig.counted->count_from.load(), 0u);
    EXPECT_EQ(rig.dev->stats.frames_written.load(), 0u);

    send(0, 100);
    send(950, 100);  // half late, half stored
    rig.sync();
    EXPECT_EQ(rig.status().late.load(), 150u);
    EXPECT_EQ(rig.dev->stats.frames_written.load(), 50u);
    const std::vector<float> sent = frame_pattern(950, 100);
    EXPECT_TRUE(ring_holds(1000, std::span(sent).subspan(100)));
}

TEST_F(RxAudio, FramesBeyondTheWindowAreCountedButStartNoStream) {
    const std::uint64_t beyond = rig.counted->ring.capacity();
    send(beyond, 170);
    rig.sync();
    EXPECT_EQ(rig.dev->stats.frames_ahead.load(), 170u);
    EXPECT_EQ(rig.dev->stats.frames_written.load(), 0u);
    EXPECT_EQ(rig.dev->stream_tag.load(), stream_tag_present | claim_id) << "still fresh data";
    EXPECT_EQ(rig.counted->count_from.load(), unset);
    EXPECT_EQ(rig.dev->arrival_pos.load(), 0u);
    EXPECT_FALSE(rig.counted->ring.holds(beyond));
}

TEST_F(RxAudio, GapsBetweenHolderPacketsFillTheBuckets) {
    ClockEndState& dev = *rig.dev;
    send(0, 48);
    rig.sync();
    EXPECT_EQ(dev.stats.gap_max.load(), 0u) << "the first packet has nothing to measure from";

    // Host time moves on by these steps; the real time between two packets adds a little.
    std::uint64_t frame = 48;
    for (const std::uint64_t step : {30 * ms, 60 * ms, 300 * ms, 1200 * ms}) {
        rig.host->advance(step);
        send(frame, 48);
        frame += 48;
        rig.sync();
    }
    EXPECT_EQ(dev.stats.gaps_50ms.load(), 3u);
    EXPECT_EQ(dev.stats.gaps_100ms.load(), 2u);
    EXPECT_EQ(dev.stats.gaps_200ms.load(), 2u);
    EXPECT_EQ(dev.stats.gaps_500ms.load(), 1u);
    EXPECT_EQ(dev.stats.gaps_1s.load(), 1u);
    EXPECT_GE(dev.stats.gap_max.load(), 1200 * ms);
    EXPECT_LT(dev.stats.gap_max.load(), 1290 * ms);
    EXPECT_EQ(dev.stats.gap_max_recent.load(), dev.stats.gap_max.load());
}

TEST_F(RxAudio, MarginIsMeasuredOnlyOnceTheBlockClockRuns) {
    ClockEndState& dev = *rig.dev;
    Status& status = rig.status();
    send(0, 100);
    send(100, 100);
    rig.sync();
    EXPECT_EQ(dev.stats.margin_min.load(), no_margin) << "no host block yet";
    EXPECT_EQ(status.margin_since_claim.load(), no_margin);
    EXPECT_EQ(dev.arrivals[1].margin_us.load(), no_margin_record);

    // The host played frame 0 at block_ns; frame 48000 is due one second later.
    const std::uint64_t block_ns = rig.host->now_ns();
    rig.counted->write_block_clock(BlockClock{0, block_ns, 256});
    const std::int64_t due = static_cast<std::int64_t>(block_ns + 1'000'000'000);
    const auto before = static_cast<std::int64_t>(rig.host->now_ns());
    send(48000, 100);
    rig.sync();
    const auto after = static_cast<std::int64_t>(rig.host->now_ns());
    const std::int64_t margin = dev.stats.margin_min.load();
    EXPECT_LE(margin, (due - before) / 1000);
    EXPECT_GE(margin, (due - after) / 1000);
    EXPECT_EQ(status.margin_since_claim.load(), margin);
    EXPECT_EQ(status.margin_since_report.load(), margin);
    EXPECT_EQ(dev.arrivals[2].margin_us.load(), margin);

    // A later block makes new packets late: negative margins lower the minima; a packet
    // that writes nothing does not.
    rig.counted->write_block_clock(BlockClock{96000, block_ns, 256});
    send(0, 100);  // repeats only
    rig.sync();
    EXPECT_EQ(dev.stats.margin_min.load(), margin);
    EXPECT_LT(dev.arrivals[3].margin_us.load(), -1'900'000);
    send(200, 100);
    rig.sync();
    EXPECT_LT(dev.stats.margin_min.load(), -1'900'000);
    EXPECT_EQ(status.margin_since_claim.load(), dev.stats.margin_min.load());

    // The tick thread takes the report's minimum; the claim's stays.
    status.margin_since_report.exchange(no_margin);
    send(300, 100);
    rig.sync();
    EXPECT_LT(status.margin_since_report.load(), -1'900'000);
    EXPECT_EQ(status.margin_since_claim.load(), dev.stats.margin_min.load());

    // A new stream's first packet has a margin for its arrival record only.
    holder.send(wire::Control{wire::Release{claim_id}}, rig.target());
    ASSERT_NO_FATAL_FAILURE(rig.claim(holder, claim_id + 1, "Quill"));
    rig.counted->write_block_clock(BlockClock{0, block_ns, 256});
    rig.send_audio(holder, claim_id + 1, 40000, frame_pattern(40000, 100));
    rig.sync();
    EXPECT_EQ(dev.arrival_count.load(), 1u);
    EXPECT_GT(dev.arrivals[0].margin_us.load(), 0);
    EXPECT_EQ(status.margin_since_claim.load(), no_margin);
    EXPECT_EQ(status.margin_since_report.load(), no_margin);
}

TEST(RxBlockDriver, MarginsAppearOnceTheHostProcesses) {
    RxRig rig;
    Peer holder;
    ASSERT_NO_FATAL_FAILURE(rig.claim(holder, 9, "Quill"));
    rig.send_audio(holder, 9, 0, frame_pattern(0, 480));
    rig.send_audio(holder, 9, 480, frame_pattern(480, 480));
    rig.sync();
    EXPECT_EQ(rig.dev->stats.margin_min.load(), no_margin);

    test::BlockDriver driver(*rig.host, rig.counted, 2, 256, 48000);
    driver.start();
    ASSERT_TRUE(test::eventually([&] { return driver.blocks() >= 4; }));
    // Well ahead of the play position: arrives some 100 ms before it is due.
    const std::uint64_t ahead = rig.counted->play_pos.load() + 4800;
    rig.send_audio(holder, 9, ahead, frame_pattern(ahead, 480));
    rig.sync();
    driver.stop();
    const std::int64_t margin = rig.dev->stats.margin_min.load();
    EXPECT_NE(margin, no_margin);
    EXPECT_GT(margin, 0);
    EXPECT_LT(margin, 200'000);
    EXPECT_EQ(rig.status().margin_since_claim.load(), margin);
}

TEST(RxArrivals, TheFirst48PacketsOfEachStreamAreRecorded) {
    RxRig rig;
    Peer holder;
    ClockEndState& dev = *rig.dev;
    EXPECT_EQ(dev.arrival_count.load(), arrival_records) << "nothing to report before a stream";
    EXPECT_TRUE(dev.arrivals_sent.load());

    ASSERT_NO_FATAL_FAILURE(rig.claim(holder, 1, "Quill"));
    for (std::uint64_t k = 0; k < 50; ++k) {
        // Packet 10 comes twice: its second copy is recorded as repeats with the flag.
        const std::uint16_t flags = k == 11 ? wire::flag_repeat : 0;
        const std::uint64_t first = k == 11 ? 10 * 100 + 5000 : k * 100 + 5000;
        rig.send_audio(holder, 1, first, frame_pattern(first, 100), flags);
        if (k == 0) {
            rig.sync();
            EXPECT_EQ(dev.arrival_count.load(), 1u);
            EXPECT_FALSE(dev.arrivals_sent.load());
        }
    }
    rig.sync();
    EXPECT_EQ(dev.arrival_count.load(), arrival_records);
    EXPECT_EQ(dev.arrival_start.load(), 5000u);
    for (std::size_t i = 0; i < arrival_records; ++i) {
        SCOPED_TRACE(i);
        const ArrivalRecord& r = dev.arrivals[i];
        const Arrival a = unpack_arrival(r.offset.load(), r.margin_us.load(), r.packed.load());
        if (i == 11) {
            EXPECT_EQ(a, (Arrival{1000, no_margin_record, 0, 0, 100, true}));
        } else {
            EXPECT_EQ(a, (Arrival{i * 100, no_margin_record, 100, 0, 0, false}));
        }
    }
    // Packets 48 and 49 were not recorded.
    EXPECT_EQ(dev.stats.packets_in.load(), 50u);

    // The chores thread reported them; a new claim's stream starts a new set.
    dev.arrivals_sent.store(true);
    holder.send(wire::Control{wire::Release{1}}, rig.target());
    ASSERT_NO_FATAL_FAILURE(rig.claim(holder, 2, "Quill"));
    rig.send_audio(holder, 2, 20000, frame_pattern(20000, 100));
    rig.sync();
    EXPECT_EQ(dev.arrival_count.load(), 1u);
    EXPECT_EQ(dev.arrival_start.load(), 20000u);
    EXPECT_FALSE(dev.arrivals_sent.load());
    EXPECT_EQ(dev.arrivals[0].offset.load(), 0u);
}

// Datagrams that must be dropped without answer, as byte strings.
std::vector<wire::Bytes> malformed_datagrams() {
    std::vector<wire::Bytes> out;
    wire::Bytes hold;
    // One valid Hold is the base for the next cases. Each changes a single property, so a case
    // cannot pass because of some other defect.
    wire::Control{wire::Hold{1, 1, wire::Name("Quill"), 0, 0}}.encode(hold);
    out.push_back({});                                 // empty
    out.emplace_back(hold.begin(), hold.end() - 1);    // truncated
    out.emplace_back(hold.begin(), hold.begin() + 5);  // shorter than a header
    wire::Bytes longer = hold;
    longer.push_back(0);
    out.push_back(longer);  // one byte too many
    wire::Bytes magic = hold;
    magic[0] = 'X';
    out.push_back(magic);  // wrong magic
    wire::Bytes version = hold;
    version[4] = 2;
    out.push_back(version);  // wrong version
    wire::Bytes kind = hold;
    kind[5] = 29;
    out.push_back(kind);  // unknown kind
    wire::Bytes audio;
    wire::DataHeader header;
    header.channels = 2;
    header.claim = 1;
    // 2000 frames of 2 floats at 4 bytes are 16000 bytes, plus a 40-byte header. After the cut the
    // header announces more samples than the datagram has.
    header.frames = 2000;  // 16040 bytes: the socket cuts it to 9000
    const std::vector<float> samples(4000, 0.5f);
    wire::encode(audio, header, samples);
    out.push_back(audio);
    header.frames = 10;
    // 10 stereo frames need 20 floats. With the last byte removed the payload no longer matches
    // the frame count.
    wire::encode(audio, header, std::span(samples).first(20));
    audio.pop_back();
    out.push_back(audio);  // audio cut short
    // Messages meant for senders, and a tick.
    wire::Bytes granted;
    wire::Control{wire::Granted{1, 48000, 2, 2, 8192, 0}}.encode(granted);
    out.push_back(granted);
    wire::Bytes tick;
    header.kind = wire::DataKind::tick;
    header.channels = 0;
    wire::encode(tick, header, {});
    out.push_back(tick);
    // Random bytes, some behind a valid magic and version so they reach the kind checks.
    std::mt19937 rng(20261126);
    for (int i = 0; i < 64; ++i) {
        wire::Bytes junk(rng() % 200 + 1);
        for (auto& b : junk)
            b = static_cast<std::uint8_t>(rng());
        // The magic fills bytes 0 to 3, the version byte 4 and the kind byte 5, so shorter junk
        // has no room for them and stays fully random. The kinds drawn are 16 + 0 to 13, that is
        // 16 to 29.
        if (i % 2 == 0 && junk.size() >= 6) {
            std::copy(wire::magic.begin(), wire::magic.end(), junk.begin());
            junk[4] = wire::version;
            junk[5] = static_cast<std::uint8_t>(16 + rng() % 14);
        }
        out.push_back(junk);
    }
    return out;
}

TEST(RxLoop, MalformedDatagramsAreDroppedWithoutAnswer) {
    RxRig rig;
    Peer sender;
    for (const wire::Bytes& datagram : malformed_datagrams())
        sender.send(datagram, rig.target());
    rig.sync();
    EXPECT_FALSE(sender.receive(std::chrono::milliseconds(50)));
    EXPECT_FALSE(rig.dev->claim.holder());
    EXPECT_EQ(rig.dev->stats.packets_in.load(), 0u);
    EXPECT_EQ(rig.status().version.load(), 0u);
    EXPECT_FALSE(rig.status().requests.take_name());
    EXPECT_FALSE(rig.status().requests.take_id());

    // Still serving.
    const auto answer = rig.hold(sender, 1, "Quill");
    ASSERT_TRUE(answer && answer->control<wire::Granted>());
}

TEST(RxLoop, PromotesOnceAndEndsWhenTheHostStops) {
    RxRig rig;
    ASSERT_TRUE(test::eventually([&] { return rig.host->promotions.load() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    rig.host->request_stop();  // unwoken: the wait's own bound must end it
    rig.join();
    // One read timeout (100 ms) bounds it; allow a loaded machine plenty.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(rig.host->promotions.load(), 1);
}

TEST(RxLoop, EndsWhenTheDeviceIsStopped) {
    auto host = std::make_shared<test::TestHost>();
    auto counted = std::make_shared<AudioRecord>(2, 4096);
    net::Socket socket;
    std::uint16_t port = 0;
    ASSERT_FALSE(net::open(0, socket));
    ASSERT_FALSE(socket.set_read_timeout_ms(100));
    ASSERT_FALSE(socket.local_port(port));
    auto dev = std::make_shared<ClockEndState>(test::rig_config(), host, counted, port);
    std::atomic<bool> ended{false};
    std::thread rx([&] {
        rx_loop(dev, std::move(socket));
        ended = true;
    });
    dev->stop.store(true);
    EXPECT_TRUE(test::eventually([&] { return ended.load(); }, std::chrono::seconds(3)));
    rx.join();
    EXPECT_EQ(dev.use_count(), 1) << "the thread dropped its share";
}

// A read that fails for good (here: no descriptor at all) must neither spin the real-time
// thread nor outlast a stop. Every turn of the loop asks the host whether it stops.
TEST(RxLoop, AReadThatFailsForGoodPausesAndAStopEndsThePause) {
    struct CountingHost : test::TestHost {
        bool stopping() override {
            asked.fetch_add(1);
            return TestHost::stopping();
        }
        std::atomic<std::uint64_t> asked{0};
    };
    auto host = std::make_shared<CountingHost>();
    auto counted = std::make_shared<AudioRecord>(2, 4096);
    auto dev = std::make_shared<ClockEndState>(test::rig_config(), host, counted, std::uint16_t{0});
    std::atomic<bool> ended{false};
    std::thread rx([&] {
        rx_loop(dev, net::Socket());
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A pause of a millisecond gives about 300 turns; a spin gives hundreds of thousands.
    EXPECT_LT(host->asked.load(), 3000U);
    EXPECT_GT(host->asked.load(), 0U);

    dev->stop.store(true);
    dev->wake();
    EXPECT_TRUE(test::eventually([&] { return ended.load(); }, std::chrono::seconds(3)));
    rx.join();
}

TEST(RxMargin, DueTimeAndMarginArithmetic) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // first_frame, block_start, block_ns, rate -> due
    EXPECT_EQ(due_ns(48000, 0, 5'000'000'000, 48000), 6'000'000'000);
    // One frame at rate 3 is 333,333,333.3 ns. The fraction is dropped, and in the next case, one
    // frame before the block, the distance is cut the same way before it is subtracted.
    EXPECT_EQ(due_ns(1, 0, 100, 3), 100 + 333'333'333);  // rounds toward zero
    EXPECT_EQ(due_ns(0, 1, 1'000'000'000, 3), 1'000'000'000 - 333'333'333);
    EXPECT_EQ(due_ns(0, 48000, 500'000'000, 48000), 0);                        // before 0: 0
    EXPECT_EQ(due_ns(5, 0, 10, 0), 10 + 5'000'000'000);                        // rate 0 taken as 1
    // Half the uint64 range at 48 kHz is about 1.9e23 ns, far beyond the int64 limit of about
    // 9.2e18. The result is held at the limit instead of wrapping.
    EXPECT_EQ(due_ns(huge / 2, 0, 1, 48000), max);                             // far ahead: held
    EXPECT_EQ(due_ns(0, huge / 2, 1, 48000), 0);                               // far behind: 0
    // Positions are subtracted modulo 2^64 and the result is read as signed, so the largest
    // position is one frame before 0. One frame is 1e9 / 48000 = 20,833 ns.
    EXPECT_EQ(due_ns(huge, 0, 1'000'000'000, 48000), 1'000'000'000 - 20'833);  // one behind
    EXPECT_EQ(due_ns(0, 0, huge, 48000), max);

    EXPECT_EQ(margin_us(1999, 0), 1);
    EXPECT_EQ(margin_us(0, 1999), -1);  // toward zero, not down
    EXPECT_EQ(margin_us(5'000'000, 2'000'000), 3000);
    // A current time beyond int64 is held at max before the subtraction, which gives (0 - max) /
    // 1000.
    EXPECT_EQ(margin_us(0, huge), -max / 1000);
}

// The receive thread's work on one datagram, run on this thread so that its allocations
// can be counted: once warm, nothing a sender or a stranger sends costs an allocation.
TEST(RxHandling, WarmHandlingAllocatesNothing) {
    auto host = std::make_shared<test::TestHost>();
    auto counted = std::make_shared<AudioRecord>(2, 65536);
    net::Socket socket;
    std::uint16_t port = 0;
    ASSERT_FALSE(net::open(0, socket));
    ASSERT_FALSE(socket.local_port(port));
    Peer holder;  // the answers go to real sockets on 127.0.0.1
    Peer stranger;
    auto dev = std::make_shared<ClockEndState>(test::rig_config(), host, counted, port);
    RxState state;

    auto encode = [](const wire::Control& message) {
        wire::Bytes bytes;
        message.encode(bytes);
        return bytes;
    };
    auto audio = [](std::uint32_t claim, std::uint64_t first, std::uint16_t frames,
                    std::uint16_t flags, std::uint8_t channels) {
        wire::DataHeader header;
        header.channels = channels;
        header.claim = claim;
        header.first_frame = first;
        header.frames = frames;
        header.flags = flags;
        wire::Bytes bytes;
        const std::vector<float> samples(std::size_t{frames} * channels, 0.25f);
        wire::encode(bytes, header,
                     (flags & wire::flag_silence) != 0 ? std::span<const float>{}
                                                       : std::span<const float>(samples));
        return bytes;
    };
    struct Datagram {
        wire::Bytes bytes;
        net::Endpoint from;
    };
    const net::Endpoint h = holder.endpoint();
    const net::Endpoint s = stranger.endpoint();
    auto handle = [&](const Datagram& d) { handle_datagram(*dev, state, socket, d.bytes, d.from); };

    handle(
        {encode(wire::Hold{7, 1, wire::Name("Quill with a name longer than sixteen"), 0, 0}), h});
    ASSERT_TRUE(dev->claim.holder());
    counted->write_block_clock(BlockClock{0, host->now_ns(), 256});

    std::vector<Datagram> traffic;
    for (int round = 0; round < 2; ++round) {
        const std::uint64_t base = static_cast<std::uint64_t>(round) * 20000;
        // A claim that ends and starts again: neither allocates nor logs on this thread.
        traffic.push_back({encode(wire::Release{7}), h});
        traffic.push_back(
            {encode(wire::Hold{7, 1, wire::Name("Quill with a name longer than sixteen"), 0, 0}),
             h});
        for (std::uint64_t k = 0; k < 20; ++k) {
            traffic.push_back({audio(7, base + k * 170, 170, 0, 2), h});
        }
        traffic.push_back({audio(7, base, 170, 0, 2), h});  // repeats
        traffic.push_back({audio(7, base + 5000, 480, wire::flag_silence, 2), h});
        traffic.push_back({audio(7, base + 6000, 170, wire::flag_repeat, 2), h});
        traffic.push_back({audio(7, base + 900000, 170, 0, 2), h});  // ahead
        traffic.push_back({audio(7, base + 7000, 170, 0, 2), s});    // stranger
        traffic.push_back({audio(8, base + 7000, 170, 0, 2), h});    // wrong id
        traffic.push_back({audio(7, base + 7000, 170, 0, 1), h});    // mono
        traffic.push_back(
            {encode(wire::Hold{7, 1, wire::Name("Quill with a name longer than sixteen"), 0, 0}),
             h});                                                                        // renewal
        traffic.push_back({encode(wire::Hold{9, 1, wire::Name("Stranger"), 0, 0}), s});  // 1
        traffic.push_back({encode(wire::Hold{9, 2, wire::Name("Stranger"), 0, 0}), s});  // 1
        traffic.push_back({encode(wire::Release{7}), s});
        traffic.push_back({encode(wire::Release{8}), h});
        traffic.push_back({encode(wire::Rename{test::rig_instance, wire::Name("Stage")}), s});
        traffic.push_back({encode(wire::Rename{wire::InstanceId{}, wire::Name("Other")}), s});
        wire::InstanceId next = test::rig_instance;
        next[0] = 0;
        traffic.push_back({encode(wire::Reassign{test::rig_instance, next}), s});
        const auto seq = static_cast<std::uint32_t>(round * 10);
        traffic.push_back({encode(wire::Ask{7, seq + 1, 480, 0, 0}), h});    // taken
        traffic.push_back({encode(wire::Ask{7, seq + 2, 99999, 0, 0}), h});  // rejected
        traffic.push_back({encode(wire::Ask{7, seq + 3, 480, 0, 0}), s});    // stranger
        traffic.push_back({encode(wire::Kind25{}), s});
        for (const wire::Bytes& junk : malformed_datagrams()) {
            // Longer than a datagram can be: the socket would have cut it.
            traffic.push_back(
                {wire::Bytes(junk.begin(), junk.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                              junk.size(), wire::max_datagram))),
                 s});
        }
    }
    const std::size_t half = traffic.size() / 2;
    for (std::size_t i = 0; i < half; ++i)
        handle(traffic[i]);  // warm-up round

    std::size_t allocations = 0;
    {
        test::CountAllocations count;
        for (std::size_t i = half; i < traffic.size(); ++i)
            handle(traffic[i]);
        allocations = count.count();
    }
    EXPECT_EQ(allocations, 0u);
    // The traffic did what it should, so the paths counted were the real ones.
    EXPECT_EQ(dev->claim.holder()->id, 7u);
    EXPECT_EQ(dev->stats.frames_written.load(), 2u * (20 * 170 + 480 + 170));
    EXPECT_EQ(dev->status->requests.take_ask()->sequence, 11u);
    EXPECT_EQ(dev->status->ask_result.load(), ask_result_word(12, 2));
    EXPECT_TRUE(dev->status->requests.take_name());
    EXPECT_TRUE(dev->status->requests.take_id());
    EXPECT_EQ(dev->status->peer().name, "Quill with a name longer than sixteen");
    // What the thread noted reaches the log through the chores thread's turn.
    EXPECT_EQ(host->count_of<Claimed>(), 0u);
    report_notes(*dev);
    EXPECT_EQ(host->count_of<Claimed>(), 3u);
    EXPECT_EQ(host->count_of<Released>(), 2u);
}

}  // namespace
}  // namespace corvellink::clock_end
