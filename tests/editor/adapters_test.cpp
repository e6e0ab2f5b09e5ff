// The network list cache: enumerated on first use, then at most every 3 s.

#include "editor/adapters.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace corvellink::plugin::editor::test {
namespace {

using namespace std::chrono_literals;

TEST(Adapters, EnumeratesFirstThenEveryThreeSeconds) {
    int calls = 0;
    Adapters adapters([&calls] {
        ++calls;
        return std::vector<net::Network>{
            {"en" + std::to_string(calls), net::Ipv4::of(10, 0, 0, 1)}};
    });
    const Adapters::Clock::time_point t0{123s};

    EXPECT_EQ(adapters.get(t0).at(0).interface, "en1");
    EXPECT_EQ(adapters.get(t0 + 2999ms).at(0).interface, "en1");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(adapters.get(t0 + 3s).at(0).interface, "en2");  // 3 whole seconds
    EXPECT_EQ(adapters.get(t0 + 5s).at(0).interface, "en2");  // counted from the refresh
    EXPECT_EQ(adapters.get(t0 + 6s).at(0).interface, "en3");
    EXPECT_EQ(calls, 3);
}

TEST(Adapters, AnEmptyListIsCachedToo) {
    int calls = 0;
    Adapters adapters([&calls] {
        ++calls;
        return std::vector<net::Network>{};
    });
    const Adapters::Clock::time_point t0{1s};
    EXPECT_TRUE(adapters.get(t0).empty());
    EXPECT_TRUE(adapters.get(t0 + 1s).empty());
    EXPECT_EQ(calls, 1);
}

TEST(Adapters, DefaultEnumeratesTheSystemsNetworks) {
    Adapters adapters;
    EXPECT_EQ(adapters.get(), net::networks());
}

}  // namespace
}  // namespace corvellink::plugin::editor::test
