/*
 * Translates between datagram bytes and typed packets whose fields sit at fixed offsets, least
 * significant byte first. Incoming bytes pass through decode, which checks the prelude, chooses a
 * decoder by the kind byte and gives back either a complete packet or nullopt, with the length
 * verified against the kind along the way. Outgoing packets take one of the two encode functions,
 * which size and zero the buffer before writing the prelude and the fields, so skipped bytes go
 * out as zeros. The offsets are written out twice, once for reading and once for writing, and both
 * sides must change together. Sample bytes become floats only when they are read through Samples.
 */
#include "corvellink/wire.hpp"

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstring>

namespace corvellink::wire {

namespace {

// Field access by offset. Every caller has checked the datagram's length first, so the
// offsets are in range; the byte-wise form makes the result independent of the host's
// byte order and alignment.
template <std::unsigned_integral T>
T load(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Each byte is widened to T before the shift, because a 64-bit field shifts by up to 56,
        // more than an int can take. Bytes 34 12 (hex) read as a 16-bit value give 0x34 | 0x1200 =
        // 0x1234.
        v = static_cast<T>(v | static_cast<T>(static_cast<T>(bytes[at + i]) << (8 * i)));
    }
    return v;
}

// T is deduced from the argument, so the declared type of a message member decides how many bytes
// are written. Changing that type changes the layout, and the load at the same offset has to name
// the same width.
template <std::unsigned_integral T>
void store(std::uint8_t* out, std::size_t at, T v) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// The length comes from `bytes` alone and is not compared with the buffer; the message's fixed
// length must leave room for it at `at`.
void store_bytes(std::uint8_t* out, std::size_t at, std::span<const std::uint8_t> bytes) noexcept {
    std::memcpy(out + at, bytes.data(), bytes.size());
}

InstanceId load_instance(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    InstanceId id{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), id.size(), id.begin());
    return id;
}

// Needs at least six bytes at `out`. The magic has to end before byte 4, where the version goes.
void write_prelude(std::uint8_t* out, std::uint8_t kind) noexcept {
    std::memcpy(out, magic.data(), magic.size());
    out[4] = version;
    out[5] = kind;
}

std::optional<Packet> decode_audio(std::span<const std::uint8_t> d) noexcept {
    // The exact length depends on channels, frames and flags, so the header must be known to be
    // present before those can be read.
    if (d.size() < header_len) return std::nullopt;
    if (d[6] != 0) return std::nullopt;
    DataHeader h;
    h.kind = DataKind::audio;
    h.channels = d[7];
    h.claim = load<std::uint32_t>(d, 8);
    h.sequence = load<std::uint32_t>(d, 12);
    h.first_frame = load<std::uint64_t>(d, 16);
    h.frames = load<std::uint16_t>(d, 24);
    h.flags = load<std::uint16_t>(d, 26);
    // Runs before the size calculation, whose overflow bound relies on the channel limit. A silent
    // block must also name at least one channel and one frame.
    if (h.channels == 0 || h.channels > max_channels || h.frames == 0) return std::nullopt;
    // At most 64 × 65535 × 4 bytes: no overflow in size_t.
    const std::size_t expected =
        (h.flags & flag_silence) != 0
            ? header_len
            : header_len + std::size_t{4} * std::size_t{h.channels} * std::size_t{h.frames};
    // Surplus bytes are refused just like missing ones. Two channels of 240 frames need 4 × 2 ×
    // 240 = 1920 bytes after the header; with flag_silence set, even one byte after it is too
    // many.
    if (d.size() != expected) return std::nullopt;
    // For silence the subspan is empty, so the length of the block can only be taken from the
    // header's frame count.
    return Packet{std::in_place_type<Audio>, Audio{h, Samples(d.subspan(header_len))}};
}

std::optional<Packet> decode_tick(std::span<const std::uint8_t> d) noexcept {
    // A tick is a bare header. Byte 7, the channel count in audio, must be zero here, which is why
    // encode writes channels for audio alone.
    if (d.size() != header_len || d[6] != 0 || d[7] != 0) return std::nullopt;
    DataHeader h;
    h.kind = DataKind::tick;
    h.claim = load<std::uint32_t>(d, 8);
    h.sequence = load<std::uint32_t>(d, 12);
    h.first_frame = load<std::uint64_t>(d, 16);
    h.frames = load<std::uint16_t>(d, 24);
    h.buffered = load<std::uint32_t>(d, 28);
    h.latency = load<std::uint32_t>(d, 32);
    return Packet{std::in_place_type<Tick>, Tick{h}};
}

