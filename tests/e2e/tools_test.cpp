// Which programs and plug-in the self-test runs: the build's from the build's corvel-selftest,
// the installed ones from an installed corvel-selftest.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvellink/selftest/rig.hpp"

namespace corvellink::selftest {
namespace {

TEST(SelftestTools, TheBuildsProgramRunsTheBuildsTools) {
    for (const Face face : {Face::clap, Face::vst3}) {
        const Tools built = Tools::built(face);
        const Tools t = Tools::for_program(CORVELLINK_TEST_SELFTEST, face);
        EXPECT_EQ(t.host, built.host);
        EXPECT_EQ(t.follow, built.follow);
        EXPECT_EQ(t.plugin, built.plugin);
        // The build's plug-in, not an installed one elsewhere.
        EXPECT_TRUE(std::filesystem::exists(t.plugin)) << t.plugin;
    }
}

TEST(SelftestTools, AnInstalledProgramRunsTheToolsInstalledBesideIt) {
    const std::filesystem::path clap = CORVELLINK_TEST_INSTALLED_CLAP;
    const std::filesystem::path vst3 = CORVELLINK_TEST_INSTALLED_VST3;
    const auto under_prefix = [](const std::filesystem::path& folder, const char* prefix) {
        return folder.is_absolute() ? folder : prefix / folder;
    };
    struct Case {
        const char* program;
        const char* prefix;
    };
    for (const Case& c : {Case{"/usr/bin/corvel-selftest", "/usr"},
                          Case{"/opt/corvel/bin/corvel-selftest", "/opt/corvel"},
                          Case{"/usr/local/bin/../bin/corvel-selftest", "/usr/local"}}) {
        SCOPED_TRACE(c.program);
        const std::filesystem::path bin = std::string(c.prefix) + "/bin";
        const Tools t = Tools::for_program(c.program, Face::clap);
        EXPECT_EQ(t.host, (bin / "corvel-host").string());
        EXPECT_EQ(t.follow, (bin / "corvel-follow").string());
        EXPECT_EQ(t.plugin, (under_prefix(clap, c.prefix) / "corvellink.clap").string());
        EXPECT_EQ(Tools::for_program(c.program, Face::vst3).plugin,
                  (under_prefix(vst3, c.prefix) / "corvellink.vst3").string());
    }
}

}  // namespace
}  // namespace corvellink::selftest
