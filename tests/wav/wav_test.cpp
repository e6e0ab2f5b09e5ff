// Audio files: what the writer writes reads back the same, the reader takes the sample formats
// and file formats other programs write, and a file it cannot read is refused with the reason,
// never misread nor read past a limit.

#include "corvellink/wav/wav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace corvellink::wav {
namespace {

// Low byte first, as RIFF files store numbers: 0x1234 is appended as 0x34, 0x12.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low byte first again: 22050 is 0x5622 and becomes 0x22, 0x56, 0x00, 0x00.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Byte by byte, as the writer does: g++ 12 under -fsanitize=thread warns falsely about a
// ranged insert of a few bytes.
void put_bytes(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
    for (const std::uint8_t byte : bytes)
        out.push_back(byte);
}

// Copies exactly four characters without a terminator, so the tag must have at least four; "fmt "
// needs its trailing space.
void put_tag(std::vector<std::uint8_t>& out, const char* tag) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(tag[i]));
}

// A mono file as another program writes it: `format` 1 (PCM), 3 (float) or 0xfffe with the
// sub-format `sub` (extensible), `bits` per sample, and the data chunk's bytes.
std::vector<std::uint8_t> mono_file(std::uint16_t format, std::uint16_t bits,
                                    const std::vector<std::uint8_t>& data, std::uint16_t sub = 0) {
    const bool extensible = format == 0xfffe;
    std::vector<std::uint8_t> b;
    put_tag(b, "RIFF");
    put32(b, 0);
    put_tag(b, "WAVE");
    put_tag(b, "fmt ");
    put32(b, extensible ? 40 : 16);
    put16(b, format);
    put16(b, 1);
    put32(b, 22050);
    put32(b, 22050u * (bits / 8u));
    put16(b, bits / 8u);
    put16(b, bits);
    if (extensible) {
        put16(b, 22);    // extension size
        put16(b, bits);  // valid bits
        put32(b, 0);     // channel mask
        // The sub-format GUID: the format tag, then the tail every such GUID shares.
        put32(b, sub);
        put16(b, 0);
        put16(b, 0x0010);
        put_bytes(b, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71});
    }
    put_tag(b, "LIST");  // a chunk the reader must step over
    put32(b, 3);
    put_bytes(b, {'a', 'b', 'c', 0});  // odd size, padded
    put_tag(b, "data");
    put32(b, static_cast<std::uint32_t>(data.size()));
    put_bytes(b, data);
    const auto riff = static_cast<std::uint32_t>(b.size() - 8);
    for (std::size_t i = 0; i < 4; ++i)
        b[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    return b;
}

// Where a chunk begins in a file's bytes.
std::size_t chunk_at(const std::vector<std::uint8_t>& bytes, const char* tag) {
    const auto at = std::search(bytes.begin() + 12, bytes.end(), tag, tag + 4);
    EXPECT_NE(at, bytes.end()) << tag;
    return static_cast<std::size_t>(at - bytes.begin());
}

// Gives each test a file name of its own and removes the file afterwards. Removing a file that was
// never created is no error, so tests whose writer is refused can use it too.
class Wav : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove(path); }
    // Unique per test and per process: several test binaries may run at once.
    std::string path =
        std::filesystem::temp_directory_path() /
        (std::string("wav_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
         "." + std::to_string(::getpid()) + ".wav");

    // The whole file as raw bytes, for tests that damage a written file and parse it again from
    // memory. Writers must be closed before this is called, or the header and the last samples may
    // not be there yet.
    [[nodiscard]] std::vector<std::uint8_t> bytes_of_file() const {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
};

TEST_F(Wav, RoundTripsFloatAndPcm16WithAnyChannelCount) {
    for (const WavFormat format : {WavFormat::float32, WavFormat::pcm16}) {
        for (const std::uint16_t channels : std::initializer_list<std::uint16_t>{1, 3, 16}) {
            SCOPED_TRACE(channels);
            // 101 frames are written as 50 and then 51, so the test also shows that a second write
            // continues the first and that frames() counts both.
            std::vector<float> samples(channels * 101u);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                // The peak of 0.9 stays inside full scale, so PCM16 differs from the input by
                // rounding alone and not by clipping.
                samples[i] = std::sin(0.1f * static_cast<float>(i)) * 0.9f;
            }
            {
                WavWriter writer(path, 44100, channels, format);
                writer.write(std::span<const float>(samples).first(channels * 50u));
                writer.write(std::span<const float>(samples).subspan(channels * 50u));
                writer.close();
                EXPECT_EQ(writer.frames(), 101u);
            }
            const WavData read = read_wav(path);
            EXPECT_EQ(read.rate, 44100u);
            EXPECT_EQ(read.channels, channels);
            ASSERT_EQ(read.samples.size(), samples.size());
            // Slightly more than one 16-bit step of 1/32768. Float samples are stored as they are,
            // so for them the tolerance is 0 and the match must be exact.
            const float tolerance = format == WavFormat::pcm16 ? 1.0f / 32767 : 0.0f;
            for (std::size_t i = 0; i < samples.size(); ++i) {
                ASSERT_NEAR(read.samples[i], samples[i], tolerance) << i;
            }
        }
    }
}

