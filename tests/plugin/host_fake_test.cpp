// The host library's own checks, shown against a fake plug-in module: a well-behaved effect
// passes clean, and each fake that breaks one rule is caught by the check meant for it.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "corvellink/platform/realtime.hpp"
#include "corvellink/wav/wav.hpp"
#include "corvellink_host/audio_thread.hpp"
#include "corvellink_host/frame_ring.hpp"
#include "corvellink_host/hosted_plugin.hpp"
#include "corvellink_host/plugin_library.hpp"
#include "corvellink_host/realtime.hpp"
#include "corvellink_host/signal.hpp"
#include "corvellink_host/state_json.hpp"
#include "corvellink_host/state_streams.hpp"
#include "host_tool_support.hpp"

namespace {

namespace clap = corvellink::clap;
using namespace corvellink::host;
using corvellink::host_test::quiet;

const std::string fake_path = CORVELLINK_FAKE_CLAP_PATH;
const std::string tool_path = CORVELLINK_HOST_TOOL_PATH;

// Host-misbehaving complaints the fake sent through the log.
std::vector<std::string> complaints(HostedPlugin& p) {
    std::vector<std::string> out;
    for (const auto& line : p.host().log_lines()) {
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this is a prefix test.
        if (line.rfind("host misbehaving", 0) == 0) out.push_back(line);
    }
    return out;
}

// A stereo ramp, different per channel and never 0, so a copy of it is recognisable.
struct Ramp {
    // With 64 frames, left climbs from 0.001 to 0.064 and right falls from -0.002 to -0.128;
    // counting from i + 1 is what keeps the first frame off 0.
    explicit Ramp(std::uint32_t frames) : left(frames), right(frames) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            left[i] = 0.001f * static_cast<float>(i + 1);
            right[i] = -0.002f * static_cast<float>(i + 1);
        }
        // The pointers aim into left and right, so a copied Ramp would still point at the
        // original's samples, and resizing either vector could leave them dangling.
        pointers = {left.data(), right.data()};
    }
    std::vector<float> left, right;
    std::vector<const float*> pointers;
};

// Loads the fake module afresh for each test. A HostedPlugin local to a test body is destroyed
// before the fixture lets go of the library it came from.
class HostFakeTest : public ::testing::Test {
  protected:
    void SetUp() override { library = std::make_unique<PluginLibrary>(fake_path); }
    std::unique_ptr<PluginLibrary> library;
};

TEST_F(HostFakeTest, LibraryListsItsDescriptorsAndRefusesWhatIsNoPlugIn) {
    // An assertion and not an expectation, because the next lines index the first descriptor.
    ASSERT_EQ(library->descriptors().size(), 8u);
    EXPECT_STREQ(library->descriptors()[0]->id, "test.fake.good");
    EXPECT_EQ(feature_list(*library->descriptors()[0]), "audio-effect");
    EXPECT_NE(library->find("test.fake.nan"), nullptr);
    // The start of the other ids is not enough: find must match a whole id.
    EXPECT_EQ(library->find("test.fake"), nullptr);

    try {
        PluginLibrary missing("/nonexistent/none.clap");
        FAIL() << "a missing file loaded";
    } catch (const HostError& e) {
        // The error has to name the path, so a user can tell which file failed to load.
        EXPECT_NE(std::string(e.what()).find("/nonexistent/none.clap"), std::string::npos);
    }
    // A real shared library that is not a plug-in.
    try {
        PluginLibrary not_a_plugin("libm.so.6");
        FAIL() << "a library without an entry loaded";
    } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find("exports no clap_entry"), std::string::npos)
            << e.what();
    }
    // An unknown id makes the constructor throw, so there is never a HostedPlugin without a
    // plug-in behind it.
    EXPECT_THROW(HostedPlugin(*library, "test.fake.none", quiet()), HostError);
}

