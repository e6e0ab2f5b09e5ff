#include <sndfile.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "corvellink/wav/wav.hpp"

namespace corvellink::wav {
namespace {

// RIFF sizes are 32-bit; the data must end before that, header included.
constexpr std::uint64_t riff_limit = 0xffffffffu - 4096;

std::int16_t pcm16(float sample) {
    const float clipped = std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
    // The reader's scale: full scale is 32768, and +1.0 keeps the largest code.
    return static_cast<std::int16_t>(
        std::clamp<long>(std::lround(clipped * 32768.0f), -32768, 32767));
}

}  // namespace

WavWriter::WavWriter(const std::string& path, std::uint32_t rate, std::uint16_t channels,
                     WavFormat format)
    : path_(path), rate_(rate), channels_(channels), format_(format) {
    if (channels == 0) throw WavError("a WAV file needs at least one channel");
    if (channels > max_channels) {
        throw WavError("a WAV file here holds at most " + std::to_string(max_channels) +
                       " channels");
    }
    if (rate > INT_MAX) throw WavError("a sample rate of " + std::to_string(rate));
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | (format == WavFormat::pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) throw WavError("cannot create " + path + ": " + sf_strerror(nullptr));
    // No peak chunk: the header holds the format, the frame count and the data, as readers
    // of plain WAV expect.
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

WavWriter::~WavWriter() {
    try {
        close();
    } catch (const WavError&) {
        // Nothing more to do from a destructor: the file stays incomplete.
    }
}

void WavWriter::write(std::span<const float> interleaved) {
    if (file_ == nullptr) throw WavError(path_ + " is closed");
    const std::size_t frames = interleaved.size() / channels_;
    const std::size_t count = frames * channels_;
    if (frames == 0) return;
    const std::size_t width = format_ == WavFormat::pcm16 ? 2 : 4;
    if (data_bytes_ + count * width > riff_limit) {
        throw WavError(path_ + " would outgrow the 4 GiB a WAV file can hold");
    }
    sf_count_t written = 0;
    if (format_ == WavFormat::pcm16) {
        // Converted here rather than by libsndfile, which scales by 32767 on the way out.
        scratch_.resize(count);
        std::transform(interleaved.begin(),
                       interleaved.begin() + static_cast<std::ptrdiff_t>(count), scratch_.begin(),
                       pcm16);
        written = sf_writef_short(file_, scratch_.data(), static_cast<sf_count_t>(frames));
    } else {
        written = sf_writef_float(file_, interleaved.data(), static_cast<sf_count_t>(frames));
    }
    if (written != static_cast<sf_count_t>(frames)) {
        throw WavError("cannot write " + path_ + ": " + sf_strerror(file_));
    }
    data_bytes_ += count * width;
    frames_ += frames;
    // About once a second the header catches up, so that a recording whose writer dies
    // before close still reads back all but its last second.
    if (frames_ - frames_in_header_ >= std::max<std::uint32_t>(rate_, 1)) {
        sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        frames_in_header_ = frames_;
    }
}

void WavWriter::close() {
    if (file_ == nullptr) return;
    SNDFILE* file = file_;
    file_ = nullptr;
    // libsndfile fills in the header's sizes here.
    const int error = sf_close(file);
    if (error != SF_ERR_NO_ERROR) {
        throw WavError("cannot close " + path_ + ": " + sf_error_number(error));
    }
}

}  // namespace corvellink::wav
