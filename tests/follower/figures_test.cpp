// The follower's figures and command line: tick lag against the ideal arrival line, the
// returned-audio file, and argument parsing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "corvellink/follower/discovery.hpp"
#include "corvellink/follower/latency_text.hpp"
#include "corvellink/follower/options.hpp"
#include "corvellink/follower/returned.hpp"
#include "corvellink/follower/session.hpp"
#include "corvellink/follower/tick_lag.hpp"
#include "corvellink/wav/wav.hpp"

namespace corvellink::follower {
namespace {

// Ticks every 256 frames at 48 kHz whose clock runs `skew` fast, each `delay_us` late
// (plus a base offset): the lag is the delay, whatever the offset and skew, and whatever time
// a host lost halfway (it missed blocks and carried on at its own pace).
TEST(TickLag, MeasuresAgainstTheLowerEnvelope) {
    struct Case {
        const char* what;
        double skew;  // relative rate error of the host clock
        std::uint64_t base_ns;
        std::uint64_t lost_ns;  // time the host lost after tick 2000
    };
    for (const auto& c : std::vector<Case>{{"same clock", 0, 5'000'000'000ULL, 0},
                                           {"host 100 ppm fast", 1e-4, 123'456'789ULL, 0},
                                           {"host 300 ppm slow", -3e-4, 0, 0},
                                           {"host lost 50 ms", 0, 0, 50'000'000},
                                           {"host 100 ppm fast, lost 3 ms", 1e-4, 0, 3'000'000}}) {
        TickLag lag(48000);
        std::vector<std::uint64_t> late_at;
        for (std::uint64_t i = 0; i < 4000; ++i) {
            const std::uint64_t position = 1'000'000 + i * 256;
            const double ideal = static_cast<double>(i * 256) / 48000.0 * (1.0 + c.skew);
            // 1 % of ticks 900 us late, the rest 20 us or 60 us late.
            const std::uint64_t delay_us = i % 100 == 7 ? 900 : (i % 2 == 0 ? 20 : 60);
            const auto arrival = c.base_ns + static_cast<std::uint64_t>(ideal * 1e9) +
                                 delay_us * 1000 + (i >= 2000 ? c.lost_ns : 0);
            lag.add(arrival, position);
            if (delay_us == 900) late_at.push_back(arrival);
        }
        const LagFigures f = lag.figures();
        EXPECT_EQ(f.ticks, 4000u);
        // When one of the latest came.
        EXPECT_NE(std::find(late_at.begin(), late_at.end(), f.max_at_ns), late_at.end()) << c.what;
        // The envelope lies on the 20 us ticks: lags of 0, 40 and 880 us.
        EXPECT_NEAR(f.p50_us, 0, 2) << c.what;
        EXPECT_NEAR(f.p99_us, 40, 2) << c.what;
        EXPECT_NEAR(f.max_us, 880, 2) << c.what;
    }
    EXPECT_EQ(TickLag(48000).figures().ticks, 0u);
    TickLag one(48000);
    one.add(1000, 0);
    EXPECT_EQ(one.figures().max_us, 0);
}

// Ticks are noted on the sending path of every session at once: past the counts at which
// growing storage would copy what it keeps (65,536 among them), nothing is allocated.
TEST(TickLag, NotingTicksAllocatesNothing) {
    TickLag lag(48000);
    const test::CountAllocations count;
    for (std::uint64_t i = 0; i < 70'000; ++i)
        lag.add(i * 2'666'667, i * 128);
    EXPECT_EQ(count.count(), 0u);
    EXPECT_EQ(lag.figures().ticks, 70'000u);
}

std::string temp_path(const char* tag) {
    return (std::filesystem::temp_directory_path() /
            (std::string("follower_") + tag + "_" + std::to_string(::getpid()) + ".wav"))
        .string();
}

wire::Audio audio(std::uint64_t first, std::uint16_t frames, std::uint16_t flags,
                  std::vector<std::uint8_t>& storage) {
    wire::DataHeader h;
    h.channels = 2;
    h.first_frame = first;
    h.frames = frames;
    h.flags = flags;
    std::vector<float> samples;
    if ((flags & wire::flag_silence) == 0) {
        for (std::uint64_t f = first; f < first + frames; ++f) {
            samples.push_back(static_cast<float>(f));
            samples.push_back(-static_cast<float>(f));
        }
    }
    wire::encode(storage, h, samples);
    return std::get<wire::Audio>(*wire::decode(storage));
}

// Returned packets out of order, twice, silent, missing, and wildly numbered end up in
// frame order from the first returned frame, with zeros where nothing came.
// The instance's late count travels in 16 bits and stops at 65535: the summary must not pass
// that off as the true count.
TEST(SummaryText, LateCountHeldAtTheReportsLimitSaysSo) {
    struct Case {
        std::uint64_t late;
        const char* text;
        bool held;
    };
    for (const Case& k : {Case{0, "late: 0\n", false}, Case{65534, "late: 65534\n", false},
                          Case{65535, "late: 65535 or more\n", true}}) {
        SCOPED_TRACE(k.late);
        Summary s;
        s.late = k.late;
        EXPECT_NE(summary_text(s).find(k.text), std::string::npos) << summary_text(s);
        EXPECT_NE(summary_json(s).find(std::string("\"late_frames_held\":") +
                                       (k.held ? "true" : "false")),
                  std::string::npos)
            << summary_json(s);
    }
}

// The summary says whether the returned audio was recorded and how much came back either
// way, and gives each latency in milliseconds too, with what makes it up: the instance's own
// latency (what its editor shows, 20 ms here) and the block allowance that irregular host
// blocks add.
TEST(SummaryText, TellsReturnedAudioAndTheLatencysParts) {
    wire::Report report;
    report.leeway_base = 960;
    report.leeway = 960;
    report.allowance = 768;
    wire::Report adapted = report;
    adapted.leeway = 1200;
    struct Case {
        const char* what;
        Summary summary;
        std::vector<std::string> lines;
    };
    Summary recorded;
    recorded.granted = true;
    recorded.rate = 48000;
    recorded.channels_in = 2;
    recorded.returned_recorded = true;
    recorded.returned_frames = 96000;
    recorded.returned_heard = 95872;
    recorded.returned_first_frame = 5000;
    Summary heard = recorded;
    heard.returned_recorded = false;
    heard.returned_frames = 0;
    heard.latency_first = 1472;
    heard.latency_last = 1728;
    heard.report = report;
    Summary none = heard;
    none.channels_in = 0;
    none.returned_heard = 0;
    none.returned_first_frame.reset();
    Summary moved = heard;
    moved.latency_last = 1968;
    moved.report = adapted;
    Summary quiet = heard;
    quiet.returned_heard = 0;
    quiet.returned_first_frame.reset();
    quiet.report.reset();
    for (const Case& c : {
             Case{"recorded", recorded, {"  returned: 96000 frames from frame 5000, recorded"}},
             Case{"heard, not recorded",
                  heard,
                  {"  returned: 95872 frames came back from frame 5000, not recorded (--record "
                   "WAV keeps them)",
                   ", latency 1472 -> 1728 frames (30.7 ms -> 36.0 ms)\n",
                   "  latency: 1728 frames (36.0 ms) = 20.0 ms instance latency + 16.0 ms block "
                   "allowance (the host's blocks vary)\n"}},
             Case{"an instance that returns nothing",
                  none,
                  {"  returned: nothing (the instance returns no audio)"}},
             Case{"raised by the automatic latency",
                  moved,
                  {"  latency: 1968 frames (41.0 ms) = 25.0 ms instance latency (set to 20.0 ms, "
                   "adapted since) + 16.0 ms block allowance"}},
             Case{"nothing came back yet, no report",
                  quiet,
                  {"  returned: 0 frames came back, not recorded",
                   "  latency: 1728 frames (36.0 ms)\n"}},
         }) {
        SCOPED_TRACE(c.what);
        const std::string text = summary_text(c.summary);
        for (const std::string& line : c.lines)
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    const auto j = nlohmann::json::parse(summary_json(heard));
    EXPECT_EQ(j["returned_frames_heard"], 95872);
    EXPECT_EQ(j["returned_recorded"], false);
    EXPECT_EQ(j["latency_ms"]["last"], 36.0);
}

TEST(LatencyText, PartsFromTheReport) {
    wire::Report r;
    r.leeway_base = 960;
    r.leeway = 960;
    EXPECT_EQ(latency_text(960, 48000, r),
              "960 frames (20.0 ms) = 20.0 ms instance latency, no block allowance");
    EXPECT_EQ(latency_text(1472, 48000, r),
              "1472 frames (30.7 ms) = 20.0 ms instance latency + 10.7 ms block allowance (the "
              "host's blocks vary)");
    // A tick below the Report's latency: the Report does not explain it.
    EXPECT_EQ(latency_text(480, 48000, r), "480 frames (10.0 ms)");
    EXPECT_EQ(latency_text(480, 48000, std::nullopt), "480 frames (10.0 ms)");
    EXPECT_EQ(latency_text(480, 0, r), "480 frames (-)");
}

TEST(ReturnedRecorder, WritesInFrameOrder) {
    const auto path = temp_path("returned");
    std::vector<std::uint8_t> bytes;
    std::uint64_t frames = 0;
    std::uint64_t dropped = 0;
    {
        ReturnedRecorder recorder(path, 1000, 2);  // a window of 2048 frames
        recorder.on_audio(audio(500, 10, 0, bytes));
        recorder.on_audio(audio(520, 10, 0, bytes));  // 510 ... 519 never come
        recorder.on_audio(audio(530, 10, wire::flag_silence, bytes));
        recorder.on_audio(audio(540, 10, 0, bytes));
        recorder.on_audio(audio(500, 10, 0, bytes));         // again
        recorder.on_audio(audio(400, 10, 0, bytes));         // before the first: dropped
        recorder.on_audio(audio(1ULL << 50, 10, 0, bytes));  // wild: dropped
        // A long stream pushes the window along: frames leave it for the file.
        for (std::uint64_t f = 550; f < 10000; f += 50)
            recorder.on_audio(audio(f, 50, 0, bytes));
        recorder.on_audio(audio(10050, 50, 0, bytes));  // 10000 ... 10049 missing
        recorder.on_audio(audio(10000, 50, 0, bytes));  // late but inside the window
        recorder.on_audio(audio(100, 5, 0, bytes));     // long written: dropped
        recorder.close();
        EXPECT_EQ(recorder.first_frame(), std::optional<std::uint64_t>(500));
        frames = recorder.frames();
        dropped = recorder.frames_dropped();
    }
    EXPECT_EQ(frames, 10100u - 500);
    EXPECT_EQ(dropped, 10u + 10 + 5);
    const auto wav = wav::read_wav(path);
    ASSERT_EQ(wav.channels, 2);
    ASSERT_EQ(wav.frames(), 10100u - 500);
    for (std::uint64_t i = 0; i < wav.frames(); ++i) {
        const std::uint64_t f = 500 + i;
        const bool zero = (f >= 510 && f < 520) || (f >= 530 && f < 540);
        const float want = zero ? 0.0f : static_cast<float>(f);
        ASSERT_EQ(wav.samples[i * 2], want) << f;
        ASSERT_EQ(wav.samples[i * 2 + 1], -want) << f;
    }
    std::filesystem::remove(path);
    EXPECT_THROW(ReturnedRecorder("/nonexistent-dir/x.wav", 48000, 2), std::runtime_error);
}

Options parse(std::vector<std::string_view> args) {
    return parse_args(args);
}

TEST(Options, Accepted) {
    const Options o = parse({"--instance",     "Corvel Link Stereo 1A2B",
                             "--signal",       "test",
                             "--seconds",      "10",
                             "--summary-json", "s.json",
                             "--latency-ms",   "5",
                             "--drop-percent", "2.5",
                             "--seed",         "9",
                             "--record",       "r.wav",
                             "--name",         "bench",
                             "--wait",         "0.5",
                             "--rename",       "Desk",
                             "--new-id",       "00112233445566778899AABBCCDDEEFF",
                             "--beacon-ports", "4000,4001",
                             "--margin-ms",    "1",
                             "--status"});
    EXPECT_EQ(o.instance, "Corvel Link Stereo 1A2B");
    EXPECT_EQ(o.source.kind, SourceKind::test);
    EXPECT_EQ(o.seconds, 10.0);
    EXPECT_EQ(o.summary_json, "s.json");
    EXPECT_EQ(o.latency_ms, 5.0);
    EXPECT_EQ(o.drop_percent, 2.5);
    EXPECT_EQ(o.seed, 9u);
    EXPECT_EQ(o.record, "r.wav");
    EXPECT_EQ(o.name, "bench");
    EXPECT_EQ(o.wait_seconds, 0.5);
    EXPECT_EQ(o.rename, std::optional<std::string>("Desk"));
    ASSERT_TRUE(o.new_id);
    EXPECT_EQ(hex_id(*o.new_id), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(o.beacon_ports, (std::vector<std::uint16_t>{4000, 4001}));
    EXPECT_EQ(o.margin_ms, 1.0);
    EXPECT_TRUE(o.status);

    const Options to = parse({"--to", "127.0.0.1:50123", "--tone", "440", "--auto"});
    ASSERT_TRUE(to.to);
    EXPECT_EQ(to.to->to_string(), "127.0.0.1:50123");
    EXPECT_EQ(to.source.kind, SourceKind::tone);
    EXPECT_EQ(to.source.tone_hz, 440.0);
    EXPECT_TRUE(to.auto_latency);

    const Options list = parse({"--list", "--seconds", "1"});
    EXPECT_TRUE(list.list);
    const Options wav = parse({"--instance", "x", "--wav", "a.wav", "--loop"});
    EXPECT_EQ(wav.source.kind, SourceKind::wav);
    EXPECT_TRUE(wav.source.loop);
    const Options defaults = parse({"--instance", "x"});
    EXPECT_EQ(defaults.source.kind, SourceKind::silence);
    EXPECT_EQ(defaults.name, "corvel-follow");
    EXPECT_EQ(defaults.beacon_ports, (std::vector<std::uint16_t>{27415, 27416}));
    EXPECT_FALSE(defaults.seconds);
    EXPECT_TRUE(defaults.realtime);
    EXPECT_FALSE(parse({"--instance", "x", "--no-realtime"}).realtime);
    EXPECT_FALSE(defaults.impair_send);
    EXPECT_FALSE(defaults.impair_receive);

    // --impair serves both directions; either one's own option overrides it, in any order.
    const Options both = parse({"--instance", "x", "--impair", "loss=5%,jitter=10ms,seed=7"});
    ASSERT_TRUE(both.impair_send && both.impair_receive);
    EXPECT_EQ(both.impair_send->loss, 0.05);
    EXPECT_EQ(both.impair_send->jitter_ns, 10'000'000u);
    EXPECT_EQ(*both.impair_send, *both.impair_receive);
    const Options split = parse({"--instance", "x", "--impair-receive", "dup=1%", "--impair",
                                 "loss=2%", "--impair-send", ""});
    ASSERT_TRUE(split.impair_send && split.impair_receive);
    EXPECT_EQ(*split.impair_send, ImpairSpec{}) << "an empty spec impairs nothing";
    EXPECT_EQ(split.impair_receive->dup, 0.01);
    EXPECT_EQ(split.impair_receive->loss, 0.0);
    const Options one = parse({"--instance", "x", "--impair-send", "stall=200ms/30s"});
    ASSERT_TRUE(one.impair_send);
    EXPECT_FALSE(one.impair_receive);
    EXPECT_EQ(one.impair_send->stall_ns, 200'000'000u);

    // Several instances: every --instance in order, the first as the one a session follows.
    const Options several = parse({"--instance", "a", "--instance", "b", "--instance", "a"});
    EXPECT_EQ(several.instances, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(several.instance, "a");
    EXPECT_FALSE(several.all);
    const Options all = parse({"--all", "--seconds", "3"});
    EXPECT_TRUE(all.all);
    EXPECT_TRUE(all.instances.empty());
}

TEST(Options, Refused) {
    const std::vector<std::vector<std::string_view>> cases{
        {},              // no instance
        {"--instance"},  // no value
        {"--instance", "x", "--bogus"},
        {"--instance", "x", "--seconds", "0"},
        {"--instance", "x", "--seconds", "ten"},
        {"--instance", "x", "--seconds", "nan"},
        {"--instance", "x", "--tone", "440", "--silence"},  // two sources
        {"--instance", "x", "--signal", "noise"},
        {"--instance", "x", "--loop"},  // loop without a file
        {"--instance", "x", "--latency-ms", "5", "--auto"},
        {"--instance", "x", "--new-id", "0011"},
        {"--instance", "x", "--new-id", "g0112233445566778899aabbccddeeff"},
        {"--instance", "x", "--drop-percent", "101"},
        {"--instance", "x", "--seed", "-1"},
        {"--instance", "x", "--beacon-ports", "0"},
        {"--instance", "x", "--beacon-ports", "70000"},
        {"--instance", "x", "--name", "\xff"},
        {"--to", "127.0.0.1"},
        {"--to", "127.0.0.1:0"},
        {"--to", "127.0.0.1:65536"},
        {"--to", "127.0.0.256:80"},
        {"--to", "127.0.1:80"},
        {"--to", "localhost:80"},
        {"--all", "--instance", "x"},
        {"--all", "--to", "127.0.0.1:80"},
        {"--instance", "x", "--instance", "y", "--to", "127.0.0.1:80"},
        {"--instance", "x", "--instance", "y", "--rename", "z"},
        {"--all", "--new-id", "00112233445566778899AABBCCDDEEFF"},
        {"--instance", "x", "--impair", "loss=5"},
        {"--instance", "x", "--impair-send", "jitter=-1ms"},
        {"--instance", "x", "--impair-receive", "wobble=1%"},
        {"--instance", "x", "--impair"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto a : args)
            joined += std::string(a) + " ";
        EXPECT_THROW((void)parse(args), UsageError) << joined;
    }
}

// Every refusal names what it refuses, so that the user sees which option to mend.
TEST(Options, RefusalNamesTheOption) {
    struct Case {
        std::vector<std::string_view> args;
        std::string_view named;
    };
    const std::vector<Case> cases{
        {{"--instance"}, "--instance"},
        {{"--instance", ""}, "--instance"},
        {{"--instance", "x", "--bogus"}, "--bogus"},
        {{"--instance", "x", "--seconds", "0"}, "--seconds"},
        {{"--instance", "x", "--seconds", "inf"}, "--seconds"},
        {{"--instance", "x", "--wait", "-1"}, "--wait"},
        {{"--instance", "x", "--seed", "-1"}, "--seed"},
        {{"--instance", "x", "--drop-percent", "101"}, "--drop-percent"},
        {{"--instance", "x", "--margin-ms", "501"}, "--margin-ms"},
        {{"--instance", "x", "--beacon-ports", "4000,x"}, "--beacon-ports"},
        {{"--instance", "x", "--beacon-ports", ""}, "--beacon-ports"},
        {{"--instance", "x", "--new-id", "0011"}, "--new-id"},
        {{"--instance", "x", "--impair-receive", "wobble=1%"}, "--impair-receive"},
        {{"--instance", "x", "--jack", "--connect-in", "a,,b"}, "--connect-in"},
        {{"--instance", "x", "--jack-name", ""}, "--jack-name"},
        {{"--instance", "x", "--connect-out", "system:playback_1"}, "--jack"},
        {{"--instance", "x", "--file", "a.flac", "--jack"}, "choose one of"},
        {{"--instance", "x", "--wav", "a.wav", "--file", "b.wav"}, "choose one of"},
        {{"--to", "127.0.0.1:0"}, "--to"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto a : c.args)
            joined += std::string(a) + " ";
        try {
            (void)parse(c.args);
            ADD_FAILURE() << "accepted: " << joined;
        } catch (const UsageError& e) {
            EXPECT_NE(std::string_view(e.what()).find(c.named), std::string_view::npos)
                << joined << "-> " << e.what();
        }
    }
}

TEST(Options, FileAndWavAreOneOption) {
    for (const std::string_view option : {"--file", "--wav"}) {
        const Options o = parse({"--instance", "x", option, "take.flac", "--loop"});
        EXPECT_EQ(o.source.kind, SourceKind::wav) << option;
        EXPECT_EQ(o.source.wav_path, "take.flac") << option;
        EXPECT_TRUE(o.source.loop) << option;
    }
    const Options live = parse({"--instance", "x", "--jack", "--jack-name", "desk", "--connect-in",
                                "system:capture_1,my port:out", "--connect-out", "a:b"});
    EXPECT_TRUE(live.jack);
    EXPECT_EQ(live.jack_name, "desk");
    EXPECT_EQ(live.connect_in, (std::vector<std::string>{"system:capture_1", "my port:out"}));
    EXPECT_EQ(live.connect_out, (std::vector<std::string>{"a:b"}));
}

TEST(Options, HelpAndVersion) {
    EXPECT_TRUE(parse({"--help"}).help);
    EXPECT_TRUE(parse({"-h"}).help);
    EXPECT_TRUE(parse({"--version"}).version);
    EXPECT_TRUE(parse({"--instance", "x", "--version"}).version);
    // Either answers whatever else the line holds, as soon as it is read.
    EXPECT_TRUE(parse({"--seconds", "0", "--help"}).help);
    EXPECT_TRUE(parse({"--tone", "1", "--silence", "--version"}).version);
    // help2man reads the usage from the first line and an option from each line that
    // starts with one.
    const std::string help = usage_text();
    EXPECT_EQ(help.rfind("Usage: corvel-follow ", 0), 0u) << help;
    for (const char* option : {"\n  --file,--wav FILE ", "\n  --jack ", "\n  --connect-in P,P,... ",
                               "\n  --impair SPEC ", "\n  --version ", "\n  -h,--help "}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

TEST(Discovery, PicksByIdOrName) {
    std::vector<Instance> list(3);
    list[0].name = "Desk";
    list[0].id[0] = 1;
    list[1].name = "Twin";
    list[1].id[0] = 2;
    list[2].name = "Twin";
    list[2].id[0] = 3;
    const std::string id2 = hex_id(list[1].id);
    EXPECT_EQ(pick(list, "Desk").instance->id, list[0].id);
    EXPECT_EQ(pick(list, id2).instance->id, list[1].id);
    std::string upper = hex_id(list[2].id);
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(pick(list, upper).instance->id, list[2].id);  // either case
    EXPECT_TRUE(pick(list, "Twin").ambiguous);
    EXPECT_FALSE(pick(list, "Twin").instance);
    EXPECT_FALSE(pick(list, "Nobody").instance);
    EXPECT_FALSE(pick(list, "Nobody").ambiguous);

    Instance shown;
    shown.name = "Bad\tname\n";
    shown.rate = 48000;
    shown.channels_out = 2;
    shown.endpoint = {net::loopback, 40000};
    EXPECT_EQ(list_line(shown),
              "Bad?name?\t00000000000000000000000000000000\t48000\t2\t127.0.0.1\t40000");
}

}  // namespace
}  // namespace corvellink::follower
