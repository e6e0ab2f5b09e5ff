#include "corvellink/clock_end/serve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "corvellink/clock_end/audio_record.hpp"

namespace corvellink::clock_end {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// A sample that names its frame and channel, so a misplaced sample is seen. Exact in a
// float for every frame used here.
float mark(std::uint64_t frame, std::size_t channel) {
    // The largest value is 99999 * 64 + channel + 1, about 6.4 million and below 2^24, so the
    // float holds it exactly. The + 1 keeps every mark above zero, which lets the tests read 0.0f
    // as silence. Channels stay distinct up to 64; marks repeat only for frames 100000 apart.
    return static_cast<float>((frame % 100000) * 64 + channel + 1);
}
// The host's input at a frame: told apart from anything the ring plays.
float input_mark(std::uint64_t frame, std::size_t channel) {
    // Marks are positive, so a negated one can equal neither a played sample nor silence. Input
    // that leaks into an output therefore shows at once.
    return -mark(frame, channel);
}

// Comparing bit patterns is stricter than ==, which takes -0.0f and 0.0f as equal and never finds
// a NaN equal to itself.
std::uint32_t bits(float x) {
    return std::bit_cast<std::uint32_t>(x);
}

using Planes = std::vector<std::vector<float>>;

// A counters record with its scratch buffers, and the host's side of a process call.
struct Rig {
    // The block argument sets the length of the scratch buffers, not that of the host's block. A
    // call to play with more frames than this is worked off in several chunks.
    Rig(std::size_t channel_count, std::size_t ring_frames, std::size_t block)
        : counted(static_cast<std::uint8_t>(channel_count), ring_frames),
          channels(channel_count),
          buffers(channel_count, std::vector<float>(block)) {}

    // The sender's frames from..from+count−1, every sample `value` or, without one, marked.
    void feed(std::uint64_t from, std::size_t count, const float* value = nullptr) {
        // Samples are interleaved: all channels of one frame, then the next frame. For 2 channels
        // from frame 10 the order is mark(10, 0), mark(10, 1), mark(11, 0), and so on.
        std::vector<float> samples;
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t c = 0; c < counted.ring.channels(); ++c) {
                samples.push_back(value != nullptr ? *value : mark(from + i, c));
            }
        }
        counted.ring.write(from, samples);
    }
    void feed_value(std::uint64_t from, std::size_t count, float value) {
        feed(from, count, &value);
    }

    // One process call of `frames` frames over `outputs` output channels; on entry each
    // output holds the host's input, marked by the frame number it will be played at.
    Planes play(std::size_t frames, std::uint64_t now = 1, std::size_t outputs = 0) {
        // 0 stands for one output per ring channel, so play cannot make a call without outputs;
        // EmptyCallsDoNothing calls serve directly for that.
        if (outputs == 0) outputs = channels;
        // Read before serve runs, because serve moves play_pos on by the block's length and the
        // input has to be marked with the numbers from before that.
        const std::uint64_t at = counted.play_pos.load();
        Planes out(outputs, std::vector<float>(frames));
        for (std::size_t c = 0; c < outputs; ++c) {
            for (std::size_t i = 0; i < frames; ++i)
                out[c][i] = input_mark(at + i, c);
        }
        std::vector<std::span<float>> out_spans(out.begin(), out.end());
        // Only as many scratch buffers as Rig holds are passed on, whatever the number of outputs.
        // A test that plays more outputs than channels has to add to buffers first.
        std::vector<std::span<float>> buffer_spans(buffers.begin(), buffers.end());
        serve(counted, now, out_spans, buffer_spans);
        return out;
    }

    // The two marks are separate: count_from gates holes_frames and dry_frames, total_from gates
    // missing_frames. Most tests want both to start at the same frame;
    // CountsOnlyFromTheStreamMarks sets them apart.
    void count_from(std::uint64_t frame) {
        counted.count_from.store(frame);
        counted.total_from.store(frame);
    }

    AudioRecord counted;
    std::size_t channels;
    Planes buffers;
};

// ---------------------------------------------------------------------------------------
// Without a sender, with every frame, with frames missing

TEST(Serve, NoSenderPlaysSilenceAndCountsNothing) {
    Rig rig(2, 1024, 256);
    for (std::uint64_t block = 0; block < 3; ++block) {
        const Planes out = rig.play(256, 1000 + block);
        for (const auto& channel : out) {
            for (float s : channel)
                ASSERT_EQ(bits(s), bits(0.0f));
        }
        // The block clock holds the position of the block's first frame, the time passed in and
        // the block's length, so the second block reads 256, 1001, 256.
        EXPECT_EQ(rig.counted.read_block_clock(), (BlockClock{block * 256, 1000 + block, 256}));
    }
    // The stream marks are unset: nothing was missed yet.
    EXPECT_EQ(rig.counted.holes_frames.load(), 0u);
    EXPECT_EQ(rig.counted.dry_frames.load(), 0u);
    EXPECT_EQ(rig.counted.missing_frames.load(), 0u);
    EXPECT_EQ(rig.counted.play_pos.load(), 768u);
    EXPECT_EQ(rig.counted.out_pos.load(), 768u);
    // The ring's floor follows play_pos even when nothing was written, so the window open to a
    // sender moves on with playback.
    EXPECT_EQ(rig.counted.ring.floor(), 768u);
    EXPECT_EQ(rig.counted.fade_gain, 0.0f);
}

