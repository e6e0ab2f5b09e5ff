// The editor's texts: state line, link lines, value texts and default names, first as pure
// functions of plain values, then read from the records of an open link.

#include "editor/status_lines.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "corvellink/version.hpp"
#include "live_fixture.hpp"

namespace corvellink::plugin::editor::test {
namespace {

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t s = 1'000'000'000;
constexpr std::uint64_t now = 5000 * s;

StateInputs inputs(std::uint64_t block_ns, std::uint32_t frames, bool no_targets = false,
                   clock_end::Peer peer = {}) {
    StateInputs in;
    in.clock.block_ns = block_ns;
    in.clock.block_frames = frames;
    in.no_targets = no_targets;
    in.peer = std::move(peer);
    return in;
}

TEST(StateLine, FirstMatchingCaseDecides) {
    const clock_end::Peer held{"Studio", "127.0.0.1:40000"};
    struct Case {
        const char* what;
        std::optional<StateInputs> in;
        StateLine expected;
    };
    const std::vector<Case> cases = {
        {"no link", std::nullopt, {"Not running (offline render or inactive)", dim_gray}},
        {"host never processed",
         inputs(0, 512, true, held),
         {"Waiting for the host's audio", dim_gray}},
        {"host silent over 1 s, though held",
         inputs(now - s - 1, 512, false, held),
         {"Waiting for the host's audio", dim_gray}},
        {"host silent exactly 1 s", inputs(now - s, 512), {"Ready: not claimed", light_gray}},
        {"block stamped after now (clocks race)",
         inputs(now + 5 * ms, 512),
         {"Ready: not claimed", light_gray}},
        {"block of 8192 passes", inputs(now - ms, 8192), {"Ready: not claimed", light_gray}},
        {"block of 8193",
         inputs(now - ms, 8193, true, held),
         {"Host block 8193 over 8192: not supported", alert_red}},
        {"block of 16384",
         inputs(now - ms, 16384),
         {"Host block 16384 over 8192: not supported", alert_red}},
        {"no beacon targets, though held",
         inputs(now - ms, 512, true, held),
         {"No network to beacon on", alert_red}},
        {"held", inputs(now - ms, 512, false, held), {"Held by Studio", held_green}},
        {"holder with an address only",
         inputs(now - ms, 512, false, {"", "127.0.0.1:1"}),
         {"Held by ", held_green}},
        {"ready", inputs(now - ms, 512), {"Ready: not claimed", light_gray}},
    };
    // A link thread that died outranks everything an open link can say.
    StateInputs failed = inputs(now - ms, 8193, true, held);
    failed.failure = "rx: bad_alloc";
    EXPECT_EQ(state_line(failed, now), (StateLine{"Link stopped: rx: bad_alloc", alert_red}));
    for (const Case& c : cases)
        EXPECT_EQ(state_line(c.in, now), c.expected) << c.what;
}

TEST(StateLine, ReadsBlockClockAndHolderOfAnOpenLink) {
    LiveFixture link;
    const std::optional<Live> live = link.live();
    const std::uint64_t t = net::now_ns();
    EXPECT_EQ(state_line(live, t).text, "Waiting for the host's audio");

    link.counted->write_block_clock({0, t - 10 * ms, 256});
    EXPECT_EQ(state_line(live, t), (StateLine{"Ready: not claimed", light_gray}));
    link.status().set_peer(wire::Name("Studio"), net::Endpoint{net::Ipv4::of(127, 0, 0, 1), 40000});
    EXPECT_EQ(state_line(live, t), (StateLine{"Ready: not claimed", light_gray}))
        << "the holder shows once the view is published";
    link.publish(t);
    EXPECT_EQ(state_line(live, t), (StateLine{"Held by Studio", held_green}));
    link.status().no_targets.store(true);
    link.publish(t);
    EXPECT_EQ(state_line(live, t).text, "No network to beacon on");
    link.counted->write_block_clock({0, t - 10 * ms, 9000});
    EXPECT_EQ(state_line(live, t).text, "Host block 9000 over 8192: not supported");
    // A thread that ends may be the one that publishes: its failure shows at once.
    link.status().set_failure("tick: out of memory");
    EXPECT_EQ(state_line(live, t).text, "Link stopped: tick: out of memory");
    link.publish(t);
    EXPECT_EQ(state_line(live, t).text, "Link stopped: tick: out of memory");

    EXPECT_EQ(state_line(std::optional<Live>{}, t).text,
              "Not running (offline render or inactive)");
}

LinkInputs held_by(std::string holder) {
    LinkInputs in;
    in.holder = std::move(holder);
    in.rate = 48000;
    in.leeway = 48;
    return in;
}

TEST(LinkLines, FiguresAndExtras) {
    struct Case {
        const char* what;
        LinkInputs in;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases;
    {
        LinkInputs in = held_by("");
        in.late = 3;
        in.leeway_ceiling = 24000;
        cases.push_back({"nobody holds", in, {}});
    }
    {
        LinkInputs in = held_by("Studio");
        in.late = 3;
        in.stream_holes = 5;
        in.stream_dry = 7;
        in.margin_since_claim = 4500;
        cases.push_back({"fixed latency, no dropouts: one line",
                         in,
                         {"Late 3 \u00B7 missing 12 \u00B7 audio at least 4.5 ms early"}});
    }
    {
        LinkInputs in = held_by("Studio");
        in.margin_since_claim = -1500;
        cases.push_back(
            {"negative margin", in, {"Late 0 \u00B7 missing 0 \u00B7 audio up to 1.5 ms late"}});
    }
    {
        LinkInputs in = held_by("Studio");
        in.leeway = 1200;
        in.leeway_ceiling = 24000;
        cases.push_back({"automatic latency", in, {"Late 0 \u00B7 missing 0", "Auto, now 25 ms"}});
    }
    {
        LinkInputs in = held_by("Studio");
        in.leeway_by_holder = true;
        cases.push_back({"holder's latency alone is capitalised",
                         in,
                         {"Late 0 \u00B7 missing 0", "Latency set from Studio"}});
    }
    {
        LinkInputs in = held_by("Studio");
        in.last_hour = {1, 576};
        in.leeway = 4800;
        in.leeway_ceiling = 24000;
        in.leeway_by_holder = true;
        cases.push_back({"all extras in order",
                         in,
                         {"Late 0 \u00B7 missing 0",
                          "1 dropouts in the last hour (longest 12 ms) \u00B7 Auto, now 100 ms "
                          "\u00B7 latency set from Studio"}});
    }
    {
        LinkInputs in = held_by("Studio");
        in.rate = 0;  // counts as 1 frame per second
        in.last_hour = {2, 3};
        cases.push_back(
            {"rate 0",
             in,
             {"Late 0 \u00B7 missing 0", "2 dropouts in the last hour (longest 3000 ms)"}});
    }
    {
        LinkInputs in = held_by("studio b");
        in.leeway_by_holder = true;
        in.late = 18446744073709551615ULL;
        cases.push_back(
            {"largest counter",
             in,
             {"Late 18446744073709551615 \u00B7 missing 0", "Latency set from studio b"}});
    }
    for (const Case& c : cases)
        EXPECT_EQ(link_lines(c.in), c.expected) << c.what;
}

// The smallest arrival margin says how early the audio came at worst; rounded away from
// the deadline, so "at least" and "up to" stay true.
TEST(ArrivalText, EarlyRoundedDownLateRoundedUp) {
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {16349, "audio at least 16.3 ms early"},
        {16399, "audio at least 16.3 ms early"},
        {250, "audio at least 0.2 ms early"},
        {0, "audio at least 0.0 ms early"},
        {-1, "audio up to 0.1 ms late"},
        {-1500, "audio up to 1.5 ms late"},
        {-1501, "audio up to 1.6 ms late"},
        {std::numeric_limits<std::int64_t>::min(), "audio up to 9223372036854775.9 ms late"},
        {std::numeric_limits<std::int64_t>::max() - 1,
         "audio at least 9223372036854775.8 ms early"},
    };
    for (const auto& [margin, text] : cases)
        EXPECT_EQ(arrival_text(margin), text) << margin;
}

// Where the link lines go, an instance that is ready and unclaimed says how to reach it;
// every other state keeps the rows to its own lines.
TEST(HintLines, OnlyForAReadyUnclaimedInstance) {
    const std::vector<std::string> hint = hint_lines(state_line(inputs(now - ms, 512), now));
    ASSERT_EQ(hint.size(), 2U);
    EXPECT_NE(hint[0].find("Waiting for a sender"), std::string::npos);
    EXPECT_NE(hint[1].find("corvel-follow --list"), std::string::npos);
    const clock_end::Peer held{"Studio", "127.0.0.1:40000"};
    for (const std::optional<StateInputs>& in :
         {std::optional<StateInputs>{}, std::optional<StateInputs>{inputs(0, 512)},
          std::optional<StateInputs>{inputs(now - ms, 512, true)},
          std::optional<StateInputs>{inputs(now - ms, 512, false, held)}}) {
        const StateLine state = state_line(in, now);
        EXPECT_TRUE(hint_lines(state).empty()) << state.text;
    }
}

TEST(LinkLines, ReadFromAnOpenLinkWithItsDropoutHistory) {
    LiveFixture link;
    const Live live = link.live();
    const std::uint64_t t = 10 * clock_end::one_hour_ns;
    link.publish(t);
    EXPECT_TRUE(link_lines(live).empty());

    link.status().set_peer(wire::Name("Studio"), net::Endpoint{net::Ipv4::of(127, 0, 0, 1), 40000});
    link.status().late.store(2);
    link.status().stream_dry.store(4);
    link.publish(t);
    EXPECT_EQ(link_lines(live), std::vector<std::string>{"Late 2 \u00B7 missing 4"});

    link.status().push_dropout(t - 2 * clock_end::one_hour_ns, 9600);  // older than an hour: gone
    link.status().push_dropout(t - 10 * s, 480);
    link.status().push_dropout(t - 5 * s, 960);
    link.status().leeway_by_holder.store(true);
    EXPECT_EQ(link_lines(live), std::vector<std::string>{"Late 2 \u00B7 missing 4"})
        << "until the next publication";
    link.publish(t);
    const std::vector<std::string> lines = link_lines(live);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1],
              "2 dropouts in the last hour (longest 20 ms) \u00B7 latency set from Studio");
}