TEST_F(HostFakeTest, WellBehavedPluginRunsCleanInPlaceAndOutOfPlace) {
    for (const BufferMode mode : {BufferMode::separate, BufferMode::in_place}) {
        SCOPED_TRACE(mode == BufferMode::separate ? "separate" : "in place");
        HostedPlugin p(*library, "test.fake.good", quiet());
        ASSERT_NE(p.audio_ports(), nullptr);
        ASSERT_NE(p.state(), nullptr);
        // Allows blocks of 1 to 64 frames, which the block sizes below then push at both ends.
        ASSERT_TRUE(p.activate(48000, 1, 64, mode));
        EXPECT_EQ(p.buffer_mode(), mode);
        EXPECT_EQ(p.input_channels(), 2u);
        EXPECT_EQ(p.output_channels(), 2u);
        const Ramp ramp(64);
        // A failed ASSERT in here leaves the lambda alone, not the test, so the checks after it
        // still run.
        run_on_audio_thread([&] {
            ASSERT_TRUE(p.start_processing());
            // Covers the full block, a single frame, an empty block and two odd lengths. The five
            // calls add up to 64 + 1 + 0 + 63 + 17 = 145 frames, which the counters are held to
            // below.
            for (const std::uint32_t frames : {64u, 1u, 0u, 63u, 17u}) {
                EXPECT_EQ(p.process(ramp.pointers, frames), clap::process_continue_if_not_quiet);
                ASSERT_EQ(p.output(1).size(), frames);
                for (std::uint32_t i = 0; i < frames; ++i) {
                    // Exact equality is fair because halving a float of this size loses no bits.
                    // In the in-place run it also shows that the ramp itself was not overwritten,
                    // since the expected value is computed from it afterwards.
                    ASSERT_EQ(p.output(0)[i], ramp.left[i] * 0.5f);
                    ASSERT_EQ(p.output(1)[i], ramp.right[i] * 0.5f);
                }
            }
            p.reset();
            p.stop_processing();
        });
        EXPECT_EQ(p.calls(), 5u);
        EXPECT_EQ(p.frames_processed(), 145u);
        EXPECT_EQ(p.smallest_block(), 0u);
        EXPECT_EQ(p.largest_block(), 64u);
        // The largest magnitude is the right channel's last frame, 0.002 × 64 = 0.128, halved to
        // 0.064; the peak ignores the sign.
        EXPECT_FLOAT_EQ(p.output_peak(), 0.5f * 0.128f);
        // Comes before the two checks below so that a breach during deactivation is counted as
        // well.
        p.deactivate();
        EXPECT_TRUE(p.violations().empty()) << p.violations().describe();
        // The message is evaluated when the check fails, and then the list has an entry, so
        // front() does not meet an empty vector.
        EXPECT_TRUE(complaints(p).empty()) << complaints(p).front();
    }
}

