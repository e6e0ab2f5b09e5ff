#pragma once
// What a follower streams: a deterministic test signal, a tone, silence or a WAV file,
// rendered by frame number so that a skipped stretch never shifts what follows it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace corvellink::follower {

// The test signal's sample of channel `c` at frame number `n`: non-zero, different for
// neighbouring frames and for the channels of one frame, and exactly representable in a
// 32-bit float (a multiple of 2^-21 in (0, 0.5]), so a checker can compare bit for bit.
[[nodiscard]] constexpr float test_signal(std::uint64_t n, std::uint32_t c) noexcept {
    const std::uint64_t v = ((n * 7919u + std::uint64_t{c} * 104729u) & 0xfffffu) + 1u;
    return static_cast<float>(v) / 2097152.0f;
}

enum class SourceKind { silence, tone, wav, test };

struct SourceSpec {
    SourceKind kind = SourceKind::silence;
    double tone_hz = 440.0;
    std::string wav_path;
    bool loop = false;
};

class Source {
  public:
    virtual ~Source() = default;
    // Fills `out` (whole interleaved frames of the source's channel count) with frames
    // `frame`, `frame` + 1, ... of a stream whose first frame is `start`. No allocation.
    virtual void render(std::uint64_t frame, std::uint64_t start,
                        std::span<float> out) noexcept = 0;
};

// Interleaved samples with `from` channels made into `to` channels. More channels repeat
// the source's in turn (mono goes to every channel); fewer mix each source channel into
// channel (index mod `to`), averaged, so a stereo file becomes mono as (L + R) / 2.
[[nodiscard]] std::vector<float> convert_channels(std::span<const float> samples,
                                                  std::uint16_t from, std::uint16_t to);

// Builds the source for an instance's rate and channel count. A WAV file is read and
// converted here; throws std::runtime_error with the reason when it cannot be read.
// `warning` receives a note when the file's rate differs from `rate` (it plays unchanged).
[[nodiscard]] std::unique_ptr<Source> make_source(const SourceSpec& spec, std::uint32_t rate,
                                                  std::uint8_t channels, std::string* warning);

}  // namespace corvellink::follower
