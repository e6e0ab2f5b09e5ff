// The built plug-in module through the strict host: loaded with dlopen, every output
// pre-filled with NaN and fenced, state through 17/23-byte streams, every call on the thread
// the standard names. Every instance is set to the network "lo" before it is activated.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvellink/version.hpp"
#include "corvellink/wire.hpp"
#include "corvellink_host/audio_thread.hpp"
#include "corvellink_host/hosted_plugin.hpp"
#include "corvellink_host/plugin_library.hpp"
#include "corvellink_host/signal.hpp"
#include "corvellink_host/state_json.hpp"
#include "host_tool_support.hpp"
#include "shared_listener.hpp"

namespace {

namespace clap = corvellink::clap;
namespace wire = corvellink::wire;
using namespace corvellink::host;
using namespace std::chrono_literals;
using corvellink::host_test::link_threads_settled;
using corvellink::host_test::open_descriptors;
using corvellink::host_test::open_sockets;
using corvellink::host_test::quiet;
using corvellink::host_test::Variant;
using corvellink::host_test::variants;

const std::string clap_path = CORVELLINK_CLAP_PATH;
const std::string tool_path = CORVELLINK_HOST_TOOL_PATH;
const std::string prefix = CORVELLINK_ID_PREFIX;

std::string id_of(const Variant& v) {
    return prefix + ".corvellink" + v.suffix;
}

// A tone on every input channel, so an output the plug-in did not overwrite shows.
struct Input {
    Input(std::uint32_t channels, std::uint32_t frames, double rate)
        : samples(channels, std::vector<float>(std::max<std::uint32_t>(frames, 1))) {
        ToneSource tone(rate, 997, 0.5f);
        std::vector<float*> writers;
        for (auto& s : samples)
            writers.push_back(s.data());
        tone.fill(writers, frames);
        for (auto& s : samples)
            pointers.push_back(s.data());
    }
    std::vector<std::vector<float>> samples;
    std::vector<const float*> pointers;
};

// The state the plug-in saves for these settings, byte for byte.
std::vector<std::uint8_t> state_of(const std::string& instance_id, const std::string& name,
                                   const std::string& network) {
    const std::string json = R"({"version":")" + std::string(corvellink::version) +
                             R"(","params":{},"fields":{"auto":"false",)" + R"("instance_id":"\")" +
                             instance_id + R"(\"","leeway_us":"1000","name":"\")" + name +
                             R"(\"","network":"\")" + network + R"(\""}})";
    return frame_state(json);
}

// The instance id a saved state holds, as the 16 bytes beacons carry.
wire::InstanceId instance_of(HostedPlugin& p) {
    const auto state = p.save_state();
    EXPECT_TRUE(state.has_value());
    wire::InstanceId id{};
    if (!state) return id;
    const auto field = state_field(*state, "instance_id");
    EXPECT_TRUE(field.has_value());
    if (!field || field->size() != 34) return id;
    for (std::size_t i = 0; i < 16; ++i) {
        id[i] = static_cast<std::uint8_t>(std::stoul(field->substr(1 + 2 * i, 2), nullptr, 16));
    }
    return id;
}

class RealPluginTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { library = std::make_unique<PluginLibrary>(clap_path); }
    static void TearDownTestSuite() { library.reset(); }

    // A new instance of the variant, on the network "lo".
    static std::unique_ptr<HostedPlugin> make(const Variant& v) {
        auto p = std::make_unique<HostedPlugin>(*library, id_of(v), quiet());
        p->set_network("lo");
        return p;
    }

    // Runs `blocks` through `p` on an audio thread, start to stop.
    static void process_blocks(HostedPlugin& p, const std::vector<std::uint32_t>& blocks,
                               bool stop = true) {
        std::uint32_t longest = 0;
        for (std::uint32_t b : blocks)
            longest = std::max(longest, b);
        const Input input(p.input_channels(), longest, p.sample_rate());
        run_on_audio_thread([&] {
            ASSERT_TRUE(p.start_processing());
            for (std::uint32_t frames : blocks) {
                ASSERT_EQ(p.process(input.pointers, frames), clap::process_continue_if_not_quiet);
            }
            if (stop) p.stop_processing();
        });
    }

    static inline std::unique_ptr<PluginLibrary> library;
};

class EveryVariant : public RealPluginTest, public ::testing::WithParamInterface<Variant> {};