// One fake per rule: the host must name the breach.
TEST_F(HostFakeTest, EachBrokenRuleIsFlagged) {
    struct Case {
        const char* id;
        const char* breach;
    };
    // The rude fake is listed twice because it breaks two rules, and each has to be reported by
    // name.
    const Case cases[] = {
        {"test.fake.nan", "output sample not finite"},
        {"test.fake.unwritten", "output sample left unwritten"},
        {"test.fake.overrun", "output written past frames_count"},
        {"test.fake.status", "other than continue_if_not_quiet"},
        {"test.fake.writes-input", "input buffer written by the plug-in"},
        {"test.fake.rude", "inside create_plugin"},
        {"test.fake.rude", "mark_dirty off the main thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        HostedPlugin p(*library, c.id, quiet());
        const Ramp ramp(32);
        // The overrun shows both inside the capacity and in the guard after a full block.
        for (const std::uint32_t max : {64u, 32u}) {
            // The block is 32 frames both times. At a maximum of 64 a stray write lands in the
            // unused 32 frames after it; at 32 it lands straight in the guard.
            ASSERT_TRUE(p.activate(48000, 1, max));
            run_on_audio_thread([&] {
                ASSERT_TRUE(p.start_processing());
                (void)p.process(ramp.pointers, 32);
                p.stop_processing();
            });
            p.deactivate();
        }
        // Asks for the named breach and tolerates others beside it, since one fake may commit
        // several.
        EXPECT_TRUE(p.violations().contains(c.breach)) << p.violations().describe();
    }
}

TEST_F(HostFakeTest, ExtensionWithANullFunctionIsRefused) {
    HostedPlugin p(*library, "test.fake.null-state", quiet());
    // The plug-in itself still loads; it is the extension with the hole in it that is withheld,
    // and the breach is recorded.
    EXPECT_EQ(p.state(), nullptr);
    EXPECT_TRUE(p.violations().contains("null function")) << p.violations().describe();
    // With no usable state extension each operation fails in its own way, by an empty optional,
    // false or an exception, and none calls through the null function.
    EXPECT_FALSE(p.save_state().has_value());
    EXPECT_FALSE(p.load_state(std::vector<std::uint8_t>(8, 0)));
    EXPECT_THROW(p.set_network("lo"), HostError);
}

TEST_F(HostFakeTest, ThreadCheckAnswersForTheRightThreads) {
    // Built on the test's own thread, which from here on plays the main thread.
    HostedPlugin p(*library, "test.fake.good", quiet());
    // A main-thread call from elsewhere is recorded by the host and seen by the plug-in.
    std::thread([&] { EXPECT_TRUE(p.activate(48000, 1, 32)); }).join();
    EXPECT_TRUE(p.violations().contains("activate called off the main thread"));
    // Two independent witnesses: the host notices the wrong thread itself, and the plug-in, having
    // asked the thread check, complains through the log. The activation still succeeds, so the
    // plug-in is active for the rest of the test.
    EXPECT_TRUE(p.violations().contains("the plug-in logged that the host misbehaves"));
    EXPECT_EQ(complaints(p).size(), 1u);

    // An audio-thread call from the main thread likewise.
    p.violations().clear();
    // Nothing has been started yet, so this stop throws. The start after it is also made from the
    // wrong thread, but it goes through and leaves a violation behind.
    EXPECT_THROW(p.stop_processing(), std::logic_error);
    EXPECT_TRUE(p.start_processing());
    EXPECT_TRUE(p.violations().contains("start_processing called off the audio thread"));
    // Forgets the deliberate breaches, so that the last check speaks for the stop on the audio
    // thread and the deactivation alone.
    p.violations().clear();
    run_on_audio_thread([&] { p.stop_processing(); });
    p.deactivate();
    EXPECT_TRUE(p.violations().empty()) << p.violations().describe();
}

TEST_F(HostFakeTest, HostWithoutExtensionsOffersNone) {
    HostOptions options = quiet();
    options.offer_extensions = false;
    HostedPlugin p(*library, "test.fake.rude", options);
    // Asks through the raw host record, the way a plug-in would, and not through the host's own
    // C++ interface.
    const clap::Host* host = p.host().clap_host();
    for (const char* id :
         {clap::ext_thread_check, clap::ext_log, clap::ext_state, clap::ext_latency}) {
        EXPECT_EQ(host->get_extension(host, id), nullptr) << id;
    }
    // Without the state extension the rude fake cannot mark dirty from the audio thread.
    ASSERT_TRUE(p.activate(44100, 1, 16));
    const Ramp ramp(16);
    run_on_audio_thread([&] {
        ASSERT_TRUE(p.start_processing());
        (void)p.process(ramp.pointers, 16);
        p.stop_processing();
    });
    p.deactivate();
    // Rules out this one breach and not all of them, because the rude fake has another rule it is
    // known to break.
    EXPECT_FALSE(p.violations().contains("mark_dirty")) << p.violations().describe();
    EXPECT_TRUE(p.host().log_lines().empty());
}

TEST_F(HostFakeTest, StateGoesThroughShortReadsAndWritesAndAFailedStreamFailsTheSave) {
    HostedPlugin p(*library, "test.fake.good", quiet());
    const auto saved = p.save_state();
    ASSERT_TRUE(saved.has_value());
    // More than 69 bytes cannot pass in three writes of at most 23, so a plug-in that ignored the
    // count returned by write would lose data here.
    EXPECT_GT(saved->size(), 23u * 3) << "the save must take several capped writes";
    EXPECT_EQ(state_field(*saved, "network"), "\"\"");
    // The streams are set to break at 30 and 20 bytes, both short of the more than 69 that a whole
    // state takes, so each failure comes in mid-transfer.
    EXPECT_FALSE(p.save_state(30).has_value());
    EXPECT_FALSE(p.load_state(*saved, 20));

    p.set_network("lo");
    const auto after = p.save_state();
    ASSERT_TRUE(after.has_value());
    // The field comes back as JSON text, so lo is four characters long with its quotes.
    EXPECT_EQ(state_field(*after, "network"), "\"lo\"");
    // The same id in both saves shows that neither the failed load nor the changed network gave
    // the plug-in a new identity.
    EXPECT_EQ(state_field(*after, "instance_id"), state_field(*saved, "instance_id"));
    EXPECT_GE(p.host().dirty_marks(), 1u);
    EXPECT_TRUE(p.violations().empty()) << p.violations().describe();
}

TEST(HostStreams, MoveAtMostTheirCapPerCall) {
    CappedOutput out;
    const std::vector<std::uint8_t> data(100, 7);
    const clap::OutputStream* w = out.stream();
    // Offered 100 bytes, the stream takes 23 and says so; a request under the cap, such as the 5
    // below, is taken whole.
    EXPECT_EQ(w->write(w, data.data(), data.size()), 23);
    EXPECT_EQ(w->write(w, data.data(), 5), 5);
    // A null buffer is fine when there is nothing to write. With a size of 3 it is misuse, which
    // returns -1 and stays flagged.
    EXPECT_EQ(w->write(w, nullptr, 0), 0);
    // 23 + 5 + 0 bytes were accepted.
    EXPECT_EQ(out.bytes().size(), 28u);
    EXPECT_FALSE(out.misused());
    EXPECT_EQ(w->write(w, nullptr, 3), -1);
    EXPECT_TRUE(out.misused());

    CappedInput in(data);
    const clap::InputStream* r = in.stream();
    std::vector<std::uint8_t> buffer(100);
    std::uint64_t total = 0;
    for (;;) {
        // At 17 bytes a call, 100 bytes come as five full reads and one of 15, and then 0 marks
        // the end. Each read overwrites the buffer, as it is the count that matters here.
        const std::int64_t n = r->read(r, buffer.data(), buffer.size());
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 17);
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    EXPECT_EQ(total, 100u);

    // Capped at 17 and failing at byte 20: the second read hands over the 3 bytes still before the
    // break, and the error shows on the third.
    CappedInput failing(data, 17, 20);
    const clap::InputStream* f = failing.stream();
    EXPECT_EQ(f->read(f, buffer.data(), 100), 17);
    EXPECT_EQ(f->read(f, buffer.data(), 100), 3);
    EXPECT_EQ(f->read(f, buffer.data(), 100), -1);
}

TEST(HostStateJson, RewritesOneFieldAndKeepsTheRest) {
    const std::string json =
        R"({"version":"v","params":{},"fields":{"auto":"false","name":"\"x\"","network":"\"\""}})";
    const auto state = frame_state(json);
    ASSERT_EQ(state.size(), json.size() + 8);
    // The text is 85 bytes long, so its size fits in the first of the 8 header bytes, which holds
    // the lowest part of the length.
    EXPECT_EQ(state[0], json.size());
    EXPECT_EQ(state_json(state), json);
    // The value is encoded twice: json_string gives lo its quotes, and storing that text as a
    // field escapes them again, as the expected string shows.
    const auto changed = with_state_field(state, "network", json_string("lo"));
    EXPECT_EQ(
        state_json(changed),
        R"({"version":"v","params":{},"fields":{"auto":"false","name":"\"x\"","network":"\"lo\""}})");
    EXPECT_EQ(json_string("a\"b"), R"("a\"b")");

    std::vector<std::uint8_t> short_frame = state;
    // One byte fewer than the header promises must be refused and not read short.
    short_frame.pop_back();
    EXPECT_THROW((void)state_json(short_frame), HostError);
    // Five bytes cannot even hold the 8-byte header.
    EXPECT_THROW((void)state_json(std::vector<std::uint8_t>(5, 0)), HostError);
    // Well-formed JSON without the field is an error too, so a misspelt or absent field does not
    // pass silently; the next line does the same with JSON that breaks off.
    EXPECT_THROW((void)with_state_field(frame_state("{}"), "network", "\"lo\""), HostError);
    EXPECT_THROW((void)with_state_field(frame_state("{\"fields\":"), "network", "\"\""), HostError);
}

