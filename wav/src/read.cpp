#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "corvellink/wav/wav.hpp"

namespace corvellink::wav {
namespace {

struct Closer {
    void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};
using File = std::unique_ptr<SNDFILE, Closer>;

// A file's bytes in memory, seen by libsndfile as a file of its own.
struct Memory {
    std::span<const std::uint8_t> bytes;
    sf_count_t at = 0;
};

Memory& memory(void* user) {
    return *static_cast<Memory*>(user);
}

sf_count_t memory_length(void* user) {
    return static_cast<sf_count_t>(memory(user).bytes.size());
}

sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
    Memory& m = memory(user);
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = m.at;
    if (whence == SEEK_END) base = memory_length(user);
    sf_count_t to = 0;
    // A hostile header can ask for any offset: one that overflows or lands before the start
    // fails as a seek in a file would.
    if (__builtin_add_overflow(base, offset, &to) || to < 0) return -1;
    m.at = to;
    return to;
}

sf_count_t memory_read(void* to, sf_count_t count, void* user) {
    Memory& m = memory(user);
    const auto size = static_cast<sf_count_t>(m.bytes.size());
    if (count <= 0 || m.at >= size) return 0;
    const sf_count_t n = std::min(count, size - m.at);
    std::memcpy(to, m.bytes.data() + m.at, static_cast<std::size_t>(n));
    m.at += n;
    return n;
}

sf_count_t memory_write(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t memory_tell(void* user) {
    return memory(user).at;
}

std::string too_long(std::size_t limit) {
    return "more than " + std::to_string(limit) + " samples";
}

// Reads what the file holds, growing with what is actually decoded rather than with what the
// header claims: a few bytes can claim any length.
WavData read_all(SNDFILE* file, const SF_INFO& info, std::size_t limit) {
    if (info.channels < 1 || info.channels > static_cast<int>(max_channels)) {
        throw WavError(std::to_string(info.channels) + " channels; a file may hold 1 to " +
                       std::to_string(max_channels));
    }
    if (info.samplerate <= 0) {
        throw WavError("a sample rate of " + std::to_string(info.samplerate));
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    // From a pipe libsndfile cannot tell the length (SF_COUNT_MAX): the reading holds it.
    const bool known = info.frames > 0 && info.frames != SF_COUNT_MAX;
    if (known && static_cast<std::uint64_t>(info.frames) > limit / channels) {
        throw WavError(too_long(limit));
    }
    WavData out;
    out.rate = static_cast<std::uint32_t>(info.samplerate);
    out.channels = static_cast<std::uint16_t>(channels);
    constexpr std::size_t first_reserve = std::size_t{1} << 20;
    if (known) {
        out.samples.reserve(
            std::min(static_cast<std::size_t>(info.frames) * channels, first_reserve));
    }
    constexpr std::size_t chunk = 4096;  // frames
    for (;;) {
        const std::size_t have = out.samples.size();
        const std::size_t room = (limit - have) / channels;
        if (room == 0) {
            float probe[max_channels];
            if (sf_readf_float(file, probe, 1) > 0) throw WavError(too_long(limit));
            break;
        }
        const std::size_t want = std::min(chunk, room);
        out.samples.resize(have + want * channels);
        const sf_count_t got =
            sf_readf_float(file, out.samples.data() + have, static_cast<sf_count_t>(want));
        const std::size_t read = got > 0 ? static_cast<std::size_t>(got) : 0;
        out.samples.resize(have + read * channels);
        if (read < want) {
            if (sf_error(file) != SF_ERR_NO_ERROR) throw WavError(sf_strerror(file));
            break;
        }
    }
    return out;
}

}  // namespace

WavData read_audio(const std::string& path, std::size_t limit) {
    SF_INFO info{};
    const File file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) throw WavError(path + ": " + sf_strerror(nullptr));
    try {
        return read_all(file.get(), info, limit);
    } catch (const WavError& e) {
        throw WavError(path + ": " + e.what());
    }
}

WavData parse_audio(std::span<const std::uint8_t> bytes, std::size_t limit) {
    SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
    Memory m{bytes, 0};
    SF_INFO info{};
    const File file(sf_open_virtual(&io, SFM_READ, &info, &m));
    if (!file) throw WavError(sf_strerror(nullptr));
    return read_all(file.get(), info, limit);
}

}  // namespace corvellink::wav
