// The built plug-in's VST3 face through the strict host, reached as a host reaches it: the
// bundle told apart from the CLAP file, its classes, every variant processed with NaN in
// its outputs and fences around them, the state shared byte for byte with the CLAP face,
// and every reference the host handed out given back. Every instance is set to the network
// "lo" before it is activated.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvellink/version.hpp"
#include "corvellink_host/hosted_instance.hpp"
#include "corvellink_host/hosted_plugin.hpp"
#include "corvellink_host/plugin_file.hpp"
#include "corvellink_host/signal.hpp"
#include "corvellink_host/state_json.hpp"
#include "corvellink_host/vst3_module.hpp"
#include "host_tool_support.hpp"

namespace {

using namespace corvellink::host;
using corvellink::host_test::link_threads_settled;
using corvellink::host_test::quiet;
using corvellink::host_test::run_tool;
using corvellink::host_test::temp_path;
using corvellink::host_test::Variant;
using corvellink::host_test::variants;

const std::string clap_path = CORVELLINK_CLAP_PATH;
const std::string bundle_path = CORVELLINK_VST3_BUNDLE;
const std::string fake_path = CORVELLINK_FAKE_CLAP_PATH;
const std::string tool_path = CORVELLINK_HOST_TOOL_PATH;

// The state the plug-in saves for these settings, byte for byte.
std::vector<std::uint8_t> state_of(const std::string& instance_id, const std::string& name) {
    return frame_state(R"({"version":")" + std::string(corvellink::version) +
                       R"(","params":{},"fields":{"auto":"false",)" + R"("instance_id":"\")" +
                       instance_id + R"(\"","leeway_us":"1000","name":"\")" + name +
                       R"(\"","network":"\"lo\""}})");
}

// Runs `blocks` of a tone through `p` on an audio thread, start to stop.
void process_blocks(HostedInstance& p, const std::vector<std::uint32_t>& blocks, double rate) {
    std::uint32_t longest = 1;
    for (const std::uint32_t b : blocks)
        longest = std::max(longest, b);
    std::vector<std::vector<float>> samples(p.input_channels(), std::vector<float>(longest));
    std::vector<float*> writers;
    std::vector<const float*> readers;
    for (auto& s : samples) {
        writers.push_back(s.data());
        readers.push_back(s.data());
    }
    ToneSource tone(rate, 997, 0.5f);
    tone.fill(writers, longest);
    run_on_audio_thread([&] {
        ASSERT_TRUE(p.start_processing());
        for (const std::uint32_t frames : blocks)
            p.process_block(readers, frames);
        p.stop_processing();
    });
}

// What the host makes of each path: a bundle (with or without its trailing slash) is VST3;
// the CLAP file, the library inside the bundle (it has a CLAP entry too) and a library with
// only a CLAP entry are CLAP.
TEST(PluginFormat, FilesAreToldApartByPathAndExports) {
    const std::string binary = vst3_binary_of(bundle_path);
    EXPECT_EQ(binary, bundle_path + "/Contents/x86_64-linux/corvellink.so");
    ASSERT_TRUE(std::filesystem::exists(binary));
    const struct {
        std::string path;
        PluginFormat format;
    } cases[] = {
        {bundle_path, PluginFormat::vst3}, {bundle_path + "/", PluginFormat::vst3},
        {clap_path, PluginFormat::clap},   {binary, PluginFormat::clap},
        {fake_path, PluginFormat::clap},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_of(c.path), c.format) << c.path;
    }
    EXPECT_EQ(PluginFile::open(bundle_path)->format(), PluginFormat::vst3);
    EXPECT_THROW((void)PluginFile::open("/nonexistent/x.vst3"), HostError);
}

class Vst3Bundle : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        bundle = PluginFile::open(bundle_path);
        clap = PluginFile::open(clap_path);
    }
    static void TearDownTestSuite() {
        clap.reset();
        bundle->close();
        EXPECT_TRUE(bundle->violations().empty()) << bundle->violations().describe();
        bundle.reset();
    }

    // A new instance of the variant through `file`, on the network "lo".
    static std::unique_ptr<HostedInstance> make(PluginFile& file, const Variant& v) {
        auto p = file.instantiate(file.variant_id(v.name), quiet());
        p->set_network("lo");
        return p;
    }

    static inline std::unique_ptr<PluginFile> bundle;
    static inline std::unique_ptr<PluginFile> clap;
};

