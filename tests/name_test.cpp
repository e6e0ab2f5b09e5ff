/*
 * Pins down a 64-byte, zero-padded name field and the UTF-8 helpers it goes with, mostly through
 * tables of inputs and expected results. The two ways to get a name are held to different rules:
 * building one from text shortens or empties it, while reading one from raw bytes refuses a bad
 * field outright. The helper field() lays out the expected bytes without using Name, so the two
 * directions are checked against an independent layout. The tests share constants alone and can
 * run in whatever order.
 */
#include "corvellink/name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvellink::wire {
namespace {

using namespace std::string_literals;

// Cuts by bytes and ignores character boundaries, which the tests use on purpose: 63 letters plus
// e_acute make 65 bytes, so C3 lands in the last place, A9 is dropped, and the field ends in half
// a character. A len other than 64 gives input that is too short or too long.
std::vector<std::uint8_t> field(std::string_view text, std::size_t len = Name::size) {
    std::vector<std::uint8_t> b(len, 0);
    std::copy_n(text.begin(), std::min(text.size(), len), b.begin());
    return b;
}

// Returns a view, so the string must outlive it. The length comes from the view's size, which
// keeps NUL bytes in the middle.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string e_acute = "\xC3\xA9";       // 2 bytes
const std::string euro = "\xE2\x82\xAC";      // 3 bytes
const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes

struct Utf8Case {
    std::string label;
    std::string bytes;
    bool valid;
};

TEST(Utf8, StrictValidation) {
    // Cases sit in pairs on either side of a limit: ED 9F BF is U+D7FF and passes, while ED A0 80
    // would be U+D800 and fails. C1 BF would decode to U+007F, which fits in one byte, so it
    // counts as overlong. Some literals are split before the A because a hex escape would
    // otherwise take it in as another digit.
    const std::vector<Utf8Case> table{
        {"empty", "", true},
        {"ascii", "Desk 1", true},
        {"NUL is a character", "a\0b"s, true},
        {"2, 3 and 4 bytes", e_acute + euro + clef, true},
        {"U+0080, smallest 2-byte", "\xC2\x80", true},
        {"U+07FF", "\xDF\xBF", true},
        {"U+0800, smallest 3-byte", "\xE0\xA0\x80", true},
        {"U+D7FF, below the surrogates", "\xED\x9F\xBF", true},
        {"U+E000, above the surrogates", "\xEE\x80\x80", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"U+10000, smallest 4-byte", "\xF0\x90\x80\x80", true},
        {"U+10FFFF, the largest", "\xF4\x8F\xBF\xBF", true},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong C1", "\xC1\xBF", false},
        {"overlong 3-byte", "\xE0\x9F\xBF", false},
        {"overlong 4-byte", "\xF0\x8F\xBF\xBF", false},
        {"surrogate U+D800", "\xED\xA0\x80", false},
        {"surrogate U+DFFF", "\xED\xBF\xBF", false},
        {"U+110000", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF", "\xFF", false},
        {"lone continuation", "a\x80", false},
        {"truncated 2-byte at the end", "a\xC3", false},
        {"truncated 3-byte at the end", "\xE2\x82", false},
        {"truncated 4-byte at the end", "\xF0\x9D\x84", false},
        {"lead followed by ASCII",
         "\xC3"
         "A",
         false},
        {"3-byte with bad third byte",
         "\xE2\x82"
         "A",
         false},
        {"4-byte with bad fourth byte",
         "\xF0\x9D\x84"
         "A",
         false},
    };
    for (const auto& c : table) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.label;
        EXPECT_EQ(is_valid_utf8(as_bytes(c.bytes)), c.valid) << c.label;
    }
}

TEST(Utf8, PrefixLenEndsOnACharacterBoundary) {
    struct Case {
        std::string text;
        std::size_t max;
        std::size_t want;
    };
    // The wanted value is the longest whole-character prefix within max. Two clefs take 8 bytes,
    // so max 7 leaves 4, and euro with max 2 leaves nothing.
    const std::vector<Case> table{
        {"", 0, 0},          {"abc", 0, 0},         {"abc", 2, 2},
        {"abc", 64, 3},      {"a" + e_acute, 2, 1}, {"a" + e_acute, 3, 3},
        {euro, 1, 0},        {euro, 2, 0},          {euro + "x", 3, 3},
        {clef + clef, 7, 4}, {clef + clef, 8, 8},
    };
    for (const auto& c : table) {
        EXPECT_EQ(utf8_prefix_len(c.text, c.max), c.want)
            << c.text.size() << " bytes, max " << c.max;
    }
}

TEST(Name, NewCutsAtNulAndCharacterBoundaries) {
    struct Case {
        std::string label;
        std::string text;
        std::string kept;
    };
    // The NUL cut comes before validation, so FF after a NUL is harmless while FF before it
    // empties the whole name. Literals holding a NUL need the s suffix, or the string would end
    // there.
    const std::vector<Case> table{
        {"empty", "", ""},
        {"short", "Desk", "Desk"},
        {"exactly 64", std::string(64, 'a'), std::string(64, 'a')},
        {"70 ASCII keeps 64", std::string(70, 'b'), std::string(64, 'b')},
        {"63 + 2-byte keeps 63", std::string(63, 'c') + e_acute, std::string(63, 'c')},
        {"62 + 2-byte keeps 64", std::string(62, 'c') + e_acute, std::string(62, 'c') + e_acute},
        {"62 + 3-byte keeps 62", std::string(62, 'd') + euro, std::string(62, 'd')},
        {"61 + 4-byte keeps 61", std::string(61, 'e') + clef, std::string(61, 'e')},
        {"60 + 4-byte keeps 64", std::string(60, 'e') + clef, std::string(60, 'e') + clef},
        {"text, NUL, text keeps the first", "ab\0cd"s, "ab"},
        {"leading NUL is empty", "\0abc"s, ""},
        {"NUL after 64 bytes does not matter", std::string(70, 'f') + "\0x"s, std::string(64, 'f')},
        {"invalid UTF-8 gives the empty name", "ab\xFF", ""},
        {"invalid UTF-8 after the NUL is cut off first", "ab\0\xFF"s, "ab"},
    };
    for (const auto& c : table) {
        const Name n(c.text);
        EXPECT_EQ(n.as_str(), c.kept) << c.label;
        // The rest of the field is zero, so the name reads back as it was made.
        const std::vector<std::uint8_t> bytes(n.bytes().begin(), n.bytes().end());
        EXPECT_EQ(bytes, field(c.kept)) << c.label;
        // A refused read gives an empty optional, which never equals a Name, so this line catches
        // refusal as well as a wrong value.
        EXPECT_EQ(Name::read(bytes), n) << c.label;
    }
}

TEST(Name, ReadChecksTheWholeField) {
    struct Case {
        std::string label;
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> text;  // nothing when the field is rejected
    };
    // Takes the vector by value, so the caller's field stays unchanged; the index must lie inside
    // it.
    auto set = [](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    const std::vector<Case> table{
        {"all zero is the empty name", field(""), ""},
        {"text then zeros", field("Desk"), "Desk"},
        {"64 bytes without a zero", field(std::string(64, 'q')), std::string(64, 'q')},
        {"63 bytes and a zero", field(std::string(63, 'q')), std::string(63, 'q')},
        {"ends in a 4-byte character", field(std::string(60, 'q') + clef),
         std::string(60, 'q') + clef},
        {"fewer than 64 bytes", field("Desk", 63), std::nullopt},
        {"nothing at all", {}, std::nullopt},
        {"longer input: only the first 64 bytes count", set(field("Desk", 80), 70, 'x'), "Desk"},
        {"non-zero byte after the zero", set(field("Desk"), 5, 'x'), std::nullopt},
        {"non-zero last byte after the zero", set(field("Desk"), 63, 1), std::nullopt},
        {"zero first, junk later", set(field(""), 1, 'x'), std::nullopt},
        {"invalid UTF-8", field("De\xFFsk"), std::nullopt},
        {"surrogate", field("\xED\xA0\x80"), std::nullopt},
        {"character split by the end of the field", field(std::string(63, 'q') + e_acute),
         std::nullopt},
        {"character truncated by the zero", field("ab\xE2\x82"), std::nullopt},
    };
    for (const auto& c : table) {
        const auto n = Name::read(c.bytes);
        // Must stop the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(n.has_value(), c.text.has_value()) << c.label;
        if (!n) continue;
        EXPECT_EQ(n->as_str(), *c.text) << c.label;
        // The name's own 64 bytes set the length of the comparison, as the input may be longer.
        EXPECT_TRUE(std::equal(n->bytes().begin(), n->bytes().end(), c.bytes.begin())) << c.label;
        EXPECT_EQ(Name(n->as_str()), *n) << c.label;
    }
}

TEST(Name, DefaultIsEmptyAndAllZero) {
    const Name n;
    EXPECT_EQ(n.as_str(), "");
    EXPECT_EQ(n.bytes(), (std::array<std::uint8_t, Name::size>{}));
    EXPECT_EQ(n, Name(""));
}

TEST(Name, AsStrOfAFullFieldIsAll64Bytes) {
    // 62 letters and a 2-byte character fill all 64 bytes, leaving no zero to mark the end.
    const std::string text = std::string(62, 'z') + e_acute;
    const auto n = Name::read(field(text));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->as_str().size(), 64U);
    EXPECT_EQ(n->as_str(), text);
    // The text is a view into the name's own bytes, so it must not be used after the Name is gone.
    EXPECT_EQ(n->as_str().data(), reinterpret_cast<const char*>(n->bytes().data()));
}

}  // namespace
}  // namespace corvellink::wire
