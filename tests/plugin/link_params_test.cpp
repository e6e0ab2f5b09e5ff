// Persisted settings: defaults, the leeway in frames, and the saved state's bytes, loads
// and refusals.

#include "link_params.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "corvellink/version.hpp"
#include "names.hpp"

namespace corvellink::plugin::test {
namespace {

// Builds a state stream: an 8-byte length word followed by the JSON text. The length is a separate
// argument so that a case can announce a size that differs from the text that follows.
std::vector<std::uint8_t> framed(const std::string& json, std::uint64_t length) {
    std::vector<std::uint8_t> bytes;
    // The least significant byte goes first and the cast drops the higher bits: a length of 300
    // (0x12C) becomes 2C 01 and then six zero bytes.
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    bytes.insert(bytes.end(), json.begin(), json.end());
    return bytes;
}
// The honest form, whose length word matches the text. Cases built with it are judged on their
// JSON alone.
std::vector<std::uint8_t> framed(const std::string& json) {
    return framed(json, json.size());
}

std::string state_json(const std::string& fields) {
    return R"({"version":")" + std::string(corvellink::version) + R"(","params":{},"fields":{)" +
           fields + "}}";
}

// A fixed id is needed wherever whole states are compared with literal bytes, because a new
// LinkParams makes its own.
constexpr const char* known_id = "0123456789abcdef0123456789abcdef";

TEST(LinkParamsDefaults, FreshIdAndDocumentedValues) {
    LinkParams a;
    LinkParams b;
    const std::string id = a.instance_id();
    ASSERT_EQ(id.size(), 32U);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4');  // version 4
    EXPECT_NE(id, b.instance_id());
    EXPECT_EQ(a.name(), "");
    EXPECT_EQ(a.leeway_us(), 1000U);
    EXPECT_FALSE(a.auto_leeway());
    EXPECT_EQ(a.network(), "");
}

// The expected value is rate * us / 1000000, rounded to the nearest frame and then held between
// rate / 4000 and rate / 5, with neither bound below 1. At 44100 Hz, 1010 us is 44.541 frames and
// gives 45.
TEST(LinkParamsLeeway, FramesFromMicrosecondsRoundedAndHeld) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t us;
        bool automatic;
        Leeway expected;
    };
    // At 48000 Hz, 10 us is 0.48 frames, so the lower bound of 12 decides. In the last row the
    // product 192000 * 4294967295 does not fit 32 bits. It has to be formed in a wider type to end
    // at the upper bound, 192000 / 5 = 38400.
    const std::vector<Case> cases = {
        {48000, 1000, false, {48, 0}},
        {48000, 0, false, {12, 0}},          // held at rate / 4000
        {48000, 1000000, false, {9600, 0}},  // held at rate / 5
        {48000, 1000, true, {4800, 24000}},  // automatic: 100 ms rising to 500 ms
        {44100, 1000, false, {44, 0}},       // 44.1 frames
        {44100, 1010, false, {45, 0}},       // 44.541 frames
        {50000, 1010, false, {51, 0}},       // 50.5 frames: half rounds up
        {48000, 10, false, {12, 0}},
        {3000, 125, false, {1, 0}},  // at least 1 frame below 4000 Hz
        {1000, 5000, false, {5, 0}},
        {0, 1000, false, {1, 0}},  // no rate: both bounds 1
        {192000, std::numeric_limits<std::uint32_t>::max(), false, {38400, 0}},
    };
    for (const Case& c : cases) {
        LinkParams params;
        params.set_leeway_us(c.us);
        params.set_auto_leeway(c.automatic);
        EXPECT_EQ(params.leeway(c.rate), c.expected)
            << c.rate << " Hz, " << c.us << " us, auto " << c.automatic;
    }
}