// `index` is the kind - 16, and `d` has that kind's exact length.
std::optional<Control> decode_control(std::size_t index, std::span<const std::uint8_t> d) noexcept {
    // The case number is a position in control_lengths, the table Control::encode reads through
    // index(), so a new message must take the same position in both.
    switch (index) {
        case 0: {
            Beacon m;
            m.instance = load_instance(d, 8);
            m.nonce = load<std::uint64_t>(d, 24);
            m.rate = load<std::uint32_t>(d, 32);
            m.port = load<std::uint16_t>(d, 36);
            m.channels_out = d[38];
            m.channels_in = d[39];
            m.beacon_version = d[40];
            m.beacon_flag = d[41];
            // Zero channels in a direction is accepted here, unlike in an audio packet; only
            // counts above the limit drop the beacon.
            if (m.channels_out > max_channels || m.channels_in > max_channels) return std::nullopt;
            const auto name = Name::read(d.subspan(44, Name::size));
            if (!name) return std::nullopt;
            m.name = *name;
            return Control{m};
        }
        case 1: {
            Hold m;
            m.claim = load<std::uint32_t>(d, 8);
            m.mode = d[12];
            // The name must end before byte 80, where return_form sits, so this layout holds a
            // Name::size of at most 64.
            const auto name = Name::read(d.subspan(16, Name::size));
            if (!name) return std::nullopt;
            m.name = *name;
            m.return_form = d[80];
            m.return_port = load<std::uint16_t>(d, 82);
            return Control{m};
        }
        case 2: {
            Granted m;
            m.claim = load<std::uint32_t>(d, 8);
            m.rate = load<std::uint32_t>(d, 12);
            m.channels_out = d[16];
            m.channels_in = d[17];
            m.max_block = load<std::uint16_t>(d, 18);
            m.accept_word = load<std::uint16_t>(d, 20);
            if (m.channels_out > max_channels || m.channels_in > max_channels) return std::nullopt;
            return Control{m};
        }
        case 3: {
            Refused m;
            m.claim = load<std::uint32_t>(d, 8);
            m.reason = d[12];
            return Control{m};
        }
        case 4: {
            Resend m;
            m.claim = load<std::uint32_t>(d, 8);
            m.from = load<std::uint64_t>(d, 16);
            m.to = load<std::uint64_t>(d, 24);
            // Guarantees that to - from is at least 1 and never wraps: 100 to 101 passes, 100 to
            // 100 and 101 to 100 do not. The encoder writes both values as given, so the sender
            // has to keep this order itself.
            if (m.from >= m.to) return std::nullopt;
            return Control{m};
        }
        case 5: {
            Missing m;
            m.claim = load<std::uint32_t>(d, 8);
            m.dry = load<std::uint32_t>(d, 12);
            m.holes = load<std::uint32_t>(d, 16);
            return Control{m};
        }
        case 6:
            return Control{Release{load<std::uint32_t>(d, 8)}};
        case 7: {
            Rename m;
            m.instance = load_instance(d, 8);
            const auto name = Name::read(d.subspan(24, Name::size));
            if (!name) return std::nullopt;
            m.name = *name;
            return Control{m};
        }
        case 8: {
            Reassign m;
            m.instance = load_instance(d, 8);
            m.new_instance = load_instance(d, 24);
            return Control{m};
        }
        case 9: {
            Kind25 m;
            // The member names repeat the byte offsets. Bytes 17 to 19 are not read, and the
            // encoder leaves them zero.
            m.at8 = load<std::uint32_t>(d, 8);
            m.at12 = load<std::uint32_t>(d, 12);
            m.at16 = d[16];
            m.at20 = load<std::uint32_t>(d, 20);
            return Control{m};
        }
        case 10: {
            Kind26 m;
            m.at8 = load<std::uint32_t>(d, 8);
            m.at12 = load<std::uint32_t>(d, 12);
            m.at16 = load<std::uint32_t>(d, 16);
            m.at20 = d[20];
            m.at21 = d[21];
            m.at22 = load<std::uint16_t>(d, 22);
            m.at24 = load<std::uint32_t>(d, 24);
            const auto name = Name::read(d.subspan(28, Name::size));
            if (!name) return std::nullopt;
            m.name = *name;
            return Control{m};
        }
        case 11: {
            Ask m;
            m.claim = load<std::uint32_t>(d, 8);
            m.sequence = load<std::uint32_t>(d, 12);
            m.leeway = load<std::uint32_t>(d, 16);
            m.option = load<std::uint16_t>(d, 20);
            m.ask_flags = load<std::uint16_t>(d, 22);
            return Control{m};
        }
        case 12: {
            Report m;
            m.claim = load<std::uint32_t>(d, 8);
            m.version = load<std::uint32_t>(d, 12);
            m.leeway_base = load<std::uint32_t>(d, 16);
            m.leeway = load<std::uint32_t>(d, 20);
            m.allowance = load<std::uint32_t>(d, 24);
            m.leeway_ceiling = load<std::uint32_t>(d, 28);
            m.leeway_min = load<std::uint32_t>(d, 32);
            m.leeway_max = load<std::uint32_t>(d, 36);
            m.min_period = load<std::uint16_t>(d, 40);
            m.report_flags = load<std::uint16_t>(d, 42);
            m.ask_seq = load<std::uint32_t>(d, 44);
            m.ask_code = d[48];
            // 24 bits: byte 55 is padding, so a re-encoded report reads back the same.
            m.ask_detail = load<std::uint32_t>(d, 52) & 0xFFFFFFU;
            // The signed margin travels as its two's complement bit pattern: 0xFFFFFFFF reads back
            // as -1.
            m.margin = static_cast<std::int32_t>(load<std::uint32_t>(d, 56));
            m.late = load<std::uint16_t>(d, 60);
            m.missed = load<std::uint16_t>(d, 62);
            return Control{m};
        }
        default:
            return std::nullopt;
    }
}

