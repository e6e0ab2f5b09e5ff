#pragma once
// The 64-byte, zero-padded UTF-8 text field that carries instance and sender names.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvellink::wire {

class Name {
public:
    static constexpr std::size_t size = 64;

    // The empty name: 64 zero bytes.
    Name() = default;
    // Cut at the first NUL character, then to the longest prefix of at most 64 bytes that
    // ends on a character boundary. Invalid UTF-8 in `text` gives the empty name, so a
    // Name only ever holds valid text.
    explicit Name(std::string_view text) noexcept;

    // Looks at the first 64 bytes only. Nothing when fewer than 64 bytes are given, when a
    // non-zero byte follows the first zero byte, or when the text is not valid UTF-8.
    [[nodiscard]] static std::optional<Name> read(std::span<const std::uint8_t> bytes) noexcept;

    // The text before the first zero byte (all 64 bytes if there is none).
    [[nodiscard]] std::string_view as_str() const noexcept;
    [[nodiscard]] const std::array<std::uint8_t, size>& bytes() const noexcept { return bytes_; }

    friend bool operator==(const Name&, const Name&) = default;

private:
    std::array<std::uint8_t, size> bytes_{};
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept {
    return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The length of the longest prefix of `text` of at most `max_bytes` bytes that ends on a
// character boundary. `text` must be valid UTF-8.
[[nodiscard]] std::size_t utf8_prefix_len(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace corvellink::wire