TEST(LinkParamsState, GoldenBytesForKnownFields) {
    LinkParams params;
    params.set_instance_id(known_id);
    EXPECT_EQ(params.save_state_bytes(),
              framed(R"({"version":")" + std::string(corvellink::version) +
                     R"(","params":{},"fields":{"auto":"false",)"
                     R"("instance_id":"\"0123456789abcdef0123456789abcdef\"","leeway_us":"1000",)"
                     R"("name":"\"\"","network":"\"\""}})"));

    // A name is escaped twice: as its own JSON text, then as a string of the outer object.
    params.set_name("Say \"hi\"\\\t");
    params.set_network("en0");
    params.set_leeway_us(2500);
    params.set_auto_leeway(true);
    EXPECT_EQ(params.save_state_bytes(),
              framed(R"({"version":")" + std::string(corvellink::version) +
                     R"(","params":{},"fields":{"auto":"true",)"
                     R"("instance_id":"\"0123456789abcdef0123456789abcdef\"","leeway_us":"2500",)"
                     R"("name":"\"Say \\\"hi\\\"\\\\\\t\"","network":"\"en0\""}})"));
}

TEST(LinkParamsState, SaveLoadSaveGivesTheSameBytes) {
    LinkParams first;
    // The name mixes a three-byte UTF-8 character with quotes, so both the encoding and the
    // escaping have to survive the round trip.
    first.set_name("Regie \xE2\x99\xAA \"2\"");
    first.set_network("lo");
    first.set_leeway_us(4242);
    first.set_auto_leeway(true);
    const std::vector<std::uint8_t> saved = first.save_state_bytes();

    // The second object starts with a fresh id of its own, so equal ids afterwards show that the
    // load replaced it.
    LinkParams second;
    ASSERT_TRUE(second.load_state_bytes(saved));
    EXPECT_EQ(second.instance_id(), first.instance_id());
    EXPECT_EQ(second.name(), first.name());
    EXPECT_EQ(second.network(), "lo");
    EXPECT_EQ(second.leeway_us(), 4242U);
    EXPECT_TRUE(second.auto_leeway());
    EXPECT_EQ(second.save_state_bytes(), saved);
}

// Fields of a LinkParams that differ from every value the cases below could bring in.
void set_known(LinkParams& params) {
    params.set_instance_id(known_id);
    params.set_name("Kept");
    params.set_network("kept0");
    params.set_leeway_us(777);
    params.set_auto_leeway(false);
}

