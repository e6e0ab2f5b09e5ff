// The plug-in's log: the logger's name and level, the file named by CORVELLINK_LOG, and the
// terminate hook. The logger is made once per process, so each case runs in a child.

#include "framework/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "variants.hpp"

namespace corvellink::plugin::test {
namespace {

// A file that cannot be opened reads as an empty string, so the checks on its text fail without an
// exception.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PluginLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // In this style the child starts the test binary afresh and runs up to the death test, so
        // it gets a logger of its own.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A death test's child runs SetUp again: it takes the parent's file from the
        // environment.
        if (const char* inherited = std::getenv(path_variable)) {
            // The child has another process id and would work out another path. Returning here
            // also skips the removal below, which would delete what the parent had prepared.
            path = inherited;
            return;
        }
        path = std::filesystem::temp_directory_path() /
               ("corvellink_log_test_" + std::to_string(::getpid()) + ".log");
        std::filesystem::remove(path);
        ::setenv(path_variable, path.c_str(), 1);
    }
    void TearDown() override {
        std::filesystem::remove(path);
        ::unsetenv(path_variable);
    }
    static constexpr const char* path_variable = "CORVELLINK_LOG_TEST_FILE";
    std::filesystem::path path;
};

TEST_F(PluginLogTest, FileNamedByTheVariableIsAppendedTo) {
    {
        // The block closes the stream, so the line is in the file before the child opens it.
        std::ofstream earlier(path);
        earlier << "earlier line\n";
    }
    // The child reports through its exit status: 0 only if the logger's name and level are right.
    // The parent reads the file afterwards.
    EXPECT_EXIT(
        {
            ::setenv(log_file_variable, path.c_str(), 1);
            install_logging();
            install_logging();  // a second init changes nothing
            log_info("Corvel Link renamed: {}", "Desk");
            std::exit(
                logger()->name() == log_target && logger()->level() == spdlog::level::info ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = read_file(path);
    // `rfind` with position 0 matches only at the very start, so a file that was truncated on
    // opening fails here.
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
    EXPECT_NE(text.find("[corvellink_plugin] [info] Corvel Link renamed: Desk\n"),
              std::string::npos)
        << text;
}

TEST_F(PluginLogTest, WithoutTheVariableLinesGoToStandardError) {
    // The last argument is a regular expression matched against the child's standard error, hence
    // the escaped brackets.
    EXPECT_EXIT(
        {
            ::unsetenv(log_file_variable);
            log_info("Corvel Link latency set by its holder");  // before install: made on use
            install_logging();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[corvellink_plugin\\] \\[info\\] Corvel Link latency set by its holder");
}

TEST_F(PluginLogTest, UnwritableFileFallsBackToStandardError) {
    // /dev/null is not a directory, so opening a file below it fails for any user, root included.
    EXPECT_EXIT(
        {
            ::setenv(log_file_variable, "/dev/null/corvellink.log", 1);
            install_logging();
            log_info("Corvel Link: a silent claim freed");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "Corvel Link: a silent claim freed");
}

TEST_F(PluginLogTest, TerminateIsLoggedBeforeTheProcessEnds) {
    // No exception is being handled here, so the line carries no reason. In the second child
    // terminate is called inside a catch block, and the exception's text must follow.
    EXPECT_DEATH(
        {
            ::unsetenv(log_file_variable);
            install_logging();
            std::terminate();
        },
        "\\[corvellink_plugin\\] \\[info\\] Corvel Link: terminating");
    EXPECT_DEATH(
        {
            ::setenv(log_file_variable, path.c_str(), 1);
            install_logging();
            try {
                throw std::runtime_error("ring lost");
            } catch (...) {
                std::terminate();
            }
        },
        "");
    // The child has already died, so the line must have reached the file before the process ended.
    EXPECT_NE(read_file(path).find("Corvel Link: terminating: ring lost"), std::string::npos)
        << read_file(path);
}

// Layouts of one or two channels get a word, others spell out both counts. With 0 inputs and 1
// output the name is still "Mono", and unequal counts such as 3 and 5 each appear.
TEST(PluginLayoutName, NamedByTheChannelCounts) {
    EXPECT_EQ(layout_name(1, 1), "Mono");
    EXPECT_EQ(layout_name(2, 2), "Stereo");
    EXPECT_EQ(layout_name(4, 4), "4 inputs, 4 outputs");
    EXPECT_EQ(layout_name(8, 8), "8 inputs, 8 outputs");
    EXPECT_EQ(layout_name(16, 16), "16 inputs, 16 outputs");
    EXPECT_EQ(layout_name(0, 1), "Mono");
    EXPECT_EQ(layout_name(3, 5), "3 inputs, 5 outputs");
}

}  // namespace
}  // namespace corvellink::plugin::test
