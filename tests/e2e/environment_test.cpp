// The environment the self-test and the host tests give the programs they start: the settings
// win over what this process has, and nothing else of it is lost.

#include "corvellink/child/environment.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace corvellink::child {
namespace {

// Checks the two steps that prepare a child's environment and arguments: environment_with merges
// inherited NAME=value entries with settings, and exec_list turns strings into a null-terminated
// pointer array of the kind exec calls take.
TEST(ChildEnvironment, SettingsReplaceInheritedEntriesOfTheirNameOnly) {
    struct Case {
        const char* what;
        std::vector<const char*> inherited;
        std::vector<std::string> settings;
        std::vector<std::string> expected;
    };
    // Order counts in the comparison: A=1, B=2 with the setting A=9 gives B=2, A=9, because the
    // old entry goes and the setting lands at the end.
    const std::vector<Case> cases{
        {"nothing set", {"A=1", "B=2"}, {}, {"A=1", "B=2"}},
        {"a new name is added", {"A=1"}, {"B=2"}, {"A=1", "B=2"}},
        {"a name set replaces its entry", {"A=1", "B=2"}, {"A=9"}, {"B=2", "A=9"}},
        {"a name that begins another stays apart", {"AB=1", "A=2"}, {"A=9"}, {"AB=1", "A=9"}},
        {"the same prefix with a shorter name", {"A=1"}, {"AB=9"}, {"A=1", "AB=9"}},
        {"an empty value replaces too", {"A=1"}, {"A="}, {"A="}},
        {"an entry without '=' is passed on", {"ODD", "A=1"}, {"B=2"}, {"ODD", "A=1", "B=2"}},
        {"the later of two settings wins", {"A=1"}, {"A=2", "A=3"}, {"A=3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<const char*> inherited = c.inherited;
        // No length is passed, so this null marks where the inherited list ends.
        inherited.push_back(nullptr);
        EXPECT_EQ(environment_with(inherited.data(), c.settings), c.expected);
    }
    // A null list counts as an empty environment.
    EXPECT_EQ(environment_with(nullptr, std::vector<std::string>{"A=1"}),
              std::vector<std::string>{"A=1"});
}

TEST(ChildEnvironment, ExecListPointsAtEveryTextAndEndsWithNull) {
    std::vector<std::string> texts{"prog", "--x", ""};
    const std::vector<char*> list = exec_list(texts);
    ASSERT_EQ(list.size(), 4u);
    // Compares addresses, not characters: the list borrows the strings' own storage, so texts must
    // outlive it unchanged.
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(list[i], texts[i].data());
    EXPECT_EQ(list[3], nullptr);
    EXPECT_STREQ(list[1], "--x");
}

}  // namespace
}  // namespace corvellink::child
