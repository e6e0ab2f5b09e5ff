#include "corvellink/wire.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "wire_fields.hpp"
#include "wire_layouts.hpp"

namespace corvellink::wire {

namespace {

using fields::load_le;
using fields::store_le;

// Needs at least six bytes at `out`. The magic has to end before byte 4, where the version goes.
void write_prelude(std::uint8_t* out, std::uint8_t kind) noexcept {
    std::memcpy(out, magic.data(), magic.size());
    out[4] = version;
    out[5] = kind;
}

// The exact length of an audio packet with header `h`: at most 40 + 64 × 65535 × 4 bytes,
// no overflow in size_t.
std::size_t audio_length(const DataHeader& h) noexcept {
    if ((h.flags & flag_silence) != 0) return header_len;
    return header_len + std::size_t{4} * std::size_t{h.channels} * std::size_t{h.frames};
}

std::optional<Packet> decode_audio(std::span<const std::uint8_t> d) noexcept {
    if (d.size() < header_len) return std::nullopt;
    DataHeader h;
    h.kind = DataKind::audio;
    if (!fields::decode<layouts::audio>(d, h) || d.size() != audio_length(h)) return std::nullopt;
    return Packet{std::in_place_type<Audio>, Audio{h, Samples(d.subspan(header_len))}};
}

std::optional<Packet> decode_tick(std::span<const std::uint8_t> d) noexcept {
    if (d.size() != header_len) return std::nullopt;
    DataHeader h;
    h.kind = DataKind::tick;
    if (!fields::decode<layouts::tick>(d, h)) return std::nullopt;
    return Packet{std::in_place_type<Tick>, Tick{h}};
}

// `d` has the exact length of kind 16 + I.
template <std::size_t I>
std::optional<Packet> decode_control(std::span<const std::uint8_t> d) noexcept {
    std::variant_alternative_t<I, ControlMessage> m;
    if (!fields::decode<*std::get<I>(layouts::control)>(d, m)) return std::nullopt;
    return Packet{std::in_place_type<Control>, std::in_place_index<I>, std::move(m)};
}

using ControlDecoder = std::optional<Packet> (*)(std::span<const std::uint8_t>) noexcept;

template <std::size_t... I>
constexpr std::array<ControlDecoder, sizeof...(I)> control_decoders(std::index_sequence<I...>) {
    return {&decode_control<I>...};
}

// Indexed by kind - 16.
constexpr auto decoders = control_decoders(std::make_index_sequence<layouts::control_count>{});

}  // namespace

float Samples::operator[](std::size_t i) const noexcept {
    return std::bit_cast<float>(load_le<std::uint32_t>(bytes_, 4 * i));
}

void Samples::copy_to(std::span<float> out) const noexcept {
    // Never writes past `out`, whatever the caller passed.
    const std::size_t n = std::min(size(), out.size());
    if constexpr (std::endian::native == std::endian::little) {
        // On a little-endian host the wire order is already the memory order. The test for zero
        // keeps a null pointer from an empty span out of memcpy, which does not allow one even for
        // a length of 0.
        if (n > 0) std::memcpy(out.data(), bytes_.data(), n * 4);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = (*this)[i];
    }
}

std::optional<Packet> decode(std::span<const std::uint8_t> datagram) noexcept {
    if (datagram.size() < layouts::prelude_len) return std::nullopt;
    if (!std::equal(magic.begin(), magic.end(), datagram.begin())) return std::nullopt;
    if (datagram[4] != version) return std::nullopt;
    const std::uint8_t kind = datagram[5];
    if (kind == kind_audio) return decode_audio(datagram);
    if (kind == kind_tick) return decode_tick(datagram);
    if (kind < kind_first_control || kind >= kind_first_control + control_lengths.size()) {
        return std::nullopt;
    }
    const auto index = static_cast<std::size_t>(kind - kind_first_control);
    if (datagram.size() != control_lengths[index]) return std::nullopt;
    return decoders[index](datagram);
}

void encode(Bytes& out, const DataHeader& header, std::span<const float> samples) {
    out.clear();
    out.resize(header_len + 4 * samples.size());
    std::uint8_t* p = out.data();
    // Each kind writes only its own fields, so a header filled for one kind never leaves
    // bytes in the other's places that the receiver would reject.
    if (header.kind == DataKind::audio) {
        write_prelude(p, kind_audio);
        fields::encode<layouts::audio>(header, p);
    } else {
        write_prelude(p, kind_tick);
        fields::encode<layouts::tick>(header, p);
    }
    if constexpr (std::endian::native == std::endian::little) {
        if (!samples.empty()) std::memcpy(p + header_len, samples.data(), samples.size_bytes());
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            store_le(p, header_len + 4 * i, std::bit_cast<std::uint32_t>(samples[i]));
        }
    }
}

void Control::encode(Bytes& out) const {
    out.clear();
    out.resize(control_lengths[index()]);
    std::uint8_t* p = out.data();
    write_prelude(p, kind());
    std::visit(
        [p](const auto& m) {
            fields::encode<layouts::control_of<std::remove_cvref_t<decltype(m)>>()>(m, p);
        },
        static_cast<const ControlMessage&>(*this));
}

}  // namespace corvellink::wire
