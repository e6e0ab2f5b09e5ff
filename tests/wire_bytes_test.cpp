// The exact datagrams of a table of messages of every kind, as the wire format has always
// written them. The bytes are literal, so any change of the codec that moves, widens or
// drops a field, or writes a byte it did not write before, shows here.

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "corvellink/wire.hpp"

namespace corvellink::wire {
namespace {

// Two hex digits a byte; blanks between groups are skipped.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    int high = -1;
    for (const char c : hex) {
        if (c == ' ') continue;
        const int v = c <= '9' ? c - '0' : c - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

std::string to_hex(const Bytes& bytes) {
    std::string s;
    char digits[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0) s += ' ';
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        s += digits;
    }
    return s;
}

InstanceId id_from(std::uint8_t first, std::uint8_t step) {
    InstanceId id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(first + step * i);
    return id;
}

constexpr auto u8max = std::numeric_limits<std::uint8_t>::max();
constexpr auto u16max = std::numeric_limits<std::uint16_t>::max();
constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();

// 64 bytes with no terminating zero, ending in a 3-byte character.
Name full_name() {
    return Name(std::string(61, 'n') + "\xE2\x82\xAC");
}

struct ControlCase {
    std::string label;
    Control message;
    std::string_view hex;
    // What decoding the bytes gives when it is not `message` itself.
    std::optional<Control> decoded = std::nullopt;
};

const std::vector<ControlCase>& control_cases() {
    static const std::vector<ControlCase> table{
        {"Beacon",
         Control{Beacon{.instance = id_from(0x10, 1),
                        .nonce = 0x0102030405060708ULL,
                        .rate = 48000,
                        .port = 27415,
                        .channels_out = 16,
                        .channels_in = 2,
                        .beacon_version = 1,
                        .beacon_flag = 1,
                        .name = Name("Corvel Link 16ch 4A2F")}},
         "4352564c 01100000 10111213 14151617 "
         "18191a1b 1c1d1e1f 08070605 04030201 "
         "80bb0000 176b1002 01010000 436f7276 "
         "656c204c 696e6b20 31366368 20344132 "
         "46000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000"},
        {"Beacon, extremes",
         Control{Beacon{.instance = id_from(0xFF, 0xFF),
                        .nonce = u64max,
                        .rate = u32max,
                        .port = u16max,
                        .channels_out = max_channels,
                        .channels_in = max_channels,
                        .beacon_version = u8max,
                        .beacon_flag = u8max,
                        .name = full_name()}},
         "4352564c 01100000 fffefdfc fbfaf9f8 "
         "f7f6f5f4 f3f2f1f0 ffffffff ffffffff "
         "ffffffff ffff4040 ffff0000 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6e6e6e6e 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6e6e6e6e 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6e6e6e6e 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6ee282ac 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000"},
        {"Beacon, empty", Control{Beacon{}},
         "4352564c 01100000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 01000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000"},
        {"Hold",
         Control{Hold{.claim = 0xDEADBEEF,
                      .mode = 1,
                      .name = Name("Quillmark on desk \xC3\xA9"),
                      .return_form = 2,
                      .return_port = 0x1234}},
         "4352564c 01110000 efbeadde 01000000 "
         "5175696c 6c6d6172 6b206f6e 20646573 "
         "6b20c3a9 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "02003412 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000"},
        {"Hold, extremes",
         Control{Hold{.claim = u32max,
                      .mode = u8max,
                      .name = full_name(),
                      .return_form = u8max,
                      .return_port = u16max}},
         "4352564c 01110000 ffffffff ff000000 "
         "6e6e6e6e 6e6e6e6e 6e6e6e6e 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6e6e6e6e 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6e6e6e6e 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6e6e6e6e 6ee282ac "
         "ff00ffff 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000"},
        {"Granted",
         Control{Granted{.claim = 0x0A0B0C0D,
                         .rate = 96000,
                         .channels_out = 8,
                         .channels_in = 4,
                         .max_block = 65535,
                         .accept_word = 0xBEEF}},
         "4352564c 01120000 0d0c0b0a 00770100 "
         "0804ffff efbe0000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000"},
        {"Granted, extremes",
         Control{Granted{.claim = u32max,
                         .rate = u32max,
                         .channels_out = max_channels,
                         .channels_in = max_channels,
                         .max_block = u16max,
                         .accept_word = u16max}},
         "4352564c 01120000 ffffffff ffffffff "
         "4040ffff ffff0000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000"},
        {"Refused, held", Control{Refused{.claim = 0x01020304, .reason = Refused::held_by_another}},
         "4352564c 01130000 04030201 01000000"},
        {"Refused, extremes", Control{Refused{.claim = u32max, .reason = u8max}},
         "4352564c 01130000 ffffffff ff000000"},
        {"Resend", Control{Resend{.claim = 9, .from = 0x123456789ULL, .to = 0x1234567D1ULL}},
         "4352564c 01140000 09000000 00000000 "
         "89674523 01000000 d1674523 01000000"},
        {"Resend, top of range", Control{Resend{.claim = u32max, .from = u64max - 1, .to = u64max}},
         "4352564c 01140000 ffffffff 00000000 "
         "feffffff ffffffff ffffffff ffffffff"},
        {"Missing", Control{Missing{.claim = 0x11223344, .dry = 0x00000102, .holes = 0x00030405}},
         "4352564c 01150000 44332211 02010000 "
         "05040300"},
        {"Missing, held", Control{Missing{.claim = u32max, .dry = u32max, .holes = u32max}},
         "4352564c 01150000 ffffffff ffffffff "
         "ffffffff"},
        {"Release", Control{Release{.claim = 0xCAFEF00D}}, "4352564c 01160000 0df0feca"},
        {"Release, zero", Control{Release{}}, "4352564c 01160000 00000000"},
        {"Rename", Control{Rename{.instance = id_from(0x20, 3), .name = Name("Rack \xC3\x9C")}},
         "4352564c 01170000 20232629 2c2f3235 "
         "383b3e41 44474a4d 5261636b 20c39c00 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000"},
        {"Rename, full name", Control{Rename{.instance = id_from(0xF0, 1), .name = full_name()}},
         "4352564c 01170000 f0f1f2f3 f4f5f6f7 "
         "f8f9fafb fcfdfeff 6e6e6e6e 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6e6e6e6e 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6e6e6e6e 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6e6e6e6e 6e6e6e6e "
         "6e6e6e6e 6ee282ac"},
        {"Reassign",
         Control{Reassign{.instance = id_from(0x30, 1), .new_instance = id_from(0xA0, 5)}},
         "4352564c 01180000 30313233 34353637 "
         "38393a3b 3c3d3e3f a0a5aaaf b4b9bec3 "
         "c8cdd2d7 dce1e6eb"},
        {"Kind25",
         Control{Kind25{.at8 = 0x11121314, .at12 = 0x21222324, .at16 = 0x31, .at20 = 0x41424344}},
         "4352564c 01190000 14131211 24232221 "
         "31000000 44434241"},
        {"Kind25, extremes",
         Control{Kind25{.at8 = u32max, .at12 = u32max, .at16 = u8max, .at20 = u32max}},
         "4352564c 01190000 ffffffff ffffffff "
         "ff000000 ffffffff"},
        {"Kind26",
         Control{Kind26{.at8 = 0x11121314,
                        .at12 = 0x21222324,
                        .at16 = 0x31323334,
                        .at20 = 0x41,
                        .at21 = 0x42,
                        .at22 = 0x5152,
                        .at24 = 0x61626364,
                        .name = Name("k26")}},
         "4352564c 011a0000 14131211 24232221 "
         "34333231 41425251 64636261 6b323600 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000"},
        {"Kind26, extremes",
         Control{Kind26{.at8 = u32max,
                        .at12 = u32max,
                        .at16 = u32max,
                        .at20 = u8max,
                        .at21 = u8max,
                        .at22 = u16max,
                        .at24 = u32max,
                        .name = full_name()}},
         "4352564c 011a0000 ffffffff ffffffff "
         "ffffffff ffffffff ffffffff 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6e6e6e6e 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6e6e6e6e 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6e6e6e6e 6e6e6e6e "
         "6e6e6e6e 6e6e6e6e 6ee282ac 00000000"},
        {"Ask", Control{Ask{.claim = 5, .sequence = 0x0607, .leeway = 480, .option = 0x0102}},
         "4352564c 011b0000 05000000 07060000 "
         "e0010000 02010000 00000000 00000000"},
        {"Ask, automatic, extremes",
         Control{Ask{.claim = u32max,
                     .sequence = u32max,
                     .leeway = u32max,
                     .option = u16max,
                     .ask_flags = Ask::flag_auto}},
         "4352564c 011b0000 ffffffff ffffffff "
         "ffffffff ffff0100 00000000 00000000"},
        {"Report",
         Control{Report{.claim = 0x11223344,
                        .version = 2,
                        .leeway_base = 0x0300,
                        .leeway = 0x0400,
                        .allowance = 0x20,
                        .leeway_ceiling = 0x1000,
                        .leeway_min = 0x40,
                        .leeway_max = 0x8000,
                        .min_period = 0x0080,
                        .report_flags = Report::flag_auto | Report::flag_margin,
                        .ask_seq = 0x0A0B0C0D,
                        .ask_code = Report::code_out_of_range,
                        .ask_detail = 0xABCDEF,
                        .margin = -1500,
                        .late = 0x0102,
                        .missed = 0xFFFF}},
         "4352564c 011c0000 44332211 02000000 "
         "00030000 00040000 20000000 00100000 "
         "40000000 00800000 80002100 0d0c0b0a "
         "02000000 efcdab00 24faffff 0201ffff"},
        {"Report, extremes",
         Control{Report{.claim = u32max,
                        .version = u32max,
                        .leeway_base = u32max,
                        .leeway = u32max,
                        .allowance = u32max,
                        .leeway_ceiling = u32max,
                        .leeway_min = u32max,
                        .leeway_max = u32max,
                        .min_period = u16max,
                        .report_flags = u16max,
                        .ask_seq = u32max,
                        .ask_code = u8max,
                        .ask_detail = 0xFFFFFF,
                        .margin = std::numeric_limits<std::int32_t>::min(),
                        .late = u16max,
                        .missed = u16max}},
         "4352564c 011c0000 ffffffff ffffffff "
         "ffffffff ffffffff ffffffff ffffffff "
         "ffffffff ffffffff ffffffff ffffffff "
         "ff000000 ffffff00 00000080 ffffffff"},
        // Only 24 bits of ask_detail travel.
        {"Report, ask_detail above 24 bits",
         Control{Report{.claim = 1, .ask_detail = 0xFF123456, .margin = 0x7FFFFFFF}},
         "4352564c 011c0000 01000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000 00000000 "
         "00000000 56341200 ffffff7f 00000000",
         Control{Report{.claim = 1, .ask_detail = 0x123456, .margin = 0x7FFFFFFF}}},
    };
    return table;
}

struct DataCase {
    std::string label;
    DataHeader header;
    std::vector<float> samples;
    std::string_view hex;
    // The header that decoding gives when it is not `header` itself.
    std::optional<DataHeader> decoded = std::nullopt;
};

const std::vector<DataCase>& data_cases() {
    static const std::vector<DataCase> table{
        {"audio, stereo, 3 frames",
         {.kind = DataKind::audio,
          .channels = 2,
          .claim = 0xDEADBEEF,
          .sequence = 0x01020304,
          .first_frame = 0x1122334455667788ULL,
          .frames = 3},
         {1.0F, -2.0F, 0.5F, 0.0F, -0.0F, 0.25F},
         "4352564c 01010002 efbeadde 04030201 "
         "88776655 44332211 03000000 00000000 "
         "00000000 00000000 0000803f 000000c0 "
         "0000003f 00000000 00000080 0000803e"},
        {"audio, mono, repeat, extremes",
         {.kind = DataKind::audio,
          .channels = 1,
          .claim = u32max,
          .sequence = u32max,
          .first_frame = u64max,
          .frames = 1,
          .flags = flag_repeat},
         {std::numeric_limits<float>::infinity()},
         "4352564c 01010001 ffffffff ffffffff "
         "ffffffff ffffffff 01000800 00000000 "
         "00000000 00000000 0000807f"},
        {"audio, silence",
         {.kind = DataKind::audio,
          .channels = 64,
          .claim = 7,
          .sequence = 8,
          .first_frame = 9,
          .frames = u16max,
          .flags = flag_silence | flag_repeat},
         {},
         "4352564c 01010040 07000000 08000000 "
         "09000000 00000000 ffff0900 00000000 "
         "00000000 00000000"},
        // The tick's fields are not the audio packet's: they do not travel.
        {"audio with tick fields set",
         {.kind = DataKind::audio,
          .channels = 3,
          .claim = 1,
          .sequence = 2,
          .first_frame = 3,
          .frames = 1,
          .flags = 0xFFF6,
          .buffered = 0xAAAAAAAA,
          .latency = 0xBBBBBBBB},
         {0.125F, 0.375F, 0.625F},
         "4352564c 01010003 01000000 02000000 "
         "03000000 00000000 0100f6ff 00000000 "
         "00000000 00000000 0000003e 0000c03e "
         "0000203f",
         DataHeader{.kind = DataKind::audio,
                    .channels = 3,
                    .claim = 1,
                    .sequence = 2,
                    .first_frame = 3,
                    .frames = 1,
                    .flags = 0xFFF6}},
        {"tick",
         {.kind = DataKind::tick,
          .claim = 0x0A0B0C0D,
          .sequence = 10,
          .first_frame = 0x100000000ULL,
          .frames = 256,
          .buffered = 1024,
          .latency = 0x00012345},
         {},
         "4352564c 01020000 0d0c0b0a 0a000000 "
         "00000000 01000000 00010000 00040000 "
         "45230100 00000000"},
        {"tick, extremes",
         {.kind = DataKind::tick,
          .claim = u32max,
          .sequence = u32max,
          .first_frame = u64max,
          .frames = u16max,
          .buffered = u32max,
          .latency = u32max},
         {},
         "4352564c 01020000 ffffffff ffffffff "
         "ffffffff ffffffff ffff0000 ffffffff "
         "ffffffff 00000000"},
        {"tick with audio fields set",
         {.kind = DataKind::tick,
          .channels = 2,
          .claim = 1,
          .sequence = 2,
          .first_frame = 3,
          .frames = 0,
          .flags = flag_silence,
          .buffered = 4,
          .latency = 5},
         {},
         "4352564c 01020000 01000000 02000000 "
         "03000000 00000000 00000000 04000000 "
         "05000000 00000000",
         DataHeader{.kind = DataKind::tick,
                    .claim = 1,
                    .sequence = 2,
                    .first_frame = 3,
                    .buffered = 4,
                    .latency = 5}},
    };
    return table;
}

TEST(WireBytes, ControlMessagesEncodeToTheirKnownBytesAndBack) {
    Bytes out(200, 0xEE);  // reused, as a sending path reuses its buffer
    for (const auto& c : control_cases()) {
        SCOPED_TRACE(c.label);
        c.message.encode(out);
        EXPECT_EQ(to_hex(out), to_hex(from_hex(c.hex)));
        const auto p = decode(from_hex(c.hex));
        ASSERT_TRUE(p.has_value());
        const auto* back = std::get_if<Control>(&*p);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(*back, c.decoded.value_or(c.message));
    }
}

TEST(WireBytes, DataPacketsEncodeToTheirKnownBytesAndBack) {
    Bytes out(200, 0xEE);
    for (const auto& c : data_cases()) {
        SCOPED_TRACE(c.label);
        encode(out, c.header, c.samples);
        EXPECT_EQ(to_hex(out), to_hex(from_hex(c.hex)));
        const Bytes bytes = from_hex(c.hex);
        const auto p = decode(bytes);
        ASSERT_TRUE(p.has_value());
        const DataHeader expected = c.decoded.value_or(c.header);
        if (expected.kind == DataKind::tick) {
            const auto* t = std::get_if<Tick>(&*p);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->header, expected);
            continue;
        }
        const auto* a = std::get_if<Audio>(&*p);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->header, expected);
        std::vector<float> samples(a->samples.size());
        a->samples.copy_to(samples);
        EXPECT_EQ(samples, c.samples);
    }
}

}  // namespace
}  // namespace corvellink::wire