// Writes one message's fields into a zeroed buffer of its fixed length.
struct FieldWriter {
    // Not owned. Must point to as many zeroed bytes as the message's entry in control_lengths; the
    // operators skip the gaps between fields and rely on those being zero already.
    std::uint8_t* out;

    // std::visit selects the overload by message type, so a message type without one fails to
    // compile instead of going out empty.
    void operator()(const Beacon& m) const noexcept {
        store_bytes(out, 8, m.instance);
        store(out, 24, m.nonce);
        store(out, 32, m.rate);
        store(out, 36, m.port);
        out[38] = m.channels_out;
        out[39] = m.channels_in;
        out[40] = m.beacon_version;
        out[41] = m.beacon_flag;
        store_bytes(out, 44, m.name.bytes());
    }
    void operator()(const Hold& m) const noexcept {
        store(out, 8, m.claim);
        out[12] = m.mode;
        store_bytes(out, 16, m.name.bytes());
        out[80] = m.return_form;
        store(out, 82, m.return_port);
    }
    void operator()(const Granted& m) const noexcept {
        store(out, 8, m.claim);
        store(out, 12, m.rate);
        out[16] = m.channels_out;
        out[17] = m.channels_in;
        store(out, 18, m.max_block);
        store(out, 20, m.accept_word);
    }
    void operator()(const Refused& m) const noexcept {
        store(out, 8, m.claim);
        out[12] = m.reason;
    }
    void operator()(const Resend& m) const noexcept {
        store(out, 8, m.claim);
        store(out, 16, m.from);
        store(out, 24, m.to);
    }
    void operator()(const Missing& m) const noexcept {
        store(out, 8, m.claim);
        store(out, 12, m.dry);
        store(out, 16, m.holes);
    }
    void operator()(const Release& m) const noexcept { store(out, 8, m.claim); }
    void operator()(const Rename& m) const noexcept {
        store_bytes(out, 8, m.instance);
        store_bytes(out, 24, m.name.bytes());
    }
    void operator()(const Reassign& m) const noexcept {
        store_bytes(out, 8, m.instance);
        store_bytes(out, 24, m.new_instance);
    }
    void operator()(const Kind25& m) const noexcept {
        store(out, 8, m.at8);
        store(out, 12, m.at12);
        out[16] = m.at16;
        store(out, 20, m.at20);
    }
    void operator()(const Kind26& m) const noexcept {
        store(out, 8, m.at8);
        store(out, 12, m.at12);
        store(out, 16, m.at16);
        out[20] = m.at20;
        out[21] = m.at21;
        store(out, 22, m.at22);
        store(out, 24, m.at24);
        store_bytes(out, 28, m.name.bytes());
    }
    void operator()(const Ask& m) const noexcept {
        store(out, 8, m.claim);
        store(out, 12, m.sequence);
        store(out, 16, m.leeway);
        store(out, 20, m.option);
        store(out, 22, m.ask_flags);
    }
    void operator()(const Report& m) const noexcept {
        store(out, 8, m.claim);
        store(out, 12, m.version);
        store(out, 16, m.leeway_base);
        store(out, 20, m.leeway);
        store(out, 24, m.allowance);
        store(out, 28, m.leeway_ceiling);
        store(out, 32, m.leeway_min);
        store(out, 36, m.leeway_max);
        store(out, 40, m.min_period);
        store(out, 42, m.report_flags);
        store(out, 44, m.ask_seq);
        out[48] = m.ask_code;
        // Masked as in decode_control, so byte 55 goes out as zero: 0x12345678 is sent as
        // 0x345678.
        store(out, 52, m.ask_detail & 0xFFFFFFU);
        store(out, 56, static_cast<std::uint32_t>(m.margin));
        store(out, 60, m.late);
        store(out, 62, m.missed);
    }
};

}  // namespace

