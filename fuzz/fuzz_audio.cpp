// Feeds arbitrary bytes to the audio file reader, which hands them to libsndfile's parsers
// through its virtual I/O. Beyond not crashing, a file either is refused with a reason or
// reads as whole frames of 1 to 64 channels at a positive rate, within the limit given.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "corvellink/wav/wav.hpp"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_audio: %s\n", what);
        std::abort();
    }
}

// Small enough that a few bytes of compressed audio decoding to millions of samples stays
// within the fuzzer's memory limit and time.
constexpr std::size_t limit = std::size_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvellink::wav;
    try {
        const WavData read = parse_audio(std::span<const std::uint8_t>(data, size), limit);
        check(read.channels >= 1 && read.channels <= max_channels, "channel count");
        check(read.rate > 0, "sample rate");
        check(read.samples.size() % read.channels == 0, "a partial frame");
        check(read.samples.size() <= limit, "past the limit");
    } catch (const WavError& e) {
        check(e.what()[0] != '\0', "a refusal without a reason");
    }
    return 0;
}
