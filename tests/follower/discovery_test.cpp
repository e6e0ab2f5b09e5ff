// Naming the instance to follow: by any part of its name or id, candidates listed when several
// fit, and an id that beacons from several places (a host that copied a track's state, id
// included) marked in the listing and refused by --instance with what tells them apart.
// Beacons come from fake instances on 127.0.0.1 that beacon as a clock end does, only more
// often, and refuse every claim.

#include "corvellink/follower/discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvellink/follower/session.hpp"
#include "peer.hpp"

namespace corvellink::follower {
namespace {

using namespace std::chrono_literals;

wire::InstanceId id_of(const char* hex) {
    return *parse_hex_id(hex);
}

const wire::InstanceId stereo_a = id_of("1a2b0000000000000000000000000001");
const wire::InstanceId stereo_b = id_of("1a2c0000000000000000000000000002");
const wire::InstanceId desk = id_of("ffee0000000000000000000000000003");

Instance instance(const char* name, const wire::InstanceId& id, std::uint16_t port,
                  std::uint64_t nonce = 1) {
    Instance i;
    i.name = name;
    i.id = id;
    i.nonce = nonce;
    i.endpoint = {net::loopback, port};
    return i;
}

std::vector<std::uint16_t> ports(const Pick& p) {
    std::vector<std::uint16_t> out;
    if (p.instance) out.push_back(p.instance->endpoint.port);
    for (const auto& c : p.candidates)
        out.push_back(c.endpoint.port);
    return out;
}

// Each selector picks the instance on the port given, or lists the candidates on those
// ports; a whole name or id beats a part of another's.
TEST(Pick, AnyPartThatNamesOneInstance) {
    const std::vector<Instance> heard{
        instance("Corvel Link Stereo 1A2B", stereo_a, 1),
        instance("Corvel Link Stereo 1A2C", stereo_b, 2),
        instance("Desk", desk, 3),
        instance("desk left", id_of("dd000000000000000000000000000004"), 4),
        instance("Twin", id_of("77000000000000000000000000000005"), 5, 1),
        instance("Twin", id_of("77000000000000000000000000000005"), 6, 2),
    };
    struct Case {
        const char* selector;
        std::vector<std::uint16_t> ports;
        bool ambiguous;
        bool shared_id;
    };
    for (const Case& c : {
             Case{"1a2b0000000000000000000000000001", {1}, false, false},  // whole id
             Case{"1A2C0000000000000000000000000002", {2}, false, false},  // either case
             Case{"1a2b", {1}, false, false},                              // its id's start
             Case{"1A2C", {2}, false, false},
             Case{"stereo 1a2b", {1}, false, false},  // part of a name
             Case{"Stereo", {1, 2}, true, false},     // two fit
             Case{"1a2", {1, 2}, true, false},
             Case{"Desk", {3}, false, false},  // the whole name beats a part of "desk left"
             Case{"DESK", {3}, false, false},  // so does the whole name in another case
             Case{"esk", {3, 4}, true, false}, Case{"left", {4}, false, false},
             Case{"ffee", {3}, false, false},
             Case{"Twin", {5, 6}, true, true},  // one id at two places
             Case{"77000000000000000000000000000005", {5, 6}, true, true},
             Case{"Nobody", {}, false, false},
             Case{"1a2b-", {}, false, false},  // not hex: no id start, and no name has it
         }) {
        SCOPED_TRACE(c.selector);
        const Pick p = pick(heard, c.selector);
        EXPECT_EQ(ports(p), c.ports);
        EXPECT_EQ(p.instance.has_value(), c.ports.size() == 1);
        EXPECT_EQ(p.ambiguous, c.ambiguous);
        EXPECT_EQ(p.shared_id, c.shared_id);
    }
    EXPECT_EQ(places_of(heard, id_of("77000000000000000000000000000005")), 2u);
    EXPECT_EQ(places_of(heard, desk), 1u);
    EXPECT_EQ(candidate_line(heard[2]),
              "  \"Desk\"  ffee0000000000000000000000000003  127.0.0.1:3");
}

// Instances that beacon to one port on 127.0.0.1 every 100 ms, each from a socket of its own
// (the port it announces), and refuse every claim.
class FakeInstances {
  public:
    struct Spec {
        const char* name;
        wire::InstanceId id;
        std::uint64_t nonce;
    };

    FakeInstances(std::uint16_t beacon_port, std::vector<Spec> specs)
        : beacon_port_(beacon_port), specs_(std::move(specs)), peers_(specs_.size()) {
        thread_ = std::thread([this] { run(); });
    }
    ~FakeInstances() {
        quit_.store(true);
        thread_.join();
    }
    FakeInstances(const FakeInstances&) = delete;
    FakeInstances& operator=(const FakeInstances&) = delete;

    [[nodiscard]] net::Endpoint endpoint(std::size_t i) const { return peers_[i].endpoint(); }

