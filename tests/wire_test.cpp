/*
 * Pins the datagram format by comparing the encoder and decoder with bytes written out by hand.
 * The table of golden control messages is the common base: it is encoded, decoded, dirtied in its
 * ignored bytes, and damaged to make datagrams that must be refused. Its order has to follow the
 * kinds, because tests take the kind from the position and pick messages by index. Further tests
 * cover the limits of the fields, audio and tick packets, exact sample bits, samples read in
 * place, and the absence of allocations.
 */
#include "corvellink/wire.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "alloc_counter.hpp"

namespace corvellink::wire {
namespace {

using test::CountAllocations;

// ---------------------------------------------------------------------------------------
// Byte builders that do not share code with the encoder, so a golden datagram is an
// independent statement of the layout.

struct Put {
    // Offset from the start of the datagram, not from the end of the prelude.
    std::size_t at;
    std::vector<std::uint8_t> bytes;
};

// Starts from zeros, writes the 6-byte prelude of magic, version 1 and kind, then lays each put
// over it. Whatever no put covers stays zero, which is what the encoder must write into padding. A
// put must end within len, since the copy does not check.
Bytes golden(std::size_t len, std::uint8_t kind, const std::vector<Put>& puts) {
    Bytes b(len, 0);
    b[0] = 'C';
    b[1] = 'R';
    b[2] = 'V';
    b[3] = 'L';
    b[4] = 1;
    b[5] = kind;
    for (const auto& p : puts)
        std::copy(p.bytes.begin(), p.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(p.at));
    return b;
}

// The characters without a terminating zero. In a name field the zeros that follow come from
// golden's zero fill.
std::vector<std::uint8_t> text(std::string_view s) {
    return {s.begin(), s.end()};
}

// Counts up from first and wraps after 0xFF. Sixteen bytes from 0x10 end at 0x1F, so a shifted or
// reversed copy differs from the expected one.
std::vector<std::uint8_t> run(std::uint8_t first, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

// Fills an id with the same rising bytes as run, so id_from(0x10) in a message is matched by
// run(0x10, 16) in its golden bytes.
InstanceId id_from(std::uint8_t first) {
    InstanceId id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(first + i);
    return id;
}

// Encodes into an empty buffer, so the result cannot contain anything from an earlier message. The
// round-trip test uses it to judge an encode into a used buffer.
Bytes encoded(const Control& c) {
    Bytes out;
    c.encode(out);
    return out;
}

// The encoder takes the header and samples as given. For a tick or silent audio the samples are
// left empty and the result is the 40-byte header alone.
Bytes encoded(const DataHeader& h, std::span<const float> samples = {}) {
    Bytes out;
    encode(out, h, samples);
    return out;
}

// Empty both for a refused datagram and for one that decodes to audio or a tick, so a control
// message decoded as the wrong category fails the comparison too.
std::optional<Control> decoded_control(std::span<const std::uint8_t> bytes) {
    auto p = decode(bytes);
    if (!p) return std::nullopt;
    if (const auto* c = std::get_if<Control>(&*p)) return *c;
    return std::nullopt;
}

// Works on its own copy, so one valid datagram can serve as the base of many damaged ones.
Bytes with(Bytes b, const std::function<void(Bytes&)>& change) {
    change(b);
    return b;
}

// Needed because float comparison hides what the bit test looks for: NaN is unequal to itself, and
// -0.0 equals 0.0.
std::uint32_t bits(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

// ---------------------------------------------------------------------------------------
// Golden bytes for every control kind. Values are chosen so that no two fields share a
// byte pattern: a field written at the wrong offset or in the wrong byte order shows.

struct GoldenControl {
    std::string label;
    Control message;
    // The canonical form, with padding zero. It is both what the encoder must produce and what the
    // decoder must accept.
    Bytes bytes;
    // Bytes the decoder must not examine: padding, plus 6 and 7.
    std::vector<std::size_t> ignored;
};

// The offsets from `from` up to but not including `to`: span_of(13, 16) gives 13, 14 and 15.
std::vector<std::size_t> span_of(std::size_t from, std::size_t to) {
    std::vector<std::size_t> v;
    for (std::size_t i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

// Adds the two bytes after the prelude, which the decoder skips in control messages. Data packets
// differ: there byte 6 must be zero.
std::vector<std::size_t> ignored(std::vector<std::size_t> padding) {
    padding.push_back(6);
    padding.push_back(7);
    return padding;
}

std::vector<std::size_t> join(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Built once on first use and shared by the tests through a constant reference. Entry i must be
// kind 16 + i and hold alternative i of Control. A message inserted out of order would also shift
// the indices used in the rejection and acceptance tables.
const std::vector<GoldenControl>& golden_controls() {
    static const std::vector<GoldenControl> table = [] {
        std::vector<GoldenControl> t;
        // 48000 is 0xBB80 and 27415 is 0x6B17, both low byte first. The name field takes 64 bytes
        // from 44, so everything from 108 to the end is padding.
        t.push_back({"Beacon",
                     Control{Beacon{.instance = id_from(0x10),
                                    .nonce = 0x0102030405060708ULL,
                                    .rate = 48000,
                                    .port = 27415,
                                    .channels_out = 16,
                                    .channels_in = 2,
                                    .beacon_version = 1,
                                    .beacon_flag = 1,
                                    .name = Name("Studio A")}},
                     golden(140, 16,
                            {{8, run(0x10, 16)},
                             {24, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
                             {32, {0x80, 0xBB, 0x00, 0x00}},
                             {36, {0x17, 0x6B}},
                             {38, {16, 2, 1, 1}},
                             {44, text("Studio A")}}),
                     ignored(join({42, 43}, span_of(108, 140)))});
        // The name runs from 16 to 79. The one-byte return_form at 80 is followed by a padding
        // byte, so that the two-byte return_port starts at 82.
        t.push_back({"Hold",
                     Control{Hold{.claim = 0xDEADBEEF,
                                  .mode = 1,
                                  .name = Name("Quillmark on desk"),
                                  .return_form = 2,
                                  .return_port = 0x1234}},
                     golden(112, 17,
                            {{8, {0xEF, 0xBE, 0xAD, 0xDE}},
                             {12, {1}},
                             {16, text("Quillmark on desk")},
                             {80, {2}},
                             {82, {0x34, 0x12}}}),
                     ignored(join({13, 14, 15, 81}, span_of(84, 112)))});
        // The fields end at byte 21, yet the message is 52 bytes long. The 30 bytes after them are
        // ignored by the decoder but still count towards the exact length.
        t.push_back({"Granted",
                     Control{Granted{.claim = 7,
                                     .rate = 44100,
                                     .channels_out = 8,
                                     .channels_in = 4,
                                     .max_block = 65535,
                                     .accept_word = 0xBEEF}},
                     golden(52, 18,
                            {{8, {7, 0, 0, 0}},
                             {12, {0x44, 0xAC, 0x00, 0x00}},
                             {16, {8, 4}},
                             {18, {0xFF, 0xFF}},
                             {20, {0xEF, 0xBE}}}),
                     ignored(span_of(22, 52))});
        // One byte of reason and three of padding bring the length to 16.
        t.push_back({"Refused", Control{Refused{.claim = 0x01020304, .reason = 3}},
                     golden(16, 19, {{8, {0x04, 0x03, 0x02, 0x01}}, {12, {3}}}),
                     ignored(span_of(13, 16))});
        // Both ends lie above 32 bits, so a field cut to its low half would show: 0x100000200 has
        // 0x02 in its second byte and 0x01 in its fifth. Bytes 12 to 15 pad the claim so that the
        // 64-bit fields start at 16.
        t.push_back({"Resend",
                     Control{Resend{.claim = 9, .from = 0x100000000ULL, .to = 0x100000200ULL}},
                     golden(32, 20,
                            {{8, {9, 0, 0, 0}},
                             {16, {0, 0, 0, 0, 1, 0, 0, 0}},
                             {24, {0, 0x02, 0, 0, 1, 0, 0, 0}}}),
                     ignored(span_of(12, 16))});
        // This message has no padding of its own, so the empty list leaves just bytes 6 and 7
        // ignored.
        t.push_back(
            {"Missing", Control{Missing{.claim = 1, .dry = 0xFFFFFFFF, .holes = 0x00010002}},
             golden(20, 21,
                    {{8, {1, 0, 0, 0}}, {12, {0xFF, 0xFF, 0xFF, 0xFF}}, {16, {2, 0, 1, 0}}}),
             ignored({})});
        t.push_back({"Release", Control{Release{.claim = 0xCAFEF00D}},
                     golden(12, 22, {{8, {0x0D, 0xF0, 0xFE, 0xCA}}}), ignored({})});
        // The name ends in a two-byte UTF-8 character, which must pass through as its two bytes.
        // The 64-byte field from 24 fills the message up to its 88 bytes.
        t.push_back(
            {"Rename", Control{Rename{.instance = id_from(0x20), .name = Name("Rack \xC3\x9C")}},
             golden(88, 23, {{8, run(0x20, 16)}, {24, text("Rack \xC3\x9C")}}), ignored({})});
        // The two ids start at 0x30 and 0xA0, so swapping them would change the bytes.
        t.push_back({"Reassign",
                     Control{Reassign{.instance = id_from(0x30), .new_instance = id_from(0xA0)}},
                     golden(40, 24, {{8, run(0x30, 16)}, {24, run(0xA0, 16)}}), ignored({})});
        // The number in each member's name is the offset where its value must appear. The single
        // byte at 16 is followed by three ignored ones, and the next field starts at 20.
        t.push_back({"Kind25",
                     Control{Kind25{
                         .at8 = 0x11121314, .at12 = 0x21222324, .at16 = 0x31, .at20 = 0x41424344}},
                     golden(24, 25,
                            {{8, {0x14, 0x13, 0x12, 0x11}},
                             {12, {0x24, 0x23, 0x22, 0x21}},
                             {16, {0x31}},
                             {20, {0x44, 0x43, 0x42, 0x41}}}),
                     ignored(span_of(17, 20))});
        // Unlike the other messages with a name, this one has four ignored bytes after it: the
        // name runs from 28 to 91 and the length is 96.
        t.push_back({"Kind26",
                     Control{Kind26{.at8 = 0x11121314,
                                    .at12 = 0x21222324,
                                    .at16 = 0x31323334,
                                    .at20 = 0x41,
                                    .at21 = 0x42,
                                    .at22 = 0x5152,
                                    .at24 = 0x61626364,
                                    .name = Name("k26")}},
                     golden(96, 26,
                            {{8, {0x14, 0x13, 0x12, 0x11}},
                             {12, {0x24, 0x23, 0x22, 0x21}},
                             {16, {0x34, 0x33, 0x32, 0x31}},
                             {20, {0x41, 0x42, 0x52, 0x51}},
                             {24, {0x64, 0x63, 0x62, 0x61}},
                             {28, text("k26")}}),
                     ignored(span_of(92, 96))});
        // 480 is 0x01E0 and so starts with 0xE0, 0x01. The flag bits go to the two bytes at 22,
        // apart from the option at 20.
        t.push_back({"Ask",
                     Control{Ask{.claim = 5,
                                 .sequence = 6,
                                 .leeway = 480,
                                 .option = 0x0102,
                                 .ask_flags = Ask::flag_auto}},
                     golden(32, 27,
                            {{8, {5, 0, 0, 0}},
                             {12, {6, 0, 0, 0}},
                             {16, {0xE0, 0x01, 0, 0}},
                             {20, {0x02, 0x01}},
                             {22, {0x01, 0x00}}}),
                     ignored(span_of(24, 32))});
        // The margin is signed: -1500 in two's complement is 0xFFFFFA24, stored as 0x24, 0xFA,
        // 0xFF, 0xFF. The ask_detail value has 24 bits in bytes 52 to 54, and byte 55 above it is
        // ignored along with the three after ask_code.
        t.push_back({"Report",
                     Control{Report{.claim = 0x11223344,
                                    .version = 2,
                                    .leeway_base = 0x0300,
                                    .leeway = 0x0400,
                                    .allowance = 0x20,
                                    .leeway_ceiling = 0x1000,
                                    .leeway_min = 0x40,
                                    .leeway_max = 0x8000,
                                    .min_period = 0x0080,
                                    .report_flags = 0x0033,
                                    .ask_seq = 0x0A0B0C0D,
                                    .ask_code = Report::code_out_of_range,
                                    .ask_detail = 0xABCDEF,
                                    .margin = -1500,
                                    .late = 0x0102,
                                    .missed = 0xFFFF}},
                     golden(64, 28,
                            {{8, {0x44, 0x33, 0x22, 0x11}},
                             {12, {2, 0, 0, 0}},
                             {16, {0x00, 0x03, 0, 0}},
                             {20, {0x00, 0x04, 0, 0}},
                             {24, {0x20, 0, 0, 0}},
                             {28, {0x00, 0x10, 0, 0}},
                             {32, {0x40, 0, 0, 0}},
                             {36, {0x00, 0x80, 0, 0}},
                             {40, {0x80, 0x00}},
                             {42, {0x33, 0x00}},
                             {44, {0x0D, 0x0C, 0x0B, 0x0A}},
                             {48, {2}},
                             {52, {0xEF, 0xCD, 0xAB, 0x00}},
                             {56, {0x24, 0xFA, 0xFF, 0xFF}},
                             {60, {0x02, 0x01}},
                             {62, {0xFF, 0xFF}}}),
                     ignored({49, 50, 51, 55})});
        return t;
    }();
    return table;
}

TEST(WireGolden, EveryControlKindHasItsLengthKindAndOffsets) {
    // Fatal on purpose: a kind added without its golden entry stops here, and the loop below never
    // indexes control_lengths past its end.
    ASSERT_EQ(golden_controls().size(), control_lengths.size());
    for (std::size_t i = 0; i < golden_controls().size(); ++i) {
        const auto& g = golden_controls()[i];
        SCOPED_TRACE(g.label);
        // Ties the three numberings together: position in this table, alternative of the variant
        // and kind byte. Entry 4, for example, must be alternative 4 and kind 20.
        EXPECT_EQ(g.message.index(), i);
        EXPECT_EQ(g.message.kind(), 16 + i);
        EXPECT_EQ(g.bytes.size(), control_lengths[i]);
        // Encoding and decoding are each checked against the golden bytes and not against each
        // other, so an error made the same way in both cannot cancel out.
        EXPECT_EQ(encoded(g.message), g.bytes);
        EXPECT_EQ(decoded_control(g.bytes), g.message);
    }
}

// Bytes 6 and 7 and the padding are not examined, and the message encodes back to the
// canonical bytes with them zero.
TEST(WireGolden, PaddingAndBytes6And7AreIgnoredAndReencodeAsZero) {
    for (const auto& g : golden_controls()) {
        SCOPED_TRACE(g.label);
        Bytes dirty = g.bytes;
        for (auto at : g.ignored)
            dirty[at] = 0xA5;
        // Each ignored byte now holds 0xA5. If the decoder refused one of them the result would be
        // empty, and if it read one into a field the comparison would fail.
        const auto c = decoded_control(dirty);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(*c, g.message);
        EXPECT_EQ(encoded(*c), g.bytes);
    }
}

TEST(WireGolden, ReportKeepsOnlyTheLow24BitsOfAskDetail) {
    // The top byte 0xFF of the value does not fit into the 24 bits and must be dropped, leaving
    // byte 55 zero. Such a message does not come back equal to what was encoded, which is why the
    // round-trip table stops at 0xFFFFFF.
    const Bytes b = encoded(Control{Report{.ask_detail = 0xFF123456}});
    EXPECT_EQ(b[52], 0x56);
    EXPECT_EQ(b[53], 0x34);
    EXPECT_EQ(b[54], 0x12);
    EXPECT_EQ(b[55], 0x00);
    const auto c = decoded_control(b);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(std::get<Report>(*c).ask_detail, 0x123456U);
}

TEST(WireGolden, AudioPacket) {
    // Two channels and two frames make four samples, so the datagram is 40 + 4 * 4 = 56 bytes
    // long.
    const DataHeader h{.kind = DataKind::audio,
                       .channels = 2,
                       .claim = 0xDEADBEEF,
                       .sequence = 0x01020304,
                       .first_frame = 0x1122334455667788ULL,
                       .frames = 2,
                       .flags = flag_repeat};
    const std::vector<float> samples{1.0F, -2.0F, 0.5F, 0.0F};
    // Samples start at byte 40 as little-endian floats: 1.0 is 0x3F800000 and ends in 0x80, 0x3F.
    // Bytes 28 to 39 are reserved in audio and stay zero here.
    const Bytes expected = golden(56, 1,
                                  {{7, {2}},
                                   {8, {0xEF, 0xBE, 0xAD, 0xDE}},
                                   {12, {0x04, 0x03, 0x02, 0x01}},
                                   {16, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
                                   {24, {2, 0}},
                                   {26, {8, 0}},
                                   {40, {0x00, 0x00, 0x80, 0x3F}},
                                   {44, {0x00, 0x00, 0x00, 0xC0}},
                                   {48, {0x00, 0x00, 0x00, 0x3F}},
                                   {52, {0x00, 0x00, 0x00, 0x00}}});
    EXPECT_EQ(encoded(h, samples), expected);

    // The decoded samples refer to the bytes of `expected`, which therefore has to outlive the
    // packet.
    const auto p = decode(expected);
    ASSERT_TRUE(p.has_value());
    const auto* a = std::get_if<Audio>(&*p);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->header, h);
    ASSERT_EQ(a->samples.size(), 4U);
    for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(a->samples[i], samples[i]);
}

TEST(WireGolden, TickPacket) {
    const DataHeader h{.kind = DataKind::tick,
                       .claim = 7,
                       .sequence = 10,
                       .first_frame = 0x100000000ULL,
                       .frames = 256,
                       .buffered = 1024,
                       .latency = 0x00012345};
    // A tick is the bare 40-byte header. It uses bytes 28 to 35 for buffered and latency, where an
    // audio packet has reserved bytes.
    const Bytes expected = golden(40, 2,
                                  {{8, {7, 0, 0, 0}},
                                   {12, {10, 0, 0, 0}},
                                   {16, {0, 0, 0, 0, 1, 0, 0, 0}},
                                   {24, {0x00, 0x01}},
                                   {28, {0x00, 0x04, 0, 0}},
                                   {32, {0x45, 0x23, 0x01, 0x00}}});
    EXPECT_EQ(encoded(h), expected);
    const auto p = decode(expected);
    ASSERT_TRUE(p.has_value());
    const auto* t = std::get_if<Tick>(&*p);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->header, h);
}

// ---------------------------------------------------------------------------------------
// Round trips at the edges of each field's range.

const Name& full_name() {
    // 64 bytes, no terminating zero, ending in a 2-byte character.
    static const Name n(std::string(62, 'x') + "\xC3\xA9");
    // The longest name a field can hold: 62 letters and one two-byte character leave no room for a
    // terminator, so the decoder has to stop at the end of the field.
    return n;
}

TEST(WireRoundTrip, EveryControlKindAtItsExtremes) {
    constexpr auto u8max = std::numeric_limits<std::uint8_t>::max();
    constexpr auto u16max = std::numeric_limits<std::uint16_t>::max();
    constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
    constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
    // Rises from 0xF0 to exactly 0xFF, so no byte wraps round to zero.
    const InstanceId ones = id_from(0xF0);
    // Mostly a default message and one with the largest values for each kind. Limits that the
    // decoder enforces are kept: channel counts stop at 64, and Resend has no default entry
    // because its range must not be empty, so from 0 to 1 is its smallest.
    const std::vector<Control> table{
        Control{Beacon{}},
        Control{Beacon{.instance = ones,
                       .nonce = u64max,
                       .rate = u32max,
                       .port = u16max,
                       .channels_out = 64,
                       .channels_in = 64,
                       .beacon_version = u8max,
                       .beacon_flag = u8max,
                       .name = full_name()}},
        Control{Hold{}},
        Control{Hold{.claim = u32max,
                     .mode = u8max,
                     .name = full_name(),
                     .return_form = u8max,
                     .return_port = u16max}},
        Control{Granted{}},
        Control{Granted{.claim = u32max,
                        .rate = u32max,
                        .channels_out = 64,
                        .channels_in = 64,
                        .max_block = u16max,
                        .accept_word = u16max}},
        Control{Refused{}},
        Control{Refused{.claim = u32max, .reason = u8max}},
        Control{Resend{.claim = 0, .from = 0, .to = 1}},
        Control{Resend{.claim = u32max, .from = u64max - 1, .to = u64max}},
        Control{Missing{}},
        Control{Missing{.claim = u32max, .dry = u32max, .holes = u32max}},
        Control{Release{}},
        Control{Release{.claim = u32max}},
        Control{Rename{}},
        Control{Rename{.instance = ones, .name = full_name()}},
        Control{Reassign{}},
        Control{Reassign{.instance = ones, .new_instance = id_from(0x01)}},
        Control{Kind25{}},
        Control{Kind25{.at8 = u32max, .at12 = u32max, .at16 = u8max, .at20 = u32max}},
        Control{Kind26{}},
        Control{Kind26{.at8 = u32max,
                       .at12 = u32max,
                       .at16 = u32max,
                       .at20 = u8max,
                       .at21 = u8max,
                       .at22 = u16max,
                       .at24 = u32max,
                       .name = full_name()}},
        Control{Ask{}},
        Control{Ask{.claim = u32max,
                    .sequence = u32max,
                    .leeway = u32max,
                    .option = u16max,
                    .ask_flags = u16max}},
        Control{Report{}},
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
        Control{Report{.margin = std::numeric_limits<std::int32_t>::max()}},
    };
    // One buffer for all, as a sending path reuses it: each encode must clear what the
    // previous, possibly longer, message left.
    Bytes out(200, 0xEE);
    // The order of the table matters here, because long messages are followed by shorter ones and
    // a forgotten resize would show.
    for (const auto& c : table) {
        SCOPED_TRACE(testing::Message() << "kind " << int{c.kind()});
        c.encode(out);
        ASSERT_EQ(out.size(), control_lengths[c.index()]);
        // The fresh buffer has zeros in its padding. A 0xEE or a byte of the previous message left
        // in the reused one makes the two differ.
        EXPECT_EQ(out, encoded(c));
        const auto back = decoded_control(out);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c);
    }
}

// For silent audio and for ticks the samples stay empty, whatever the frame count in the header
// says.
struct DataCase {
    std::string label;
    DataHeader header;
    std::vector<float> samples;
};

// Steps of 0.25 from -3.0 are exact in a float, and no two samples are equal. The copies can
// therefore be compared for equality, and a swapped or shifted sample shows.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(i) * 0.25F - 3.0F;
    return v;
}

TEST(WireRoundTrip, DataPackets) {
    constexpr auto u16max = std::numeric_limits<std::uint16_t>::max();
    constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
    constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<DataCase> table{
        {"mono, one frame", {.kind = DataKind::audio, .channels = 1, .frames = 1}, {0.75F}},
        {"stereo, repeat",
         {.kind = DataKind::audio,
          .channels = 2,
          .claim = 3,
          .sequence = 4,
          .first_frame = 5,
          .frames = 3,
          .flags = flag_repeat},
         ramp(6)},
        // The largest packet a receiver takes: 2240 samples in 9000 bytes.
        {"64 channels, largest datagram",
         {.kind = DataKind::audio,
          .channels = 64,
          .claim = u32max,
          .sequence = u32max,
          .first_frame = u64max,
          .frames = 35},
         ramp(2240)},
        {"silence, most frames",
         {.kind = DataKind::audio, .channels = 16, .frames = u16max, .flags = flag_silence},
         {}},
        {"tick",
         {.kind = DataKind::tick,
          .claim = u32max,
          .sequence = u32max,
          .first_frame = u64max,
          .frames = u16max,
          .buffered = u32max,
          .latency = u32max},
         {}},
    };
    // Starts larger than the largest datagram and filled with 0xEE, so each encode has to shrink
    // the buffer to its own length as well as overwrite it.
    Bytes out(max_datagram + 100, 0xEE);
    for (const auto& c : table) {
        SCOPED_TRACE(c.label);
        encode(out, c.header, c.samples);
        // The length follows from the samples alone: 2240 of them give 40 + 8960 = 9000 bytes,
        // while the silent case with 65535 frames stays at 40.
        ASSERT_EQ(out.size(), header_len + 4 * c.samples.size());
        EXPECT_LE(out.size(), max_datagram);
        const auto p = decode(out);
        ASSERT_TRUE(p.has_value());
        // A tick has no samples to compare, so the header settles the case.
        if (c.header.kind == DataKind::tick) {
            ASSERT_TRUE(std::holds_alternative<Tick>(*p));
            EXPECT_EQ(std::get<Tick>(*p).header, c.header);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Audio>(*p));
        const auto& a = std::get<Audio>(*p);
        EXPECT_EQ(a.header, c.header);
        ASSERT_EQ(a.samples.size(), c.samples.size());
        std::vector<float> copy(c.samples.size());
        a.samples.copy_to(copy);
        EXPECT_EQ(copy, c.samples);
    }
}

// Samples travel as bit patterns: NaN payloads, signed zero and subnormals arrive intact.
TEST(WireRoundTrip, SamplesKeepTheirExactBits) {
    // Six samples for three channels and two frames. Arithmetic or a conversion on the way could
    // quiet the signalling NaN or flush the subnormal, while copying the bits keeps both.
    const std::vector<float> samples{
        std::bit_cast<float>(0x7FA00001U),  // signalling NaN with a payload
        std::bit_cast<float>(0xFFC12345U),  // negative quiet NaN
        -0.0F,
        std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::max()};
    const DataHeader h{.kind = DataKind::audio, .channels = 3, .frames = 2};
    const Bytes b = encoded(h, samples);
    const auto p = decode(b);
    ASSERT_TRUE(p.has_value());
    const auto& s = std::get<Audio>(*p).samples;
    std::vector<float> copy(samples.size());
    s.copy_to(copy);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Single samples and copy_to are two ways of reading, so both are checked for each sample.
        EXPECT_EQ(bits(s[i]), bits(samples[i])) << i;
        EXPECT_EQ(bits(copy[i]), bits(samples[i])) << i;
    }
}

// A header filled for one kind must not leave its fields in bytes that the other kind
// requires to be zero: a tick's bytes 7 and 26 and an audio packet's reserved bytes.
TEST(WireEncode, WritesOnlyTheFieldsOfItsKind) {
    // Channels and flags are set although a tick has no such fields. The bytes are checked
    // directly because the decoder would refuse a set byte 7 but does not examine 26 and 27, so
    // decoding alone would miss a stray flag.
    const Bytes tick = encoded(DataHeader{.kind = DataKind::tick,
                                          .channels = 2,
                                          .frames = 64,
                                          .flags = flag_silence,
                                          .buffered = 9,
                                          .latency = 10});
    EXPECT_EQ(tick[7], 0);
    EXPECT_EQ(tick[26], 0);
    EXPECT_EQ(tick[27], 0);
    EXPECT_TRUE(decode(tick).has_value());

    const std::vector<float> one{1.0F};
    // The reverse case: buffered and latency belong to ticks and would land in the reserved bytes
    // 28 to 39. The decoder accepts any values there, so again the bytes themselves have to be
    // looked at.
    const Bytes audio = encoded(
        DataHeader{
            .kind = DataKind::audio, .channels = 1, .frames = 1, .buffered = 9, .latency = 10},
        one);
    for (std::size_t i = 28; i < 40; ++i)
        EXPECT_EQ(audio[i], 0) << i;
    const auto p = decode(audio);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(std::get<Audio>(*p).header.buffered, 0U);
}

// ---------------------------------------------------------------------------------------
// Strictness: every datagram that is not exactly right decodes to nothing.

Bytes audio_bytes(std::uint8_t channels, std::uint16_t frames, std::uint16_t flags = 0) {
    // Silent audio states its frames but carries no samples, so its length is 40 whatever the
    // channels and frames. Otherwise there are four bytes per sample: audio_bytes(2, 3) is 40 + 24
    // = 64 bytes long.
    const bool silent = (flags & flag_silence) != 0;
    const std::vector<float> samples(silent ? 0 : std::size_t{channels} * frames, 0.5F);
    return encoded(
        DataHeader{.kind = DataKind::audio, .channels = channels, .frames = frames, .flags = flags},
        samples);
}

// A valid 40-byte tick, from which the tables below derive their damaged or altered ticks.
Bytes tick_bytes() {
    return encoded(DataHeader{.kind = DataKind::tick, .claim = 1, .frames = 64});
}

// Cuts the end off or appends zeros. The prelude keeps its values as long as len is at least 6.
Bytes resized(Bytes b, std::size_t len) {
    b.resize(len, 0);
    return b;
}

struct Rejection {
    std::string label;
    Bytes bytes;
};

// Builds the datagrams to be refused, mostly from valid ones with one change. Where a change would
// also upset the length, a further case keeps the length right, so that the rule itself has to do
// the refusing.
std::vector<Rejection> rejections() {
    std::vector<Rejection> r;
    const Bytes tick = tick_bytes();

    // Prelude.
    r.push_back({"empty", {}});
    // Too short even for the kind byte at offset 5, so the decoder must check the length before it
    // reads the prelude.
    r.push_back({"5 bytes", resized(tick, 5)});
    r.push_back({"prelude only, audio", resized(audio_bytes(1, 1), 6)});
    r.push_back({"bad magic", with(tick, [](Bytes& b) { b[3] = 'M'; })});
    r.push_back({"lower-case magic", with(tick, [](Bytes& b) { b[0] = 'c'; })});
    r.push_back({"version 0", with(tick, [](Bytes& b) { b[4] = 0; })});
    r.push_back({"version 2", with(tick, [](Bytes& b) { b[4] = 2; })});
    // Tries the 241 kind values that have no meaning, leaving out 1 and 2 for data and 16 to 28
    // for control. The lengths are a bare prelude, a data header and the longest control message,
    // so no length makes an unknown kind pass.
    for (int kind = 0; kind < 256; ++kind) {
        if (kind == 1 || kind == 2 || (kind >= 16 && kind <= 28)) continue;
        for (std::size_t len : {std::size_t{6}, std::size_t{40}, std::size_t{140}}) {
            r.push_back({"kind " + std::to_string(kind) + " length " + std::to_string(len),
                         with(resized(tick, len),
                              [kind](Bytes& b) { b[5] = static_cast<std::uint8_t>(kind); })});
        }
    }

    // Control lengths must be exact.
    for (const auto& g : golden_controls()) {
        // One byte either way is enough to be refused. A longer datagram is not read as a known
        // message with something new at its end.
        r.push_back({g.label + " one byte short", resized(g.bytes, g.bytes.size() - 1)});
        r.push_back({g.label + " one byte long", resized(g.bytes, g.bytes.size() + 1)});
        r.push_back({g.label + " prelude only", resized(g.bytes, 6)});
    }

    // Audio.
    const Bytes stereo3 = audio_bytes(2, 3);  // 64 bytes
    r.push_back({"audio 2x3 at 63 bytes", resized(stereo3, 63)});
    r.push_back({"audio 2x3 at 65 bytes", resized(stereo3, 65)});
    // Without the silence flag the header's 2 channels and 3 frames call for 24 bytes of samples,
    // and none follow.
    r.push_back({"audio 2x3 header only", resized(stereo3, 40)});
    r.push_back({"audio shorter than its header", resized(audio_bytes(1, 1, flag_silence), 39)});
    r.push_back({"audio channels 0", with(stereo3, [](Bytes& b) { b[7] = 0; })});
    // With no samples expected, the length of 40 is right even for 0 channels, so only the rule on
    // the channel count can refuse this one.
    r.push_back({"audio channels 0, silent",
                 with(audio_bytes(1, 1, flag_silence), [](Bytes& b) { b[7] = 0; })});
    // The datagram is grown to 300 bytes, just what 65 channels and one frame need, so the limit
    // of 64 and not the length has to refuse it.
    r.push_back({"audio channels 65",
                 resized(with(audio_bytes(64, 1), [](Bytes& b) { b[7] = 65; }), 40 + 4 * 65)});
    r.push_back({"audio channels 255, silent",
                 with(audio_bytes(1, 1, flag_silence), [](Bytes& b) { b[7] = 255; })});
    // Cut to the bare header, the length agrees with 0 frames, so the frame count itself must be
    // refused.
    r.push_back({"audio frames 0", with(resized(stereo3, 40), [](Bytes& b) { b[24] = 0; })});
    r.push_back({"audio frames 0, silent",
                 with(audio_bytes(2, 1, flag_silence), [](Bytes& b) { b[24] = 0; })});
    // Sets the silence bit, the lowest one of the flags, while the samples are still there. The
    // two contradict each other.
    r.push_back({"audio silent with samples", with(stereo3, [](Bytes& b) { b[26] |= 1; })});
    // 44 bytes would be right for one mono frame with sound, so the decoder has to take the flag
    // into account when it works out the length.
    r.push_back({"audio silent with one sample", resized(audio_bytes(1, 1, flag_silence), 44)});
    r.push_back({"audio byte 6 set", with(stereo3, [](Bytes& b) { b[6] = 1; })});
    // 64 × 65535 × 4 bytes would be far beyond any datagram; the length check must not wrap.
    r.push_back(
        {"audio claiming 64x65535 frames", with(resized(stereo3, max_datagram), [](Bytes& b) {
             // The header now asks for 64 * 65535 * 4 = 16776960 bytes of samples, while the
             // datagram has 9000 bytes in all.
             b[7] = 64;
             b[24] = 0xFF;
             b[25] = 0xFF;
         })});

    // Tick.
    r.push_back({"tick 39 bytes", resized(tick, 39)});
    r.push_back({"tick 41 bytes", resized(tick, 41)});
    r.push_back({"tick byte 6 set", with(tick, [](Bytes& b) { b[6] = 1; })});
    r.push_back({"tick byte 7 set", with(tick, [](Bytes& b) { b[7] = 1; })});

    // Per-kind field rules.
    const auto& g = golden_controls();
    // The indices follow the order of the golden table: 0 is Beacon, 1 Hold, 2 Granted and 4
    // Resend. Their padding is zero, so the byte changed below is the one thing wrong.
    const Bytes beacon = g[0].bytes;
    const Bytes hold = g[1].bytes;
    const Bytes granted = g[2].bytes;
    const Bytes resend = g[4].bytes;
    r.push_back({"Beacon channels_out 65", with(beacon, [](Bytes& b) { b[38] = 65; })});
    r.push_back({"Beacon channels_in 65", with(beacon, [](Bytes& b) { b[39] = 65; })});
    r.push_back({"Granted channels_out 65", with(granted, [](Bytes& b) { b[16] = 65; })});
    r.push_back({"Granted channels_in 255", with(granted, [](Bytes& b) { b[17] = 255; })});
    // The encoder does not check the range, so it can be used to build this datagram; refusing it
    // is the decoder's part.
    r.push_back({"Resend from == to", encoded(Control{Resend{.claim = 1, .from = 5, .to = 5}})});
    // Turns from into 0x2000000FF, against a `to` of 0x100000200. The low halves alone, 0xFF and
    // 0x200, would look in order, so the comparison must use all 64 bits.
    r.push_back({"Resend from > to", with(resend, [](Bytes& b) {
                     b[16] = 0xFF;
                     b[20] = 0x02;
                 })});

    // Names: each message that carries one rejects each kind of bad field.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> bad_names{
        {"byte after the zero", {'a', 'b', 0, 'c'}},
        {"invalid byte", {'a', 0xFF}},
        {"overlong", {0xC0, 0xAF}},
        {"surrogate", {0xED, 0xA0, 0x80}},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}},
        {"truncated character", {'a', 0xE2, 0x82}},
    };
    // The number is the offset of the name field in that message. A new message with a name needs
    // an entry here for its field to be tested.
    const std::vector<std::tuple<std::string, Bytes, std::size_t>> carriers{
        {"Beacon", beacon, 44},
        {"Hold", hold, 16},
        {"Rename", g[7].bytes, 24},
        {"Kind26", g[10].bytes, 28}};
    for (const auto& [what, base, at] : carriers) {
        for (const auto& [how, field] : bad_names) {
            Bytes b = base;
            // Clears the old name first. Otherwise its remaining letters could follow the short
            // bad text and be the reason for the refusal, hiding whether the bad bytes were
            // noticed.
            std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), Name::size, 0);
            std::copy(field.begin(), field.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
            r.push_back({what + " name: " + how, b});
        }
        // Junk in the field's last byte after a short text.
        r.push_back({what + " name: last byte set",
                     with(base, [at = at](Bytes& b) { b[at + Name::size - 1] = 'z'; })});
    }
    return r;
}

