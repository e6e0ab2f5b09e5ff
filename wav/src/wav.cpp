/*
 * Reads WAV bytes into interleaved floats and writes floats out as 16-bit PCM or 32-bit float
 * files. Reading walks the RIFF chunks until the data chunk, checks the format against what can be
 * decoded, then converts sample by sample. Writing starts with a header whose sizes are 0, appends
 * converted frames while counting them, and close goes back to patch the sizes in. Values are
 * assembled and split byte by byte in little-endian order, so the host's byte order does not
 * matter. Failures surface as WavError.
 */
#include "corvellink/wav/wav.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace corvellink::wav {
namespace {

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_float = 3;
// The extensible tag does not name the sample encoding itself; parse_wav replaces it with the tag
// found in the sub-format.
constexpr std::uint16_t format_extensible = 0xfffe;
// RIFF sizes are 32-bit; a file must end before that.
constexpr std::uint64_t riff_limit = 0xffffffffu;

// None of these byte readers checks bounds: the caller must know that the bytes from at onward
// exist.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    // Each byte is widened to unsigned first; shifted as a plain int, a top byte of 0x80 or more
    // would reach the sign bit.
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) |
           (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}

bool tag_is(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
    return std::memcmp(b.data() + at, tag, 4) == 0;
}

void le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Byte by byte: g++ 12 under -fsanitize=thread warns falsely about a ranged insert here.
void tag(std::vector<std::uint8_t>& out, const char* t) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(t[i]));
}

// Scales by the size of the negative full scale, so the lowest code gives exactly -1 and the
// highest stays just under 1: in 16 bits, 32767 gives about 0.99997.
float pcm_sample(std::span<const std::uint8_t> b, std::size_t at, std::uint16_t bits) {
    switch (bits) {
        case 8:
            // 8-bit WAV samples are unsigned with 128 as silence: 0 gives -1, 128 gives 0 and 255
            // gives about 0.992.
            return (static_cast<float>(b[at]) - 128.0f) / 128.0f;
        case 16:
            return static_cast<float>(static_cast<std::int16_t>(u16(b, at))) / 32768.0f;
        case 24: {
            std::uint32_t v = std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) |
                              (std::uint32_t{b[at + 2]} << 16);
            // Copies the 24-bit sign into the top byte: 0x800000 becomes 0xff800000, which is
            // -8388608 and scales to -1.
            if ((v & 0x800000u) != 0) v |= 0xff000000u;
            return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(v)) /
                                      8388608.0);
        }
        default:
            // Only 32 bits reach this case, since parse_wav rejects other widths. The division
            // runs in double because a float cannot hold every 32-bit integer.
            return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u32(b, at))) /
                                      2147483648.0);
    }
}

}  // namespace

WavData read_wav(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw WavError("cannot open " + path);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    if (file.bad()) throw WavError("cannot read " + path);
    // The parser does not know the file's name, so its reason is thrown again with the path in
    // front.
    try {
        return parse_wav(bytes);
    } catch (const WavError& e) {
        throw WavError(path + ": " + e.what());
    }
}

