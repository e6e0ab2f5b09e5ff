// WAV files: what the writer writes reads back the same, the reader takes the sample formats
// other programs write, and a file it cannot read is refused with the reason, never misread.

#include "corvellink/wav/wav.hpp"

#include <gtest/gtest.h>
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
    // A placeholder for the RIFF size, which is known only once the chunks are in place and is
    // patched in at the end.
    put32(b, 0);
    put_tag(b, "WAVE");
    put_tag(b, "fmt ");
    // The plain format chunk has 16 bytes. The extensible one adds the 2-byte extension size and
    // the 22 bytes it announces, which makes 40.
    put32(b, extensible ? 40 : 16);
    put16(b, format);
    put16(b, 1);
    put32(b, 22050);
    // Bytes per second and then bytes per frame. With one channel a frame is a single sample, so
    // 16 bits give 44100 and 2.
    put32(b, 22050u * (bits / 8u));
    put16(b, bits / 8u);
    put16(b, bits);
    if (extensible) {
        put16(b, 22);    // extension size
        put16(b, bits);  // valid bits
        put32(b, 0);     // channel mask
        put16(b, sub);   // the sub-format GUID begins with the format tag
        // Fills the GUID up to its 16 bytes after the 2 bytes of the sub-format.
        for (int i = 0; i < 14; ++i)
            b.push_back(0);
    }
    put_tag(b, "LIST");  // a chunk the reader must step over
    put32(b, 3);
    put_bytes(b, {'a', 'b', 'c', 0});  // odd size, padded
    put_tag(b, "data");
    put32(b, static_cast<std::uint32_t>(data.size()));
    put_bytes(b, data);
    // The RIFF size leaves out the tag and the size field itself. A plain file with 2 data bytes
    // is 12 + 24 + 12 + 10 = 58 bytes long and states 50.
    const auto riff = static_cast<std::uint32_t>(b.size() - 8);
    for (std::size_t i = 0; i < 4; ++i)
        b[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    return b;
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

TEST_F(Wav, ReadsAnUnfinishedHeaderAndRefusesWhatIsNoWav) {
    std::vector<float> samples(2 * 10, 0.5f);
    {
        WavWriter writer(path, 48000, 2, WavFormat::float32);
        writer.write(samples);
        writer.close();
    }
    const std::vector<std::uint8_t> bytes = bytes_of_file();
    // A writer that died before close leaves the data size 0.
    std::vector<std::uint8_t> unfinished = bytes;
    // The data size lies at byte 54, right after the "data" tag at 50. With 0 there the reader
    // must go by the bytes that follow: 80 bytes at 8 per stereo float frame are 10 frames.
    std::fill_n(unfinished.begin() + 54, 4, 0);
    EXPECT_EQ(parse_wav(unfinished).frames(), 10u);

    // Thirty bytes end inside the format chunk, whose bits per sample lie at byte 34.
    EXPECT_THROW((void)parse_wav(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 30)),
                 WavError);
    std::vector<std::uint8_t> not_riff = bytes;
    not_riff[0] = 'X';
    EXPECT_THROW((void)parse_wav(not_riff), WavError);
    std::vector<std::uint8_t> eight_bit_float = bytes;
    eight_bit_float[34] = 8;  // bits per sample
    EXPECT_THROW((void)parse_wav(eight_bit_float), WavError);
    EXPECT_THROW((void)read_wav(path + ".missing"), WavError);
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

TEST_F(Wav, RefusesWhatItCannotReadWithTheReason) {
    {
        WavWriter writer(path, 48000, 2, WavFormat::float32);
        writer.write(std::vector<float>(2 * 10, 0.5f));
        writer.close();
    }
    const std::vector<std::uint8_t> good = bytes_of_file();
    // Shows that the untouched file is read, so a refusal below comes from the changed bytes
    // alone.
    ASSERT_EQ(parse_wav(good).frames(), 10u);
    struct Case {
        std::size_t at;  // where the written file is changed
        std::vector<std::uint8_t> to;
        // Compared with the whole text of the error, so a reworded message has to be changed here
        // as well.
        const char* reason;
    };
    // The float header: "fmt " at 12, format 20, channels 22, rate 24, block alignment 32,
    // bits 34, "data" at 50.
    const std::vector<Case> cases{
        {8, {'W', 'A', 'V', 'X'}, "not a RIFF WAVE file"},
        {12, {'f', 'm', 't', 'X'}, "no format chunk"},
        {50, {'d', 'a', 't', 'X'}, "no data chunk"},
        {22, {0, 0}, "no channels"},
        {24, {0, 0, 0, 0}, "a sample rate of 0"},
        {32, {4, 0}, "block alignment does not match"},
        {20, {2, 0}, "unsupported sample format 2 with 32 bits"},
        {20, {0xfe, 0xff}, "extensible format chunk too short"},
    };
    // Each case changes one field of a fresh copy. Stereo float needs a block alignment of 2 * 4 =
    // 8, so 4 is refused; marking the format as extensible fails because the chunk is shorter than
    // that form needs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<std::uint8_t> bad = good;
        std::copy(c.to.begin(), c.to.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.at));
        try {
            (void)parse_wav(bad);
            // Reached only when the parser accepted the damaged file. The failure is not fatal, so
            // the remaining cases still run.
            ADD_FAILURE() << "read";
        } catch (const WavError& e) {
            EXPECT_EQ(std::string(e.what()), c.reason);
        }
    }
}

TEST_F(Wav, WriterRefusesNoChannelsAndAPlaceItCannotCreate) {
    EXPECT_THROW(WavWriter(path, 48000, 0, WavFormat::float32), WavError);
    // The directory in this path does not exist, so the file cannot be created and the constructor
    // itself must throw.
    EXPECT_THROW(WavWriter(path + ".missing/x.wav", 48000, 1, WavFormat::float32), WavError);
}

}  // namespace
}  // namespace corvellink::wav