TEST(WireDecode, RejectsEveryMalformedDatagram) {
    // The check is not fatal, so one run names each datagram that slipped through.
    for (const auto& c : rejections()) {
        EXPECT_FALSE(decode(c.bytes).has_value()) << c.label;
    }
}

// The rules that look strict but are not: what the decoder deliberately lets through.
TEST(WireDecode, AcceptsWhatItDoesNotExamine) {
    struct Accepted {
        std::string label;
        Bytes bytes;
    };
    const auto& g = golden_controls();
    // Each entry changes a byte that the decoder must leave alone, or sits exactly on a limit
    // whose other side is among the rejections, such as 64 channels against 65.
    const std::vector<Accepted> table{
        {"audio 2x3 is 64 bytes", audio_bytes(2, 3)},
        {"audio 64 channels", audio_bytes(64, 1)},
        {"audio other flag bits", with(audio_bytes(1, 2),
                                       [](Bytes& b) {
                                           // Sets all 16 flag bits but the lowest. That one marks
                                           // silence and would contradict the samples that this
                                           // packet carries.
                                           b[26] = 0xFE;
                                           b[27] = 0xFF;
                                       })},
        {"audio reserved bytes set",
         with(audio_bytes(1, 2),
              [](Bytes& b) { std::fill(b.begin() + 28, b.begin() + 40, 0x5A); })},
        {"tick with its zero bytes 26, 27 and 36..39 set", with(tick_bytes(),
                                                                [](Bytes& b) {
                                                                    b[26] = 0x5A;
                                                                    b[27] = 0x5A;
                                                                    std::fill(b.begin() + 36,
                                                                              b.begin() + 40, 0x5A);
                                                                })},
        {"Hold mode 0 (refused later, not here)", with(g[1].bytes, [](Bytes& b) { b[12] = 0; })},
        {"Hold all-zero name",
         with(g[1].bytes, [](Bytes& b) { std::fill_n(b.begin() + 16, Name::size, 0); })},
        {"Hold name fills 64 bytes", encoded(Control{Hold{.name = full_name()}})},
        {"Beacon 64 channels each", with(g[0].bytes,
                                         [](Bytes& b) {
                                             b[38] = 64;
                                             b[39] = 64;
                                         })},
        {"Resend from 0 to 1", encoded(Control{Resend{.from = 0, .to = 1}})},
    };
    for (const auto& c : table) {
        EXPECT_TRUE(decode(c.bytes).has_value()) << c.label;
    }
}