TEST(Serve, EveryFramePresentPlaysBitExact) {
    // Channel counts and block lengths that reach every copy path (one channel, two, groups
    // of four and the rest, one group or several per step), with the ring's end falling
    // inside blocks.
    for (std::size_t channels : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 12u, 16u}) {
        for (std::size_t block : {1u, 3u, 4u, 7u, 64u, 256u}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, block " << block);
            // The ring has room for just two blocks, so six rounds run past its end. With blocks
            // of 64 the ring is 128 frames long and the blocks start at 0, 5, 69 and 133; the one
            // from 69 to 132 crosses the end at 128.
            Rig rig(channels, std::max<std::size_t>(2 * block, 8), block);
            rig.count_from(0);
            std::size_t first = 5;  // an odd first block moves the ring's end into a block
            for (int round = 0; round < 6; ++round) {
                const std::size_t frames = round == 0 ? std::min(first, block) : block;
                const std::uint64_t at = rig.counted.play_pos.load();
                rig.feed(at, frames);
                const Planes out = rig.play(frames);
                for (std::size_t c = 0; c < channels; ++c) {
                    for (std::size_t i = 0; i < frames; ++i) {
                        ASSERT_EQ(bits(out[c][i]), bits(mark(at + i, c)))
                            << "frame " << at + i << " channel " << c;
                    }
                }
            }
            EXPECT_EQ(rig.counted.holes_frames.load(), 0u);
            EXPECT_EQ(rig.counted.dry_frames.load(), 0u);
            EXPECT_EQ(rig.counted.missing_frames.load(), 0u);
            EXPECT_EQ(rig.counted.fade_gain, 0.0f);  // the plain way leaves it alone
        }
    }
}

