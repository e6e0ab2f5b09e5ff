#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "corvellink/clock_end/audio_record.hpp"

namespace corvellink::clock_end {

// Reaches the sequence word, to stop a "writer" half-way through a block-clock update.
struct AudioRecordTestAccess {
    static std::atomic<std::uint32_t>& seq(AudioRecord& counted) { return counted.seq_; }
};

namespace {

using Clock = std::chrono::steady_clock;

// The sanitizers make every memory access slow and uneven: under ThreadSanitizer a write can
// outlast several tries of a correct reader, and under AddressSanitizer the reader's own
// bookkeeping after a read can outlast the rest of the write it caught. Timing rules about
// torn reads hold only in a plain build.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool timing_distorted = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool timing_distorted = true;
#else
constexpr bool timing_distorted = false;
#endif
#else
constexpr bool timing_distorted = false;
#endif

// Every counter and position as a new record has them.
void expect_counters_as_new(const AudioRecord& counted) {
    EXPECT_EQ(counted.play_pos.load(), 0u);
    EXPECT_EQ(counted.out_pos.load(), 0u);
    EXPECT_EQ(counted.holes_frames.load(), 0u);
    EXPECT_EQ(counted.dry_frames.load(), 0u);
    EXPECT_EQ(counted.missing_frames.load(), 0u);
    EXPECT_EQ(counted.count_from.load(), unset);
    EXPECT_EQ(counted.total_from.load(), unset);
    EXPECT_EQ(counted.leeway.load(), 0u);
    EXPECT_EQ(counted.fade_frames.load(), 0u);
    EXPECT_EQ(counted.block_allowance.load(), 0u);
    EXPECT_EQ(counted.fade_gain, 0.0f);
}

TEST(AudioRecord, NewRecordIsEmpty) {
    const AudioRecord counted(2, 1000);
    EXPECT_EQ(counted.ring.channels(), 2u);
    EXPECT_EQ(counted.ring.capacity(), 1024u);
    EXPECT_FALSE(counted.out_ring.has_value());
    // block_ns 0: every reader takes it that the host has not processed yet.
    EXPECT_EQ(counted.read_block_clock(), (BlockClock{0, 0, 0}));
    expect_counters_as_new(counted);
}

TEST(AudioRecord, RingSizesAt48kHz) {
    EXPECT_EQ(incoming_ring_frames(48000), 24000u + 7200u + 16384u);
    EXPECT_EQ(outgoing_ring_frames(48000), 7200u + 8192u);

    AudioRecord counted(2, incoming_ring_frames(48000));
    counted.with_out(2, outgoing_ring_frames(48000));
    EXPECT_EQ(counted.ring.capacity(), 65536u);
    ASSERT_TRUE(counted.out_ring.has_value());
    EXPECT_EQ(counted.out_ring->capacity(), 16384u);
    EXPECT_EQ(counted.out_ring->channels(), 2u);
}

TEST(AudioRecord, WithOutReplacesOrRemovesTheOutgoingRing) {
    AudioRecord counted(1, 16);
    EXPECT_EQ(&counted.with_out(2, 100), &counted);
    ASSERT_TRUE(counted.out_ring.has_value());
    EXPECT_EQ(counted.out_ring->channels(), 2u);
    EXPECT_EQ(counted.out_ring->capacity(), 128u);

    // A fresh ring replaces the old one, frames and all.
    const std::vector<float> frame{1.0f, 2.0f};
    counted.out_ring->write(0, frame);
    counted.with_out(3, 10);
    EXPECT_EQ(counted.out_ring->channels(), 3u);
    EXPECT_EQ(counted.out_ring->capacity(), 16u);
    EXPECT_FALSE(counted.out_ring->holds(0));

    counted.with_out(0, 100);
    EXPECT_FALSE(counted.out_ring.has_value());
    counted.with_out(0, 100);  // removing nothing is fine
    EXPECT_FALSE(counted.out_ring.has_value());
    // The incoming ring is never touched.
    EXPECT_EQ(counted.ring.channels(), 1u);
    EXPECT_EQ(counted.ring.capacity(), 16u);
}

// A record reused for the next link reads as a new one: every figure of the last link gone,
// both rings empty, their sizes and the outgoing ring kept.
TEST(AudioRecord, ResetRecordReadsAsNew) {
    AudioRecord counted(2, 1000);
    counted.with_out(3, 100);
    const std::vector<float> in(2 * 4, 0.5f);
    const std::vector<float> out(3 * 4, 0.25f);
    (void)counted.ring.write(0, in);
    counted.ring.raise_floor(2);
    (void)counted.out_ring->write(0, out);
    counted.write_block_clock(BlockClock{10, 20, 30});
    for (auto* field :
         {&counted.play_pos, &counted.holes_frames, &counted.dry_frames, &counted.count_from,
          &counted.missing_frames, &counted.total_from, &counted.leeway, &counted.out_pos})
        field->store(7);
    counted.fade_frames.store(7);
    counted.block_allowance.store(7);
    counted.fade_gain = 0.7f;

    counted.reset();
    EXPECT_EQ(counted.read_block_clock(), (BlockClock{0, 0, 0}));
    EXPECT_EQ(AudioRecordTestAccess::seq(counted).load() % 2, 0u);
    expect_counters_as_new(counted);
    EXPECT_EQ(counted.ring.capacity(), 1024u);
    EXPECT_EQ(counted.ring.channels(), 2u);
    EXPECT_EQ(counted.ring.floor(), 0u);
    EXPECT_EQ(counted.ring.top(), 0u);
    EXPECT_FALSE(counted.ring.holds(0));
    EXPECT_FALSE(counted.ring.holds(3));
    ASSERT_TRUE(counted.out_ring.has_value());
    EXPECT_EQ(counted.out_ring->capacity(), 128u);
    EXPECT_EQ(counted.out_ring->channels(), 3u);
    EXPECT_EQ(counted.out_ring->top(), 0u);
    EXPECT_FALSE(counted.out_ring->holds(0));

    // Without an outgoing ring there is none after the reset either.
    AudioRecord bare(1, 4);
    bare.reset();
    EXPECT_FALSE(bare.out_ring.has_value());
}

TEST(AudioRecord, BlockClockReadsWhatWasLastWritten) {
    AudioRecord counted(1, 4);
    const BlockClock clocks[] = {
        {0, 1, 256},
        {256, 5'333'334, 256},
        {0xFFFF'FFFF'FFFF'FFF0u, 0xFFFF'FFFF'FFFF'FFFFu, 0xFFFF'FFFFu},
        {7, 0, 0},
    };
    for (const BlockClock& clock : clocks) {
        counted.write_block_clock(clock);
        EXPECT_EQ(counted.read_block_clock(), clock);
        // The writer leaves the sequence word even.
        EXPECT_EQ(AudioRecordTestAccess::seq(counted).load() % 2, 0u);
    }
    EXPECT_EQ(AudioRecordTestAccess::seq(counted).load(), 2 * std::size(clocks));
}

TEST(AudioRecord, OddSequenceThreeTimesUsesTheFourthRead) {
    // A writer that stopped half-way leaves the word odd; a reader must neither wait for it
    // nor give up: after three failed tries it takes what it reads.
    AudioRecord counted(1, 4);
    counted.write_block_clock({100, 200, 300});
    AudioRecordTestAccess::seq(counted).fetch_add(1);

    const auto before = Clock::now();
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(counted.read_block_clock(), (BlockClock{100, 200, 300}));
    }
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(AudioRecordTestAccess::seq(counted).load() % 2, 1u);

    // The next complete write leaves the word even again and is read normally.
    AudioRecordTestAccess::seq(counted).fetch_add(1);
    counted.write_block_clock({1, 2, 3});
    EXPECT_EQ(counted.read_block_clock(), (BlockClock{1, 2, 3}));
}

// Write k stores a triple whose three fields all name k, so a mix of two writes shows.
BlockClock triple(std::uint64_t k) {
    return {k, k * 1'000'003 + 11, static_cast<std::uint32_t>(k * 7 + 5)};
}
bool consistent(const BlockClock& c) {
    return c == BlockClock{} || c == triple(c.block_start);
}

std::int64_t ticks(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TEST(AudioRecord, ConcurrentReaderNeverAcceptsATornTriple) {
    // The writer idles between writes for longer than a reader's four tries take (each
    // load of a line the writer's core holds can cost a few hundred nanoseconds on a busy
    // virtual machine: with a 100 ns idle, four tries in a row could each overlap a write
    // that then finished at once), so a correct reader always has a clean try unless a write
    // is held up half-way (its thread descheduled). Only then may its
    // unchecked fourth read return a mix, and that write is still unfinished when the read
    // returns. Each write's start and end are recorded, so every mix the reader sees can be
    // checked against that rule; a reader that accepted torn values shows mixes of writes
    // that finished at once.
    //
    // The writer notes a write's end, and the reader a call's end, after the fact; a write
    // that finishes in the few nanoseconds between the reader's last load and its clock
    // reading looks finished, and on a virtual machine whose processor is taken away for a
    // while that gap can be long: in runs on a busy machine, 10-25 such mixes (in some 300 M
    // reads) came in bursts. A reader that accepts torn values is caught on every mix (all
    // 10,000 the test keeps, with one unchecked try), so up to 200 such mixes are tolerated.
    constexpr std::uint64_t writes = 300000;
    constexpr std::size_t clock_race_allowance = 200;
    AudioRecord counted(1, 4);
    std::vector<std::int64_t> write_start(writes + 1, 0);
    std::vector<std::int64_t> write_end(writes + 1, 0);
    std::atomic<std::uint64_t> written{0};

    std::thread writer([&] {
        for (std::uint64_t k = 1; k <= writes; ++k) {
            write_start[k] = ticks(Clock::now());
            counted.write_block_clock(triple(k));
            write_end[k] = ticks(Clock::now());
            written.store(k, std::memory_order_release);
            const auto idle_until = Clock::now() + std::chrono::microseconds(2);
            while (Clock::now() < idle_until) {
            }
        }
    });

    struct Mix {
        BlockClock seen;
        std::int64_t call_end;
    };
    std::vector<Mix> mixes;
    std::uint64_t reads = 0;
    std::uint64_t last_seen = 0;
    bool went_back = false;
    while (written.load(std::memory_order_acquire) < writes) {
        const BlockClock seen = counted.read_block_clock();
        ++reads;
        if (!consistent(seen)) {
            const std::int64_t call_end = ticks(Clock::now());
            if (mixes.size() < 10000) mixes.push_back({seen, call_end});
            continue;
        }
        went_back |= seen.block_start < last_seen;
        last_seen = seen.block_start;
    }
    writer.join();

    EXPECT_FALSE(went_back) << "a clean read returned an older triple than an earlier one";
    std::size_t unexcused = 0;
    for (const Mix& mix : mixes) {
        // The write in progress is the newer of the two the mix came from; block_start is
        // stored first, so it names that write (or the field is still the older one).
        bool excused = false;
        for (std::uint64_t k = mix.seen.block_start; k <= mix.seen.block_start + 1; ++k) {
            if (k == 0 || k > writes) continue;
            // A write that began before the call and was still unfinished when it returned.
            excused |= write_start[k] <= mix.call_end && write_end[k] >= mix.call_end;
        }
        if (!excused) ++unexcused;
    }
    if (!timing_distorted) {
        EXPECT_LE(unexcused, clock_race_allowance)
            << "of " << mixes.size() << " mixed triples in " << reads << " reads";
    }
    EXPECT_GT(reads, writes);
    EXPECT_EQ(counted.read_block_clock(), triple(writes));
}

}  // namespace
}  // namespace corvellink::clock_end
