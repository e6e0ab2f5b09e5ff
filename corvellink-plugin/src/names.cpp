/*
 * Converts instance names and ids between their raw, displayed and persisted forms. Pushed names
 * and log text share one control-character filter; only names then go on through wire::Name. Ids
 * become hexadecimal text and come back from it, and their first bytes also supply the fallback
 * name. The functions share nothing but constant digit tables.
 */
#include "names.hpp"

#include <cstdint>
#include <random>

#include "corvellink/name.hpp"

namespace corvellink::plugin {
namespace {

constexpr char hex_lower[] = "0123456789abcdef";
constexpr char hex_upper[] = "0123456789ABCDEF";

// Works on the UTF-8 bytes: C0 controls and DEL are single bytes, and the C1 controls
// are exactly the two-byte sequences C2 80 to C2 9F, so no decoding is needed.
std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0x20 || byte == 0x7F) continue;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<std::uint8_t>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                // Steps over the second byte too: C2 85 vanishes whole, while C2 A9 falls through
                // and both its bytes are copied.
                ++i;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Returns -1 for a non-digit, because 0 is a valid digit value.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string clean_name(std::string_view text) {
    return std::string(wire::Name(without_controls(text)).as_str());
}

std::string log_safe(std::string_view text) {
    return without_controls(text);
}

std::string default_name(std::string_view variant_name, const wire::InstanceId& id) {
    std::string out(variant_name);
    out.push_back(' ');
    for (std::size_t i = 0; i < 2; ++i) {
        out.push_back(hex_upper[id[i] >> 4]);
        out.push_back(hex_upper[id[i] & 0x0F]);
    }
    return out;
}

std::string hex_id(const wire::InstanceId& id) {
    std::string out;
    out.reserve(id.size() * 2);
    for (const std::uint8_t byte : id) {
        out.push_back(hex_lower[byte >> 4]);
        out.push_back(hex_lower[byte & 0x0F]);
    }
    return out;
}

std::optional<wire::InstanceId> parse_hex_id(std::string_view text) noexcept {
    wire::InstanceId id{};
    // Checked first, so that index 2 * i + 1 below stays inside the text.
    if (text.size() != id.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        // Rejected before the shift, so -1 never mixes into a byte; "7f" gives 7 and 15, hence
        // 0x7F.
        if (high < 0 || low < 0) return std::nullopt;
        id[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return id;
}

wire::InstanceId random_instance_id() {
    std::random_device source;
    wire::InstanceId id{};
    // Each 32-bit draw fills four bytes, lowest first, so the id size must be a multiple of four.
    for (std::size_t i = 0; i < id.size(); i += 4) {
        const std::uint32_t word = source();
        for (std::size_t k = 0; k < 4; ++k)
            id[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    // Overwrites only the high four bits: 0xAB becomes 0x4B.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return id;
}

}  // namespace corvellink::plugin