TEST(WireDecode, SilentAudioHasFramesButNoSamples) {
    // 480 stereo frames would take 3840 bytes of samples, but the datagram is the 40-byte header
    // alone. Code that reads a packet must therefore not derive the number of samples from frames
    // and channels.
    const Bytes b = audio_bytes(2, 480, flag_silence | flag_repeat);
    ASSERT_EQ(b.size(), header_len);
    const auto p = decode(b);
    ASSERT_TRUE(p.has_value());
    const auto& a = std::get<Audio>(*p);
    EXPECT_EQ(a.header.frames, 480);
    EXPECT_EQ(a.header.channels, 2);
    EXPECT_EQ(a.header.flags, flag_silence | flag_repeat);
    EXPECT_EQ(a.samples.size(), 0U);
}

// ---------------------------------------------------------------------------------------
// In place and without allocation.

TEST(WireDecode, SamplesPointIntoTheDatagram) {
    const std::vector<float> samples = ramp(8);
    const Bytes b =
        encoded(DataHeader{.kind = DataKind::audio, .channels = 4, .frames = 2}, samples);
    const auto p = decode(b);
    ASSERT_TRUE(p.has_value());
    const auto& s = std::get<Audio>(*p).samples;
    // The same address proves that the samples were not copied. It also means that the datagram
    // must stay alive and unchanged for as long as the decoded packet is read.
    EXPECT_EQ(s.bytes().data(), b.data() + header_len);
    EXPECT_EQ(s.bytes().size(), b.size() - header_len);
    EXPECT_EQ(s.size(), 8U);
    EXPECT_EQ(s[7], samples[7]);

    // copy_to never writes past a short destination.
    std::vector<float> dest(5, 99.0F);
    // Offers 3 places for 8 samples. The last two entries keep their 99, which shows that copying
    // stops at the end of the span given and not at the end of the vector behind it.
    s.copy_to(std::span(dest).first(3));
    EXPECT_EQ(dest, (std::vector<float>{samples[0], samples[1], samples[2], 99.0F, 99.0F}));
}