TEST_F(Wav, ReadsARecordingWhoseWriterNeverClosedIt) {
    std::vector<float> samples(2500);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i) / 4096.0f;
    WavWriter writer(path, 1000, 1, WavFormat::float32);
    for (std::size_t at = 0; at < samples.size(); at += 100)
        writer.write(std::span<const float>(samples).subspan(at, 100));
    // The header has caught up with the first two seconds while the file is still open.
    const WavData open = read_audio(path);
    ASSERT_GE(open.samples.size(), 2000u);
    EXPECT_TRUE(std::equal(open.samples.begin(), open.samples.end(), samples.begin()));
    writer.close();
    EXPECT_EQ(read_audio(path).samples, samples);

    // A streaming writer leaves the data size all ones: the data runs to the end.
    std::vector<std::uint8_t> streamed = bytes_of_file();
    std::fill_n(streamed.begin() + static_cast<std::ptrdiff_t>(chunk_at(streamed, "data") + 4), 4,
                0xff);
    EXPECT_EQ(parse_audio(streamed).samples, samples);
}

TEST_F(Wav, Pcm16ClipsWhatLiesOutsideFullScaleAndWritesSilenceForNonNumbers) {
    const std::vector<float> samples{2.0f,
                                     -2.0f,
                                     1.0f,
                                     -1.0f,
                                     std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity()};
    {
        WavWriter writer(path, 48000, 1, WavFormat::pcm16);
        writer.write(samples);
        writer.close();
    }
    // 1.0 would need 32768, one more than 16 bits hold, so it becomes 32767 just like 2.0, while
    // -1.0 fits exactly. Infinity counts as no number and gives 0, not full scale.
    const std::vector<float> expected{32767.0f / 32768, -1.0f, 32767.0f / 32768, -1.0f, 0.0f, 0.0f};
    EXPECT_EQ(read_wav(path).samples, expected);
}

TEST(WavRead, TakesTheSampleFormatsOtherProgramsWrite) {
    struct Case {
        const char* what;
        std::uint16_t format;
        std::uint16_t bits;
        std::vector<std::uint8_t> data;
        std::vector<float> expected;
        std::uint16_t sub = 0;
    };
    // The double is spelled out low byte first: -0.25 is 0xBFD0000000000000, so six zero bytes are
    // followed by 0xD0 and 0xBF.
    const std::uint64_t minus_quarter = std::bit_cast<std::uint64_t>(-0.25);
    std::vector<std::uint8_t> double_bytes;
    for (int i = 0; i < 8; ++i)
        double_bytes.push_back(static_cast<std::uint8_t>(minus_quarter >> (8 * i)));
    const std::vector<Case> cases{
        {"8-bit PCM is unsigned", 1, 8, {0x00, 0x80, 0xc0}, {-1.0f, 0.0f, 0.5f}},
        {"16-bit PCM", 1, 16, {0x00, 0x80, 0x00, 0x40}, {-1.0f, 0.5f}},
        {"24-bit PCM keeps its sign", 1, 24, {0x00, 0x00, 0x80, 0x00, 0x00, 0x40}, {-1.0f, 0.5f}},
        {"32-bit PCM", 1, 32, {0, 0, 0, 0x80, 0, 0, 0, 0x40}, {-1.0f, 0.5f}},
        {"64-bit float", 3, 64, double_bytes, {-0.25f}},
        {"extensible 16-bit PCM", 0xfffe, 16, {0x00, 0xc0}, {-0.5f}, 1},
        {"a partial last frame is left out", 1, 16, {0x00, 0x40, 0x00}, {0.5f}},
    };
    // Expected values are compared exactly, which works because each is a power of two or zero:
    // the 8-bit 0xc0 is (192 - 128) / 128 = 0.5, and the 16-bit 0x4000 is 16384 / 32768 = 0.5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const WavData read = parse_wav(mono_file(c.format, c.bits, c.data, c.sub));
        EXPECT_EQ(read.rate, 22050u);
        EXPECT_EQ(read.channels, 1u);
        EXPECT_EQ(read.samples, c.expected);
    }
}