TEST(Serve, MissingFramesAreHolesBelowTopAndDryAbove) {
    // A run of frames written before the block is played.
    struct Held {
        std::uint64_t from;
        std::size_t count;
    };
    struct Case {
        const char* what;
        std::vector<Held> held;
        std::uint64_t holes;
        std::uint64_t dry;
    };
    // A missing frame is a hole if the ring's top, one past the highest frame written, lies above
    // it, and dry otherwise. In the first case the top is 200: frames 100 to 149 are 50 holes and
    // frames 200 to 255 are 56 dry ones. A single frame at 300 puts the top above the whole block,
    // so all 256 count as holes.
    const Case cases[] = {
        {"gap inside, dry tail", {{0, 100}, {150, 50}}, 50, 56},
        {"late start", {{10, 246}}, 10, 0},
        {"only the first half", {{0, 128}}, 0, 128},
        {"a later frame makes all holes", {{300, 1}}, 256, 0},
        {"a frame inside splits holes from dry", {{100, 1}}, 100, 155},
        {"every frame", {{0, 256}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(2, 1024, 256);
        rig.count_from(0);
        std::vector<bool> held(256, false);
        for (const Held& h : c.held) {
            rig.feed(h.from, h.count);
            // Frames written past the block, such as 300, raise the ring's top but have no place
            // in held, which covers the 256 played frames only.
            for (std::uint64_t f = h.from; f < h.from + h.count && f < 256; ++f)
                held[f] = true;
        }
        const Planes out = rig.play(256);
        for (std::size_t ch = 0; ch < 2; ++ch) {
            for (std::size_t i = 0; i < 256; ++i) {
                ASSERT_EQ(bits(out[ch][i]), bits(held[i] ? mark(i, ch) : 0.0f)) << i;
            }
        }
        EXPECT_EQ(rig.counted.holes_frames.load(), c.holes);
        EXPECT_EQ(rig.counted.dry_frames.load(), c.dry);
        EXPECT_EQ(rig.counted.missing_frames.load(), c.holes + c.dry);
    }
}

TEST(Serve, CountsOnlyFromTheStreamMarks) {
    // Two chunks of 128 (scratch buffers of 128, host block 256), nothing held: each chunk
    // counts by its own first frame against the marks.
    struct Case {
        std::uint64_t count_from;
        std::uint64_t total_from;
        std::uint64_t dry;
        std::uint64_t missing;
    };
    // The chunks start at frames 0 and 128, and a chunk counts whole or not at all. With a mark of
    // 1 the first chunk is left out although frames 1 to 127 lie past the mark, which gives 128;
    // with a mark of 129 the second is left out too, which gives 0.
    const Case cases[] = {
        {unset, unset, 0, 0}, {0, 0, 256, 256}, {128, unset, 128, 0}, {unset, 128, 0, 128},
        {1, 1, 128, 128},     {129, 0, 0, 256}, {256, 256, 0, 0},     {0, unset, 256, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "count_from " << c.count_from << ", total_from " << c.total_from);
        Rig rig(2, 1024, 128);
        rig.counted.count_from.store(c.count_from);
        rig.counted.total_from.store(c.total_from);
        // Nothing was written, so the top is 0 and every missing frame is dry. That is why the
        // holes stay 0 in all cases.
        rig.play(256);
        EXPECT_EQ(rig.counted.holes_frames.load(), 0u);
        EXPECT_EQ(rig.counted.dry_frames.load(), c.dry);
        EXPECT_EQ(rig.counted.missing_frames.load(), c.missing);
    }
}

TEST(Serve, NonFiniteSamplesPlayAsZero) {
    // The odd values sit in the vector part and in the tail of every copy path, played
    // plainly, faded part-way through a fade-in, and faded while fully open.
    const float odd[] = {nan, inf, -inf, -nan};
    // Finite values at the edges of the float range must come through bit for bit, including the
    // sign of -0.0f and the smallest subnormal.
    const float kept[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min(), -0.0f};
    enum Way { plain, fading_in, open };
    for (std::size_t channels : {1u, 2u, 4u, 5u}) {
        for (Way way : {plain, fading_in, open}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, way " << way);
            // Blocks of 11 frames are no multiple of 4, so a loop that takes four frames at a time
            // leaves three over for its tail.
            Rig rig(channels, 1024, 11);
            if (way != plain) {
                // With 11 frames per chunk, the faded way needs a leeway of at least 11 + 2 * 4 =
                // 19, so 100 turns it on. Without these two settings the block plays plainly.
                rig.counted.fade_frames.store(4);
                rig.counted.leeway.store(100);
            }
            if (way == open) rig.counted.fade_gain = 1.0f;
            std::vector<float> samples;
            for (std::uint64_t f = 0; f < 22; ++f) {
                for (std::size_t c = 0; c < channels; ++c) {
                    const std::uint64_t k = f * channels + c;
                    // 3 and 4 share no factor, so each third of the samples steps through all four
                    // entries of its table: k = 0, 3, 6, 9 picks odd[0], odd[3], odd[2], odd[1].
                    samples.push_back(k % 3 == 0   ? odd[k % 4]
                                      : k % 3 == 1 ? kept[k % 4]
                                                   : mark(f, c));
                }
            }
            rig.counted.ring.write(0, samples);
            // The second block looks ahead to frame 11 + 11 + 4 = 26, past the 22 special frames.
            // Without more frames behind them it would start to fade out, and the expected gains
            // would not hold.
            rig.feed(22, 600);
            for (std::uint64_t block = 0; block < 2; ++block) {
                // serve changes fade_gain during the call, so the gain the ramp starts from has to
                // be saved first.
                const float gain_before = rig.counted.fade_gain;
                const Planes out = rig.play(11);
                for (std::size_t c = 0; c < channels; ++c) {
                    for (std::size_t i = 0; i < 11; ++i) {
                        const std::uint64_t f = block * 11 + i;
                        float x = samples[f * channels + c];
                        if (way == fading_in) {
                            // From a gain of 0 the first frames get 1/4, 2/4, 3/4 and then 1. The
                            // second block starts at 1 and the clamp keeps it there.
                            x *= std::clamp(gain_before + static_cast<float>(i + 1) / 4.0f, 0.0f,
                                            1.0f);
                        }
                        // The finite check comes after the gain is applied: infinity times a gain
                        // above zero is still infinite, and NaN stays NaN, so both end as 0.
                        const float expected = std::isfinite(x) ? x : 0.0f;
                        ASSERT_EQ(bits(out[c][i]), bits(expected))
                            << "frame " << f << " channel " << c;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Fades

TEST(Serve, FadeInRisesOneSixtyFourthPerFrame) {
    for (std::size_t block : {256u, 16u, 5u}) {
        SCOPED_TRACE(block);
        Rig rig(2, 4096, block);
        rig.counted.fade_frames.store(64);
        // This is the smallest leeway that allows fading, n + 2 * 64. The ramp has to come out the
        // same whether it fits in one chunk (256) or runs across many (16 and 5).
        rig.counted.leeway.store(block + 128);
        rig.feed_value(0, 2000, 1.0f);
        std::vector<float> played;
        while (played.size() < 512) {
            const Planes out = rig.play(block);
            for (std::size_t i = 0; i < block; ++i) {
                ASSERT_EQ(bits(out[0][i]), bits(out[1][i]));
                played.push_back(out[0][i]);
            }
        }
        for (std::size_t v = 0; v < played.size(); ++v) {
            // Frame 0 already sounds at 1/64 and frame 63 reaches 1. All steps are multiples of
            // 1/64 and so exact in a float, which allows a comparison without tolerance.
            const float expected = v < 64 ? static_cast<float>(v + 1) / 64.0f : 1.0f;
            ASSERT_EQ(played[v], expected) << "frame " << v;
        }
        EXPECT_EQ(rig.counted.fade_gain, 1.0f);
    }
}

TEST(Serve, FadesOutBeforeAGapAndInAfterIt) {
    // Frames 0..999 and from 1024 on; 32-frame blocks, 64-frame fades. The chunk at 928 is
    // the first whose look-ahead (928 + 32 + 64) passes the gap at 1000, so the gain falls
    // from there and reaches 0 at frame 991; after the gap it rises again.
    Rig rig(2, 4096, 32);
    rig.count_from(0);
    rig.counted.fade_frames.store(64);
    rig.counted.leeway.store(1000);
    rig.feed_value(0, 1000, 1.0f);
    rig.feed_value(1024, 1000, 1.0f);
    std::vector<float> played;
    while (played.size() < 1024 + 128) {
        const Planes out = rig.play(32);
        played.insert(played.end(), out[0].begin(), out[0].end());
    }
    for (std::size_t v = 0; v < played.size(); ++v) {
        float expected = 1.0f;
        if (v < 64) expected = static_cast<float>(v + 1) / 64.0f;
        // The chunk before, at 896, looks ahead to 992 and finds every frame there, so it still
        // plays at full gain. From 928 on, frame 928 gets 63/64 and frame 991 gets 0.
        if (v >= 928 && v < 992) expected = 1.0f - static_cast<float>(v - 927) / 64.0f;
        // Frames 992 to 999 are in the ring but play at a gain of 0; frames 1000 to 1023 are
        // missing. Both come out as silence, yet only the missing ones are counted.
        if (v >= 992 && v < 1024) expected = 0.0f;
        if (v >= 1024 && v < 1088) expected = static_cast<float>(v - 1023) / 64.0f;
        ASSERT_EQ(played[v], expected) << "frame " << v;
    }
    EXPECT_EQ(rig.counted.dry_frames.load(), 0u);
    EXPECT_EQ(rig.counted.holes_frames.load(), 24u);  // 1000..1023, passed over by 1024 on
    EXPECT_EQ(rig.counted.fade_gain, 1.0f);
}

TEST(Serve, FadedWayOnlyWithRoomToLookAhead) {
    // n + 2 × fade_frames must fit in the leeway; otherwise the chunk plays plainly and the
    // gain stays where it was.
    struct Case {
        std::uint32_t fade;
        std::uint64_t leeway;
        bool faded;
    };
    // The limit itself still fades: 256 + 2 * 64 = 384 passes with a leeway of 384 and fails with
    // 383. A fade of 0 frames never fades, however large the leeway.
    const Case cases[] = {
        {64, 256 + 128, true}, {64, 256 + 127, false}, {64, 0, false},
        {0, 100000, false},    {1, 258, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fade " << c.fade << ", leeway " << c.leeway);
        Rig rig(1, 4096, 256);
        rig.counted.fade_frames.store(c.fade);
        rig.counted.leeway.store(c.leeway);
        rig.feed_value(0, 1024, 1.0f);
        const Planes out = rig.play(256);
        const float first = c.faded ? 1.0f / static_cast<float>(c.fade) : 1.0f;
        EXPECT_EQ(out[0][0], first);
        EXPECT_EQ(out[0][255], 1.0f);
        // With a fade of 1 frame the first sample is 1 in either way, so for that case only the
        // gain left behind tells them apart.
        EXPECT_EQ(rig.counted.fade_gain, c.faded ? 1.0f : 0.0f);
    }
}

// ---------------------------------------------------------------------------------------
// Block shapes

TEST(Serve, LongHostBlockPlaysInChunksUnderOneStamp) {
    // Scratch buffers of 128 frames, host blocks of 256 and 344: chunks of 128 (and 88).
    // The faded way's room is judged per chunk: 128 + 2 × 16 fits a leeway of 160, the
    // whole block would not.
    Rig rig(2, 4096, 128);
    rig.counted.with_out(2, 4096);
    rig.count_from(0);
    rig.counted.fade_frames.store(16);
    rig.counted.leeway.store(160);
    rig.feed(0, 556);
    rig.feed(600, 100);  // 556..599 missing: holes in the last chunk, faded out before

    std::uint64_t at = 0;
    // The calls split into 128 + 128 and 128 + 128 + 88 frames. The clock must still show the
    // first frame and the full length of the host's block, not those of its last chunk.
    for (std::size_t frames : {256u, 344u}) {
        SCOPED_TRACE(frames);
        const Planes out = rig.play(frames, 77 + at);
        EXPECT_EQ(rig.counted.read_block_clock(),
                  (BlockClock{at, 77 + at, static_cast<std::uint32_t>(frames)}));
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < frames; ++i) {
                const std::uint64_t v = at + i;
                float gain = v < 16 ? static_cast<float>(v + 1) / 16.0f : 1.0f;
                // The last chunk (512..599) looks ahead to 512 + 88 + 16, finds the gap at
                // 556 and fades out from its first frame.
                if (v >= 512) gain = 1.0f - static_cast<float>(v - 511) / 16.0f;
                // The gain formula goes below zero after frame 527, so it is held at 0. From frame
                // 556 on the samples are missing and silent whatever the gain is.
                const float expected = v < 556 ? mark(v, c) * std::max(gain, 0.0f) : 0.0f;
                ASSERT_EQ(out[c][i], expected) << "frame " << v << " channel " << c;
                // The input of every frame went back under its own number.
                ASSERT_TRUE(rig.counted.out_ring->holds(v));
                // The output buffers are also where the input arrives, so a chunk's input has to
                // be taken out before its played samples overwrite it.
                ASSERT_EQ(rig.counted.out_ring->frame_samples(v)[c], input_mark(v, c));
            }
        }
        at += frames;
        EXPECT_EQ(rig.counted.play_pos.load(), at);
        EXPECT_EQ(rig.counted.out_pos.load(), at);
        EXPECT_EQ(rig.counted.ring.floor(), at);
    }
    EXPECT_EQ(rig.counted.holes_frames.load(), 44u);
    EXPECT_EQ(rig.counted.dry_frames.load(), 0u);
    EXPECT_EQ(rig.counted.out_ring->top(), 600u);
}

TEST(Serve, EmptyCallsDoNothing) {
    Rig rig(2, 1024, 64);
    rig.count_from(0);
    // Nothing was fed, so this block leaves 64 dry frames and a clock of 0, 5, 64. These are the
    // values each empty call below must leave alone.
    rig.play(64, 5);
    const BlockClock before = rig.counted.read_block_clock();
    std::vector<float> left(64, 3.0f);
    std::vector<float> right(64, 3.0f);
    std::vector<float> none;

    struct Case {
        const char* what;
        std::vector<std::span<float>> outputs;
        std::vector<std::span<float>> buffers;
    };
    const Case cases[] = {
        {"block of 0 frames",
         {std::span<float>(none), std::span<float>(none)},
         {rig.buffers[0], rig.buffers[1]}},
        {"no outputs", {}, {rig.buffers[0], rig.buffers[1]}},
        {"no scratch buffers", {left, right}, {}},
        {"scratch buffers of 0 frames",
         {left, right},
         {std::span<float>(none), std::span<float>(none)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The time 99 differs from the 5 of the real block, so a clock stamped by an empty call
        // would be noticed.
        serve(rig.counted, 99, c.outputs, c.buffers);
        EXPECT_EQ(rig.counted.read_block_clock(), before);
        EXPECT_EQ(rig.counted.play_pos.load(), 64u);
        EXPECT_EQ(rig.counted.out_pos.load(), 64u);
        EXPECT_EQ(rig.counted.ring.floor(), 64u);
        EXPECT_EQ(rig.counted.dry_frames.load(), 64u);
        // The buffers still hold what the host put there: a call that cannot play must not write
        // silence over it either.
        EXPECT_EQ(left, std::vector<float>(64, 3.0f));
    }
}

TEST(Serve, OutputsBeyondTheRingsChannelsAreSilent) {
    // A ring of 2 channels under 3 outputs: the third plays silence rather than passing its
    // input through; the outgoing ring of 3 channels gets the third input back.
    Rig rig(2, 1024, 64);
    rig.counted.with_out(3, 1024);
    rig.feed(0, 64);
    // The third output needs a scratch buffer of its own, and it has to be there before play
    // builds its spans over buffers.
    rig.buffers.emplace_back(64);
    const Planes out = rig.play(64, 1, 3);
    for (std::size_t i = 0; i < 64; ++i) {
        ASSERT_EQ(out[0][i], mark(i, 0));
        ASSERT_EQ(out[1][i], mark(i, 1));
        ASSERT_EQ(bits(out[2][i]), bits(0.0f));
        for (std::size_t c = 0; c < 3; ++c) {
            ASSERT_EQ(rig.counted.out_ring->frame_samples(i)[c], input_mark(i, c));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Returning the input

TEST(Serve, InputReturnsUnderTheSameFrameNumbers) {
    // Frames below the outgoing ring's floor, beyond its window or already held are left
    // alone; the rest get the input played with them.
    struct Case {
        const char* what;
        std::size_t out_frames;
        std::uint64_t out_floor;
        std::vector<std::uint64_t> held;  // frames the outgoing ring holds beforehand
        std::uint64_t first_stored;
        std::uint64_t end_stored;
    };
    // The outgoing ring takes frames from its floor up to floor + out_frames. With a floor of 1000
    // and 128 frames that is 1000 to 1127, so the block's other 128 frames are dropped; with a
    // floor of 0 the window ends at 128 and nothing of the block fits.
    const Case cases[] = {
        {"all stored", 4096, 0, {}, 1000, 1256},
        {"held frames are kept", 4096, 0, {1000, 1100, 1255}, 1000, 1256},
        {"below the floor", 4096, 1200, {}, 1200, 1256},
        {"beyond the window", 128, 1000, {}, 1000, 1128},
        {"all beyond the window", 128, 0, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(2, 4096, 256);
        rig.counted.with_out(2, c.out_frames);
        ring::Ring& out_ring = *rig.counted.out_ring;
        out_ring.raise_floor(c.out_floor);
        // Positive values cannot be taken for input marks, which are negative, so an overwritten
        // frame would be seen.
        const std::vector<float> kept{7.0f, 8.0f};
        for (std::uint64_t f : c.held)
            out_ring.write(f, kept);
        const std::uint64_t top_before = out_ring.top();
        // Playback starts at 1000 without playing up to it, which leaves room for a floor below,
        // at or inside the block.
        rig.counted.play_pos.store(1000);

        rig.play(256);
        for (std::uint64_t v = 1000; v < 1256; ++v) {
            const bool was_held = std::find(c.held.begin(), c.held.end(), v) != c.held.end();
            const bool stored = v >= c.first_stored && v < c.end_stored && !was_held;
            if (was_held) {
                ASSERT_TRUE(out_ring.holds(v));
                EXPECT_EQ(out_ring.frame_samples(v)[0], 7.0f) << v;
                EXPECT_EQ(out_ring.frame_samples(v)[1], 8.0f) << v;
            } else if (stored) {
                ASSERT_TRUE(out_ring.holds(v)) << v;
                EXPECT_EQ(out_ring.frame_samples(v)[0], input_mark(v, 0)) << v;
                EXPECT_EQ(out_ring.frame_samples(v)[1], input_mark(v, 1)) << v;
            } else {
                EXPECT_FALSE(out_ring.holds(v)) << v;
            }
        }
        EXPECT_EQ(out_ring.top(), std::max(top_before, c.end_stored));
        // out_pos moves past the whole block even when some or all of its frames were not stored.
        EXPECT_EQ(rig.counted.out_pos.load(), 1256u);
    }
}

// ---------------------------------------------------------------------------------------
// Against a plain model of the algorithm, on random streams

struct Model {
    std::uint64_t play_pos = 0;
    float fade_gain = 0.0f;
    std::uint64_t holes = 0;
    std::uint64_t dry = 0;
    std::uint64_t missing = 0;
};

// The output of one host block, worked out frame by frame from the ring as it stands.
Planes expect_block(const AudioRecord& counted, Model& m, std::size_t total, std::size_t chunk_max,
                    std::size_t outputs) {
    const ring::Ring& ring = counted.ring;
    Planes out(outputs, std::vector<float>(total, 0.0f));
    const std::uint64_t g = counted.fade_frames.load();
    const std::uint64_t leeway = counted.leeway.load();
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min(total - done, chunk_max);
        const std::uint64_t f = m.play_pos;
        const std::uint64_t top = ring.top();
        const bool faded = g != 0 && n + 2 * g <= leeway;
        float h = 0.0f;
        float step = 0.0f;
        if (faded) {
            std::size_t run = 0;
            while (run < std::min<std::size_t>(n + g, ring.capacity()) && ring.holds(f + run)) {
                ++run;
            }
            step = (run >= n + g ? 1.0f : -1.0f) / static_cast<float>(g);
            h = m.fade_gain;
            m.fade_gain = std::clamp(h + static_cast<float>(n) * step, 0.0f, 1.0f);
        }
        std::uint64_t holes = 0;
        std::uint64_t dry = 0;
        for (std::size_t t = 0; t < n; ++t) {
            const std::uint64_t v = f + t;
            if (!ring.holds(v)) {
                (v < top ? holes : dry) += 1;
                continue;
            }
            for (std::size_t c = 0; c < outputs && c < ring.channels(); ++c) {
                float x = ring.frame_samples(v)[c];
                if (faded) x *= std::clamp(h + static_cast<float>(t + 1) * step, 0.0f, 1.0f);
                out[c][done + t] = std::isfinite(x) ? x : 0.0f;
            }
        }
        if (holes + dry > 0 && f >= counted.total_from.load()) m.missing += holes + dry;
        if (f >= counted.count_from.load()) {
            m.holes += holes;
            m.dry += dry;
        }
        m.play_pos += n;
        done += n;
    }
    return out;
}

TEST(Serve, MatchesAPlainModelOnRandomStreams) {
    // A fixed seed makes the generator give the same numbers on each run, so a failing scenario
    // can be repeated.
    std::mt19937_64 random(20261216);
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(random);
    };
    const std::size_t channel_choices[] = {1, 2, 3, 4, 5, 7, 8, 16};
    const std::uint32_t fade_choices[] = {0, 1, 3, 16, 64};
    for (int scenario = 0; scenario < 60; ++scenario) {
        const std::size_t channels = channel_choices[pick(0, std::size(channel_choices) - 1)];
        const std::size_t chunk_max = pick(1, 64);
        const std::size_t ring_frames = pick(64, 512);
        SCOPED_TRACE(testing::Message()
                     << "scenario " << scenario << ": " << channels << " channels, chunk "
                     << chunk_max << ", ring " << ring_frames);
        Rig rig(channels, ring_frames, chunk_max);
        rig.counted.with_out(static_cast<std::uint8_t>(channels), 4096);
        rig.counted.fade_frames.store(fade_choices[pick(0, std::size(fade_choices) - 1)]);
        // Chunks of up to 64 frames with fades of up to 64 need a leeway of up to 192, so the
        // range from 0 to 300 yields both plain and faded chunks.
        rig.counted.leeway.store(pick(0, 300));
        rig.counted.count_from.store(pick(0, 1) != 0 ? pick(0, 400) : unset);
        rig.counted.total_from.store(pick(0, 1) != 0 ? pick(0, 400) : unset);
        const std::size_t capacity = rig.counted.ring.capacity();
        Model model;

        for (int block = 0; block < 40; ++block) {
            // The sender: a few runs of frames anywhere in the ring's window, some of them
            // carrying non-finite samples.
            const std::uint64_t floor = rig.counted.ring.floor();
            for (std::uint64_t runs = pick(0, 4); runs > 0; --runs) {
                // Runs may overlap frames already held or reach past the end of the window. The
                // model need not know which of them the ring takes, because it asks holds for each
                // frame.
                const std::uint64_t from = floor + pick(0, capacity - 1);
                const std::size_t count = pick(1, 80);
                std::vector<float> samples(count * channels);
                for (float& s : samples) {
                    const std::uint64_t kind = pick(0, 60);
                    s = kind == 0   ? nan
                        : kind == 1 ? inf
                        : kind == 2 ? -inf
                                    : static_cast<float>(pick(0, 2000)) / 1000.0f - 1.0f;
                }
                rig.counted.ring.write(from, samples);
            }
            const std::size_t frames = pick(0, 3 * chunk_max);
            const std::uint64_t at = model.play_pos;
            // The model has to run before play: serve raises the ring's floor past the block,
            // after which the ring can no longer be asked about these frames.
            const Planes expected = expect_block(rig.counted, model, frames, chunk_max, channels);
            const Planes out = rig.play(frames, 1 + at);

            for (std::size_t c = 0; c < channels; ++c) {
                for (std::size_t i = 0; i < frames; ++i) {
                    ASSERT_EQ(bits(out[c][i]), bits(expected[c][i]))
                        << "block " << block << ", frame " << at + i << ", channel " << c;
                    ASSERT_TRUE(rig.counted.out_ring->holds(at + i));
                    ASSERT_EQ(rig.counted.out_ring->frame_samples(at + i)[c],
                              input_mark(at + i, c));
                }
            }
            ASSERT_EQ(rig.counted.play_pos.load(), model.play_pos);
            ASSERT_EQ(rig.counted.out_pos.load(), model.play_pos);
            ASSERT_EQ(bits(rig.counted.fade_gain), bits(model.fade_gain)) << "block " << block;
            ASSERT_EQ(rig.counted.holes_frames.load(), model.holes);
            ASSERT_EQ(rig.counted.dry_frames.load(), model.dry);
            ASSERT_EQ(rig.counted.missing_frames.load(), model.missing);
            // A block of 0 frames leaves the clock as it was, so there is no new stamp to check.
            if (frames > 0) {
                ASSERT_EQ(rig.counted.read_block_clock(),
                          (BlockClock{at, 1 + at, static_cast<std::uint32_t>(frames)}));
            }
            // Up to 40 * 192 = 7680 frames pass in a scenario, more than the 4096 of the outgoing
            // ring. Without raising its floor, later input would fall beyond the window and the
            // holds check above would fail.
            rig.counted.out_ring->raise_floor(rig.counted.out_pos.load());
        }
    }
}

// ---------------------------------------------------------------------------------------
// Beside a writer

// The receive thread's part: random packets of marked frames written into the ring's window
// until destroyed, mostly near the window's end, where the slots are those just played.
class Sender {
  public:
    explicit Sender(ring::Ring& ring) : ring_(ring), thread_([this] { run(); }) {}
    ~Sender() {
        // The flag has to be set before the join, or run would never return. The join itself is
        // needed because destroying a std::thread that is still joinable ends the program.
        stop_.store(true);
        thread_.join();
    }
    // The thread works on this very object through the captured pointer, so it must be neither
    // copied nor moved.
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    [[nodiscard]] std::uint64_t writes() const { return writes_.load(); }

  private:
    void run() {
        std::mt19937 random(7);
        std::vector<float> samples;
        const std::size_t window = ring_.capacity();
        while (!stop_.load()) {
            // The other thread may raise the floor right after this read, so a packet can reach
            // the ring partly or wholly behind playback. That is part of what the test exercises.
            const std::uint64_t floor = ring_.floor();
            const std::uint64_t from =
                floor + (random() % 4 == 0 ? random() % window : window - 80 + random() % 80);
            const std::size_t count = 1 + random() % 32;
            samples.clear();
            for (std::size_t i = 0; i < count; ++i) {
                for (std::size_t c = 0; c < ring_.channels(); ++c) {
                    samples.push_back(mark(from + i, c));
                }
            }
            ring_.write(from, samples);
            writes_.fetch_add(1);
        }
    }

    ring::Ring& ring_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> writes_{0};
    // Declared last because members are initialised in order: the thread starts in the constructor
    // and uses ring_, stop_ and writes_ at once.
    std::thread thread_;
};

TEST(Serve, ConcurrentSenderNeverShowsAPartFrame) {
    // A small ring whose slots come round every 256 frames: a frame played while its slot is
    // being rewritten would show samples of another lap, or of two. Every played frame must
    // be silence or its own marks, and every frame not played is counted.
    Rig rig(4, 256, 64);
    rig.count_from(0);
    Planes out(4, std::vector<float>(64));
    std::vector<std::span<float>> out_spans(out.begin(), out.end());
    std::vector<std::span<float>> buffer_spans(rig.buffers.begin(), rig.buffers.end());
    std::uint64_t played = 0;
    std::uint64_t sounding = 0;
    {
        // rig is declared before the sender, so the ring outlives the thread even when a failed
        // ASSERT leaves the test early.
        const Sender sender(rig.counted.ring);
        // Both threads must really run side by side, also on a busy machine.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((played < 64 * 20000 || sender.writes() < 200000) &&
               std::chrono::steady_clock::now() < give_up) {
            serve(rig.counted, 1, out_spans, buffer_spans);
            for (std::size_t i = 0; i < 64; ++i) {
                const std::uint64_t v = played + i;
                // Marks are never 0, so channel 0 decides whether the frame was played, and the
                // other three channels have to agree. A frame that is silent in some channels only
                // fails the check.
                const bool silent = out[0][i] == 0.0f;
                sounding += silent ? 0 : 1;
                for (std::size_t c = 0; c < 4; ++c) {
                    ASSERT_EQ(out[c][i], silent ? 0.0f : mark(v, c))
                        << "frame " << v << " channel " << c;
                }
            }
            played += 64;
        }
        // If the loop ended at its time limit before the sender had written enough, the test fails
        // here instead of passing with too little contention.
        EXPECT_GE(sender.writes(), 200000u);
    }
    // Each frame either sounded or was counted as a hole or dry, so a frame silenced because of a
    // concurrent write must show up in the counters too.
    EXPECT_EQ(sounding + rig.counted.holes_frames.load() + rig.counted.dry_frames.load(), played);
    EXPECT_GT(sounding, 0u);
}

// ---------------------------------------------------------------------------------------
// Real time

TEST(Serve, WarmServeAllocatesNothing) {
    Rig rig(16, 8192, 128);
    rig.counted.with_out(16, 8192);
    rig.count_from(0);
    rig.counted.fade_frames.store(16);
    rig.counted.leeway.store(200);
    Planes out(16, std::vector<float>(256, 0.5f));
    std::vector<std::span<float>> out_spans(out.begin(), out.end());
    std::vector<std::span<float>> buffer_spans(rig.buffers.begin(), rig.buffers.end());
    std::vector<float> samples(16 * 100, 0.25f);

    std::size_t allocations = 0;
    std::uint64_t now = 1;
    for (std::uint64_t round = 0; round < 20; ++round) {
        // Some blocks complete, some with holes and dry frames, faded and plain, one chunk
        // and two.
        const std::uint64_t at = rig.counted.play_pos.load();
        // In odd rounds a write starts 50 frames into the block, which leaves frames below the top
        // as holes; in even rounds it starts at the block's first frame, and frames past the 100
        // written are dry.
        if (round % 3 != 2) rig.counted.ring.write(at + (round % 2) * 50, samples);
        // Full chunks of 128 need a leeway of 128 + 2 * 16 = 160 to fade, so 200 allows it; every
        // fourth round sets 0 and plays plainly.
        rig.counted.leeway.store(round % 4 == 3 ? 0 : 200);
        std::vector<std::span<float>> shorter;
        for (auto& span : out_spans)
            shorter.push_back(span.first(100));
        // Even rounds pass 256 frames, two chunks, and odd rounds 100 frames, one chunk. Both arms
        // are converted to the same span type, as the conditional needs, without copying the list.
        const std::span<const std::span<float>> outputs =
            round % 2 == 0 ? std::span<const std::span<float>>(out_spans)
                           : std::span<const std::span<float>>(shorter);
        // Counting starts only here, after the ring write and the building of shorter, which
        // allocates. The count is read right after serve.
        test::CountAllocations scope;
        serve(rig.counted, now++, outputs, buffer_spans);
        allocations += scope.count();
        rig.counted.out_ring->raise_floor(rig.counted.out_pos.load());
    }
    EXPECT_EQ(allocations, 0u);
    // Confirms that the rounds did reach the code for missing frames, so the zero above covers it
    // as well.
    EXPECT_GT(rig.counted.holes_frames.load() + rig.counted.dry_frames.load(), 0u);
}

}  // namespace
}  // namespace corvellink::clock_end