TEST(LatencyText, TwoDecimalsWithoutTrailingZeros) {
    const std::vector<std::pair<float, const char*>> cases = {
        {0.0f, "0 ms"},
        {0.25f, "0.25 ms"},
        {0.5f, "0.5 ms"},
        {1.0f, "1 ms"},
        {1.5f, "1.5 ms"},
        {10.0f, "10 ms"},
        {100.0f, "100 ms"},
        {200.0f, "200 ms"},
        {1.234f, "1.23 ms"},
        {0.001f, "0 ms"},
        {4294967.295f, "4294967.5 ms"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(latency_text(value), text) << value;

    EXPECT_EQ(latency_value_text(false, 1234), "1.23 ms");
    EXPECT_EQ(latency_value_text(false, 2000), "2 ms");
    EXPECT_EQ(latency_value_text(true, 2000), "Auto (Wi-Fi)");
}

TEST(NetworkText, StoredValueAgainstTheList) {
    const std::vector<net::Network> list = {
        {"en0", net::Ipv4::of(192, 168, 1, 20)},
        {"en1", net::Ipv4::of(10, 0, 0, 2)},
        {"en0", net::Ipv4::of(192, 168, 9, 9)},  // a second address: the first match wins
    };
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"", "All networks"},
        {"lo", "This computer"},
        {"en0", "en0 \u00B7 192.168.1.20"},
        {"en1", "en1 \u00B7 10.0.0.2"},
        {"en7", "en7 (not here)"},
        {"EN0", "EN0 (not here)"},  // byte for byte
    };
    for (const auto& [stored, text] : cases)
        EXPECT_EQ(network_text(list, stored), text) << stored;
    EXPECT_EQ(network_text({}, "en0"), "en0 (not here)");
}

TEST(DefaultName, FirstTwoIdBytesOrZeros) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"3fa2c0de00000000000000000000000a", "Corvel Link Stereo 3FA2"},
        {"0A7F0000000000000000000000000000", "Corvel Link Stereo 0A7F"},
        {"3fa2c0de00000000000000000000000", "Corvel Link Stereo 0000"},  // 31 digits
        {"3fa2c0de-0000-4000-8000-00000000000a", "Corvel Link Stereo 0000"},
        {"3fa2c0de0000000000000000000000zz", "Corvel Link Stereo 0000"},
        {"", "Corvel Link Stereo 0000"},
    };
    for (const auto& [id, name] : cases)
        EXPECT_EQ(default_name("Corvel Link Stereo", id), name) << id;
}

TEST(VersionLabel, CarriesThePluginVersion) {
    EXPECT_EQ(version_label(), "v" + std::string(corvellink::version));
}

}  // namespace
}  // namespace corvellink::plugin::editor::test
