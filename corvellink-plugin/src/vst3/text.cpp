/*
 * Converts UTF-8 text into a fixed UTF-16 field, cutting it at a whole character if it is too long
 * and filling the rest with zeros.
 */
#include "vst3/text.hpp"

namespace corvellink::plugin::vst3 {

// Null text counts as empty, and a zero `size` writes nothing. Malformed input becomes U+FFFD.
void copy_utf16(corvellink::vst3::Char16* field, std::size_t size, const char* text) noexcept {
    if (size == 0) return;
    std::size_t out = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    while (*in != 0) {
        std::uint32_t cp = 0xFFFD;
        std::size_t length = 1;
        const unsigned char lead = in[0];
        // Smallest code point allowed for the sequence length; it rejects overlong forms, such as
        // C0 80 for zero.
        std::uint32_t min = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0U) == 0xC0U) {
            length = 2;
            cp = lead & 0x1FU;
            min = 0x80;
        } else if ((lead & 0xF0U) == 0xE0U) {
            length = 3;
            cp = lead & 0x0FU;
            min = 0x800;
        } else if ((lead & 0xF8U) == 0xF0U) {
            length = 4;
            cp = lead & 0x07U;
            min = 0x10000;
        } else {
            length = 0;  // a stray continuation or invalid byte
        }
        std::size_t taken = 1;
        if (length > 1) {
            for (; taken < length; ++taken) {
                // Stopping at the first non-continuation byte also keeps a truncated sequence from
                // running past the terminator.
                if ((in[taken] & 0xC0U) != 0x80U) break;
                cp = (cp << 6) | (in[taken] & 0x3FU);
            }
            if (taken != length || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                cp = 0xFFFD;
            }
        } else if (length == 0) {
            cp = 0xFFFD;
        }
        in += taken;
        const std::size_t units = cp >= 0x10000 ? 2 : 1;
        // One unit is kept for the terminator: with size 4 and out 2, a pair would need 5, so it
        // is dropped whole.
        if (out + units + 1 > size) break;
        if (units == 2) {
            // U+1F600 gives v = 0xF600, hence D83D and DE00.
            const std::uint32_t v = cp - 0x10000;
            field[out++] = static_cast<char16_t>(0xD800U + (v >> 10));
            field[out++] = static_cast<char16_t>(0xDC00U + (v & 0x3FFU));
        } else {
            field[out++] = static_cast<char16_t>(cp);
        }
    }
    for (; out < size; ++out)
        field[out] = u'\0';
}

}  // namespace corvellink::plugin::vst3