  private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        while (!quit_.load()) {
            if (std::chrono::steady_clock::now() >= next) {
                for (std::size_t i = 0; i < specs_.size(); ++i) {
                    wire::Beacon b;
                    b.instance = specs_[i].id;
                    b.nonce = specs_[i].nonce;
                    b.rate = 48000;
                    b.port = peers_[i].port();
                    b.channels_out = 2;
                    b.channels_in = 2;
                    b.name = wire::Name(specs_[i].name);
                    peers_[i].send(wire::Control{b}, {net::loopback, beacon_port_});
                }
                next += 100ms;
            }
            for (auto& peer : peers_) {
                const auto received = peer.receive(1ms);
                if (!received) continue;
                if (const auto* hold = received->control<wire::Hold>()) {
                    peer.send(
                        wire::Control{wire::Refused{hold->claim, wire::Refused::held_by_another}},
                        received->from);
                }
            }
        }
    }

    std::uint16_t beacon_port_;
    std::vector<Spec> specs_;
    std::vector<test::Peer> peers_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

std::uint16_t free_port() {
    net::Socket socket;
    EXPECT_FALSE(net::open(0, socket));
    std::uint16_t port = 0;
    EXPECT_FALSE(socket.local_port(port));
    return port;
}

class SharedId : public ::testing::Test {
  protected:
    Options options() const {
        Options o;
        o.beacon_ports = {beacon_port_};
        o.wait_seconds = 3;
        o.realtime = false;
        return o;
    }
    Output output() {
        Output out;
        out.log = [this](std::string_view line) {
            const std::lock_guard lock(mutex_);
            log_ += std::string(line) + "\n";
        };
        return out;
    }
    [[nodiscard]] std::string log() {
        const std::lock_guard lock(mutex_);
        return log_;
    }

    const std::uint16_t beacon_port_ = free_port();
    // A track and its duplicate (one id, two instances), and another instance.
    FakeInstances fakes_{beacon_port_,
                         {{"Corvel Link Stereo 1A2B", stereo_a, 11},
                          {"Corvel Link Stereo 1A2B", stereo_a, 12},
                          {"Desk", desk, 13}}};
    const std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string log_;
};

// --list marks both places of the shared id, and says once how to tell them apart.
TEST_F(SharedId, ListingMarksTheIdHeardFromSeveralPlaces) {
    Options o = options();
    o.list = true;
    o.seconds = 1.0;
    std::vector<std::string> lines;
    EXPECT_EQ(list(o, stop_, output(), [&](std::string_view line) { lines.emplace_back(line); }),
              exit_ok);
    ASSERT_EQ(lines.size(), 3u) << log();
    const std::string tail = "\tsame id at 2 places";
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i].substr(0, lines[i].find('\t')), "Corvel Link Stereo 1A2B");
        EXPECT_TRUE(lines[i].ends_with(tail)) << lines[i];
    }
    EXPECT_TRUE(lines[2].starts_with("Desk\t")) << lines[2];
    EXPECT_FALSE(lines[2].ends_with(tail)) << lines[2];
    EXPECT_EQ(log(),
              "the id 1a2b0000000000000000000000000001 is heard from several places: --instance "
              "with it cannot tell them apart; follow one with --to ADDR:PORT, or give it an id "
              "of its own with --to ADDR:PORT --new-id HEX\n");
}

// --instance with the shared id (or the name they share) refuses with both places and what
// tells them apart; a part that names one instance alone finds it (here it refuses the
// claim: the pick is what counts).
TEST_F(SharedId, InstanceRefusesTheSharedIdAndFindsAnUnambiguousPart) {
    struct Case {
        const char* selector;
        int exit_code;
        std::vector<std::string> lines;
        const char* never;
    };
    const std::string a = fakes_.endpoint(0).to_string();
    const std::string b = fakes_.endpoint(1).to_string();
    const std::string desk_at = fakes_.endpoint(2).to_string();
    const std::string listed = "  \"Corvel Link Stereo 1A2B\"  1a2b0000000000000000000000000001  ";
    for (const Case& c : {
             Case{"1a2b0000000000000000000000000001",
                  exit_not_found,
                  {"the id 1a2b0000000000000000000000000001 is heard from 2 places, so "
                   "\"1a2b0000000000000000000000000001\" does not tell them apart; follow one "
                   "with --to ADDR:PORT, or give it an id of its own with --to ADDR:PORT "
                   "--new-id HEX:\n",
                   listed + a + "\n", listed + b + "\n"},
                  "instance not found"},
             Case{"stereo",
                  exit_not_found,
                  {"is heard from 2 places, so \"stereo\" does not tell", listed + a + "\n",
                   listed + b + "\n"},
                  "instance not found"},
             Case{"DESK",
                  exit_refused,
                  {"instance \"Desk\" ffee0000000000000000000000000003 at " + desk_at},
                  "places"},
         }) {
        SCOPED_TRACE(c.selector);
        log_.clear();
        Options o = options();
        o.instance = c.selector;
        const RunResult r = run(o, stop_, output());
        EXPECT_EQ(r.exit_code, c.exit_code) << log();
        for (const std::string& line : c.lines)
            EXPECT_NE(log().find(line), std::string::npos) << line << "\n" << log();
        EXPECT_EQ(log().find(c.never), std::string::npos) << log();
    }
}

}  // namespace
}  // namespace corvellink::follower