TEST(HostSignal, ToneHasItsFrequencyAndAmplitudeAcrossCalls) {
    ToneSource tone(48000, 1000, 0.25f);
    std::vector<float> a(480), b(480);
    float* channels[] = {a.data(), b.data()};
    std::vector<float> all;
    for (int call = 0; call < 10; ++call) {
        // 480 frames are ten whole periods of 48, while 7 are a fraction of one, so the calls
        // begin at changing points of the wave.
        tone.fill(std::span<float* const>(channels, 2), call % 2 == 0 ? 480 : 7);
        const std::size_t n = call % 2 == 0 ? 480 : 7;
        all.insert(all.end(), a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin()));
    }
    int rising = 0;
    float peak = 0;
    for (std::size_t i = 1; i < all.size(); ++i) {
        // Counts each period once, at its step from below zero to zero or above.
        if (all[i - 1] < 0 && all[i] >= 0) ++rising;
        peak = std::max(peak, std::fabs(all[i]));
    }
    // 2435 frames at 48 kHz hold 50.7 periods of 1 kHz.
    EXPECT_NEAR(rising, 50, 1);
    // At 48 samples a period some sample lies within 3.75 degrees of the crest, which costs at
    // most about 0.0005 of the 0.25.
    EXPECT_NEAR(peak, 0.25f, 1e-3f);
}