// FLAC and AIFF as libsndfile writes them read back sample for sample, from a file and from
// bytes in memory alike.
TEST_F(Wav, ReadsOtherFormatsSampleAccurately) {
    struct Case {
        const char* what;
        int format;
        int bits;  // 0: float
    };
    const std::vector<Case> cases{
        {"FLAC 16-bit", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16},
        {"FLAC 24-bit", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24},
        {"AIFF 16-bit", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16},
        {"AIFF float", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 0},
    };
    constexpr int channels = 3;
    constexpr std::size_t frames = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Codes over the whole range, the extremes included.
        const int bits = c.bits == 0 ? 24 : c.bits;
        const std::int64_t top = std::int64_t{1} << (bits - 1);
        std::vector<std::int32_t> codes(frames * channels);
        std::uint32_t x = 12345;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            x = x * 1664525u + 1013904223u;
            codes[i] =
                static_cast<std::int32_t>(static_cast<std::int64_t>(x >> 8) % (2 * top) - top);
        }
        codes[0] = static_cast<std::int32_t>(-top);
        codes[1] = static_cast<std::int32_t>(top - 1);
        std::vector<float> expected(codes.size());
        for (std::size_t i = 0; i < codes.size(); ++i)
            expected[i] =
                static_cast<float>(static_cast<double>(codes[i]) / static_cast<double>(top));
        {
            SF_INFO info{};
            info.samplerate = 96000;
            info.channels = channels;
            info.format = c.format;
            SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
            ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
            if (c.bits == 0) {
                EXPECT_EQ(sf_writef_float(file, expected.data(), frames), sf_count_t{frames});
            } else {
                std::vector<std::int32_t> words(codes.size());
                for (std::size_t i = 0; i < codes.size(); ++i)
                    words[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(codes[i])
                                                         << (32 - bits));
                EXPECT_EQ(sf_writef_int(file, words.data(), frames), sf_count_t{frames});
            }
            ASSERT_EQ(sf_close(file), 0);
        }
        for (const WavData& read : {read_audio(path), parse_audio(bytes_of_file())}) {
            EXPECT_EQ(read.rate, 96000u);
            EXPECT_EQ(read.channels, channels);
            EXPECT_EQ(read.samples, expected);
        }
    }
}

TEST_F(Wav, RefusesWhatItCannotReadWithTheReason) {
    {
        WavWriter writer(path, 48000, 2, WavFormat::float32);
        writer.write(std::vector<float>(2 * 10, 0.5f));
        writer.close();
    }
    const std::vector<std::uint8_t> good = bytes_of_file();
    ASSERT_EQ(parse_audio(good).frames(), 10u);
    const std::size_t data = chunk_at(good, "data");
    struct Case {
        const char* what;
        std::size_t keep;  // bytes kept of the written file
        std::size_t at;    // where it is changed then
        std::vector<std::uint8_t> to;
        const char* reason;  // part of the message
    };
    // The header: "fmt " at 12, format 20, channels 22, rate 24, bits 34.
    const std::size_t all = good.size();
    const std::vector<Case> cases{
        {"no bytes", 0, 0, {}, "Format not recognised"},
        {"a truncated header", 30, 0, {}, "No 'data' chunk marker"},
        {"not a RIFF WAVE file", all, 8, {'W', 'A', 'V', 'X'}, "Format not recognised"},
        {"no data chunk", all, data, {'d', 'a', 't', 'X'}, "No 'data' chunk marker"},
        {"zero channels", all, 22, {0, 0}, "Channel count is zero"},
        {"more channels than a file may hold",
         all,
         22,
         {65, 0},
         "65 channels; a file may hold 1 to 64"},
        {"an absurd channel count", all, 22, {0xff, 0xff}, "Too many channels"},
        {"a sample rate of 0", all, 24, {0, 0, 0, 0}, "SF_INFO struct incomplete"},
        {"an absurd sample rate", all, 24, {0xff, 0xff, 0xff, 0xff}, "SF_INFO struct incomplete"},
        {"an unsupported sample format", all, 20, {2, 0}, "Invalid bit width"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bad(good.begin(),
                                      good.begin() + static_cast<std::ptrdiff_t>(c.keep));
        std::copy(c.to.begin(), c.to.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.at));
        try {
            (void)parse_audio(bad);
            ADD_FAILURE() << "read";
        } catch (const WavError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.reason));
        }
    }
}

// However long a file claims or turns out to be, no more than the limit is read into memory.
TEST_F(Wav, RefusesMoreSamplesThanTheLimitAndNamesThePath) {
    {
        WavWriter writer(path, 48000, 2, WavFormat::pcm16);
        writer.write(std::vector<float>(2 * 100, 0.25f));
        writer.close();
    }
    EXPECT_EQ(read_audio(path, 200).frames(), 100u);
    try {
        (void)read_audio(path, 199);
        ADD_FAILURE() << "read";
    } catch (const WavError& e) {
        EXPECT_EQ(std::string(e.what()), path + ": more than 199 samples");
    }
    // A header that leaves the length to the end of the file is held to the limit as it reads.
    std::vector<std::uint8_t> streamed = bytes_of_file();
    std::fill_n(streamed.begin() + static_cast<std::ptrdiff_t>(chunk_at(streamed, "data") + 4), 4,
                0xff);
    EXPECT_THROW((void)parse_audio(streamed, 199), WavError);
    try {
        (void)read_audio(path + ".missing");
        ADD_FAILURE() << "read";
    } catch (const WavError& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith(path + ".missing: "));
    }
}

TEST_F(Wav, WriterRefusesNoChannelsTooManyAndAPlaceItCannotCreate) {
    EXPECT_THROW(WavWriter(path, 48000, 0, WavFormat::float32), WavError);
    EXPECT_THROW(WavWriter(path, 48000, 65, WavFormat::float32), WavError);
    EXPECT_THROW(WavWriter(path + ".missing/x.wav", 48000, 1, WavFormat::float32), WavError);
}

}  // namespace
}  // namespace corvellink::wav
