#pragma once
// Audio files through libsndfile. The reader takes whatever libsndfile reads (WAV in its
// sample formats and headers, FLAC, AIFF, Ogg, ...), as interleaved float; the writer writes
// WAV, 16-bit PCM or 32-bit float, any channel count.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// libsndfile's handle (SNDFILE), declared here so that its header stays out of ours.
struct sf_private_tag;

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

// What a file may hold: channels, and samples over all channels (8 GiB as float).
inline constexpr unsigned max_channels = 64;
inline constexpr std::size_t max_samples = std::size_t{1} << 31;

// Reads a whole file. Throws WavError with the path and the reason when it cannot be read,
// holds no channels or more than max_channels, or more than `limit` samples.
[[nodiscard]] WavData read_audio(const std::string& path, std::size_t limit = max_samples);
// Reads a whole file's bytes, as read_audio reads a file.
[[nodiscard]] WavData parse_audio(std::span<const std::uint8_t> bytes,
                                  std::size_t limit = max_samples);

[[nodiscard]] inline WavData read_wav(const std::string& path) {
    return read_audio(path);
}
[[nodiscard]] inline WavData parse_wav(std::span<const std::uint8_t> bytes) {
    return parse_audio(bytes);
}

// Writes a WAV file as frames arrive; the sizes in the header are filled in by close(), and
// brought up to date about once a second of audio before that.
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
    std::string path_;
    sf_private_tag* file_ = nullptr;
    std::uint32_t rate_;
    std::uint16_t channels_;
    WavFormat format_;
    std::uint64_t frames_ = 0;
    std::uint64_t frames_in_header_ = 0;
    std::uint64_t data_bytes_ = 0;
    std::vector<std::int16_t> scratch_;
};

}  // namespace corvellink::wav