// Every rate and largest block, in place and out of place: the link opens, every output
// sample is written and finite, and with no sender it is silent whatever the input.
TEST_P(EveryVariant, ActivatesAndProcessesAtEveryRateAndBlockSize) {
    const Variant& v = GetParam();
    auto p = make(v);
    for (const double rate : {1000.0, 44100.0, 48000.0, 96000.5, 768000.0}) {
        for (const std::uint32_t max : {1u, 3u, 64u, 1000u, 16384u}) {
            for (const BufferMode mode : {BufferMode::separate, BufferMode::in_place}) {
                SCOPED_TRACE(testing::Message()
                             << rate << " Hz, max " << max << ", "
                             << (mode == BufferMode::in_place ? "in place" : "separate"));
                ASSERT_TRUE(p->activate(rate, 1, max, mode));
                ASSERT_EQ(p->input_channels(), v.channels);
                ASSERT_EQ(p->output_channels(), v.channels);
                EXPECT_EQ(link_threads_settled(3u), 3u) << "the link did not open";
                process_blocks(*p, {max, 1, max / 2 + 1, max, 0});
                p->deactivate();
                EXPECT_EQ(link_threads_settled(0u), 0u) << "the link did not close";
                ASSERT_TRUE(p->violations().empty()) << p->violations().describe();
            }
        }
    }
    EXPECT_EQ(p->output_peak(), 0.0f);
}

// Reset, deactivation with and without stop_processing, and activation again all leave the
// instance processing valid output.
TEST_P(EveryVariant, ResetAndReactivationKeepOutputValid) {
    auto p = make(GetParam());
    ASSERT_TRUE(p->activate(48000, 1, 256));
    process_blocks(*p, {256, 128});
    run_on_audio_thread([&] { p->reset(); });
    process_blocks(*p, {256, 17});
    p->deactivate();
    ASSERT_TRUE(p->activate(48000, 1, 256, BufferMode::in_place));
    EXPECT_EQ(link_threads_settled(3u), 3u);
    process_blocks(*p, {256}, false);
    // Deactivation straight from processing: the host may skip stop_processing.
    p->deactivate();
    EXPECT_EQ(link_threads_settled(0u), 0u);
    ASSERT_TRUE(p->activate(44100, 1, 512));
    process_blocks(*p, {512, 1});
    p->deactivate();
    EXPECT_TRUE(p->violations().empty()) << p->violations().describe();
    EXPECT_EQ(p->output_peak(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Variants, EveryVariant, ::testing::ValuesIn(variants),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A host scanning the library makes, asks and destroys instances: nothing may open.
TEST_F(RealPluginTest, CreateAndDestroyForAScanOpensNothing) {
    const std::size_t descriptors = open_descriptors();
    const std::set<std::string> sockets = open_sockets();
    for (const Variant& v : variants) {
        auto p = make(v);
        EXPECT_NE(p->audio_ports(), nullptr);
        EXPECT_NE(p->latency(), nullptr);
        EXPECT_NE(p->render(), nullptr);
        EXPECT_TRUE(p->save_state().has_value());
        EXPECT_EQ(link_threads_settled(0u), 0u);
        EXPECT_EQ(open_sockets(), sockets);
        EXPECT_TRUE(p->violations().empty()) << p->violations().describe();
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(link_threads_settled(0u), 0u);
}

// The saved state is a fixed format: a known instance, set by a load, saves these bytes;
// loading them into another instance once the first is gone (a project reopened) saves them
// again, both through capped streams. Loaded while the first still lives (a track
// duplicated), they give the copy everything but the id.
TEST_F(RealPluginTest, StateSavesGoldenBytesAndRoundTrips) {
    const auto golden = state_of("0a7f00112233445566778899aabbccdd", "", "lo");
    auto first = make(variants[1]);
    ASSERT_TRUE(first->load_state(golden));
    const auto saved = first->save_state();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(state_json(*saved), state_json(golden));
    EXPECT_EQ(*saved, golden);

    auto copy = make(variants[1]);
    ASSERT_TRUE(copy->load_state(*saved));
    const auto copied = copy->save_state();
    ASSERT_TRUE(copied.has_value());
    const auto copied_id = state_field(*copied, "instance_id");
    ASSERT_TRUE(copied_id.has_value());
    EXPECT_EQ(copied_id->size(), 34u);
    EXPECT_NE(copied_id, state_field(*saved, "instance_id"));
    EXPECT_EQ(*copied, state_of(copied_id->substr(1, 32), "", "lo"));
    EXPECT_EQ(first->save_state(), saved);
    copy.reset();

    first.reset();
    auto second = make(variants[3]);
    ASSERT_TRUE(second->load_state(*saved));
    EXPECT_EQ(second->save_state(), saved);

    // A fresh instance has its own id and the defaults.
    auto fresh = std::make_unique<HostedPlugin>(*library, id_of(variants[0]), quiet());
    const auto defaults = fresh->save_state();
    ASSERT_TRUE(defaults.has_value());
    const auto id = state_field(*defaults, "instance_id");
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 34u);
    EXPECT_EQ(*defaults, state_of(id->substr(1, 32), "", ""));
    EXPECT_NE(id, state_field(*saved, "instance_id"));
}

// What a damaged project file may hold: every one refused, and nothing changed.
TEST_F(RealPluginTest, MalformedStatesAreRefusedAndChangeNothing) {
    auto p = make(variants[1]);
    ASSERT_TRUE(p->load_state(state_of("0a7f00112233445566778899aabbccdd", "Desk", "lo")));
    const auto before = p->save_state();
    ASSERT_TRUE(before.has_value());

    std::vector<std::vector<std::uint8_t>> bad{
        {},
        {1, 2, 3, 4, 5, 6, 7},
        frame_state(""),
        frame_state("not json"),
        frame_state("[]"),
        frame_state(R"({"version":"x","params":{}})"),
        frame_state(R"({"version":"x","fields":{}})"),
        frame_state(R"({"params":{},"fields":{"name":"\"A\""},"fields":{}})"),
        frame_state(R"({"params":{},"fields":{"name":"\"A\""})"),
    };
    // A length that promises more than follows, and one that promises everything.
    auto truncated = state_of("0a7f00112233445566778899aabbccdd", "Other", "lo");
    truncated.resize(truncated.size() - 5);
    bad.push_back(truncated);
    auto huge = state_of("0a7f00112233445566778899aabbccdd", "Other", "lo");
    huge[7] = 0x7f;
    bad.push_back(huge);
    std::mt19937 random(20261126);
    for (int i = 0; i < 20; ++i) {
        std::vector<std::uint8_t> noise(random() % 300);
        for (auto& b : noise)
            b = static_cast<std::uint8_t>(random());
        if (i % 2 == 0) noise = frame_state(std::string(noise.begin(), noise.end()));
        bad.push_back(noise);
    }
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(p->load_state(bad[i]));
        EXPECT_EQ(p->save_state(), before);
    }
    // A stream that breaks off fails the load too.
    const auto good = state_of("0a7f00112233445566778899aabbccdd", "Other", "lo");
    EXPECT_FALSE(p->load_state(good, 40));
    EXPECT_EQ(p->save_state(), before);
    // A field of the wrong type is skipped; the rest loads.
    const auto wrong_type = with_state_field(good, "leeway_us", "-5");
    EXPECT_TRUE(p->load_state(wrong_type));
    EXPECT_EQ(state_field(*p->save_state(), "leeway_us"), "1000");
    EXPECT_EQ(state_field(*p->save_state(), "name"), "\"Other\"");
    EXPECT_TRUE(p->violations().empty()) << p->violations().describe();
}

