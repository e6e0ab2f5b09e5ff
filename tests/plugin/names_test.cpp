// Cleaning of pushed names, default names and the textual instance id.

#include "names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvellink::plugin::test {
namespace {

TEST(CleanName, DropsControlsAndCutsLikeAWireName) {
    const std::string letters80(80, 'x');
    // 63 letters and a two-byte character make 65 bytes. A plain cut at 64 would keep the first
    // byte of the pair and leave invalid UTF-8.
    const std::string a63(63, 'a');
    struct Case {
        std::string in;
        std::string out;
    };
    // Inputs with a NUL or only controls are built with an explicit length, since a plain literal
    // would end at the first NUL.
    const std::vector<Case> cases = {
        {"Two\tWords\n", "TwoWords"},
        {letters80, std::string(64, 'x')},
        {std::string("\x01\x02\x1f\x7f\t\n", 6), ""},
        {std::string("A\0B", 3), "AB"},  // NUL is a control: dropped, not a cut
        {"A\xC2\x85"
         "B\xC2\x9F"
         "C",
         "ABC"},  // C1 controls (NEL, APC)
        {"\xC2\xA0"
         "x\xC2\xA9",
         "\xC2\xA0"
         "x\xC2\xA9"},  // U+00A0 and U+00A9 stay
        {"Caf\xC3\xA9 \xE2\x99\xAA", "Caf\xC3\xA9 \xE2\x99\xAA"},
        {a63 + "\xC3\xA9", a63},  // a two-byte character across byte 64 is left out whole
        {"\xFF"
         "abc",
         ""},  // not UTF-8
        {"", ""},
    };
    for (const Case& c : cases) {
        // Reports the size and not the text, as some inputs hold raw control bytes.
        EXPECT_EQ(clean_name(c.in), c.out) << "input of " << c.in.size() << " bytes";
    }
}

TEST(LogSafe, DropsControlsWithoutCutting) {
    // 100 bytes is well over the 64 at which clean_name cuts.
    const std::string long_name(100, 'n');
    EXPECT_EQ(log_safe(long_name), long_name);
    // With the line break gone, the rest of a name cannot pass for a log line of its own.
    EXPECT_EQ(log_safe("evil\r\nCorvel Link released by 1.2.3.4:5"),
              "evilCorvel Link released by 1.2.3.4:5");
    // The literal is split because `b` is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(log_safe("a\xC2\x85"
                       "b"),
              "ab");
}

// 0x0A must appear as "0A", with its leading zero, and the third byte, 0xFF, must not appear at
// all.
TEST(DefaultName, VariantNameAndFirstTwoIdBytesInUpperCaseHex) {
    wire::InstanceId id{};
    id[0] = 0x0A;
    id[1] = 0x7F;
    id[2] = 0xFF;
    EXPECT_EQ(default_name("Corvel Link Stereo", id), "Corvel Link Stereo 0A7F");
    EXPECT_EQ(default_name("Corvel Link Mono", wire::InstanceId{}), "Corvel Link Mono 0000");
}

// hex_id writes lower case, while parse_hex_id takes either case and must give the same 16 bytes.
// Separators, braces, spaces and a wrong length are refused, not skipped over.
TEST(HexId, ThirtyTwoDigitsEitherCaseAndNothingElse) {
    const wire::InstanceId expected{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                    0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    EXPECT_EQ(hex_id(expected), "0123456789abcdeffedcba9876543210");
    struct Case {
        std::string text;
        bool parses;
    };
    const std::vector<Case> cases = {
        {"0123456789abcdeffedcba9876543210", true},
        {"0123456789ABCDEFFEDCBA9876543210", true},
        {"0123456789aBcDeFfEdCbA9876543210", true},
        {"0123456789abcdeffedcba987654321", false},    // 31 digits
        {"0123456789abcdeffedcba98765432100", false},  // 33 digits
        {"01234567-89ab-cdef-fedc-ba9876543210", false},
        {"{0123456789abcdeffedcba9876543210}", false},
        {"0123456789abcdeffedcba987654321g", false},
        {" 123456789abcdeffedcba9876543210", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const auto id = parse_hex_id(c.text);
        EXPECT_EQ(id.has_value(), c.parses) << c.text;
        // A wrong verdict has already been reported above; this only keeps an empty optional from
        // being read.
        if (id && c.parses) {
            EXPECT_EQ(*id, expected) << c.text;
        }
    }
}

TEST(RandomInstanceId, VersionFourAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const wire::InstanceId id = random_instance_id();
        // The upper half of byte 6 holds the version, 4. The top two bits of byte 8 must be binary
        // 10, so that byte lies between 0x80 and 0xBF.
        EXPECT_EQ(id[6] >> 4, 4);
        EXPECT_EQ(id[8] >> 6, 2);
        seen.insert(hex_id(id));
    }
    // A repeated id would leave the set smaller than 64. With 122 random bits in a version 4 id, a
    // chance repeat is not a practical concern.
    EXPECT_EQ(seen.size(), 64U);
}

}  // namespace
}  // namespace corvellink::plugin::test
