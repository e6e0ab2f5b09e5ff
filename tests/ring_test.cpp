#include "corvellink/ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <span>
#include <thread>
#include <vector>

namespace corvellink::ring {

// Found by gtest through the argument's namespace.
void PrintTo(const Tally& t, std::ostream* os) {
    *os << "{written " << t.written << ", repeated " << t.repeated << ", late " << t.late
        << ", ahead " << t.ahead << "}";
}

namespace {

// A held frame is stamped with its number plus one, so this number has no usable stamp: adding one
// wraps to 0, the stamp of an empty slot.
constexpr std::uint64_t max_frame = std::numeric_limits<std::uint64_t>::max();

// A sample value that names its frame and channel, so a misplaced sample is seen.
float mark(std::uint64_t frame, std::size_t channel) {
    // The added 1 keeps a mark from being 0, which stands for silence here. The factor 64 leaves
    // room for 64 channels before a value meets the next frame's: frame 2, channel 3 gives 132,
    // and frame 3, channel 0 gives 193. The modulo keeps results below 2^24, where a float still
    // holds whole numbers exactly, so tests can compare with ==.
    return static_cast<float>((frame % 100000) * 64 + channel + 1);
}

// Builds interleaved samples, the channels of one frame side by side, which is the layout write
// takes. Frame start + i, channel c ends up at index i * channels + c.
std::vector<float> marked(std::uint64_t start, std::size_t frames, std::size_t channels) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c)
            out.push_back(mark(start + i, c));
    }
    return out;
}

// Copies whatever lies in the frame's slot without asking whether the frame is held. Callers check
// holds first when it matters; the construction test uses this to look into empty slots.
std::vector<float> frame_of(const Ring& ring, std::uint64_t frame) {
    const float* p = ring.frame_samples(frame);
    return {p, p + ring.channels()};
}

Tally tally(std::uint32_t written, std::uint32_t repeated, std::uint32_t late,
            std::uint32_t ahead) {
    return Tally{written, repeated, late, ahead};
}

// ---------------------------------------------------------------------------------------
// Construction

TEST(RingShape, CapacityIsPowerOfTwoAtLeastTwo) {
    struct Case {
        std::uint8_t channels;
        std::size_t min_frames;
        std::size_t capacity;
        std::size_t channels_out;
    };
    const Case cases[] = {
        {0, 0, 2, 1},       {1, 1, 2, 1},       {1, 2, 2, 1},       {1, 3, 4, 1},
        {1, 4, 4, 1},       {1, 5, 8, 1},       {2, 1000, 1024, 2}, {2, 1024, 1024, 2},
        {2, 1025, 2048, 2}, {255, 16, 16, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "channels " << int{c.channels} << ", min_frames " << c.min_frames);
        const Ring ring(c.channels, c.min_frames);
        EXPECT_EQ(ring.capacity(), c.capacity);
        EXPECT_EQ(Ring::capacity_for(c.min_frames), c.capacity);
        EXPECT_EQ(ring.mask(), c.capacity - 1);
        EXPECT_EQ(ring.channels(), c.channels_out);
        EXPECT_EQ(ring.floor(), 0u);
        EXPECT_EQ(ring.top(), 0u);
        for (std::uint64_t f = 0; f < c.capacity; ++f) {
            EXPECT_FALSE(ring.holds(f));
            for (float s : frame_of(ring, f))
                EXPECT_EQ(s, 0.0f);
        }
    }
}

TEST(RingShape, NoCapacityForMoreThanTheLargestPowerOfTwo) {
    constexpr std::size_t largest = std::size_t{1}
                                    << (std::numeric_limits<std::size_t>::digits - 1);
    EXPECT_EQ(Ring::capacity_for(largest), largest);
    EXPECT_EQ(Ring::capacity_for(largest + 1), 0u);
    EXPECT_THROW(Ring(1, largest + 1), std::bad_alloc);
}

// A used ring cleared takes a new stream from frame 0 as a fresh ring does: nothing of the
// old one is held, whatever the frame numbers, and the window starts at 0 again.
TEST(RingShape, ClearedRingIsEmptyAgain) {
    Ring ring(2, 8);
    std::vector<float> samples(2 * 8);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 1.0f + static_cast<float>(i);
    (void)ring.write(0, samples);
    ring.raise_floor(6);
    (void)ring.write(8, std::span(samples).first(2 * 6));
    ASSERT_EQ(ring.top(), 14u);
    ASSERT_TRUE(ring.holds(13));

    ring.clear();
    EXPECT_EQ(ring.floor(), 0u);
    EXPECT_EQ(ring.top(), 0u);
    for (std::uint64_t f = 0; f < 64; ++f)
        EXPECT_FALSE(ring.holds(f)) << f;
    std::vector<Range> holes;
    ring.holes(holes);
    EXPECT_TRUE(holes.empty());
    EXPECT_EQ(ring.held_from(0, 8), 0u);

    // Frames 0 to 5 share slots with the old frames 8 to 13; 8 and up would be ahead.
    const std::vector<float> fresh(2 * 10, -0.5f);
    EXPECT_EQ(ring.write(0, fresh), tally(8, 0, 0, 2));
    EXPECT_EQ(ring.held_from(0, 8), 8u);
    EXPECT_EQ(frame_of(ring, 4), (std::vector<float>{-0.5f, -0.5f}));
    EXPECT_EQ(ring.top(), 8u);
}

