// The host's VST3 checks against a fake module with one clean effect and one fake per
// broken rule: each breach is seen, and the clean one passes its input through bit for bit.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvellink_host/hosted_instance.hpp"
#include "corvellink_host/hosted_plugin.hpp"
#include "corvellink_host/plugin_file.hpp"
#include "corvellink_host/signal.hpp"
#include "host_tool_support.hpp"

namespace {

using namespace corvellink::host;
using corvellink::host_test::quiet;

const std::string fake_vst3_path = CORVELLINK_FAKE_VST3_PATH;

struct Life {
    std::vector<float> out0;  // channel 0 of the last block
    bool instance_clean = false;
    std::string instance;
};

// A whole life of the class `name`: made, activated, a tone processed, the state saved,
// destroyed. The instance's own breaches, with the module still open.
Life live(PluginFile& file, const std::string& name) {
    Life run;
    auto p = file.instantiate(name, quiet());
    EXPECT_TRUE(p->activate(48000, 1, 64));
    std::vector<std::vector<float>> input(2, std::vector<float>(64));
    std::vector<float*> writers{input[0].data(), input[1].data()};
    ToneSource tone(48000, 997, 0.5f);
    tone.fill(writers, 64);
    const std::vector<const float*> readers{input[0].data(), input[1].data()};
    run_on_audio_thread([&] {
        ASSERT_TRUE(p->start_processing());
        p->process_block(readers, 64);
        p->process_block(readers, 48);
        p->stop_processing();
    });
    const auto out = p->output(0);
    run.out0.assign(out.begin(), out.end());
    EXPECT_EQ(run.out0.size(), 48u);
    for (std::size_t f = 0; f < run.out0.size() && name == "Fake Clean"; ++f)
        EXPECT_EQ(run.out0[f], input[0][f]) << f;
    (void)p->save_state();
    p->deactivate();
    run.instance_clean = p->violations().empty();
    run.instance = p->violations().describe();
    return run;
}

TEST(FakeVst3, EveryBrokenRuleIsSeen) {
    ASSERT_EQ(format_of(fake_vst3_path), PluginFormat::vst3) << "told apart by its exports";
    const struct {
        const char* name;
        const char* breach;  // null: none
        bool lasting;        // seen at the instance's end, reported with the module
    } cases[] = {
        {"Fake Clean", nullptr, false},
        {"Fake Unwritten", "output sample left unwritten", false},
        {"Fake Not Finite", "output sample not finite", false},
        {"Fake False Silence", "a silence flag marks an output channel that is not silent", false},
        {"Fake Overrun", "output written past numSamples", false},
        {"Fake Keeps Stream", "the plug-in kept a reference to a state stream", true},
        {"Fake Outlives", "the plug-in object outlived the host's last reference", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = PluginFile::open(fake_vst3_path);
        const Life run = live(*file, c.name);
        file->close();
        const std::string lasting = file->violations().describe();
        if (c.breach == nullptr) {
            EXPECT_TRUE(run.instance_clean) << run.instance;
            EXPECT_TRUE(file->violations().empty()) << lasting;
        } else if (c.lasting) {
            EXPECT_TRUE(run.instance_clean) << run.instance;
            EXPECT_TRUE(file->violations().contains(c.breach)) << lasting;
        } else {
            EXPECT_NE(run.instance.find(c.breach), std::string::npos) << run.instance;
            EXPECT_TRUE(file->violations().empty()) << lasting;
        }
    }
}

}  // namespace
