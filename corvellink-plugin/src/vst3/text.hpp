#pragma once
// Copies of the CLAP descriptors' UTF-8 texts into the fixed text fields of VST3 structs,
// always terminated and cut where they do not fit.

#include <cstddef>
#include <cstdint>

#include "corvellink_plugin/vst3/base.hpp"

namespace corvellink::plugin::vst3 {

template <std::size_t N>
void copy_text(char (&field)[N], const char* text) noexcept {
    std::size_t i = 0;
    if (text != nullptr) {
        for (; i + 1 < N && text[i] != '\0'; ++i)
            field[i] = text[i];
    }
    for (; i < N; ++i)
        field[i] = '\0';
}

// UTF-8 to UTF-16; an ill-formed sequence becomes U+FFFD, a character that does not fit
// whole ends the text.
void copy_utf16(corvellink::vst3::Char16* field, std::size_t size, const char* text) noexcept;

template <std::size_t N>
void copy_text(corvellink::vst3::Char16 (&field)[N], const char* text) noexcept {
    copy_utf16(field, N, text);
}

}  // namespace corvellink::plugin::vst3