// One class per CLAP plug-in, in the same order and with the same names; each variant
// names exactly one class, and --id takes its hexadecimal id or its name.
TEST_F(Vst3Bundle, ListsOneClassPerClapPluginAndFindsEveryVariant) {
    const auto classes = bundle->list();
    const auto plugins = clap->list();
    ASSERT_EQ(classes.size(), plugins.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        // index, id, name, categories
        const auto field = [](const std::string& line, int n) {
            std::size_t start = 0;
            for (int k = 0; k < n; ++k)
                start = line.find('\t', start) + 1;
            return line.substr(start, line.find('\t', start) - start);
        };
        EXPECT_EQ(field(classes[i], 0), std::to_string(i));
        EXPECT_EQ(field(classes[i], 2), field(plugins[i], 2));
        EXPECT_EQ(field(classes[i], 3), "Fx|Tools");
        const std::string id = field(classes[i], 1);
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
        EXPECT_EQ(id.size(), 32u);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), classes.size());
    for (const Variant& v : variants) {
        const std::string id = bundle->variant_id(v.name);
        EXPECT_EQ(ids.count(id), 1u) << v.name;
    }
    EXPECT_THROW((void)bundle->variant_id("3ch"), HostError);
    EXPECT_THROW((void)bundle->instantiate("00112233445566778899AABBCCDDEEFF", quiet()), HostError);
    EXPECT_NE(bundle->instantiate("Corvel Link 4ch", quiet()), nullptr);
}

class Vst3EveryVariant : public Vst3Bundle, public ::testing::WithParamInterface<Variant> {};

