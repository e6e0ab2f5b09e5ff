// What the follower streams: the test signal's promises, channel conversion of WAV files,
// and sources that render the same frames however the stream is cut.

#include "corvellink/follower/source.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "corvellink/wav/wav.hpp"

namespace corvellink::follower {
namespace {

TEST(TestSignal, ExactNonZeroAndDistinct) {
    for (const std::uint64_t n : {0ULL, 1ULL, 47999ULL, 1ULL << 20, (1ULL << 40) + 3, ~0ULL}) {
        for (std::uint32_t c = 0; c < 16; ++c) {
            const float v = test_signal(n, c);
            EXPECT_GT(v, 0.0f);
            EXPECT_LE(v, 0.5f);
            // A multiple of 2^-21 below 1: exact in a float, and it survives a round trip
            // through a double and the 32-bit WAV format unchanged.
            const double scaled = static_cast<double>(v) * 2097152.0;
            EXPECT_EQ(scaled, std::floor(scaled)) << n << " " << c;
            EXPECT_NE(v, test_signal(n + 1, c)) << n << " " << c;
            if (c > 0) {
                EXPECT_NE(v, test_signal(n, c - 1)) << n << " " << c;
            }
        }
    }
    // Neighbouring frames stay distinct over a long stretch (about 21 s at 48 kHz).
    std::vector<bool> seen(1 << 20, false);
    for (std::uint64_t n = 5000; n < 5000 + (1 << 20); ++n) {
        const auto key = static_cast<std::size_t>(test_signal(n, 0) * 2097152.0f) - 1;
        ASSERT_FALSE(seen[key]) << n;
        seen[key] = true;
    }
}

struct ConvertCase {
    const char* what;
    std::uint16_t from;
    std::uint16_t to;
    std::vector<float> in;
    std::vector<float> out;
};

TEST(ConvertChannels, Table) {
    const std::vector<ConvertCase> cases{
        {"mono to stereo copies", 1, 2, {0.1f, 0.2f}, {0.1f, 0.1f, 0.2f, 0.2f}},
        {"stereo to 4 repeats in turn", 2, 4, {1, 2}, {1, 2, 1, 2}},
        {"3 to 4 repeats channel 0 last", 3, 4, {1, 2, 3}, {1, 2, 3, 1}},
        {"stereo to mono averages", 2, 1, {0.25f, 0.75f, -1, 1}, {0.5f, 0}},
        {"4 to stereo mixes pairs", 4, 2, {1, 2, 3, 4}, {2, 3}},
        {"3 to stereo: channel 1 alone", 3, 2, {1, 5, 3}, {2, 5}},
        {"same count unchanged", 2, 2, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"partial frame dropped", 2, 2, {1, 2, 3}, {1, 2}},
        {"no channels", 0, 2, {1, 2}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_channels(c.in, c.from, c.to), c.out) << c.what;
    }
}

// A source renders a frame the same whether the stream is cut into one call or many, and
// whatever frames are asked for in between (skips never shift what follows).
TEST(Sources, RenderByFrameNumber) {
    const auto wav_path = (std::filesystem::temp_directory_path() /
                           ("follower_source_" + std::to_string(::getpid()) + ".wav"))
                              .string();
    {
        wav::WavWriter writer(wav_path, 48000, 2, wav::WavFormat::float32);
        std::vector<float> frames;
        for (int i = 0; i < 100; ++i) {
            frames.push_back(static_cast<float>(i) / 128.0f);
            frames.push_back(-static_cast<float>(i) / 128.0f);
        }
        writer.write(frames);
        writer.close();
    }
    struct Case {
        const char* what;
        SourceSpec spec;
    };
    SourceSpec tone{SourceKind::tone, 1000.0, "", false};
    SourceSpec test{SourceKind::test, 0, "", false};
    SourceSpec wav{SourceKind::wav, 0, wav_path, false};
    SourceSpec looped{SourceKind::wav, 0, wav_path, true};
    const std::vector<Case> cases{
        {"tone", tone}, {"test", test}, {"wav", wav}, {"looped wav", looped}};
    constexpr std::uint8_t channels = 3;
    constexpr std::uint64_t start = 1000;
    for (const auto& c : cases) {
        auto whole = make_source(c.spec, 48000, channels, nullptr);
        auto pieces = make_source(c.spec, 48000, channels, nullptr);
        std::vector<float> a(300 * channels);
        whole->render(start, start, a);
        std::vector<float> b(300 * channels);
        for (std::size_t at = 0; at < 300; at += 70) {
            const std::size_t n = std::min<std::size_t>(70, 300 - at);
            std::vector<float> elsewhere(5 * channels);
            pieces->render(start + 5000, start, elsewhere);  // a skip ahead in between
            pieces->render(start + at, start,
                           std::span<float>(b).subspan(at * channels, n * channels));
        }
        EXPECT_EQ(a, b) << c.what;
    }

    // The WAV file, stereo, on three channels: L, R, L; silence after its end unless looped.
    auto once = make_source(wav, 48000, channels, nullptr);
    auto loop = make_source(looped, 48000, channels, nullptr);
    std::vector<float> out(3);
    once->render(start + 10, start, out);
    EXPECT_EQ(out, (std::vector<float>{10 / 128.0f, -10 / 128.0f, 10 / 128.0f}));
    once->render(start + 100, start, out);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));
    loop->render(start + 210, start, out);
    EXPECT_EQ(out, (std::vector<float>{10 / 128.0f, -10 / 128.0f, 10 / 128.0f}));
    once->render(start - 1, start, out);  // before the stream began
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));

    // The tone: amplitude 0.5 on every channel, a quarter period in at 1 kHz / 48 kHz = 12 frames.
    auto sine = make_source(tone, 48000, 2, nullptr);
    std::vector<float> two(2);
    sine->render(start + 12, start, two);
    EXPECT_FLOAT_EQ(two[0], 0.5f);
    EXPECT_EQ(two[0], two[1]);

    std::string warning;
    (void)make_source(wav, 44100, 2, &warning);
    EXPECT_NE(warning.find("48000 Hz"), std::string::npos) << warning;
    std::filesystem::remove(wav_path);
    SourceSpec missing{SourceKind::wav, 0, wav_path, false};
    EXPECT_THROW((void)make_source(missing, 48000, 2, nullptr), std::runtime_error);
}

}  // namespace
}  // namespace corvellink::follower
