#pragma once
// WAV files: plain RIFF with 16-bit PCM or 32-bit float samples, any channel count. The
// reader also takes 8-, 24- and 32-bit PCM, 64-bit float and the extensible header.

#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvellink::wav {

// Why a file could not be read or written.
class WavError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class WavFormat { pcm16, float32 };

struct WavData {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;  // interleaved, in [-1, 1] for PCM

    [[nodiscard]] std::size_t frames() const noexcept {
        return channels == 0 ? 0 : samples.size() / channels;
    }
};

// Reads a whole file. Throws WavError with the reason when it is not a WAV file we read.
[[nodiscard]] WavData read_wav(const std::string& path);
// Parses a whole file's bytes.
[[nodiscard]] WavData parse_wav(std::span<const std::uint8_t> bytes);

// Writes a file as frames arrive; the sizes in the header are filled in by close().
class WavWriter {
  public:
    WavWriter(const std::string& path, std::uint32_t rate, std::uint16_t channels,
              WavFormat format);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends interleaved frames (whole frames only). PCM is clipped to [-1, 1].
    void write(std::span<const float> interleaved);
    // Completes the header and closes the file. Throws WavError on a write failure.
    void close();
    [[nodiscard]] std::uint64_t frames() const noexcept { return frames_; }

  private:
    void put(const void* bytes, std::size_t size);

    std::string path_;
    std::FILE* file_ = nullptr;
    std::uint16_t channels_;
    WavFormat format_;
    std::uint64_t frames_ = 0;
    std::uint64_t data_bytes_ = 0;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace corvellink::wav
