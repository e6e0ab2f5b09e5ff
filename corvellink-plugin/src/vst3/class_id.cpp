/*
 * Derives stable class ids by hashing a fixed namespace and a CLAP id with SHA-1. Bytes pass
 * through feed into a 64-byte block, compress folds each full block into the state, and finish
 * pads and reads the state out. class_id then cuts the digest to the id's size and stamps the UUID
 * bits.
 */
#include "vst3/class_id.hpp"

#include <cstddef>

namespace corvellink::plugin::vst3 {
namespace {

constexpr std::uint32_t rotl(std::uint32_t v, unsigned n) noexcept {
    // n must lie between 1 and 31, since a shift by 32 is undefined. rotl(0x80000001, 1) gives 3.
    return (v << n) | (v >> (32U - n));
}

void compress(std::array<std::uint32_t, 5>& h, const std::uint8_t* block) noexcept {
    std::array<std::uint32_t, 80> w{};
    for (std::size_t i = 0; i < 16; ++i) {
        // Words are big-endian whatever the machine: bytes 61 62 63 80 become 0x61626380.
        w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
               (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
    }
    for (std::size_t i = 16; i < 80; ++i)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (std::size_t i = 0; i < 80; ++i) {
        std::uint32_t f = 0;
        std::uint32_t k = 0;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    // Adding to the old state, not replacing it, chains the blocks together.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

void Sha1::update(std::string_view bytes) noexcept {
    for (const char c : bytes)
        feed(static_cast<std::uint8_t>(c));
    // Only message bytes are counted here, not in feed, so padding does not change the length.
    length_ += bytes.size();
}

void Sha1::feed(std::uint8_t byte) noexcept {
    block_[used_++] = byte;
    // Emptying a full block at once keeps used_ below 64 between calls.
    if (used_ == block_.size()) {
        compress(h_, block_.data());
        used_ = 0;
    }
}

Sha1Digest Sha1::finish() noexcept {
    // Padding: a one bit, zeros up to 56 bytes into the block, the length in bits.
    const std::uint64_t bits = length_ * 8U;
    feed(0x80);
    // For a 3-byte message, 52 zeros follow the 0x80. For 60 bytes, 3 zeros fill the block and 56
    // more start another.
    while (used_ != 56)
        feed(0);
    // The eighth length byte fills the block, so feed runs the last compress before h_ is read.
    for (int shift = 56; shift >= 0; shift -= 8)
        feed(static_cast<std::uint8_t>(bits >> shift));
    Sha1Digest digest{};
    for (std::size_t i = 0; i < 20; ++i) {
        // Byte 5 is h_[1] shifted right by 16.
        digest[i] = static_cast<std::uint8_t>(h_[i / 4] >> (24U - 8U * (i % 4)));
    }
    return digest;
}

Sha1Digest sha1(std::string_view bytes) noexcept {
    Sha1 hash;
    hash.update(bytes);
    return hash.finish();
}

corvellink::vst3::Uid class_id(std::string_view clap_id) noexcept {
    Sha1 hash;
    hash.update(std::string_view(reinterpret_cast<const char*>(class_id_namespace.data()),
                                 class_id_namespace.size()));
    // The order matters: hashing the id before the namespace would change every class id.
    hash.update(clap_id);
    const Sha1Digest digest = hash.finish();
    corvellink::vst3::Uid uid{};
    for (std::size_t i = 0; i < uid.size(); ++i)
        uid[i] = static_cast<char>(digest[i]);
    // Version 5 in the high nibble of byte 6; the RFC variant in the top bits of byte 8.
    uid[6] = static_cast<char>((digest[6] & 0x0FU) | 0x50U);
    // Masking first clears the digest's own bits: 0xF7 becomes 0x37, then 0xB7.
    uid[8] = static_cast<char>((digest[8] & 0x3FU) | 0x80U);
    return uid;
}

}  // namespace corvellink::plugin::vst3