TEST(RingShape, LastFrameNumberIsNeverHeld) {
    // Its slot's stamp is 0 on a fresh ring, which must not read as "holds frame + 1".
    const Ring ring(1, 4);
    EXPECT_FALSE(ring.holds(max_frame));
    EXPECT_EQ(ring.held_from(max_frame, 4), 0u);
    // Four frames from here would run past the largest 64-bit number. The answer is still 0, as
    // the first of them is not held.
    EXPECT_EQ(ring.held_from(max_frame - 1, 4), 0u);
}

// ---------------------------------------------------------------------------------------
// write: storing, repeats, partial frames

TEST(RingWrite, FrameZeroIsStoredWithTopOne) {
    Ring ring(2, 4);
    const std::vector<float> samples{0.5f, -0.25f};
    EXPECT_EQ(ring.write(0, samples), tally(1, 0, 0, 0));
    EXPECT_TRUE(ring.holds(0));
    // The top is one past the highest stored frame, so 0 can mean that nothing has been stored.
    EXPECT_EQ(ring.top(), 1u);
    EXPECT_EQ(frame_of(ring, 0), samples);
    EXPECT_FALSE(ring.holds(4));  // same slot, other frame
}

TEST(RingWrite, RepeatsKeepTheFirstSamples) {
    Ring ring(2, 64);
    const auto first = marked(0, 10, 2);
    EXPECT_EQ(ring.write(0, first), tally(10, 0, 0, 0));

    std::vector<float> second(first.size(), 7.0f);
    EXPECT_EQ(ring.write(0, second), tally(0, 10, 0, 0));
    // Overlapping the held frames: the held part repeats, the rest is stored.
    const std::vector<float> overlap(2 * 10, 9.0f);
    // Frames 5 to 9 are held from the first write and count as repeats; 10 to 14 are new, which
    // moves the top to 15. The value 9 may therefore appear only from frame 10 on.
    EXPECT_EQ(ring.write(5, overlap), tally(5, 5, 0, 0));
    EXPECT_EQ(ring.top(), 15u);

    for (std::uint64_t f = 0; f < 10; ++f) {
        EXPECT_EQ(frame_of(ring, f), (std::vector<float>{mark(f, 0), mark(f, 1)})) << f;
    }
    for (std::uint64_t f = 10; f < 15; ++f) {
        EXPECT_EQ(frame_of(ring, f), (std::vector<float>{9.0f, 9.0f})) << f;
    }
}

