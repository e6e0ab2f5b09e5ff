// Host and follower on two "machines": network namespaces of their own joined by veth pairs,
// so that beacons go to a subnet's broadcast address and the stream crosses a real interface,
// not loopback. Every address lives inside the namespaces the test makes (10.231.x.y), and
// they go with the test. Making them takes root: elsewhere these tests skip, except under
// CI=true, where a machine that cannot make them fails.

#include "corvellink/selftest/netns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "corvellink/selftest/hostile.hpp"
#include "corvellink/selftest/rig.hpp"
#include "corvellink/selftest/selftest.hpp"

namespace corvellink::selftest {
namespace {

// As the loopback tests: the programs run slower under ThreadSanitizer.
double slowdown() {
    const char* text = std::getenv("CORVELLINK_E2E_SLOWDOWN");
    const double v = text != nullptr ? std::atof(text) : 1.0;
    return std::clamp(v, 1.0, 3.0);
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

std::string problems_text(const RunResult& r) {
    std::string text;
    for (const auto& p : r.problems)
        text += "\n  " + p;
    return text;
}

// Skips where namespaces cannot be made; under CI=true that is a failure, not a skip.
#define REQUIRE_NAMESPACES()                                                           \
    do {                                                                               \
        const std::string& why = namespaces_unavailable();                             \
        if (!why.empty()) {                                                            \
            if (in_ci()) FAIL() << "CI=true, and the machine cannot do this: " << why; \
            GTEST_SKIP() << why;                                                       \
        }                                                                              \
    } while (false)

Tools launched_in(const NetNamespace& ns) {
    Tools tools = Tools::built();
    tools.launcher = ns.launcher();
    return tools;
}

// --- A stream across the link -------------------------------------------------------------

struct LinkCase {
    const char* label;
    const char* variant;
    std::uint32_t leeway_us;
    double seconds;
};

void PrintTo(const LinkCase& c, std::ostream* out) {
    *out << c.label;
}

class AcrossAVethPair : public ::testing::TestWithParam<LinkCase> {
  protected:
    void SetUp() override { REQUIRE_NAMESPACES(); }
};

// The instance beacons on its veth interface only; the follower on the far end hears it with
// --list, claims it across the link and streams the test signal: the host plays it exactly,
// frame for frame, and its input comes back under the frame numbers it was played with. Off
// loopback every datagram goes out twice, and none of the copies may show.
TEST_P(AcrossAVethPair, FoundByListStreamedExactlyAndReturned) {
    const LinkCase& c = GetParam();
    const NetNamespace host_side;
    const NetNamespace follower_side;
    join(VethEnd{&host_side, "cvhost0", "10.231.1.1/24"},
         VethEnd{&follower_side, "cvfollow0", "10.231.1.2/24"});

    RunSpec spec;
    spec.variant = c.variant;
    spec.leeway_us = c.leeway_us;
    spec.seconds = c.seconds;
    spec.margin_ms = std::min(300 * slowdown(), 500.0);
    spec.network = "cvhost0";
    spec.follower_launcher = follower_side.launcher();
    spec.dir = make_run_dir("corvel-netns");
    spec.patience = slowdown();
    const RunResult r = run(launched_in(host_side), spec);
    ASSERT_TRUE(r.ok()) << "files in " << spec.dir << problems_text(r);
    ASSERT_EQ(r.instances.size(), 1u);
    const InstanceResult& i = r.instances[0];
    const Summary& s = i.summary;
    // Heard and followed at its address on the link, and claimed from the far end's.
    EXPECT_EQ(s.json.value("address", std::string()).rfind("10.231.1.1:", 0), 0u) << s.json.dump();
    const auto holder = holder_in_log(read_text(r.host_log));
    ASSERT_TRUE(holder.has_value()) << read_text(r.host_log);
    EXPECT_EQ(holder->address, net::Ipv4::of(10, 231, 1, 2));
    EXPECT_EQ(s.missing_holes, 0u);
    EXPECT_EQ(s.missing_dry, 0u);
    ASSERT_TRUE(i.played.has_value());
    EXPECT_GT(i.played->matched, static_cast<std::uint64_t>((c.seconds - 0.5) * 48000));
    EXPECT_EQ(i.played->wrong, 0u);
    ASSERT_TRUE(i.returned.has_value());
    EXPECT_GT(i.returned->frames, static_cast<std::uint64_t>((c.seconds - 1) * 48000));
    EXPECT_EQ(i.returned->matched, i.returned->frames);
    if (!HasFailure()) std::filesystem::remove_all(spec.dir);
}

INSTANTIATE_TEST_SUITE_P(Streams, AcrossAVethPair,
                         ::testing::Values(LinkCase{"stereo_1ms", "stereo", 1000, 5},
                                           LinkCase{"ch16_20ms", "16ch", 20000, 4}),
                         [](const ::testing::TestParamInfo<LinkCase>& c) {
                             return std::string(c.param.label);
                         });

// --- Which network an instance is found on -------------------------------------------------

struct NetworkCase {
    const char* label;
    const char* network;  // the instance's
    bool on_first;        // heard by the follower on the first subnet
    bool on_second;       // and on the second
};

void PrintTo(const NetworkCase& c, std::ostream* out) {
    *out << c.label;
}

class OnItsNetwork : public ::testing::TestWithParam<NetworkCase> {
  protected:
    void SetUp() override { REQUIRE_NAMESPACES(); }
};

// A host with two interfaces on two subnets, each a veth pair to a follower's namespace of
// its own: an instance set to one of them is heard on that one and not on the other, heard at
// its address there; one set to every network is heard on both.
TEST_P(OnItsNetwork, HeardOnlyWhereItsNetworkReaches) {
    const NetworkCase& c = GetParam();
    const NetNamespace host_side;
    const NetNamespace first;
    const NetNamespace second;
    join(VethEnd{&host_side, "cvnet1", "10.231.1.1/24"},
         VethEnd{&first, "cvpeer1", "10.231.1.2/24"});
    join(VethEnd{&host_side, "cvnet2", "10.231.2.1/24"},
         VethEnd{&second, "cvpeer2", "10.231.2.2/24"});

    const std::string dir = make_run_dir("corvel-netns");
    StateFields fields;
    fields.instance_id = random_hex_id();
    fields.name = "netns " + fields.instance_id.substr(0, 8);
    fields.network = c.network;
    HostSpec host_spec;
    host_spec.state = fields;
    host_spec.network = c.network;
    Host host(launched_in(host_side), host_spec, dir);

    // Both listen at once, for three beacons' time.
    const double seconds = 3 * slowdown();
    auto on_first = std::async(std::launch::async, [&] {
        return list_instances(launched_in(first), seconds, dir, "first");
    });
    auto on_second = std::async(std::launch::async, [&] {
        return list_instances(launched_in(second), seconds, dir, "second");
    });
    const auto ours = [&](const std::vector<Found>& heard) {
        std::vector<Found> out;
        for (const Found& f : heard)
            if (f.name == fields.name) out.push_back(f);
        return out;
    };
    const std::vector<Found> heard_first = ours(on_first.get());
    const std::vector<Found> heard_second = ours(on_second.get());
    ASSERT_TRUE(host.process().running()) << host.process().err_text();
    EXPECT_EQ(host.stop(), 0) << host.process().err_text();

    ASSERT_EQ(heard_first.size(), c.on_first ? 1u : 0u) << read_text(dir + "/first.out");
    ASSERT_EQ(heard_second.size(), c.on_second ? 1u : 0u) << read_text(dir + "/second.out");
    if (c.on_first) {
        EXPECT_EQ(heard_first[0].endpoint.address, net::Ipv4::of(10, 231, 1, 1));
        EXPECT_EQ(heard_first[0].id, fields.instance_id);
    }
    if (c.on_second) {
        EXPECT_EQ(heard_second[0].endpoint.address, net::Ipv4::of(10, 231, 2, 1));
        EXPECT_EQ(heard_second[0].id, fields.instance_id);
    }
    if (!HasFailure()) std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Networks, OnItsNetwork,
                         ::testing::Values(NetworkCase{"first", "cvnet1", true, false},
                                           NetworkCase{"second", "cvnet2", false, true},
                                           NetworkCase{"every_network", "", true, true}),
                         [](const ::testing::TestParamInfo<NetworkCase>& c) {
                             return std::string(c.param.label);
                         });

}  // namespace
}  // namespace corvellink::selftest
