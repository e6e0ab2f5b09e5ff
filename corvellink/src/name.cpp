#include "corvellink/name.hpp"

#include <algorithm>
#include <cstring>

namespace corvellink::wire {

namespace {

bool is_continuation(std::uint8_t b) noexcept {
    return (b & 0xC0U) == 0x80U;
}

// Length of the text in a 64-byte field: up to the first zero byte, or all of it.
std::size_t text_len(std::span<const std::uint8_t> field) noexcept {
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return static_cast<std::size_t>(end - field.begin());
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80U) {
            ++i;
            continue;
        }
        // The allowed range of the second byte is what rules out overlong forms (E0, F0),
        // surrogates (ED) and code points above U+10FFFF (F4).
        std::size_t len = 0;
        std::uint8_t lo = 0x80U;
        std::uint8_t hi = 0xBFU;
        if (lead >= 0xC2U && lead <= 0xDFU) {
            len = 2;
        } else if (lead >= 0xE0U && lead <= 0xEFU) {
            len = 3;
            if (lead == 0xE0U) lo = 0xA0U;
            if (lead == 0xEDU) hi = 0x9FU;
        } else if (lead >= 0xF0U && lead <= 0xF4U) {
            len = 4;
            if (lead == 0xF0U) lo = 0x90U;
            if (lead == 0xF4U) hi = 0x8FU;
        } else {
            return false;  // a stray continuation byte, C0/C1, or F5..FF
        }
        if (n - i < len) return false;
        if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (!is_continuation(bytes[i + k])) return false;
        }
        i += len;
    }
    return true;
}

std::size_t utf8_prefix_len(std::string_view text, std::size_t max_bytes) noexcept {
    if (text.size() <= max_bytes) return text.size();
    // The byte just past the cut must start a character; back off while it does not.
    std::size_t len = max_bytes;
    while (len > 0 && is_continuation(static_cast<std::uint8_t>(text[len])))
        --len;
    return len;
}

Name::Name(std::string_view text) noexcept {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    if (!is_valid_utf8(text)) return;
    const std::size_t len = utf8_prefix_len(text, size);
    std::memcpy(bytes_.data(), text.data(), len);
}

std::optional<Name> Name::read(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() < size) return std::nullopt;
    const auto field = bytes.first(size);
    const std::size_t len = text_len(field);
    const auto tail = field.subspan(len);
    if (std::any_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; })) {
        return std::nullopt;
    }
    if (!is_valid_utf8(field.first(len))) return std::nullopt;
    Name name;
    std::copy(field.begin(), field.end(), name.bytes_.begin());
    return name;
}

std::string_view Name::as_str() const noexcept {
    const std::size_t len = text_len(bytes_);
    // Both ways of making a Name check the text, so this only guards against a future one
    // that forgets to.
    if (!is_valid_utf8(std::span(bytes_).first(len))) return {};
    return {reinterpret_cast<const char*>(bytes_.data()), len};
}

}  // namespace corvellink::wire