// Offline rendering has no link: it closes at the activation and the output is silence; the
// next real-time activation opens a new one.
TEST_F(RealPluginTest, OfflineActivationClosesTheLinkAndPlaysSilence) {
    auto p = make(variants[1]);
    ASSERT_TRUE(p->activate(48000, 1, 512));
    EXPECT_EQ(link_threads_settled(3u), 3u);
    p->deactivate();
    ASSERT_TRUE(p->set_render_mode(clap::render_offline));
    ASSERT_TRUE(p->activate(48000, 1, 512, BufferMode::in_place));
    EXPECT_EQ(link_threads_settled(0u), 0u);
    process_blocks(*p, {512, 512, 100});
    EXPECT_EQ(p->output_peak(), 0.0f);
    p->deactivate();
    ASSERT_TRUE(p->set_render_mode(clap::render_realtime));
    ASSERT_TRUE(p->activate(48000, 1, 512));
    EXPECT_EQ(link_threads_settled(3u), 3u);
    p->deactivate();
    EXPECT_TRUE(p->violations().empty()) << p->violations().describe();
}

// A link that cannot open (no descriptors left) is logged, and the host still gets a working,
// silent effect.
TEST_F(RealPluginTest, LinkThatCannotOpenLogsAndPlaysSilence) {
    // Under UBSan the dynamic type check probes memory through a pipe; with no descriptor
    // left it reports every polymorphic access as bad. Those reports are switched off in the
    // child alone.
    const std::string suppressions = corvellink::host_test::temp_path("host_no_vptr.supp");
    std::ofstream(suppressions) << "vptr:*\n";
    const char* inherited = std::getenv("UBSAN_OPTIONS");
    const std::string ubsan = std::string("UBSAN_OPTIONS=") +
                              (inherited != nullptr ? std::string(inherited) + ":" : "") +
                              "suppressions=" + suppressions;
    const auto run = corvellink::host_test::run_tool(
        tool_path,
        {clap_path, "--variant", "stereo", "--seconds", "0.3", "--tone", "440", "--network", "lo"},
        4, {ubsan});
    std::filesystem::remove(suppressions);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("Corvel Link not opened: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("14400 frames"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("output peak 0\n"), std::string::npos) << run.err;
}

// --- the link's sockets, seen from outside ---------------------------------------------------

// Beacons of one instance, heard on 127.0.0.1:27415. The test moves into a network namespace
// of its own where it can, so that no other test's listener takes the beacons.
class BeaconTest : public RealPluginTest {
  protected:
    void SetUp() override {
        private_network = enter_private_network();
        fd = corvellink::test::bind_shared_loopback(27415, std::chrono::milliseconds(200));
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }

    static bool enter_private_network() {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) return false;
        ifreq request{};
        std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
        bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
        ::close(s);
        return up;
    }

    // The next beacon of `instance`, waiting up to `within` (beacons go once a second while
    // the host processes).
    std::optional<wire::Beacon> beacon_of(const wire::InstanceId& instance,
                                          std::chrono::milliseconds within = 4000ms) {
        const auto until = std::chrono::steady_clock::now() + within;
        std::vector<std::uint8_t> buffer(wire::max_datagram);
        while (std::chrono::steady_clock::now() < until) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            const auto packet = wire::decode(
                std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
            if (!packet) continue;
            const auto* control = std::get_if<wire::Control>(&*packet);
            if (control == nullptr) continue;
            const auto* beacon = std::get_if<wire::Beacon>(control);
            if (beacon != nullptr && beacon->instance == instance) return *beacon;
        }
        return std::nullopt;
    }

    // Runs the host's audio thread over `p` (beacons go only while the host processes).
    void play(HostedPlugin& p) {
        AudioSettings settings;
        settings.rate = p.sample_rate();
        settings.blocks = {p.max_frames()};
        audio.start({&p}, settings, silence);
    }
    void stop_playing() {
        audio.request_stop();
        audio.join();
    }

    bool private_network = false;
    int fd = -1;
    SilenceSource silence;
    AudioThread audio;
};