TEST(HostFrameRing, HandsFramesOverInOrderAndRefusesOverfill) {
    FrameRing ring(2, 8);
    const std::vector<float> left{1, 2, 3, 4, 5}, right{-1, -2, -3, -4, -5};
    std::vector<float> out(2 * 8);
    // Three rounds of 5 frames push 15 through a ring of 8, so reads and writes have to wrap
    // around its end.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ring.writable(), 8u);
        ring.put(0, left);
        ring.put(1, right);
        // Both channels are put first and then committed together, so the reader gets whole
        // frames.
        ring.commit(5);
        EXPECT_EQ(ring.writable(), 3u);
        // take counts frames while the span counts floats: room for 4 floats is 2 stereo frames,
        // interleaved as 1, -1, 2, -2.
        ASSERT_EQ(ring.take(std::span<float>(out).first(4)), 2u);
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(out[1], -1);
        EXPECT_EQ(out[3], -2);
        // There is room for 8 frames but 3 are left, written from the start of out again as 3, -3,
        // 4, -4, 5, -5. That is why the last frame sits at 4 and 5.
        ASSERT_EQ(ring.take(out), 3u);
        EXPECT_EQ(out[4], 5);
        EXPECT_EQ(out[5], -5);
    }
}

TEST_F(HostFakeTest, AudioThreadKeepsTimeAndCyclesIrregularBlocks) {
    HostedPlugin p(*library, "test.fake.good", quiet());
    ASSERT_TRUE(p.activate(48000, 1, 512));
    ToneSource tone(48000, 440);
    // Holds far more than the 12000 frames of the run, because nobody takes any out until the
    // thread has been joined.
    FrameRing ring(2, 48000);
    AudioSettings settings;
    settings.rate = 48000;
    // One cycle is 736 frames. Sixteen make 11776, and of the 224 left a block of 128 leaves 96,
    // so the next block of 512 has to be cut short to end exactly at 12000.
    settings.blocks = {128, 512, 96};
    settings.frames = 12000;  // 0.25 s
    AudioThread audio;
    const auto start = std::chrono::steady_clock::now();
    audio.start({&p}, settings, tone, &ring);
    audio.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(audio.frames_done(), 12000u);
    EXPECT_EQ(p.frames_processed(), 12000u);
    EXPECT_EQ(p.largest_block(), 512u);
    EXPECT_LE(p.smallest_block(), 96u);
    // The lower bound shows that the run kept real time, with 5 ms of slack; the upper one is wide
    // so that a busy machine does not fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(245));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // The audio thread has to end processing itself before it exits, as deactivate follows.
    EXPECT_FALSE(p.processing());

    // The output is the tone halved, frame for frame.
    ToneSource reference(48000, 440);
    std::vector<float> expected(12000), dummy(12000);
    float* ref[] = {expected.data(), dummy.data()};
    // Made in one call, so the comparison also shows that cutting the tone into irregular blocks
    // leaves no seam.
    reference.fill(std::span<float* const>(ref, 2), 12000);
    std::vector<float> out(2 * 12000);
    ASSERT_EQ(ring.take(out), 12000u);
    for (std::size_t i = 0; i < 12000; ++i) {
        ASSERT_FLOAT_EQ(out[2 * i], expected[i] * 0.5f) << i;
        ASSERT_FLOAT_EQ(out[2 * i + 1], expected[i] * 0.5f) << i;
    }
    p.deactivate();
    EXPECT_TRUE(p.violations().empty()) << p.violations().describe();
}