TEST(RingWrite, PartialTrailingFrameIsIgnored) {
    struct Case {
        std::size_t samples;
        Tally expected;
        std::uint64_t top;
    };
    // With three channels, 5 samples make one whole frame and the two left over are dropped
    // without being counted. Two samples make no frame at all, so even the top stays 0.
    const Case cases[] = {
        {0, tally(0, 0, 0, 0), 0}, {2, tally(0, 0, 0, 0), 0}, {3, tally(1, 0, 0, 0), 1},
        {5, tally(1, 0, 0, 0), 1}, {6, tally(2, 0, 0, 0), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        Ring ring(3, 8);
        const auto samples = marked(0, 2, 3);
        EXPECT_EQ(ring.write(0, std::span(samples).first(c.samples)), c.expected);
        EXPECT_EQ(ring.top(), c.top);
        EXPECT_EQ(ring.holds(0), c.top >= 1);
        EXPECT_EQ(ring.holds(1), c.top >= 2);
    }
}

TEST(RingWrite, WrapsAroundTheSlotsAndSkipsHeldFramesInsideARun) {
    // Capacity 8, floor 6: frames 6 … 13 occupy slots 6, 7, 0 … 5. Frames 8 and 10 are
    // already held and must keep their samples while the frames around them are stored.
    Ring ring(2, 8);
    ASSERT_EQ(ring.write(0, marked(0, 4, 2)), tally(4, 0, 0, 0));
    // The floor has to move before the next writes. With the floor at 0 the window ends at frame
    // 8, so frames 8 and 10 would be counted as ahead instead of stored.
    ring.raise_floor(6);
    const std::vector<float> held{-1.0f, -2.0f};
    ASSERT_EQ(ring.write(8, held), tally(1, 0, 0, 0));
    ASSERT_EQ(ring.write(10, held), tally(1, 0, 0, 0));

    // Eight frames from 6 fill the window [6, 14) exactly. Two of them are held, so six are
    // written, and the run is split around frames 8 and 10 as well as at the end of the slots.
    EXPECT_EQ(ring.write(6, marked(6, 8, 2)), tally(6, 2, 0, 0));
    EXPECT_EQ(ring.top(), 14u);
    for (std::uint64_t f = 6; f < 14; ++f) {
        ASSERT_TRUE(ring.holds(f)) << f;
        if (f == 8 || f == 10) {
            EXPECT_EQ(frame_of(ring, f), held) << f;
        } else {
            EXPECT_EQ(frame_of(ring, f), (std::vector<float>{mark(f, 0), mark(f, 1)})) << f;
        }
    }
    // Frames 0 … 3 were below the floor and have been displaced.
    for (std::uint64_t f = 0; f < 4; ++f)
        EXPECT_FALSE(ring.holds(f)) << f;
}

// ---------------------------------------------------------------------------------------
// The window [floor, floor + capacity), for every way of writing

enum class Way { samples, silence, planar };

// Sends the same zero frames through one of the three write calls, so that a single table of
// expected tallies serves them all. The planar pointers can share one buffer because every channel
// has the same content, and the buffer has at least count samples since a ring has at least one
// channel.
Tally write_zeros(Ring& ring, Way way, std::uint64_t start, std::uint16_t count) {
    const std::vector<float> zeros(std::size_t{count} * ring.channels(), 0.0f);
    switch (way) {
        case Way::samples:
            return ring.write(start, zeros);
        case Way::silence:
            return ring.write_silence(start, count);
        case Way::planar: {
            std::vector<const float*> planes(ring.channels(), zeros.data());
            return ring.write_planar(start, planes, count);
        }
    }
    return {};
}

const char* name_of(Way way) {
    switch (way) {
        case Way::samples:
            return "write";
        case Way::silence:
            return "write_silence";
        case Way::planar:
            return "write_planar";
    }
    return "";
}

TEST(RingWindow, LateAndAheadFramesAreCountedNotStored) {
    struct Case {
        std::uint64_t floor;
        std::uint64_t start;
        std::uint16_t count;
        Tally expected;
        std::uint64_t top;
    };
    // The floor plus the capacity of 1024 would overflow from here, which is what the cases near
    // the end of the frame numbers need.
    constexpr std::uint64_t near_end = max_frame - 100;
    // In the fifth case frames 80 to 99 are late (20), 100 to 1123 fill the window (1024) and the
    // remaining 956 are ahead, 2000 in all. When start plus count wraps, as with max_frame - 4 and
    // 5 frames, the whole write is counted as ahead, even the frames that would have fitted. One
    // frame fewer ends exactly at max_frame and is stored.
    const Case cases[] = {
        // Capacity 1024, floor 100.
        {100, 90, 20, tally(10, 0, 10, 0), 110},
        {100, 1124, 10, tally(0, 0, 0, 10), 0},
        {100, 1120, 10, tally(4, 0, 0, 6), 1124},
        {100, 0, 50, tally(0, 0, 50, 0), 0},
        {100, 80, 2000, tally(1024, 0, 20, 956), 1124},
        {100, 100, 0, tally(0, 0, 0, 0), 0},
        // Near the end of the frame numbers the window end is held at the largest one.
        {near_end, max_frame - 5, 5, tally(5, 0, 0, 0), max_frame},
        {near_end, max_frame - 4, 5, tally(0, 0, 0, 5), 0},
        {near_end, max_frame - 4, 4, tally(4, 0, 0, 0), max_frame},
        {0, max_frame, 1, tally(0, 0, 0, 1), 0},
        {0, max_frame - 10, 60000, tally(0, 0, 0, 60000), 0},
    };
    for (const Way way : {Way::samples, Way::silence, Way::planar}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << name_of(way) << " floor " << c.floor << " start "
                                            << c.start << " count " << c.count);
            // A new ring for each case keeps the top at 0 when nothing is stored, and leaves no
            // held frames that would turn into repeats.
            Ring ring(2, 1024);
            ring.raise_floor(c.floor);
            EXPECT_EQ(write_zeros(ring, way, c.start, c.count), c.expected);
            EXPECT_EQ(ring.top(), c.top);
            // The stored part of a write is one unbroken run that begins at the later of start and
            // floor. Counting held frames from there must therefore give the number written,
            // including 0 when all were late or ahead.
            const std::uint64_t stored_from = std::max(c.start, c.floor);
            EXPECT_EQ(ring.held_from(stored_from, c.count), c.expected.written);
        }
    }
}

TEST(RingWindow, ZeroFramesAreStoredLikeReceivedOnes) {
    for (const Way way : {Way::samples, Way::silence, Way::planar}) {
        SCOPED_TRACE(name_of(way));
        Ring ring(2, 1024);
        const auto held = marked(100, 1, 2);
        ASSERT_EQ(ring.write(100, held), tally(1, 0, 0, 0));
        // Frames 98 to 102 surround the held frame 100, so four are written and one repeats.
        // Silence must not erase real samples that arrived earlier, whichever call delivers it.
        EXPECT_EQ(write_zeros(ring, way, 98, 5), tally(4, 1, 0, 0));
        EXPECT_EQ(ring.top(), 103u);
        EXPECT_EQ(frame_of(ring, 100), held);
        for (std::uint64_t f : {98u, 99u, 101u, 102u}) {
            EXPECT_TRUE(ring.holds(f));
            EXPECT_EQ(frame_of(ring, f), (std::vector<float>{0.0f, 0.0f}));
        }
    }
}