// A load is all or nothing. Most broken states here still carry good fields, so a loader that
// applied fields while it was still checking would leave some of them behind.
TEST(LinkParamsState, FailedLoadsChangeNothing) {
    // Left without enclosing braces so that cases can append a further field or wrap the same
    // fields in another outer object.
    const std::string good_fields =
        R"("auto":"true","instance_id":"\"ffffffffffffffffffffffffffffffff\"",)"
        R"("leeway_us":"5","name":"\"New\"","network":"\"new0\"")";
    const std::string good = state_json(good_fields);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> truncated = framed(good);
    // Only the last byte goes; the length word still announces the full text, so the stream ends
    // one byte early.
    truncated.resize(truncated.size() - 1);
    // Each row breaks the good state in one way. The repeated outer key is made by cutting the
    // closing brace and adding a second "version". Repeated keys are refused at depth too, even
    // inside an entry that is otherwise ignored.
    const std::vector<Case> cases = {
        {"empty stream", {}},
        {"short length word", {1, 0, 0, 0, 0, 0, 0}},
        {"truncated text", truncated},
        {"length over 1 MiB", framed(good, max_state_bytes + 1)},
        {"largest length", framed(good, std::numeric_limits<std::uint64_t>::max())},
        {"zero length", framed("", 0)},
        {"not JSON", framed("version=1")},
        {"trailing text", framed(good + "x")},
        {"two documents", framed(good + good)},
        {"array", framed("[" + good + "]")},
        {"string", framed(R"("state")")},
        {"no fields", framed(R"({"version":"1","params":{}})")},
        {"no params", framed(R"({"version":"1","fields":{)" + good_fields + "}}")},
        {"params not an object", framed(R"({"params":[],"fields":{)" + good_fields + "}}")},
        {"fields not an object", framed(R"({"params":{},"fields":"x"})")},
        {"field not a text", framed(state_json(good_fields + R"(,"extra":5)"))},
        {"repeated outer key", framed(good.substr(0, good.size() - 1) + R"(,"version":"2"})")},
        {"repeated fields key", framed(state_json(good_fields + R"(,"name":"\"Twice\"")"))},
        {"repeated params key",
         framed(R"({"params":{"a":1,"a":1},"fields":{)" + good_fields + "}}")},
        {"repeated key deep in an unknown entry",
         framed(R"({"params":{},"other":[{"k":{"x":1,"x":2}}],"fields":{)" + good_fields + "}}")},
        {"comment", framed("/* c */" + good)},
        {"invalid UTF-8", framed(state_json(R"("name":"\")" + std::string("\xFF") + R"(\"")"))},
    };
    for (const Case& c : cases) {
        LinkParams params;
        set_known(params);
        // The saved bytes hold the five fields at once, so one comparison covers them, the id
        // included.
        const std::vector<std::uint8_t> before = params.save_state_bytes();
        EXPECT_FALSE(params.load_state_bytes(c.bytes)) << c.what;
        EXPECT_EQ(params.save_state_bytes(), before) << c.what;
    }

    // The same good state loads, so each refusal above is for its own fault.
    LinkParams params;
    set_known(params);
    ASSERT_TRUE(params.load_state_bytes(framed(good)));
    EXPECT_EQ(params.name(), "New");
    EXPECT_EQ(params.network(), "new0");
    EXPECT_EQ(params.leeway_us(), 5U);
    EXPECT_TRUE(params.auto_leeway());
    EXPECT_EQ(params.instance_id(), "ffffffffffffffffffffffffffffffff");
}

// The length word announces 2^40 bytes while two follow. The limit has to be checked before a
// buffer is sized from that word. The stream is built before counting starts, so its own
// allocation stays out of the count.
TEST(LinkParamsState, OversizeLengthIsRefusedBeforeAnyAllocation) {
    LinkParams params;
    const std::vector<std::uint8_t> bytes = framed("{}", std::uint64_t{1} << 40);
    ::corvellink::test::CountAllocations scope;
    EXPECT_FALSE(params.load_state_bytes(bytes));
    EXPECT_EQ(scope.count(), 0U);
}

// The limit is inclusive: this length loads, and one more is refused in the failed loads above.
TEST(LinkParamsState, LengthOfExactlyOneMebibyteLoads) {
    std::string json = state_json(R"("name":"\"Big\"")");
    // Spaces after the document are legal JSON, so the text can be padded to the exact limit
    // without changing its meaning.
    json.append(max_state_bytes - json.size(), ' ');
    LinkParams params;
    ASSERT_TRUE(params.load_state_bytes(framed(json)));
    EXPECT_EQ(params.name(), "Big");
}

// A field has two layers. If its value is not a string at all, the whole state is refused, as in
// the "field not a text" case. If it is a string whose content does not suit the field, only that
// field is skipped and the load succeeds.
TEST(LinkParamsState, ValuesOfTheWrongTypeAreSkippedOthersLoad) {
    struct Case {
        std::string key;
        std::string text;  // the field's JSON text (escaped into the state below)
    };
    // 5000000000 is beyond the 32-bit maximum of 4294967295. 1e3 is refused although it equals
    // 1000, because JSON reads it as a floating-point number. "1 2" and "true x" begin with a good
    // value but have text after it.
    const std::vector<Case> cases = {
        {"leeway_us", "-5"},
        {"leeway_us", "5000000000"},
        {"leeway_us", "12.5"},
        {"leeway_us", "1e3"},
        {"leeway_us", "\"1000\""},
        {"leeway_us", ""},
        {"leeway_us", "1 2"},
        {"auto", "yes"},
        {"auto", "\"true\""},
        {"auto", "1"},
        {"auto", "true x"},
        {"auto", "null"},
        {"name", "5"},
        {"name", "Unquoted"},
        {"name", "null"},
        {"name", "[\"a\"]"},
        {"network", "5"},
        {"network", "\"a\" \"b\""},
        {"instance_id", "5"},
        {"instance_id", "{}"},
    };
    for (const Case& c : cases) {
        LinkParams params;
        set_known(params);
        const auto before = params.serialize_fields();
        // Beside the bad value, another field with a good one.
        const std::string other = c.key == "name" ? "network" : "name";
        // dump() adds the outer quotes and escapes, so the text "1000" with its quotes enters the
        // state as "\"1000\"".
        const std::string fields = "\"" + c.key + "\":" + nlohmann::json(c.text).dump() + ",\"" +
                                   other + R"(":"\"applied\"")";
        ASSERT_TRUE(params.load_state_bytes(framed(state_json(fields)))) << c.key << " " << c.text;
        auto after = params.serialize_fields();
        EXPECT_EQ(after[other], "\"applied\"") << c.key << " " << c.text;
        // Putting the old value back for the one field that was meant to change lets a single
        // comparison show that the rest, the bad field included, stayed as it was.
        after[other] = before.at(other);
        EXPECT_EQ(after, before) << c.key << " " << c.text;
    }
}

TEST(LinkParamsState, AcceptedValueForms) {
    struct Case {
        std::string fields;
        std::uint32_t leeway_us;
        bool automatic;
    };
    // White space around a value is allowed. In the second row the outer parse turns \t and \n
    // into a real tab and line feed, which the inner parse skips. -0 counts as 0, and the last row
    // has no "auto", so false remains from set_known.
    const std::vector<Case> cases = {
        {R"("auto":" true ","leeway_us":"0")", 0, true},
        {"\"auto\":\"\\tfalse\\n\",\"leeway_us\":\"4294967295\"", 4294967295U, false},
        {R"("auto":"true","leeway_us":"-0")", 0, true},
        {R"("leeway_us":" 12 ")", 12, false},
    };
    for (const Case& c : cases) {
        LinkParams params;
        set_known(params);
        ASSERT_TRUE(params.load_state_bytes(framed(state_json(c.fields)))) << c.fields;
        EXPECT_EQ(params.leeway_us(), c.leeway_us) << c.fields;
        EXPECT_EQ(params.auto_leeway(), c.automatic) << c.fields;
    }
}

// Loading merges into the current settings and does not reset them to defaults first: the network
// stays "kept0" and the known id survives because the state names neither.
TEST(LinkParamsState, AbsentAndUnknownKeysLeaveFieldsAlone) {
    LinkParams params;
    set_known(params);
    // No "network" and no "version"; an unknown field, a parameter entry and an unknown
    // top-level key are ignored.
    const std::string json =
        R"({"params":{"gain":0.5},"extra":{"a":[1,2]},"fields":{"name":"\"Loaded\"",)"
        R"("colour":"\"red\"","leeway_us":"2000"}})";
    ASSERT_TRUE(params.load_state_bytes(framed(json)));
    EXPECT_EQ(params.name(), "Loaded");
    EXPECT_EQ(params.leeway_us(), 2000U);
    EXPECT_EQ(params.network(), "kept0");
    EXPECT_EQ(params.instance_id(), known_id);
    EXPECT_FALSE(params.auto_leeway());
}

// save_state hands its stream over in two write_all calls, and a refusal of either one has to fail
// the save.
TEST(LinkParamsState, ShortWritesFailTheSave) {
    struct Writer final : StateWriter {
        int accept = 0;
        std::vector<std::uint8_t> bytes;
        bool write_all(std::span<const std::uint8_t> data) override {
            // Counts down the calls still to be accepted: with accept at 1 the first call is
            // stored and the second refused.
            if (accept-- <= 0) return false;
            bytes.insert(bytes.end(), data.begin(), data.end());
            return true;
        }
    };
    LinkParams params;
    for (int accepted = 0; accepted < 2; ++accepted) {
        Writer writer;
        writer.accept = accepted;
        EXPECT_FALSE(params.save_state(writer)) << accepted;
    }
    Writer writer;
    writer.accept = 2;
    ASSERT_TRUE(params.save_state(writer));
    EXPECT_EQ(writer.bytes, params.save_state_bytes());
}

}  // namespace
}  // namespace corvellink::plugin::test