WavData parse_wav(std::span<const std::uint8_t> b) {
    // The size field at offset 4 is not consulted; the actual number of bytes bounds the parse.
    if (b.size() < 12 || !tag_is(b, 0, "RIFF") || !tag_is(b, 8, "WAVE")) {
        throw WavError("not a RIFF WAVE file");
    }
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits = 0;
    bool have_format = false;
    std::span<const std::uint8_t> data;
    bool have_data = false;
    std::size_t at = 12;
    // Each round needs a full 8-byte chunk header. Unknown chunks are skipped, and the walk ends
    // at the data chunk, so the format chunk has to come before it.
    while (at + 8 <= b.size()) {
        const std::uint32_t size = u32(b, at + 4);
        const std::size_t body = at + 8;
        // A writer that never came back to fill in the sizes leaves 0 or all ones in the
        // data chunk: take what is there.
        const std::size_t available = b.size() - body;
        // Clamping to the bytes present keeps the reads below inside the buffer when a chunk
        // claims more than the file holds.
        const std::size_t length = std::min<std::size_t>(size, available);
        if (tag_is(b, at, "fmt ")) {
            if (length < 16) throw WavError("format chunk too short");
            format = u16(b, body);
            channels = u16(b, body + 2);
            rate = u32(b, body + 4);
            block_align = u16(b, body + 12);
            bits = u16(b, body + 14);
            if (format == format_extensible) {
                if (length < 40) throw WavError("extensible format chunk too short");
                format = u16(b, body + 24);  // the sub-format GUID begins with the tag
            }
            have_format = true;
        } else if (tag_is(b, at, "data")) {
            data = b.subspan(body, length);
            have_data = true;
            if (size == 0 || size > available) {
                // Unfinished header: the data runs to the end of the file.
                data = b.subspan(body);
            }
            break;
        }
        // A chunk cut short by the end of the file has nothing after it.
        if (length < size) break;
        // Chunks start on even offsets, so an odd length is followed by a pad byte: a 5-byte body
        // at 20 puts the next chunk at 26.
        at = body + length + (length & 1u);
    }
    if (!have_format) throw WavError("no format chunk");
    if (!have_data) throw WavError("no data chunk");
    if (channels == 0) throw WavError("no channels");
    if (rate == 0) throw WavError("a sample rate of 0");
    const bool pcm = format == format_pcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool floating = format == format_float && (bits == 32 || bits == 64);
    if (!pcm && !floating) {
        throw WavError("unsupported sample format " + std::to_string(format) + " with " +
                       std::to_string(bits) + " bits");
    }
    const std::size_t width = bits / 8u;
    // Samples must be packed without padding, as the loop below assumes: 24-bit stereo needs an
    // alignment of 6. Passing this check also means block_align is not 0 in the division that
    // follows.
    if (block_align != width * channels) throw WavError("block alignment does not match");
    WavData out;
    out.rate = rate;
    out.channels = channels;
    // Rounds down, so an incomplete last frame is dropped: 10 bytes with an alignment of 4 give 2
    // frames.
    const std::size_t frames = data.size() / block_align;
    out.samples.resize(frames * channels);
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        const std::size_t pos = i * width;
        float sample = 0.0f;
        if (pcm) {
            sample = pcm_sample(data, pos, bits);
        } else if (bits == 32) {
            // Float samples keep their value, including any outside [-1, 1].
            sample = std::bit_cast<float>(u32(data, pos));
        } else {
            const std::uint64_t lo = u32(data, pos);
            const std::uint64_t hi = u32(data, pos + 4);
            sample = static_cast<float>(std::bit_cast<double>(lo | (hi << 32)));
        }
        out.samples[i] = sample;
    }
    return out;
}

// Leaves the file open with a complete header of 44 bytes for PCM or 58 for float; close relies on
// those lengths to find the fields it patches.
WavWriter::WavWriter(const std::string& path, std::uint32_t rate, std::uint16_t channels,
                     WavFormat format)
    : path_(path), channels_(channels), format_(format) {
    if (channels == 0) throw WavError("a WAV file needs at least one channel");
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        throw WavError("cannot create " + path + ": " + std::strerror(errno));
    }
    const std::uint16_t width = format == WavFormat::pcm16 ? 2 : 4;
    std::vector<std::uint8_t> header;
    tag(header, "RIFF");
    le32(header, 0);  // filled in by close()
    tag(header, "WAVE");
    tag(header, "fmt ");
    // The float header carries a 2-byte extension size that plain PCM does without, hence 18
    // instead of 16.
    le32(header, format == WavFormat::pcm16 ? 16 : 18);
    le16(header, format == WavFormat::pcm16 ? format_pcm : format_float);
    le16(header, channels);
    le32(header, rate);
    le32(header, rate * width * channels);
    le16(header, static_cast<std::uint16_t>(width * channels));
    le16(header, static_cast<std::uint16_t>(width * 8));
    if (format == WavFormat::float32) {
        le16(header, 0);  // no extension
        tag(header, "fact");
        le32(header, 4);
        le32(header, 0);  // frames, filled in by close()
    }
    tag(header, "data");
    le32(header, 0);  // filled in by close()
    try {
        put(header.data(), header.size());
    } catch (...) {
        // The destructor does not run when the constructor throws, so the file has to be closed
        // here.
        std::fclose(file_);
        throw;
    }
}