TEST(RingSilence, ChunksCoverEveryFrameForAnyChannelCount) {
    // 256 / channels frames per chunk: 256, 128, 85 (255 samples) and 1 frame.
    for (const std::uint8_t channels : std::initializer_list<std::uint8_t>{1, 2, 3, 255}) {
        SCOPED_TRACE(int{channels});
        Ring ring(channels, 1024);
        // Non-zero samples in the slots first, so that stored zeros are visible.
        for (std::uint64_t f = 0; f < 1024; f += 256)
            ring.write(f, marked(f, 256, channels));
        // This moves the window to [1024, 2048), so the silence replaces the old frames slot for
        // slot. Without it the silent frames would be ahead, and nothing would be stored.
        ring.raise_floor(1024);
        // A count of 1000 is no multiple of 256, 128 or 85, so with those chunk sizes the last
        // chunk is a shorter one. For 85 that is eleven full chunks, 935 frames, and then 65.
        EXPECT_EQ(ring.write_silence(1024, 1000), tally(1000, 0, 0, 0));
        EXPECT_EQ(ring.top(), 2024u);
        EXPECT_EQ(ring.held_from(1024, 1000), 1000u);
        for (std::uint64_t f = 1024; f < 2024; ++f) {
            for (float s : frame_of(ring, f))
                ASSERT_EQ(s, 0.0f) << f;
        }
        // Frame 2024 shares slot 1000 with the old frame 1000, which was not overwritten. It reads
        // as not held because the slot's stamp names the other frame.
        EXPECT_FALSE(ring.holds(2024));
    }
}

// ---------------------------------------------------------------------------------------
// Against a slot-by-slot model, for random writes, silences and floors

struct Model {
    std::size_t channels;
    std::uint64_t capacity;
    std::uint64_t floor = 0;
    std::uint64_t top = 0;
    std::vector<std::uint64_t> stamps;
    std::vector<float> samples;

    Model(std::size_t ch, std::uint64_t cap)
        : channels(ch), capacity(cap), stamps(cap, 0), samples(cap * ch, 0.0f) {}

    Tally write(std::uint64_t start, std::span<const float> in) {
        const std::uint64_t n = in.size() / channels;
        Tally t;
        // A sum that wraps past the largest frame number rejects the whole write before the loop,
        // since start + i would otherwise come round to small numbers and look late.
        if (start + n < start) {
            t.ahead = static_cast<std::uint32_t>(n);
            return t;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t f = start + i;
            const std::uint64_t slot = f % capacity;
            // The order of these checks matters. A frame below the floor is late even if its slot
            // still holds it, and ruling it out first keeps f - floor from going below zero.
            // Comparing that difference with the capacity also avoids computing floor + capacity,
            // which could overflow.
            if (f < floor) {
                ++t.late;
            } else if (f - floor >= capacity) {
                ++t.ahead;
            } else if (stamps[slot] == f + 1) {
                ++t.repeated;
            } else {
                for (std::size_t c = 0; c < channels; ++c) {
                    samples[slot * channels + c] = in[i * channels + c];
                }
                stamps[slot] = f + 1;
                ++t.written;
                // Writes may arrive out of order, so a frame that fills an older gap must not pull
                // the top back.
                top = std::max(top, f + 1);
            }
        }
        return t;
    }
};