// Rates and largest blocks, in place and out of place: the buses have the variant's
// channels, the link opens with activation and closes with deactivation, every output
// sample is written and finite, and with no sender it is silent whatever the input.
TEST_P(Vst3EveryVariant, ActivatesAndProcessesAtEveryRateAndBlockSize) {
    const Variant& v = GetParam();
    auto p = make(*bundle, v);
    for (const double rate : {22050.0, 48000.0, 96000.5, 384000.0}) {
        for (const std::uint32_t max : {1u, 64u, 1000u, 8192u}) {
            for (const BufferMode mode : {BufferMode::separate, BufferMode::in_place}) {
                SCOPED_TRACE(testing::Message()
                             << rate << " Hz, max " << max << ", "
                             << (mode == BufferMode::in_place ? "in place" : "separate"));
                ASSERT_TRUE(p->activate(rate, 1, max, mode));
                ASSERT_EQ(p->input_channels(), v.channels);
                ASSERT_EQ(p->output_channels(), v.channels);
                EXPECT_EQ(link_threads_settled(3u), 3u) << "the link did not open";
                process_blocks(*p, {max, 1, max / 2 + 1, max, 0}, rate);
                p->deactivate();
                EXPECT_EQ(link_threads_settled(0u), 0u) << "the link did not close";
                ASSERT_TRUE(p->violations().empty()) << p->violations().describe();
            }
        }
    }
    EXPECT_EQ(p->output_peak(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Variants, Vst3EveryVariant, ::testing::ValuesIn(variants),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The host's offline mode reaches the plug-in: offline there is no link, and the next
// real-time activation opens one again.
TEST_F(Vst3Bundle, OfflineProcessingHasNoLink) {
    auto p = make(*bundle, variants[1]);
    ASSERT_TRUE(p->render_offline());
    ASSERT_TRUE(p->activate(48000, 1, 512));
    EXPECT_EQ(link_threads_settled(0u), 0u);
    process_blocks(*p, {512, 512, 100}, 48000);
    p->deactivate();
    EXPECT_EQ(p->output_peak(), 0.0f);
    EXPECT_TRUE(p->violations().empty()) << p->violations().describe();
}

// A state saved through one face loads through the other and saves the same bytes, both
// ways, through streams that move 17 or 23 bytes per call. Each instance goes before the
// next loads its state, as when a project is reopened: a live instance's id is its own.
TEST_F(Vst3Bundle, StateIsTheSameBytesThroughBothFaces) {
    const auto golden = state_of("0a7f00112233445566778899aabbccdd", "Desk");
    const auto gone = [](auto& instance) {
        EXPECT_TRUE(instance->violations().empty()) << instance->violations().describe();
        instance.reset();
    };
    auto through_clap = make(*clap, variants[1]);
    ASSERT_TRUE(through_clap->load_state(golden));
    const auto from_clap = through_clap->save_state();
    ASSERT_EQ(from_clap, golden);
    gone(through_clap);
    auto through_vst3 = make(*bundle, variants[1]);
    ASSERT_TRUE(through_vst3->load_state(*from_clap));
    const auto from_vst3 = through_vst3->save_state();
    EXPECT_EQ(from_vst3, golden);
    gone(through_vst3);
    auto back = make(*clap, variants[3]);
    ASSERT_TRUE(back->load_state(*from_vst3));
    EXPECT_EQ(back->save_state(), golden);

    // A fresh instance saves its own id and the defaults in the same format.
    auto fresh = bundle->instantiate(bundle->variant_id("mono"), quiet());
    const auto defaults = fresh->save_state();
    ASSERT_TRUE(defaults.has_value());
    const auto id = state_field(*defaults, "instance_id");
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 34u);
    EXPECT_NE(*id, "\"0a7f00112233445566778899aabbccdd\"");
    for (HostedInstance* p : {back.get(), fresh.get()}) {
        EXPECT_TRUE(p->violations().empty()) << p->violations().describe();
    }
}

// A damaged project, or a stream that breaks off, is refused through the VST3 face as well
// and changes nothing; a save into a stream that breaks off gives nothing.
TEST_F(Vst3Bundle, BadStatesAndBrokenStreamsChangeNothing) {
    auto p = make(*bundle, variants[4]);
    const auto good = state_of("0a7f00112233445566778899aabbccdd", "Other");
    ASSERT_TRUE(p->load_state(state_of("0a7f00112233445566778899aabbccdd", "Desk")));
    const auto before = p->save_state();
    ASSERT_TRUE(before.has_value());
    auto truncated = good;
    truncated.resize(truncated.size() - 5);
    const std::vector<std::vector<std::uint8_t>> bad{
        {}, {1, 2, 3, 4, 5, 6, 7}, frame_state("not json"), frame_state("[]"), truncated,
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(p->load_state(bad[i]));
        EXPECT_EQ(p->save_state(), before);
    }
    EXPECT_FALSE(p->load_state(good, 40));
    EXPECT_EQ(p->save_state(), before);
    EXPECT_FALSE(p->save_state(30).has_value());
    EXPECT_TRUE(p->violations().empty()) << p->violations().describe();
}

// Whole lives of instances of every variant, editor-less, then the module's end: every
// host object (handler, streams, application context) is back at no reference, and every
// instance went at the host's last release.
TEST(Vst3Module, EveryReferenceIsGivenBackAtTheEnd) {
    auto file = PluginFile::open(bundle_path);
    for (const Variant& v : variants) {
        auto p = file->instantiate(file->variant_id(v.name), quiet());
        p->set_network("lo");
        ASSERT_TRUE(p->activate(48000, 1, 256));
        process_blocks(*p, {256, 17}, 48000);
        const auto state = p->save_state();
        ASSERT_TRUE(state.has_value());
        ASSERT_TRUE(p->load_state(*state));
        p->deactivate();
        EXPECT_TRUE(p->violations().empty()) << v.name << ": " << p->violations().describe();
    }
    file->close();
    EXPECT_TRUE(file->violations().empty()) << file->violations().describe();
    EXPECT_EQ(link_threads_settled(0u), 0u);
}

// corvel-host as a user runs it: a state file saved through one face runs through the
// other and is saved again byte for byte, and the runs breach nothing.
TEST(Vst3Tool, StateFilesPassBetweenTheFaces) {
    const std::string first = temp_path("vst3_first.state");
    const std::string second = temp_path("vst3_second.state");
    const std::string third = temp_path("vst3_third.state");
    const auto run = [&](const std::string& plugin, std::vector<std::string> args) {
        args.insert(args.begin(), plugin);
        args.insert(args.end(), {"--seconds", "0.2", "--tone", "440"});
        const auto r = run_tool(tool_path, args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    };
    run(clap_path, {"--network", "lo", "--variant", "8ch", "--save-state", first});
    run(bundle_path, {"--load-state", first, "--variant", "8ch", "--save-state", second});
    run(clap_path, {"--load-state", second, "--variant", "mono", "--save-state", third});
    const auto bytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_FALSE(bytes(first).empty());
    EXPECT_EQ(bytes(second), bytes(first));
    EXPECT_EQ(bytes(third), bytes(first));
    for (const auto& path : {first, second, third})
        std::filesystem::remove(path);
}

}  // namespace
