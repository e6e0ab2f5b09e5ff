/*
 * Checks how Sender turns audio frames into datagrams: how many frames fit a byte budget, what
 * packet() writes for one packet, and where send() cuts a run of frames and which pieces go out as
 * silence. The sender keeps the claim, the twice setting and the next sequence number between
 * calls, while the counters belong to the caller and are passed in each time. Datagrams leave
 * through a callable. Most tests collect them in Capture, decode them with audio_of() and compare
 * headers and samples, so these checks also rely on wire::decode. Expected sequence numbers start
 * at 0 because each case builds a fresh Sender.
 */
#include "corvellink/history.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "corvellink/wire.hpp"

namespace corvellink::history {
namespace {

// Keeps every datagram handed to it, as a socket to the holder would send it.
struct Capture {
    std::vector<wire::Bytes> datagrams;
    void operator()(std::span<const std::uint8_t> bytes) {
        // Copies the bytes, because a span owns nothing and the tests read the datagrams only
        // after the sender has returned.
        datagrams.emplace_back(bytes.begin(), bytes.end());
    }
};

// The audio packet in `bytes`; fails the test when it does not decode as one.
wire::Audio audio_of(const wire::Bytes& bytes) {
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void.
    // After a failure an empty Audio is returned, so the caller carries on without dereferencing a
    // missing packet.
    const auto packet = wire::decode(bytes);
    EXPECT_TRUE(packet.has_value());
    if (!packet) return {};
    const auto* audio = std::get_if<wire::Audio>(&*packet);
    EXPECT_NE(audio, nullptr);
    return audio != nullptr ? *audio : wire::Audio{};
}

std::vector<float> samples_of(const wire::Audio& audio) {
    std::vector<float> out(audio.samples.size());
    audio.samples.copy_to(out);
    return out;
}

// Values start at 1/4096, so no sample is zero and none can pass for silence. Dividing by a power
// of two keeps them exact in a float at the sizes used here, which lets tests compare with plain
// equality.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(i + 1) / 4096.0f;
    return out;
}

// The count is the budget less a 40-byte header, divided by 4 bytes per sample times channels,
// rounded down. It is then held between 1 and 65535, and zero channels count as one.
TEST(SenderShape, FramesPerPacketFitTheByteBudget) {
    struct Case {
        std::uint8_t channels;
        std::size_t max_bytes;
        std::size_t frames;
        std::uint8_t channels_out;
    };
    // With 8 channels, 1360 / 32 = 42.5 gives 42. One channel in 47 bytes leaves 7, room for one
    // frame, and 48 bytes leaves 8, room for two. Budgets too small for any frame, such as 0 or 43
    // bytes, still give 1, so cutting can always advance. A million bytes would hold 249990
    // frames, but the header's 16-bit count caps it at 65535.
    const Case cases[] = {
        {1, 1400, 340, 1},   {2, 1400, 170, 2},  {4, 1400, 85, 4},
        {8, 1400, 42, 8},    {16, 1400, 21, 16}, {0, 1400, 340, 1},
        {16, 40, 1, 16},     {1, 0, 1, 1},       {1, 43, 1, 1},
        {1, 44, 1, 1},       {1, 47, 1, 1},      {1, 48, 2, 1},
        {255, 1400, 1, 255}, {64, 1400, 5, 64},  {1, 1'000'000, 65535, 1},
    };
    for (const Case& c : cases) {
        // The int{} matters: a uint8_t would be streamed as a character, not a number.
        SCOPED_TRACE(testing::Message()
                     << "channels " << int{c.channels} << ", max_bytes " << c.max_bytes);
        const Sender sender(c.channels, 7, c.max_bytes);
        EXPECT_EQ(sender.frames_per_packet(), c.frames);
        EXPECT_EQ(sender.channels(), c.channels_out);
        EXPECT_EQ(sender.claim(), 7u);
        EXPECT_EQ(sender.next_sequence(), 0u);
        EXPECT_FALSE(sender.twice());
    }
}

TEST(SenderPacket, FullStereoPacketIs1400BytesAndDecodesBack) {
    Sender sender(2, 0x0A0B0C0D, 1400);
    Capture capture;
    Counters counters;
    const auto samples = ramp(170 * 2);
    // 170 stereo frames take 170 * 2 * 4 = 1360 bytes, which with the header fills the budget
    // exactly. The frame number is above 2^32, so a position cut to 32 bits would show up here.
    sender.packet(123456789012ull, 170, samples, 0, counters, capture);
    // A single frame makes a datagram of 40 + 8 = 48 bytes: short packets are not padded.
    sender.packet(123456789182ull, 1, std::span(samples).first(2), 0, counters, capture);

    ASSERT_EQ(capture.datagrams.size(), 2u);
    EXPECT_EQ(capture.datagrams[0].size(), 1400u);
    const wire::Audio first = audio_of(capture.datagrams[0]);
    EXPECT_EQ(first.header.kind, wire::DataKind::audio);
    EXPECT_EQ(first.header.channels, 2);
    EXPECT_EQ(first.header.claim, 0x0A0B0C0Du);
    EXPECT_EQ(first.header.sequence, 0u);
    EXPECT_EQ(first.header.first_frame, 123456789012ull);
    EXPECT_EQ(first.header.frames, 170);
    EXPECT_EQ(first.header.flags, 0);
    EXPECT_EQ(samples_of(first), samples);

    const wire::Audio second = audio_of(capture.datagrams[1]);
    EXPECT_EQ(second.header.sequence, 1u);
    EXPECT_EQ(second.header.frames, 1);
    EXPECT_EQ(capture.datagrams[1].size(), 48u);

    EXPECT_EQ(counters.packets, 2u);
    EXPECT_EQ(counters.frames, 171u);
    EXPECT_EQ(sender.next_sequence(), 2u);
}

// The copy reuses the sequence number, so a pair uses up one number. Both datagrams count as
// packets, but their frames count once.
TEST(SenderPacket, TwiceSendsARepeatFlaggedCopyWithTheSameSequence) {
    struct Case {
        std::uint16_t flags;
        std::uint16_t frames;
        std::size_t samples;
    };
    // The silent packet spans 500 frames, well over the 170 that fit with samples, because it
    // carries none.
    const Case cases[] = {{0, 170, 340}, {wire::flag_silence, 500, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Sender sender(2, 42, 1400);
        sender.set_twice(true);
        Capture capture;
        // Starting from non-zero values shows that packet() adds to the caller's counters instead
        // of setting them: 10 + 2 = 12 packets, and 100 + 170 = 270 frames in the first case.
        Counters counters{10, 100};
        const auto samples = ramp(c.samples);
        sender.packet(5000, c.frames, samples, c.flags, counters, capture);

        ASSERT_EQ(capture.datagrams.size(), 2u);
        const wire::Bytes& a = capture.datagrams[0];
        const wire::Bytes& b = capture.datagrams[1];
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Only bit 3 of the flags (low byte at offset 26) may differ.
            const std::uint8_t diff = static_cast<std::uint8_t>(a[i] ^ b[i]);
            EXPECT_EQ(diff, i == 26 ? wire::flag_repeat : 0) << "byte " << i;
        }
        const wire::Audio original = audio_of(a);
        const wire::Audio repeat = audio_of(b);
        EXPECT_EQ(original.header.flags, c.flags);
        EXPECT_EQ(repeat.header.flags, c.flags | wire::flag_repeat);
        EXPECT_EQ(original.header.sequence, 0u);
        EXPECT_EQ(repeat.header.sequence, 0u);
        EXPECT_EQ(counters.packets, 12u);
        EXPECT_EQ(counters.frames, 100u + c.frames);
        EXPECT_EQ(sender.next_sequence(), 1u);
    }
}

// Counters and sequence numbers advance whatever the callable does with the bytes, so a discarded
// packet leaves a gap in the numbering on the receiving side.
TEST(SenderPacket, CountsAndNumbersPacketsThatGoNowhere) {
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice);
        Sender sender(1, 0, 1400);
        sender.set_twice(twice);
        Counters counters;
        int calls = 0;
        const auto drop = [&](std::span<const std::uint8_t>) { ++calls; };
        const auto samples = ramp(10);
        sender.packet(0, 10, samples, 0, counters, drop);
        sender.packet(10, 20, {}, wire::flag_silence, counters, drop);
        EXPECT_EQ(counters.packets, twice ? 4u : 2u);
        EXPECT_EQ(counters.frames, 30u);
        EXPECT_EQ(sender.next_sequence(), 2u);
        EXPECT_EQ(calls, twice ? 4 : 2);
    }
}