TEST(WireDecode, DecodingAndWarmEncodingDoNotAllocate) {
    // All inputs are built before the counter exists, because the vectors and labels made here
    // allocate.
    std::vector<Bytes> datagrams{audio_bytes(2, 3), tick_bytes()};
    for (const auto& g : golden_controls())
        datagrams.push_back(g.bytes);
    const auto bad = rejections();
    const std::vector<float> samples = ramp(2240);
    Bytes out;
    // Encoding is free of allocations only when the buffer already has room. This reserves enough
    // for the largest datagram, which is encoded first below.
    out.reserve(max_datagram);
    const Control report{Report{.claim = 1}};

    // Counting covers the lines from here to the check of count(), so anything that may allocate
    // has to stay above.
    CountAllocations allocations;
    std::size_t decoded = 0;
    for (const auto& d : datagrams) {
        if (decode(d)) ++decoded;
    }
    // Refusing must not allocate either, since whoever sends malformed datagrams decides how many
    // arrive.
    for (const auto& c : bad) {
        if (decode(c.bytes)) ++decoded;
    }
    encode(out, DataHeader{.kind = DataKind::audio, .channels = 64, .frames = 35}, samples);
    report.encode(out);
    encode(out, DataHeader{.kind = DataKind::tick}, {});
    EXPECT_EQ(allocations.count(), 0U);
    // Shows that the calls did real work: each valid datagram was decoded and none of the bad
    // ones, which would have raised the count.
    EXPECT_EQ(decoded, datagrams.size());
}

}  // namespace
}  // namespace corvellink::wire