// A failure to finish the file is swallowed here; call close directly to learn of it.
WavWriter::~WavWriter() {
    if (file_ != nullptr) {
        try {
            close();
        } catch (const WavError&) {
            // Nothing more to do from a destructor: the file stays incomplete.
        }
    }
}

void WavWriter::put(const void* bytes, std::size_t size) {
    if (std::fwrite(bytes, 1, size, file_) != size) {
        throw WavError("cannot write " + path_ + ": " + std::strerror(errno));
    }
}

// Samples beyond the last whole frame are ignored: 5 samples in stereo write 2 frames. The
// counters advance only after the bytes are written, so they do not include a failed write.
void WavWriter::write(std::span<const float> interleaved) {
    if (file_ == nullptr) throw WavError(path_ + " is closed");
    const std::size_t frames = interleaved.size() / channels_;
    const std::size_t count = frames * channels_;
    const std::size_t width = format_ == WavFormat::pcm16 ? 2 : 4;
    // Tested before anything is written. The 64 bytes kept back cover the header's share of the
    // RIFF size, so the sizes close writes fit in 32 bits.
    if (data_bytes_ + count * width > riff_limit - 64) {
        throw WavError(path_ + " would outgrow the 4 GiB a WAV file can hold");
    }
    scratch_.clear();
    scratch_.reserve(count * width);
    for (std::size_t i = 0; i < count; ++i) {
        const float sample = interleaved[i];
        if (format_ == WavFormat::pcm16) {
            // NaN and infinities become 0, since clamp would let NaN through to lround. For finite
            // input, 0.5 gives 16384, -1 gives -32768, and 1 gives 32768, which the outer clamp
            // lowers to 32767.
            const float clipped = std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
            // The reader's scale: full scale is 32768, and +1.0 keeps the largest code.
            const auto v = static_cast<std::int16_t>(
                std::clamp<long>(std::lround(clipped * 32768.0f), -32768, 32767));
            le16(scratch_, static_cast<std::uint16_t>(v));
        } else {
            le32(scratch_, std::bit_cast<std::uint32_t>(sample));
        }
    }
    put(scratch_.data(), scratch_.size());
    data_bytes_ += scratch_.size();
    frames_ += frames;
}

void WavWriter::close() {
    // A second call does nothing, which also lets the destructor run after an explicit close.
    if (file_ == nullptr) return;
    std::FILE* file = file_;
    // Clears file_ before throwing so that the destructor does not close the same handle again.
    const auto fail = [&](const char* what) {
        std::fclose(file);
        file_ = nullptr;
        throw WavError(std::string(what) + " " + path_ + ": " + std::strerror(errno));
    };
    const bool is_float = format_ == WavFormat::float32;
    const std::uint64_t header = is_float ? 58 : 44;
    std::vector<std::uint8_t> word;
    const auto patch = [&](long at, std::uint32_t value) {
        word.clear();
        le32(word, value);
        if (std::fseek(file, at, SEEK_SET) != 0 || std::fwrite(word.data(), 1, 4, file) != 4) {
            fail("cannot finish");
        }
    };
    // The RIFF size leaves out its own 8-byte tag and size. 100 stereo PCM frames make 400 data
    // bytes, so 436 goes to offset 4 and 400 to offset 40.
    std::uint64_t riff = header - 8 + data_bytes_;
    if ((data_bytes_ & 1u) != 0) {
        const std::uint8_t pad = 0;
        if (std::fwrite(&pad, 1, 1, file) != 1) fail("cannot finish");
        ++riff;
    }
    patch(4, static_cast<std::uint32_t>(riff));
    if (is_float)
        patch(46, static_cast<std::uint32_t>(std::min<std::uint64_t>(frames_, riff_limit)));
    // The data size is the last field of the header, at offset 40 for PCM and 54 for float.
    patch(static_cast<long>(header - 4), static_cast<std::uint32_t>(data_bytes_));
    // Cleared first because fclose gives up the handle even when it fails. Its result still
    // matters, as buffered bytes may reach the disk only then.
    file_ = nullptr;
    if (std::fclose(file) != 0) {
        throw WavError("cannot close " + path_ + ": " + std::strerror(errno));
    }
}

}  // namespace corvellink::wav