TEST(SenderPacket, ClaimFollowsTheHolder) {
    Sender sender(1, 1, 1400);
    Capture capture;
    Counters counters;
    const auto samples = ramp(4);
    sender.packet(0, 4, samples, 0, counters, capture);
    // A new claim applies from the next packet on; the datagram already handed over keeps the old
    // one. The value fills all 32 bits, so a narrower field would fail.
    sender.set_claim(0xFFFFFFFF);
    sender.packet(4, 4, samples, 0, counters, capture);
    ASSERT_EQ(capture.datagrams.size(), 2u);
    EXPECT_EQ(audio_of(capture.datagrams[0]).header.claim, 1u);
    EXPECT_EQ(audio_of(capture.datagrams[1]).header.claim, 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------------------
// Cutting taken frames into packets

struct Expected {
    // What one datagram should announce. With silence set it must be a bare header, otherwise it
    // must carry the samples of exactly these frames.
    std::uint64_t first_frame;
    std::uint16_t frames;
    bool silence;
};

// One call to send(): the buffer starts as all zeros and non_zero overwrites single interleaved
// samples, so index 2047 in stereo is frame 1023, channel 1.
struct CutCase {
    const char* what;
    std::uint8_t channels;
    std::size_t frames;
    std::vector<std::pair<std::size_t, float>> non_zero;  // sample index, value
    std::vector<Expected> expected;
};

// A run that is silent throughout goes out in as few packets as the 16-bit frame count allows. One
// sounding sample makes send() cut the whole run at frames_per_packet() and judge each piece
// alone, without merging neighbouring silent pieces. So 1024 stereo frames become six pieces of
// 170 and one of 4, and only the piece with the sample carries data.
TEST(SenderSend, CutsFramesIntoSamplePacketsAndSilence) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr std::uint64_t first = 1'000'000;
    const CutCase cases[] = {
        {"digital silence", 2, 1024, {}, {{first, 1024, true}}},
        {"negative zeros are silence", 2, 1024, {{0, -0.0f}, {2047, -0.0f}}, {{first, 1024, true}}},
        {"one sample in the first piece",
         2,
         1024,
         {{5, 0.25f}},
         {{first, 170, false},
          {first + 170, 170, true},
          {first + 340, 170, true},
          {first + 510, 170, true},
          {first + 680, 170, true},
          {first + 850, 170, true},
          {first + 1020, 4, true}}},
        {"one sample in the last frame",
         2,
         1024,
         {{2047, -1.0f}},
         {{first, 170, true},
          {first + 170, 170, true},
          {first + 340, 170, true},
          {first + 510, 170, true},
          {first + 680, 170, true},
          {first + 850, 170, true},
          {first + 1020, 4, false}}},
        {"NaN is not silence",
         1,
         400,
         {{399, nan}},
         {{first, 340, true}, {first + 340, 60, false}}},
        {"silence beyond one packet's frame count",
         1,
         70000,
         {},
         {{first, 65535, true}, {first + 65535, 4465, true}}},
        {"nothing taken", 2, 0, {}, {}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.what);
        Sender sender(c.channels, 9, 1400);
        std::vector<float> samples(c.frames * c.channels, 0.0f);
        for (const auto& [index, value] : c.non_zero)
            samples[index] = value;
        Capture capture;
        Counters counters;
        sender.send(first, samples, counters, capture);

        // Stops the case on a wrong count, since the loop below indexes datagrams by the expected
        // list.
        ASSERT_EQ(capture.datagrams.size(), c.expected.size());
        std::uint32_t frames = 0;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "packet " << i);
            const Expected& e = c.expected[i];
            const wire::Audio audio = audio_of(capture.datagrams[i]);
            EXPECT_EQ(audio.header.sequence, i);
            EXPECT_EQ(audio.header.first_frame, e.first_frame);
            EXPECT_EQ(audio.header.frames, e.frames);
            EXPECT_EQ(audio.header.flags, e.silence ? wire::flag_silence : 0);
            if (e.silence) {
                EXPECT_EQ(capture.datagrams[i].size(), wire::header_len);
            } else {
                // Turns a frame number back into a sample index: the last piece at first + 1020 in
                // stereo starts at sample 2040 and covers 4 * 2 = 8 samples, up to the end at
                // 2048.
                const auto offset = (e.first_frame - first) * c.channels;
                const std::vector<float> want(
                    samples.begin() + static_cast<long>(offset),
                    samples.begin() + static_cast<long>(offset) + e.frames * c.channels);
                const std::vector<float> got = samples_of(audio);
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t k = 0; k < got.size(); ++k) {
                    // Bit for bit, so that NaN and -0 survive too.
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[k]),
                              std::bit_cast<std::uint32_t>(want[k]))
                        << k;
                }
            }
            frames += e.frames;
        }
        // Silent frames count like any others, so the total equals the frames taken: 65535 + 4465
        // = 70000 in the longest case.
        EXPECT_EQ(counters.packets, c.expected.size());
        EXPECT_EQ(counters.frames, frames);
    }
}