float Samples::operator[](std::size_t i) const noexcept {
    // Reinterprets the bits without converting the value: bytes 00 00 80 3F form 0x3F800000, which
    // is 1.0f. The index is not checked, so i must be below size().
    return std::bit_cast<float>(load<std::uint32_t>(bytes_, 4 * i));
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
    // Six bytes cover the magic, version and kind read below; the rest of the length is checked
    // once the kind is known.
    if (datagram.size() < 6) return std::nullopt;
    if (!std::equal(magic.begin(), magic.end(), datagram.begin())) return std::nullopt;
    if (datagram[4] != version) return std::nullopt;
    const std::uint8_t kind = datagram[5];
    if (kind == kind_audio) return decode_audio(datagram);
    if (kind == kind_tick) return decode_tick(datagram);
    // Bounds the kind on both sides, so the subtraction below cannot go negative and the index
    // stays inside control_lengths. Kind 20, for example, becomes index 4, a Resend.
    if (kind < kind_first_control || kind >= kind_first_control + control_lengths.size()) {
        return std::nullopt;
    }
    const auto index = static_cast<std::size_t>(kind - kind_first_control);
    // decode_control reads at fixed offsets without checks of its own, so this comparison is what
    // keeps them in range.
    if (datagram.size() != control_lengths[index]) return std::nullopt;
    auto control = decode_control(index, datagram);
    if (!control) return std::nullopt;
    return Packet{std::in_place_type<Control>, std::move(*control)};
}

void encode(Bytes& out, const DataHeader& header, std::span<const float> samples) {
    // Clearing first makes resize zero every byte; otherwise a reused buffer would keep old
    // contents in the places no field is written to.
    out.clear();
    // The size follows from `samples`, not from the header. The caller must pass channels × frames
    // samples for audio, and none for a tick or with flag_silence, or decode will refuse the
    // result.
    out.resize(header_len + 4 * samples.size());
    std::uint8_t* p = out.data();
    const bool audio = header.kind == DataKind::audio;
    write_prelude(p, audio ? kind_audio : kind_tick);
    // Each kind writes only its own fields, so a header filled for one kind never leaves
    // bytes in the other's places that the receiver would reject.
    if (audio) p[7] = header.channels;
    store(p, 8, header.claim);
    store(p, 12, header.sequence);
    store(p, 16, header.first_frame);
    store(p, 24, header.frames);
    if (audio) {
        store(p, 26, header.flags);
    } else {
        store(p, 28, header.buffered);
        store(p, 32, header.latency);
    }
    if constexpr (std::endian::native == std::endian::little) {
        if (!samples.empty()) std::memcpy(p + header_len, samples.data(), samples.size_bytes());
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            store(p, header_len + 4 * i, std::bit_cast<std::uint32_t>(samples[i]));
        }
    }
}

void Control::encode(Bytes& out) const {
    out.clear();
    // index() sets the length and kind() the kind byte, so the two must stay kind_first_control
    // apart for decode to find the same length again.
    out.resize(control_lengths[index()]);
    std::uint8_t* p = out.data();
    write_prelude(p, kind());
    // The cast presents the message as its ControlMessage base, from which std::visit picks the
    // FieldWriter overload.
    std::visit(FieldWriter{p}, static_cast<const ControlMessage&>(*this));
}

}  // namespace corvellink::wire
