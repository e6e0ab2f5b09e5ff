// Feeds arbitrary datagrams to the decoder and to Name::read. Beyond not crashing, every
// datagram that decodes must re-encode to bytes that decode to the same thing, the second
// encoding must equal the first, and the encoder may differ from the input only by
// writing zero where the input had bytes that the decoder does not examine.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "corvellink/name.hpp"
#include "corvellink/wire.hpp"

namespace {

using namespace corvellink::wire;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_decode: %s\n", what);
        std::abort();
    }
}

// Each byte the encoder wrote either repeats the input or is zero (a byte the decoder did
// not examine and the encoder writes canonically).
bool only_zeroed_differences(std::span<const std::uint8_t> input, const Bytes& encoded) {
    if (input.size() != encoded.size()) return false;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (encoded[i] != input[i] && encoded[i] != 0) return false;
    }
    return true;
}

void check_control(std::span<const std::uint8_t> input, const Control& c) {
    check(input.size() == control_lengths[c.index()], "control length");
    check(input[5] == c.kind(), "control kind");
    Bytes first;
    c.encode(first);
    check(only_zeroed_differences(input, first), "control encoding invents bytes");
    const auto again = decode(first);
    check(again.has_value() && std::holds_alternative<Control>(*again), "control re-decode");
    const auto& c2 = std::get<Control>(*again);
    check(c2 == c, "control round trip");
    Bytes second;
    c2.encode(second);
    check(second == first, "control encoding not stable");
}

void check_data(std::span<const std::uint8_t> input, const DataHeader& h, const Samples& s) {
    const auto* begin = input.data();
    const auto* end = input.data() + input.size();
    if (h.kind == DataKind::audio) {
        check(s.bytes().empty() || (s.bytes().data() == begin + header_len &&
                                    s.bytes().data() + s.bytes().size() == end),
              "samples outside the datagram");
        check(h.channels >= 1 && h.channels <= max_channels && h.frames >= 1, "audio header");
        if ((h.flags & flag_silence) != 0) {
            check(s.size() == 0, "silent packet with samples");
        } else {
            check(s.size() == std::size_t{h.channels} * h.frames, "sample count");
        }
    }
    std::vector<float> samples(s.size());
    s.copy_to(samples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        check(std::bit_cast<std::uint32_t>(s[i]) == std::bit_cast<std::uint32_t>(samples[i]),
              "sample access disagrees with copy_to");
    }
    Bytes first;
    encode(first, h, samples);
    check(only_zeroed_differences(input, first), "data encoding invents bytes");
    const auto again = decode(first);
    check(again.has_value(), "data re-decode");
    if (h.kind == DataKind::audio) {
        check(std::holds_alternative<Audio>(*again), "audio re-decode kind");
        const auto& a = std::get<Audio>(*again);
        check(a.header == h, "audio header round trip");
        check(std::equal(a.samples.bytes().begin(), a.samples.bytes().end(), s.bytes().begin(),
                         s.bytes().end()),
              "sample bytes round trip");
    } else {
        check(std::holds_alternative<Tick>(*again), "tick re-decode kind");
        check(std::get<Tick>(*again).header == h, "tick header round trip");
    }
    Bytes second;
    encode(second, h, samples);
    check(second == first, "data encoding not stable");
}

void check_names(std::span<const std::uint8_t> input) {
    if (const auto n = Name::read(input)) {
        check(input.size() >= Name::size, "name from a short field");
        const std::string_view text = n->as_str();
        check(text.size() <= Name::size && is_valid_utf8(text), "name text");
        check(Name(text) == *n, "name round trip");
    } else if (input.size() >= Name::size) {
        // Rejected, so the first 64 bytes are not what any Name holds.
        std::array<std::uint8_t, Name::size> raw{};
        std::copy_n(input.begin(), Name::size, raw.begin());
        const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
        check(Name(text).bytes() != raw, "rejected field equals a name");
    }
    // Any text makes a valid name that is a prefix of it.
    const std::string_view raw(reinterpret_cast<const char*>(input.data()), input.size());
    const Name made(raw);
    const std::string_view kept = made.as_str();
    check(is_valid_utf8(kept) && kept.size() <= Name::size, "made name text");
    check(kept.empty() || raw.substr(0, kept.size()) == kept, "made name is not a prefix");
    const std::size_t cut = utf8_prefix_len(kept, input.size() % 70);
    check(cut <= kept.size() && is_valid_utf8(kept.substr(0, cut)), "prefix length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_names(input);
    const auto packet = decode(input);
    if (!packet) return 0;
    if (const auto* c = std::get_if<Control>(&*packet)) {
        check_control(input, *c);
    } else if (const auto* a = std::get_if<Audio>(&*packet)) {
        check_data(input, a->header, a->samples);
    } else {
        check_data(input, std::get<Tick>(*packet).header, Samples{});
    }
    return 0;
}