// Three samples in stereo make one whole frame; the leftover 0.25 is neither sent nor counted as a
// frame.
TEST(SenderSend, IgnoresATrailingPartialFrame) {
    Sender sender(2, 0, 1400);
    Capture capture;
    Counters counters;
    const std::vector<float> samples{0.5f, 0.5f, 0.25f};
    sender.send(0, samples, counters, capture);
    ASSERT_EQ(capture.datagrams.size(), 1u);
    const wire::Audio audio = audio_of(capture.datagrams[0]);
    EXPECT_EQ(audio.header.frames, 1);
    EXPECT_EQ(samples_of(audio), (std::vector<float>{0.5f, 0.5f}));
}

// Only frames that are exactly zero go out as silence: a denormal, NaN or infinity is sound
// the holder must get.
TEST(SenderSend, OnlyExactZerosGoOutAsSilence) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float tiny = std::numeric_limits<float>::denorm_min();
    struct Case {
        std::vector<float> samples;
        bool silent;
    };
    // Negative zero counts as silence because it compares equal to zero, while NaN compares equal
    // to nothing and so counts as sound. A single sounding sample is enough to keep its whole
    // piece from being silent. Each list has at most 3 mono frames, far below 340, so exactly one
    // packet is expected.
    const Case cases[] = {
        {{0.0f}, true}, {{-0.0f, 0.0f}, true}, {{0.0f, tiny}, false}, {{-tiny}, false},
        {{nan}, false}, {{0.0f, -nan}, false}, {{inf}, false},        {{0.0f, 0.0f, 1.0f}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.samples));
        Sender sender(1, 7, 1400);
        Counters counters;
        Capture capture;
        sender.send(0, c.samples, counters, capture);
        ASSERT_EQ(capture.datagrams.size(), 1u);
        const wire::Audio audio = audio_of(capture.datagrams[0]);
        EXPECT_EQ((audio.header.flags & wire::flag_silence) != 0, c.silent);
        EXPECT_EQ(audio.header.frames, c.samples.size());
    }

    Sender sender(1, 7, 1400);
    Counters counters;
    Capture capture;
    sender.send(0, {}, counters, capture);
    EXPECT_TRUE(capture.datagrams.empty()) << "no frames, no packet";
}

}  // namespace
}  // namespace corvellink::history