TEST(RingModel, RandomOperationsMatchFrameByFrameRules) {
    // The fixed seed repeats the same operations in each run, so the step number in a failure
    // message is enough to find it again.
    std::mt19937_64 rng(12345);
    for (const std::uint8_t channels : std::initializer_list<std::uint8_t>{1, 2, 5}) {
        SCOPED_TRACE(int{channels});
        Ring ring(channels, 64);
        Model model(channels, 64);
        for (int step = 0; step < 4000; ++step) {
            // One step in ten raises the floor, one writes silence, one writes planar data, and
            // the other seven write interleaved samples.
            const int op = static_cast<int>(rng() % 10);
            if (op == 0) {
                const std::uint64_t to = model.floor + rng() % 40;
                ring.raise_floor(to);
                model.floor = std::max(model.floor, to);
                continue;
            }
            // Starts run from 20 below the floor to 79 past it, around a window of 64 frames, so
            // late, stored and ahead frames all occur. The subtraction takes at most the floor
            // itself, so early in the run it cannot go below zero.
            const std::uint64_t start =
                model.floor + rng() % 100 - std::min<std::uint64_t>(model.floor, 20);
            const auto count = static_cast<std::uint16_t>(rng() % 80);
            std::vector<float> in = marked(start, count, channels);
            // Each step shifts the samples by its own amount. A repeat that wrongly overwrote a
            // held frame would then show, because the same frame has a different value in another
            // step.
            for (float& s : in)
                s += static_cast<float>(step) * 0.5f;
            Tally got;
            if (op == 1) {
                got = ring.write_silence(start, count);
                // The model has only one write, so it gets the silence as ordinary zero samples.
                std::fill(in.begin(), in.end(), 0.0f);
            } else if (op == 2) {
                std::vector<std::vector<float>> planes(channels);
                for (std::size_t i = 0; i < count; ++i) {
                    for (std::size_t c = 0; c < channels; ++c) {
                        planes[c].push_back(in[i * channels + c]);
                    }
                }
                // The pointers are taken only once the planes are complete, as a push_back that
                // grows a vector would move its samples.
                std::vector<const float*> pointers;
                for (const auto& p : planes)
                    pointers.push_back(p.data());
                got = ring.write_planar(start, pointers, count);
            } else {
                got = ring.write(start, in);
            }
            const Tally want = model.write(start, in);
            ASSERT_EQ(got, want) << "step " << step << " start " << start << " count " << count;
            ASSERT_EQ(ring.top(), model.top) << "step " << step;
            // The window is one capacity wide, so this loop visits each slot once and checks the
            // whole ring after each write. Frames ahead of the top are included and must not read
            // as held.
            for (std::uint64_t f = model.floor; f < model.floor + model.capacity; ++f) {
                const std::uint64_t slot = f % model.capacity;
                const bool held = model.stamps[slot] == f + 1;
                ASSERT_EQ(ring.holds(f), held) << "step " << step << " frame " << f;
                if (held) {
                    for (std::size_t c = 0; c < channels; ++c) {
                        ASSERT_EQ(ring.frame_samples(f)[c], model.samples[slot * channels + c])
                            << "step " << step << " frame " << f;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// write_planar

TEST(RingPlanar, StoresWhatWriteStoresForTheInterleavedData) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const std::uint8_t channels : std::initializer_list<std::uint8_t>{1, 2, 3, 16}) {
        SCOPED_TRACE(int{channels});
        Ring planar(channels, 256);
        Ring interleaved(channels, 256);
        for (auto* ring : {&planar, &interleaved}) {
            // This write comes while the floor is 0 and the window is [0, 256). Both rings get the
            // same held frames, so only the two write calls can make them differ.
            ring->write(40, marked(40, 10, channels));  // held: repeats
            ring->raise_floor(30);
        }
        constexpr std::size_t frames = 300;  // late, wrapped, held and ahead frames
        std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
        std::vector<float> samples(frames * channels);
        for (std::size_t i = 0; i < frames; ++i) {
            for (std::size_t c = 0; c < channels; ++c) {
                planes[c][i] = value(rng);
                samples[i * channels + c] = planes[c][i];
            }
        }
        std::vector<const float*> pointers;
        for (const auto& p : planes)
            pointers.push_back(p.data());

        const Tally a = planar.write_planar(20, pointers, frames);
        const Tally b = interleaved.write(20, samples);
        EXPECT_EQ(a, b);
        // The 300 frames run from 20 to 319 against the window [30, 286): 20 to 29 are late (10),
        // 40 to 49 are held (10), and 286 to 319 are ahead (34). The other 246 are written.
        EXPECT_EQ(a, tally(246, 10, 10, 34));
        EXPECT_EQ(planar.top(), interleaved.top());
        for (std::uint64_t f = 30; f < 30 + 256; ++f) {
            ASSERT_EQ(planar.holds(f), interleaved.holds(f)) << f;
            EXPECT_EQ(frame_of(planar, f), frame_of(interleaved, f)) << f;
        }
    }
}

// The copy lays whole groups of frames and channels at once (two channels, four or eight at
// a time), and the rest one by one: every shape of group and remainder, with planes missing
// inside a group, lands each sample in its frame and channel.
TEST(RingPlanar, EveryChannelAndFrameCountLandsInPlace) {
    struct Case {
        std::uint8_t channels;
        std::vector<std::size_t> absent;  // channels without a plane
    };
    const Case cases[] = {
        {2, {}}, {2, {1}}, {4, {}}, {5, {}},  {6, {4}},   {7, {1}},
        {8, {}}, {8, {5}}, {9, {}}, {16, {}}, {16, {13}}, {24, {}},
    };
    for (const Case& c : cases) {
        // From slot 200 there are 56 slots to the end, so 64 frames and more wrap while 1, 3, 4
        // and 7 do not. Counts such as 67 leave a remainder beside the groups of four or eight.
        for (const std::size_t frames : {1u, 3u, 4u, 7u, 64u, 67u, 130u, 200u}) {
            SCOPED_TRACE(testing::Message() << "channels " << int{c.channels} << ", frames "
                                            << frames << ", absent " << c.absent.size());
            Ring ring(c.channels, 256);
            std::vector<std::vector<float>> planes(c.channels, std::vector<float>(frames));
            std::vector<const float*> pointers;
            for (std::size_t ch = 0; ch < c.channels; ++ch) {
                for (std::size_t i = 0; i < frames; ++i)
                    planes[ch][i] = mark(i, ch);
                const bool absent =
                    std::find(c.absent.begin(), c.absent.end(), ch) != c.absent.end();
                pointers.push_back(absent ? nullptr : planes[ch].data());
            }
            // Start near the end of the slots, so the larger counts wrap.
            const std::uint64_t start = 200;
            // The window becomes [200, 456), wide enough for the largest count. With the floor at
            // 0 it would end at 256, and frames beyond that would be counted as ahead.
            ring.raise_floor(start);
            ASSERT_EQ(ring.write_planar(start, pointers, frames).written, frames);
            for (std::size_t i = 0; i < frames; ++i) {
                const std::vector<float> got = frame_of(ring, start + i);
                for (std::size_t ch = 0; ch < c.channels; ++ch) {
                    // Marks are never 0, so a zero here can only belong to a missing plane, and a
                    // sample that strayed into such a channel is noticed.
                    const float want = pointers[ch] == nullptr ? 0.0f : mark(i, ch);
                    ASSERT_EQ(got[ch], want) << "frame " << i << ", channel " << ch;
                }
            }
        }
    }
}

TEST(RingPlanar, MissingPlanesAreStoredAsZeros) {
    Ring ring(3, 8);
    const std::vector<float> left{1.0f, 2.0f};
    const std::vector<float> right{5.0f, 6.0f};
    // Three channels, but only two planes and the middle one absent.
    const std::vector<const float*> planes{left.data(), nullptr};
    // A null plane and a channel past the end of the list are treated alike: both give zeros, and
    // the frames still count as written.
    EXPECT_EQ(ring.write_planar(0, planes, 2), tally(2, 0, 0, 0));
    EXPECT_EQ(frame_of(ring, 0), (std::vector<float>{1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(frame_of(ring, 1), (std::vector<float>{2.0f, 0.0f, 0.0f}));
    // More planes than channels: the extra ones are not read.
    const std::vector<const float*> many{left.data(), right.data(), left.data(), right.data()};
    EXPECT_EQ(ring.write_planar(2, many, 2), tally(2, 0, 0, 0));
    EXPECT_EQ(frame_of(ring, 2), (std::vector<float>{1.0f, 5.0f, 1.0f}));
}

// ---------------------------------------------------------------------------------------
// holes and held_from

struct RingOf {
    Ring ring;
    RingOf(std::size_t capacity, std::initializer_list<Range> held, std::uint64_t floor = 0)
        : ring(1, capacity) {
        for (const Range& r : held) {
            for (std::uint64_t f = r.from; f < r.to; ++f) {
                const float s = mark(f, 0);
                ring.write(f, std::span(&s, 1));
            }
        }
        // Raised last on purpose: frames written after this would be counted as late when they lie
        // below the new floor. Those already stored stay in their slots.
        ring.raise_floor(floor);
    }
};

TEST(RingHoles, ReportsMissingRangesBelowTop) {
    struct Case {
        const char* what;
        RingOf ring;
        std::vector<Range> expected;
    };
    // Holes are looked for from the floor up to the top, so a floor of 15 inside the gap 10 to 20
    // reports {15, 20}, and a floor past the top reports nothing. The list ends after eight: in
    // the case with nine gaps, {17, 18} is left out.
    Case cases[] = {
        {"one gap", RingOf(64, {{0, 10}, {20, 30}}), {{10, 20}}},
        {"fresh ring", RingOf(64, {}), {}},
        {"no gap", RingOf(64, {{0, 30}}), {}},
        {"gap before the first frame", RingOf(64, {{5, 8}}), {{0, 5}}},
        {"floor inside a gap", RingOf(64, {{0, 10}, {20, 30}}, 15), {{15, 20}}},
        {"floor past top", RingOf(64, {{0, 5}}, 10), {}},
        {"nine gaps, first eight",
         RingOf(64, {{0, 1},
                     {2, 3},
                     {4, 5},
                     {6, 7},
                     {8, 9},
                     {10, 11},
                     {12, 13},
                     {14, 15},
                     {16, 17},
                     {18, 19}}),
         {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14}, {15, 16}}},
        {"exactly eight",
         RingOf(
             64,
             {{0, 1}, {3, 4}, {6, 7}, {9, 10}, {12, 13}, {15, 16}, {18, 19}, {21, 22}, {24, 25}}),
         {{1, 3}, {4, 6}, {7, 9}, {10, 12}, {13, 15}, {16, 18}, {19, 21}, {22, 24}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Range> out{{1, 2}, {3, 4}};  // stale content is cleared
        c.ring.ring.holes(out);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(RingHoles, ScanStopsAtTheWindowOfTheFloor) {
    // Capacity 8: frames 0 … 7, floor raised to 4, then 10 and 11 stored; the slots of 8
    // and 9 still hold 0 and 1, which must not count as held.
    RingOf r(8, {{0, 8}}, 4);
    const std::vector<float> two{1.0f, 2.0f};
    // The window is now [4, 12), so frames 10 and 11 fit and bring the top to 12. They land in
    // slots 2 and 3, which leaves slots 0 and 1 with their old frames.
    ASSERT_EQ(r.ring.write(10, two), tally(2, 0, 0, 0));
    std::vector<Range> out;
    r.ring.holes(out);
    EXPECT_EQ(out, (std::vector<Range>{{8, 10}}));
}

// A streaming ring is long held runs with the odd missing frame, its slots wrapped: the scan
// strides over held runs many stamps at a time and must still find each missing frame
// exactly, wherever it falls in a stride: alone, beside another, or apart from a second;
// also where the caller has a held run skipped.
TEST(RingHoles, MissingFramesInLongWrappedRunsAreFoundExactly) {
    constexpr std::size_t capacity = 256;
    constexpr std::uint64_t floor = 300;  // slots wrapped: frame 300 sits in slot 44
    constexpr std::uint64_t end = floor + capacity;
    const std::vector<float> one{0.5f};
    for (std::uint64_t gap = floor; gap < end - 1; ++gap) {
        for (const std::uint64_t second : {gap, gap + 1, gap + 37}) {
            Ring ring(1, capacity);
            // Played through once: the window's slots still carry older frames' stamps.
            for (std::uint64_t f = 0; f < floor; ++f) {
                ring.raise_floor(f);
                ASSERT_EQ(ring.write(f, one).written, 1u);
            }
            ring.raise_floor(floor);
            // The window's last frame is always written, so top is the window's end.
            std::vector<Range> expected;
            for (std::uint64_t f = floor; f < end; ++f) {
                if (f == gap || (f == second && f < end - 1)) {
                    if (!expected.empty() && expected.back().to == f) {
                        ++expected.back().to;
                    } else {
                        expected.push_back({f, f + 1});
                    }
                    continue;
                }
                ASSERT_EQ(ring.write(f, one).written, 1u);
            }
            std::vector<Range> out;
            out.reserve(max_holes);
            ring.holes(out);
            EXPECT_EQ(out, expected) << "gap " << gap << " second " << second;
            // A caller that knows a held run, or the later part of one (before the first
            // hole, after it) has that skipped, and the holes around it still come out
            // exactly.
            const std::uint64_t after = expected[0].to;
            const std::uint64_t next = expected.size() > 1 ? expected[1].from : end;
            const std::uint64_t mid_before = floor + (gap - floor) / 2;
            const std::uint64_t mid_after = after + (next - after) / 2;
            for (const Range known : {Range{floor, gap}, Range{after, next}, Range{mid_before, gap},
                                      Range{mid_after, next}}) {
                ring.holes(out, known.from, known.to);
                EXPECT_EQ(out, expected) << "gap " << gap << " second " << second << " known "
                                         << known.from << "-" << known.to;
            }
        }
    }
}

TEST(RingHeldFrom, CountsHeldFramesUpToTheFirstGap) {
    struct Case {
        std::uint64_t start;
        std::size_t count;
        std::size_t expected;
    };
    {
        SCOPED_TRACE("every frame held");
        RingOf r(8, {{0, 8}});
        // The count stops at the first frame not held, or at the requested number if that is
        // smaller. From 7 only one frame counts, because frame 8 falls on slot 0, which still
        // holds frame 0.
        const Case cases[] = {{0, 100, 8}, {0, 8, 8}, {0, 3, 3}, {2, 100, 6},
                              {0, 0, 0},   {8, 1, 0}, {7, 5, 1}};
        for (const Case& c : cases) {
            EXPECT_EQ(r.ring.held_from(c.start, c.count), c.expected)
                << "start " << c.start << " count " << c.count;
        }
    }
    {
        SCOPED_TRACE("frame 3 missing");
        RingOf r(8, {{0, 3}, {4, 8}});
        const Case cases[] = {{3, 5, 0}, {0, 5, 3}, {4, 100, 4}};
        for (const Case& c : cases) {
            EXPECT_EQ(r.ring.held_from(c.start, c.count), c.expected)
                << "start " << c.start << " count " << c.count;
        }
    }
    {
        SCOPED_TRACE("frames displaced by the moving window");
        Ring ring(1, 4);
        ring.raise_floor(2);
        ASSERT_EQ(ring.write(2, std::vector<float>{1, 2, 3, 4}), tally(4, 0, 0, 0));
        ring.raise_floor(6);
        ASSERT_EQ(ring.write(6, std::vector<float>{5, 6}), tally(2, 0, 0, 0));
        // Frames 2 … 7 were written, but only a capacity's worth is held at once.
        EXPECT_EQ(ring.held_from(4, 100), 4u);
        EXPECT_EQ(ring.held_from(2, 100), 0u);
    }
}

// Long runs are scanned many stamps to a step: one missing frame must end the count wherever
// it falls in a step, whatever slot the scan starts from.
TEST(RingHeldFrom, OneMissingFrameInALongRunIsFoundAtEveryPlace) {
    constexpr std::size_t frames = 256;
    for (std::size_t gap = 0; gap < frames; ++gap) {
        Ring ring(1, frames);
        std::vector<float> one{0.5f};
        for (std::uint64_t f = 0; f < frames; ++f) {
            if (f != gap) {
                ASSERT_EQ(ring.write(f, one).written, 1u);
            }
        }
        for (std::size_t start = 0; start < 8; ++start) {
            // A gap at or after the start ends the count there: gap 10 from start 3 gives 7. A gap
            // before the start is not met, so the count runs to frame 255: gap 3 from start 5
            // gives 251. Frame 256 would fall on slot 0 and is not held.
            const std::size_t expected = gap >= start ? gap - start : frames - start;
            EXPECT_EQ(ring.held_from(start, frames), expected)
                << "gap " << gap << " start " << start;
        }
        // With the gap filled every frame counts, up to the capacity.
        ASSERT_EQ(ring.write(gap, one).written, 1u);
        EXPECT_EQ(ring.held_from(0, frames + 5), frames) << "gap " << gap;
    }
}

// ---------------------------------------------------------------------------------------
// One writer, one reader, one scanner at the same time

TEST(RingThreads, ReaderPlaysExactlyWhatWasWrittenForEachFrame) {
    constexpr std::uint8_t channels = 2;
    constexpr std::size_t capacity = 256;
    constexpr std::size_t packet = 16;
    // A whole number of packets (6250) and of blocks (3125), so the writer and the reader cover
    // the same frames. It also stays within the 100000 frames that mark can tell apart.
    constexpr std::uint64_t total = 100'000;
    constexpr std::uint64_t block = 32;
    // The reader stays this far behind the newest frame, like a player's latency, so that
    // the shuffled packets around a block have arrived before it is played.
    constexpr std::uint64_t lag = 128;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    Ring ring(channels, capacity);
    std::atomic<bool> writer_done{false};
    std::atomic<bool> reader_done{false};
    std::atomic<bool> timed_out{false};
    // Plain variables like these and the counters below are each changed by one thread only, and
    // the test reads them after the joins, so they need no atomics.
    Tally sent_tally;
    std::uint64_t sent_frames = 0;

    std::thread writer([&] {
        std::mt19937 rng(99);
        std::vector<float> samples;
        auto send = [&](std::uint64_t first) {
            samples.clear();
            for (std::uint64_t f = first; f < first + packet; ++f) {
                for (std::size_t c = 0; c < channels; ++c)
                    samples.push_back(mark(f, c));
            }
            sent_tally += ring.write(first, samples);
            sent_frames += packet;
        };
        std::vector<std::uint64_t> group;
        for (std::uint64_t first = 0; first < total; first += 4 * packet) {
            group.clear();
            for (std::uint64_t k = 0; k < 4; ++k) {
                const std::uint64_t start = first + k * packet;
                // The last group starts at frame 99968 and has room for two packets, not four,
                // hence the test against total. A lost packet is simply never sent unless a later
                // resend happens to cover it.
                if (start < total && rng() % 20 != 0) group.push_back(start);  // 5 % lost
            }
            std::shuffle(group.begin(), group.end(), rng);
            // Waiting here keeps the writer from running ahead of the window, where its frames
            // would be dropped. It stops waiting once the reader is done, because the floor will
            // not move again.
            for (std::uint64_t start : group) {
                // Keep most packets inside the window so that the reader gets data.
                while (start + packet > ring.floor() + capacity && !reader_done.load()) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        timed_out = true;
                        // Set on a timeout too, so that the reader stops waiting for more data and
                        // can finish.
                        writer_done = true;
                        return;
                    }
                    std::this_thread::yield();
                }
                send(start);
                if (rng() % 10 == 0) send(start);                                      // duplicate
                // The packet from 128 frames back is sent again. It may repeat held frames, fill
                // in a lost packet or come too late, depending on how far the reader has got. The
                // test on start keeps the subtraction from wrapping.
                if (rng() % 10 == 0 && start >= 8 * packet) send(start - 8 * packet);  // resend
            }
        }
        writer_done = true;
    });

    std::uint64_t played = 0;
    std::uint64_t missing = 0;
    std::uint64_t wrong = 0;
    std::thread reader([&] {
        for (std::uint64_t position = 0; position < total; position += block) {
            // Near the end the top can no longer reach this mark, so the reader goes on once the
            // writer is done and plays what is there.
            while (ring.top() < position + block + lag && !writer_done.load()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    timed_out = true;
                    // The scanner loops until this is set, so leaving without it would make its
                    // join wait for ever.
                    reader_done = true;
                    return;
                }
                std::this_thread::yield();
            }
            for (std::uint64_t f = position; f < position + block; ++f) {
                // Samples may be read only after holds has said yes. A lost frame counts as
                // missing, and its slot may contain an older frame.
                if (!ring.holds(f)) {
                    ++missing;
                    continue;
                }
                const float* s = ring.frame_samples(f);
                for (std::size_t c = 0; c < channels; ++c) {
                    if (s[c] != mark(f, c)) ++wrong;
                }
                ++played;
            }
            // The floor moves only after the block has been read. Up to then the window keeps the
            // writer from reusing those slots; raising it sooner would let new samples land in
            // frames still being compared.
            ring.raise_floor(position + block);
        }
        reader_done = true;
    });

    std::uint64_t scans = 0;
    std::uint64_t bad_ranges = 0;
    std::thread scanner([&] {
        std::vector<Range> out;
        out.reserve(max_holes);
        while (!reader_done.load()) {
            ring.holes(out);
            std::uint64_t last = 0;
            for (const Range& r : out) {
                // The other threads keep changing the ring, so the exact holes cannot be
                // predicted. What must hold in any scan is that ranges are not empty and come in
                // ascending order without overlapping.
                if (r.from >= r.to || r.from < last) ++bad_ranges;
                last = r.to;
            }
            if (out.size() > max_holes) ++bad_ranges;
            (void)ring.held_from(ring.floor(), capacity);
            ++scans;
        }
    });

    writer.join();
    reader.join();
    scanner.join();

    ASSERT_FALSE(timed_out.load());
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(bad_ranges, 0u);
    // Each frame was either played or missing, so the sum shows that the reader went through the
    // whole stream.
    EXPECT_EQ(played + missing, total);
    // About 5 % of the packets are lost; nearly all others must have been played.
    EXPECT_GT(played, total * 8 / 10);
    // The first term is widened so that the sum is made in 64 bits. Duplicates and resends are in
    // both totals, so no sent frame may go uncounted or be counted twice.
    EXPECT_EQ(std::uint64_t{sent_tally.written} + sent_tally.repeated + sent_tally.late +
                  sent_tally.ahead,
              sent_frames);
    // Shows that the duplicates and resends really reached the ring, as otherwise the run would
    // not have tested them.
    EXPECT_GT(sent_tally.repeated + sent_tally.late, 0u);
    EXPECT_GT(scans, 0u);
}

}  // namespace
}  // namespace corvellink::ring