// A state loaded while the link runs at the same rate and block keeps its sockets and threads
// (senders stay connected) and shows the loaded name in the beacons.
TEST_F(BeaconTest, LoadWhileActiveKeepsTheSameSockets) {
    auto p = make(variants[1]);
    ASSERT_TRUE(p->activate(48000, 1, 512));
    const auto instance = instance_of(*p);
    play(*p);
    const auto sockets = open_sockets();
    const auto threads = corvellink::host_test::thread_names();
    const auto before = beacon_of(instance);
    ASSERT_TRUE(before.has_value()) << (private_network ? "" : "(shared network namespace)");

    auto state = p->save_state();
    ASSERT_TRUE(state.has_value());
    ASSERT_TRUE(p->load_state(with_state_field(*state, "name", json_string("Desk Left"))));
    EXPECT_EQ(open_sockets(), sockets);
    EXPECT_EQ(corvellink::host_test::thread_names(), threads);
    std::optional<wire::Beacon> after;
    for (int i = 0; i < 3 && !(after && after->name.as_str() == "Desk Left"); ++i) {
        after = beacon_of(instance);
    }
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->name.as_str(), "Desk Left");
    EXPECT_EQ(after->port, before->port);
    EXPECT_EQ(after->nonce, before->nonce);
    stop_playing();
    p->deactivate();
    EXPECT_TRUE(p->violations().empty()) << p->violations().describe();
}

// Another rate opens a new link, with new sockets, but the same nonce and instance id.
TEST_F(BeaconTest, RateChangeReopensWithTheSameNonceAndInstance) {
    auto p = make(variants[0]);
    ASSERT_TRUE(p->activate(48000, 1, 512));
    const auto instance = instance_of(*p);
    play(*p);
    const auto first = beacon_of(instance);
    ASSERT_TRUE(first.has_value()) << (private_network ? "" : "(shared network namespace)");
    EXPECT_EQ(first->rate, 48000u);
    EXPECT_EQ(first->channels_out, 1u);
    const auto sockets = open_sockets();
    stop_playing();
    p->deactivate();

    ASSERT_TRUE(p->activate(44100, 1, 512));
    play(*p);
    const auto second = beacon_of(instance);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->rate, 44100u);
    EXPECT_EQ(second->nonce, first->nonce);
    EXPECT_EQ(second->instance, first->instance);
    EXPECT_NE(open_sockets(), sockets);
    stop_playing();
    p->deactivate();
    EXPECT_TRUE(p->violations().empty()) << p->violations().describe();
}

}  // namespace