TEST_F(HostFakeTest, AudioThreadStopsOnRequestAndOfflineRunsFlatOut) {
    HostedPlugin p(*library, "test.fake.good", quiet());
    ASSERT_TRUE(p.activate(48000, 1, 256));
    SilenceSource silence;
    AudioSettings settings;
    settings.rate = 48000;
    // No frame count is set, so this run goes on until it is asked to stop.
    settings.blocks = {256};
    AudioThread audio;
    audio.start({&p}, settings, silence);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    audio.request_stop();
    audio.join();
    EXPECT_TRUE(audio.finished());
    EXPECT_GT(audio.frames_done(), 0u);
    // About 50 ms of audio is 2400 frames; a whole second's worth would mean the thread was not
    // paced or did not heed the request.
    EXPECT_LT(audio.frames_done(), 48000u);

    // Ten seconds of audio rendered offline take far less than ten seconds.
    settings.paced = false;
    settings.frames = 480000;
    const auto start = std::chrono::steady_clock::now();
    // The same AudioThread and the still active plug-in are used again, which is allowed once join
    // has returned.
    audio.start({&p}, settings, silence);
    audio.join();
    EXPECT_EQ(audio.frames_done(), 480000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    p.deactivate();
    EXPECT_TRUE(p.violations().empty()) << p.violations().describe();
}

// Silence that notes when each block was asked for, in a list sized up front.
class FillTimes final : public SignalSource {
  public:
    explicit FillTimes(std::size_t most) { at.reserve(most); }
    void fill(std::span<float* const> channels, std::uint32_t frames) noexcept override {
        // Stops noting times when the list is full. Growing it would allocate on the audio thread,
        // and an exception from that would end the program, as fill is noexcept.
        if (at.size() < at.capacity()) at.push_back(std::chrono::steady_clock::now());
        SilenceSource{}.fill(channels, frames);
    }
    std::vector<std::chrono::steady_clock::time_point> at;  // read after join
};

// A stall asked for holds the block at its frame back for its length and nothing else: the
// blocks before and after it keep their pace, and the thread does not rush through the
// blocks it missed (a hung host loses that time, as a sound card's missed periods are lost).
TEST_F(HostFakeTest, AudioThreadStallsOnceThenKeepsItsPace) {
    HostedPlugin p(*library, "test.fake.good", quiet());
    ASSERT_TRUE(p.activate(48000, 1, 480));
    FillTimes fills(64);
    AudioSettings settings;
    settings.rate = 48000;
    settings.blocks = {480};  // 10 ms
    settings.frames = 9600;
    // Ten blocks of 480 frames come before frame 4800, so the stalled block has index 10 in the
    // list of times.
    settings.stall_at = 4800;
    settings.stall_ns = 300'000'000;
    AudioThread audio;
    audio.start({&p}, settings, fills);
    audio.join();
    EXPECT_TRUE(audio.stalled());
    EXPECT_EQ(audio.frames_done(), 9600u);
    // Must hold before the list is indexed below: 9600 frames in blocks of 480 make 20 fills.
    ASSERT_EQ(fills.at.size(), 20u);
    using std::chrono::milliseconds;
    for (std::size_t i = 1; i < fills.at.size(); ++i) {
        SCOPED_TRACE(i);
        const auto gap = fills.at[i] - fills.at[i - 1];
        if (i == 10) {
            // The block at frame 4800 is the tenth: it waited the stall out.
            EXPECT_GE(gap, milliseconds(300));
            EXPECT_LT(gap, milliseconds(300 + 250));
        } else {
            // Blocks normally come 10 ms apart. The limit leaves much room for a busy machine but
            // stays under the 300 ms that a second stall would take.
            EXPECT_LT(gap, milliseconds(250)) << "a stall where none was asked for";
        }
    }
    // Ten blocks after it at their own pace, not in a burst.
    EXPECT_GE(fills.at.back() - fills.at[10], milliseconds(85));
    // The stalled block alone counts as late, not every period that went by while it waited.
    EXPECT_EQ(audio.late_blocks(), 1u);

    // Without a stall asked for there is none.
    FillTimes plain(64);
    // Clearing the frame is enough to turn the stall off, though its length is still set.
    settings.stall_at.reset();
    audio.start({&p}, settings, plain);
    audio.join();
    EXPECT_FALSE(audio.stalled());
    // Nineteen gaps of 10 ms take about 190 ms, and the bound is the length of the stall itself.
    EXPECT_LT(plain.at.back() - plain.at.front(), milliseconds(300));
    p.deactivate();
    EXPECT_TRUE(p.violations().empty()) << p.violations().describe();
}

// The calling thread's scheduling policy and priority.
std::pair<int, int> scheduling() {
    // Starts at a value that is no policy, so a failed query cannot be taken for normal
    // scheduling.
    int policy = -1;
    sched_param param{};
    (void)pthread_getschedparam(pthread_self(), &policy, &param);
    return {policy, param.sched_priority};
}

// Silence that notes how the audio thread was scheduled when it filled its first block.
class SchedulingProbe final : public SignalSource {
  public:
    void fill(std::span<float* const> channels, std::uint32_t frames) noexcept override {
        // The exchange lets the first block alone write observed, which is a plain pair and may be
        // read once the thread is joined.
        if (!seen.exchange(true)) observed = scheduling();
        SilenceSource{}.fill(channels, frames);
    }
    std::atomic<bool> seen{false};
    std::pair<int, int> observed{-1, -1};  // read after join
};

// Paced runs ask for SCHED_FIFO above the link's threads and report what they got; offline
// runs and runs that do not ask stay at normal priority. Where the system refuses real time,
// the refusal is reported and the thread stays where it was.
TEST_F(HostFakeTest, AudioThreadTakesRealTimeWhenPacedAndAsked) {
    HostedPlugin p(*library, "test.fake.good", quiet());
    ASSERT_TRUE(p.activate(48000, 1, 256));
    struct Case {
        const char* what;
        bool realtime;
        bool paced;
    };
    for (const Case c : {Case{"paced, asked", true, true}, Case{"offline, asked", true, false},
                         Case{"paced, not asked", false, true}}) {
        SCOPED_TRACE(c.what);
        SchedulingProbe probe;
        AudioSettings settings;
        settings.blocks = {256};
        settings.frames = 2048;
        settings.paced = c.paced;
        settings.realtime = c.realtime;
        AudioThread audio;
        audio.start({&p}, settings, probe);
        audio.join();
        ASSERT_TRUE(probe.seen.load());
        // Real time is asked for when both flags are set; either one missing must leave the thread
        // at the policy it began with.
        if (!(c.realtime && c.paced)) {
            EXPECT_EQ(audio.realtime(), Realtime::not_asked);
            EXPECT_EQ(probe.observed.first, SCHED_OTHER);
        } else if (audio.realtime() == Realtime::granted) {
            // Seen from inside the first fill, so the priority was in place before the first block
            // and not raised some time later.
            EXPECT_EQ(probe.observed, std::make_pair(SCHED_FIFO, audio_thread_priority()));
        } else {
            EXPECT_EQ(audio.realtime(), Realtime::refused);
            EXPECT_EQ(probe.observed.first, SCHED_OTHER);
        }
    }
    p.deactivate();

    // Above a link thread's priority wherever both are granted.
    std::pair<int, int> link{-1, -1};
    std::thread worker([&] {
        // Changes the scheduling of the thread that calls it, so it runs on a short-lived worker
        // and leaves the test's own thread alone. Where it is refused, link keeps its -1 and the
        // comparison is skipped.
        if (corvellink::platform::make_realtime(1'000'000, 100'000)) link = scheduling();
    });
    worker.join();
    if (link.first == SCHED_FIFO) {
        EXPECT_GT(audio_thread_priority(), link.second);
    }
    // Needs no permission, so it is checked on every system. On Linux the lowest SCHED_FIFO
    // priority is 1, which makes 4 the least that passes.
    EXPECT_GT(audio_thread_priority(), sched_get_priority_min(SCHED_FIFO) + 2);
}

// The command line against the fake: a clean run exits 0 and writes its output; a breach
// makes it exit 1 and say what it was.
TEST(HostToolOnFake, ExitsNonZeroOnABreachAndWritesItsOutput) {
    const std::string out = corvellink::host_test::temp_path("host_tool_fake.wav");
    const auto clean = corvellink::host_test::run_tool(
        tool_path, {fake_path, "--id", "test.fake.good", "--seconds", "0.3", "--tone", "1000",
                    "--irregular", "100,300", "--instances", "2", "--out", out, "--network", "lo"});
    EXPECT_EQ(clean.exit_code, 0) << clean.err;
    const corvellink::wav::WavData wav = corvellink::wav::read_wav(out);
    // Two instances with two channels each are written side by side into one file.
    EXPECT_EQ(wav.channels, 4u);
    // 0.3 s at 48 kHz.
    EXPECT_EQ(wav.frames(), 14400u);
    float peak = 0;
    for (float s : wav.samples)
        peak = std::max(peak, std::fabs(s));
    // A tone of 0.25, halved by the good fake.
    EXPECT_NEAR(peak, 0.125f, 1e-3f);
    std::filesystem::remove(out);

    const auto broken = corvellink::host_test::run_tool(
        tool_path, {fake_path, "--id", "test.fake.nan", "--seconds", "0.1"});
    EXPECT_EQ(broken.exit_code, 1) << broken.err;
    EXPECT_NE(broken.err.find("contract violation"), std::string::npos) << broken.err;
    EXPECT_NE(broken.err.find("output sample not finite"), std::string::npos) << broken.err;

    const auto usage = corvellink::host_test::run_tool(tool_path, {fake_path, "--bogus"});
    // The exit code tells the kinds of failure apart: 2 for a command line that makes no sense, 3
    // for a plug-in that cannot be loaded.
    EXPECT_EQ(usage.exit_code, 2);
    const auto missing =
        corvellink::host_test::run_tool(tool_path, {"/nonexistent.clap", "--list"});
    EXPECT_EQ(missing.exit_code, 3);
}

TEST(HostToolOnFake, OfflineSwitchReactivationAndStateFiles) {
    const std::string state = corvellink::host_test::temp_path("host_tool_fake.state");
    // Three phases in one second: activated again at 0.1 s, then offline from 0.2 s to the end.
    const auto run = corvellink::host_test::run_tool(
        tool_path,
        {fake_path, "--id", "test.fake.good", "--seconds", "1", "--offline-after", "0.2",
         "--reactivate-after", "0.1", "--network", "lo", "--save-state", state, "--in-place"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("offline rendering from 0.200 s"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("activating again at 0.100 s"), std::string::npos) << run.err;
    // The whole second is accounted for, so neither the new activation nor the switch to offline
    // dropped or repeated frames.
    EXPECT_NE(run.err.find("48000 frames"), std::string::npos) << run.err;
    std::ifstream file(state, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    EXPECT_EQ(state_field(bytes, "network"), "\"lo\"");

    // --no-realtime asks for neither real-time priority nor locked memory, so never says
    // either was refused.
    const auto loaded = corvellink::host_test::run_tool(
        tool_path, {fake_path, "--id", "test.fake.good", "--seconds", "0.05", "--load-state", state,
                    "--no-realtime"});
    EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
    EXPECT_EQ(loaded.err.find("not locked"), std::string::npos) << loaded.err;
    EXPECT_EQ(loaded.err.find("refused"), std::string::npos) << loaded.err;
    std::filesystem::remove(state);
}

// A stall and a state loaded back mid-run, from the command line: each happens once, at its
// time, and the run still ends after its own length of audio with no breach.
TEST(HostToolOnFake, StallAndStateReloadMidRun) {
    const auto start = std::chrono::steady_clock::now();
    const auto run = corvellink::host_test::run_tool(
        tool_path, {fake_path, "--id", "test.fake.good", "--seconds", "0.5", "--stall-at", "0.1",
                    "--stall-for", "0.4", "--reload-state-at", "0.3", "--reload-state-at", "0.2",
                    "--network", "lo"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("the audio thread stalls for 0.4 s at 0.100 s"), std::string::npos)
        << run.err;
    // Each load once, in time order, however they were given.
    const std::size_t first = run.err.find("saving and loading back the state at 0.2");
    const std::size_t second = run.err.find("saving and loading back the state at 0.3");
    EXPECT_NE(first, std::string::npos) << run.err;
    EXPECT_NE(second, std::string::npos) << run.err;
    EXPECT_LT(first, second) << run.err;
    EXPECT_EQ(run.err.find("saving and loading", second + 1), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("24000 frames"), std::string::npos) << run.err;
    // 0.5 s of audio and the 0.4 s stall, less two 512-frame blocks that start at once: the
    // first, and the first after the stall, whose deadline has passed (878.7 ms).
    EXPECT_GE(took, std::chrono::microseconds(878'600));

    const auto usage = corvellink::host_test::run_tool(
        tool_path, {fake_path, "--id", "test.fake.good", "--stall-for", "-1"});
    EXPECT_EQ(usage.exit_code, 2) << usage.err;
}

// Where the system allows neither real-time priority nor locked memory, the host says so
// for each and runs on. Root first gives up the capabilities that would override the limits.
TEST(HostToolOnFake, SaysWhenRealTimeAndLockedMemoryAreRefused) {
    const std::string setpriv = "/usr/bin/setpriv";
    const std::string prlimit = "/usr/bin/prlimit";
    // Both tools are needed to set up the refusal, so without them the test is skipped and does
    // not count as failed.
    if (!std::filesystem::exists(setpriv) || !std::filesystem::exists(prlimit)) {
        GTEST_SKIP() << "needs setpriv and prlimit";
    }
    // prlimit starts the host tool with no real-time priority allowed and 64 KiB of lockable
    // memory.
    std::vector<std::string> args{"--rtprio=0", "--memlock=65536", tool_path,   fake_path,
                                  "--id",       "test.fake.good",  "--seconds", "0.1"};
    std::string program = prlimit;
    if (::geteuid() == 0) {
        // Root's capabilities would let it past both limits. setpriv takes them away and then
        // starts prlimit, which starts the tool; the new arguments go in front, and -- ends
        // setpriv's own options.
        args.insert(args.begin(), {"--bounding-set=-sys_nice,-ipc_lock",
                                   "--inh-caps=-sys_nice,-ipc_lock", "--", prlimit});
        program = setpriv;
    }
    const auto run = corvellink::host_test::run_tool(program, args);
    // A refusal is reported but is no breach, so the run still succeeds and renders its full 0.1
    // s, 4800 frames.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("real-time priority refused (SCHED_FIFO "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("memory not locked: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("4800 frames"), std::string::npos) << run.err;
}

}  // namespace
