#include "corvellink/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "corvellink/platform/interfaces.hpp"
#include "gtest/gtest.h"
#include "throttled_loopback.hpp"

namespace corvellink::net {
namespace {

using namespace std::chrono_literals;

// --- Hand-made interface lists -------------------------------------------------------

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    // Interface entries hold addresses as bare 32-bit values, so the Ipv4 wrapper is taken off
    // again.
    return Ipv4::of(a, b, c, d).value;
}

// Leaving out the broadcast describes a loopback or point-to-point link, which has none.
InterfaceEntry v4(std::string name, std::uint32_t address,
                  std::optional<std::uint32_t> broadcast = std::nullopt) {
    return InterfaceEntry{std::move(name), address, broadcast};
}

// An entry of another family (link layer, IPv6): a name and no address.
InterfaceEntry other(std::string name) {
    return InterfaceEntry{std::move(name), {}, {}};
}

// Roughly what a Linux machine lists: link-layer entries first, then IPv4, then IPv6.
std::vector<InterfaceEntry> typical_machine() {
    // One name appears in several entries, so an entry is not the same thing as an interface. The
    // 192.168 address is listed before the 10.0 one, which lets the beacon test tell listing order
    // from numeric order.
    return {
        other("lo"),
        other("eth0"),
        other("wlan0"),
        v4("lo", ip(127, 0, 0, 1)),
        v4("eth0", ip(192, 168, 1, 20), ip(192, 168, 1, 255)),
        v4("wlan0", ip(10, 0, 0, 7), ip(10, 0, 255, 255)),
        other("lo"),
        other("eth0"),
    };
}

Network net(std::string name, std::uint32_t address) {
    return Network{std::move(name), Ipv4{address}};
}

// --- networks --------------------------------------------------------------------------

struct NetworksCase {
    const char* what;
    std::vector<InterfaceEntry> interfaces;
    std::vector<Network> expected;
};

TEST(Networks, FiltersSortsAndKeepsLowestAddressPerInterface) {
    const std::vector<NetworksCase> cases = {
        {"nothing listed", {}, {}},
        {"typical machine",
         typical_machine(),
         {net("eth0", ip(192, 168, 1, 20)), net("wlan0", ip(10, 0, 0, 7))}},
        {"two addresses on one interface give the lower one",
         {v4("eth0", ip(192, 168, 1, 30), ip(192, 168, 1, 255)),
          v4("eth0", ip(192, 168, 1, 4), ip(192, 168, 1, 255))},
         {net("eth0", ip(192, 168, 1, 4))}},
        {"address order is numeric, not textual",
         {v4("eth0", ip(10, 0, 0, 100), ip(10, 0, 0, 255)),
          v4("eth0", ip(10, 0, 0, 20), ip(10, 0, 0, 255)),
          v4("eth0", ip(9, 255, 255, 255), ip(9, 255, 255, 254))},
         {net("eth0", ip(9, 255, 255, 255))}},
        {"IPv6-only interface is not listed",
         {other("wg0"), other("wg0"), v4("eth0", ip(10, 1, 2, 3), ip(10, 1, 2, 255))},
         {net("eth0", ip(10, 1, 2, 3))}},
        {"no broadcast address (loopback, point-to-point) is not listed",
         {v4("lo", ip(127, 0, 0, 1)), v4("ppp0", ip(100, 64, 0, 2))},
         {}},
        {"broadcast equal to own address is not listed",
         {v4("eth1", ip(172, 16, 0, 1), ip(172, 16, 0, 1)),
          v4("eth1", ip(172, 16, 0, 9), ip(172, 16, 0, 255))},
         {net("eth1", ip(172, 16, 0, 9))}},
        {"names sort bytewise: upper case before lower, shorter prefix first",
         {v4("eth0", ip(10, 0, 0, 1), ip(10, 0, 0, 255)),
          v4("Eth0", ip(10, 0, 1, 1), ip(10, 0, 1, 255)),
          v4("eth", ip(10, 0, 2, 1), ip(10, 0, 2, 255)),
          v4("en\xc3\xa9", ip(10, 0, 3, 1), ip(10, 0, 3, 255))},
         {net("Eth0", ip(10, 0, 1, 1)), net("en\xc3\xa9", ip(10, 0, 3, 1)),
          net("eth", ip(10, 0, 2, 1)), net("eth0", ip(10, 0, 0, 1))}},
        {"the same interface listed apart still appears once",
         {v4("b", ip(10, 0, 0, 9), ip(10, 0, 0, 255)), v4("a", ip(10, 1, 0, 1), ip(10, 1, 0, 255)),
          v4("b", ip(10, 0, 0, 3), ip(10, 0, 0, 255))},
         {net("a", ip(10, 1, 0, 1)), net("b", ip(10, 0, 0, 3))}},
    };
    for (const auto& c : cases) {
        // Compares whole vectors, so the order of the result counts as much as its content.
        EXPECT_EQ(networks(c.interfaces), c.expected) << c.what;
    }
}

// --- beacon_targets ------------------------------------------------------------------------

struct TargetsCase {
    const char* what;
    // An empty name selects all networks; otherwise it must equal an interface name in full.
    std::string network;
    std::vector<InterfaceEntry> interfaces;
    std::vector<Ipv4> expected;
};

TEST(BeaconTargets, FollowTheChosenNetwork) {
    const Ipv4 lo = loopback;
    const Ipv4 all = limited_broadcast;
    const std::vector<TargetsCase> cases = {
        {"all networks, nothing listed", "", {}, {lo, all}},
        {"all networks, one Ethernet interface",
         "",
         {v4("eth0", ip(192, 168, 1, 20), ip(192, 168, 1, 255))},
         {lo, all, Ipv4::of(192, 168, 1, 255)}},
        {"all networks keep the system's order, not a sorted one",
         "",
         typical_machine(),
         {lo, all, Ipv4::of(192, 168, 1, 255), Ipv4::of(10, 0, 255, 255)}},
        {"a broadcast shared by two interfaces appears once",
         "",
         {v4("eth0", ip(10, 0, 0, 1), ip(10, 0, 0, 255)),
          v4("br0", ip(10, 0, 0, 2), ip(10, 0, 0, 255))},
         {lo, all, Ipv4::of(10, 0, 0, 255)}},
        {"a broadcast equal to the limited broadcast is not repeated",
         "",
         {v4("eth0", ip(10, 0, 0, 1), ip(255, 255, 255, 255))},
         {lo, all}},
        {"no IPv6, no broadcast-less, no self-broadcast entries",
         "",
         {other("wg0"), v4("ppp0", ip(100, 64, 0, 2)), v4("x", ip(10, 9, 9, 9), ip(10, 9, 9, 9))},
         {lo, all}},
        {"one interface by name, each of its broadcasts",
         "eth0",
         {v4("wlan0", ip(10, 0, 0, 7), ip(10, 0, 255, 255)),
          v4("eth0", ip(192, 168, 1, 20), ip(192, 168, 1, 255)),
          v4("eth0", ip(172, 16, 0, 1), ip(172, 16, 255, 255)),
          v4("eth0", ip(192, 168, 1, 21), ip(192, 168, 1, 255))},
         {Ipv4::of(192, 168, 1, 255), Ipv4::of(172, 16, 255, 255)}},
        {"a name no interface has gives nothing", "eth7", typical_machine(), {}},
        {"a name is matched exactly, not as a prefix", "eth", typical_machine(), {}},
        {"lo is loopback alone", "lo", typical_machine(), {lo}},
        {"lo is loopback even when lo claims a broadcast",
         "lo",
         {v4("lo", ip(127, 0, 0, 1), ip(127, 255, 255, 255))},
         {lo}},
        {"lo with nothing listed", "lo", {}, {lo}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(beacon_targets(c.network, c.interfaces), c.expected) << c.what;
    }
}

// --- The real machine --------------------------------------------------------------------

TEST(RealInterfaces, ListingHasLoopbackAndFiltersHold) {
    const auto listed = platform::list_interfaces();
    ASSERT_TRUE(listed.has_value());
    const bool has_loopback = std::any_of(
        listed->begin(), listed->end(),
        [](const InterfaceEntry& e) { return e.name == "lo" && e.ipv4 == loopback.value; });
    EXPECT_TRUE(has_loopback);
    for (const auto& entry : *listed) {
        EXPECT_FALSE(entry.name.empty());
        // A broadcast without an address would be meaningless to the filters, so the listing must
        // not produce one.
        if (!entry.ipv4) {
            EXPECT_FALSE(entry.broadcast) << entry.name;
        }
    }

    const auto listed_networks = networks();
    // The call without a list looks at the system again, so the two results agree only while the
    // interfaces stay unchanged between the calls.
    EXPECT_EQ(listed_networks, networks(*listed));
    for (std::size_t i = 1; i < listed_networks.size(); ++i) {
        // Strictly less proves two things at once: the names are sorted and none appears twice.
        // Starting at index 1 makes an empty list pass.
        EXPECT_LT(listed_networks[i - 1].interface, listed_networks[i].interface);
    }

    EXPECT_EQ(beacon_targets("lo"), std::vector<Ipv4>{loopback});
    const auto all = beacon_targets("");
    // Stops the test before the two fixed indexes below could run past the end.
    ASSERT_GE(all.size(), 2U);
    EXPECT_EQ(all[0], loopback);
    EXPECT_EQ(all[1], limited_broadcast);
    EXPECT_EQ(all, beacon_targets("", *listed));
    EXPECT_TRUE(beacon_targets("no-such-interface-here").empty());
}

// --- Text forms ------------------------------------------------------------------------------

TEST(NetTextForms, DottedQuadAndPort) {
    struct Case {
        Endpoint endpoint;
        const char* address;
        const char* full;
    };
    const std::array<Case, 4> cases = {{
        {{Ipv4{}, 0}, "0.0.0.0", "0.0.0.0:0"},
        {{loopback, 27415}, "127.0.0.1", "127.0.0.1:27415"},
        {{Ipv4::of(192, 168, 1, 255), 65535}, "192.168.1.255", "192.168.1.255:65535"},
        {{limited_broadcast, 27416}, "255.255.255.255", "255.255.255.255:27416"},
    }};
    for (const auto& c : cases) {
        EXPECT_EQ(c.endpoint.address.to_string(), c.address);
        EXPECT_EQ(c.endpoint.to_string(), c.full);
    }
}

// --- Promotion -----------------------------------------------------------------------------

TEST(NetPromote, PeriodIsTruncatedAndHeldWithinBounds) {
    struct Case {
        std::uint32_t frames;
        std::uint32_t rate;
        std::uint64_t period_ns;
    };
    // The period is frames times 1,000,000,000 divided by rate, held between 200,000 and
    // 20,000,000 ns. 64 frames at 48000 give 1,333,333.3, cut to 1,333,333, while one frame gives
    // about 20,833 and is raised to the minimum. A zero rate must not be divided by and yields the
    // maximum, unless frames is zero too, which yields the minimum. The largest frame count times
    // a billion is about 4.3e18, which overflows 32 bits but fits in 64.
    const std::array<Case, 9> cases = {{
        {64, 48000, 1333333},
        {1, 48000, 200000},
        {4096, 44100, 20000000},
        {64, 0, 20000000},
        {0, 48000, 200000},
        {0, 0, 200000},
        {480, 48000, 10000000},
        {882, 44100, 20000000},
        {0xFFFFFFFF, 1, 20000000},
    }};
    for (const auto& c : cases) {
        EXPECT_EQ(promote_period_ns(c.frames, c.rate), c.period_ns)
            << c.frames << " frames at " << c.rate;
    }
}

TEST(NetPromote, AnswersWithoutAbortingAndDemoteUndoesIt) {
    // A separate thread, so that a granted promotion does not outlive this test.
    std::optional<bool> answered;
    // No scheduling policy has the value -1, so a failed query cannot pass for SCHED_OTHER.
    int policy_after_demote = -1;
    bool demoted = false;
    // The lambda writes to locals of the test by reference. They may be read only after join(),
    // which both ends the thread and makes its writes visible here.
    std::thread worker([&] {
        answered = promote(64, 48000);
        demoted = demote();
        sched_param param{};
        (void)pthread_getschedparam(pthread_self(), &policy_after_demote, &param);
    });
    worker.join();
    // Whether promotion is granted depends on the rights of the process, so either answer is
    // accepted. Demotion must succeed in both cases and leave the thread on the ordinary policy.
    EXPECT_TRUE(answered.has_value());
    EXPECT_TRUE(demoted);
    EXPECT_EQ(policy_after_demote, SCHED_OTHER);
}

// --- Clock ------------------------------------------------------------------------------------

TEST(NetClock, NowNeverGoesBackAndWaitNeverReturnsEarly) {
    std::uint64_t previous = now_ns();
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t now = now_ns();
        // Equal readings are allowed, since two calls may fall within one tick of the clock.
        ASSERT_GE(now, previous);
        previous = now;
    }

    // With a step of 0 the deadline has been reached by the time the wait begins. Lateness is not
    // checked here, because it depends on how busy the machine is.
    for (std::uint64_t step_us : {0U, 1U, 30U, 500U, 2000U, 5000U}) {
        const std::uint64_t deadline = now_ns() + step_us * 1000U;
        wait_until_ns(deadline);
        EXPECT_GE(now_ns(), deadline) << step_us << " us";
    }

    // A deadline in the past returns at once.
    const std::uint64_t before = now_ns();
    // The values are unsigned, so taking a second from a clock that has run for less would wrap
    // round to a deadline far in the future. Zero is used in that case.
    wait_until_ns(before > 1'000'000'000U ? before - 1'000'000'000U : 0);
    EXPECT_LT(now_ns() - before, 1'000'000'000U);
}

// --- Sockets ------------------------------------------------------------------------------

int int_option(int fd, int level, int name) {
    int value = -1;
    // Passed in as the room available and overwritten with the size written, so it must be set
    // before the call.
    socklen_t size = sizeof value;
    // EXPECT is needed because ASSERT returns without a value, which does not compile in a
    // function that returns int.
    EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0);
    return value;
}

std::uint16_t port_of(const Socket& socket) {
    std::uint16_t port = 0;
    EXPECT_FALSE(socket.local_port(port));
    return port;
}

// Port 0 asks the system for a free port. The caller owns the returned socket, and the port stays
// taken for as long as that socket lives.
Socket opened(std::uint16_t port = 0) {
    Socket socket;
    const auto error = open(port, socket);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(socket.valid());
    return socket;
}

TEST(NetOpen, SetsTheOptionsAndBindsASystemChosenPort) {
    const Socket socket = opened();
    const int fd = socket.fd();
    EXPECT_NE(port_of(socket), 0);
    // A flag that is on may read back as a nonzero value other than 1, so these checks compare
    // with 0.
    EXPECT_NE(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_NE(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 0);
    EXPECT_NE(int_option(fd, SOL_SOCKET, SO_BROADCAST), 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_TOS), 0xB8);
    // On Linux, setting IP_TOS also changes the socket priority. Reading 6 here therefore shows
    // that the priority was not overwritten by the line of setup that sets the TOS.
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_PRIORITY), 6);
    // Without this flag a program started by this process would inherit the descriptor and keep
    // the port taken.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size), 0);
    EXPECT_EQ(bound.sin_family, AF_INET);
    // Address zero means that the socket listens on all local interfaces, not on loopback alone.
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(0));
}

// Two clock ends must never be handed the same port: the announced port would then
// deliver one link's datagrams to the other. Many sockets make a shared port near certain
// if the system is ever allowed to pick one that is taken.
TEST(NetOpen, SystemChosenPortsAreNeverShared) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Leaves 64 descriptors for the rest of the process: a limit of 1024 gives 800 sockets, and a
    // limit of 256 gives 192. Limits of 128 or less use 64, which also keeps the unsigned
    // subtraction from wrapping.
    const std::size_t count =
        std::min<std::size_t>(800, limit.rlim_cur > 128 ? limit.rlim_cur - 64 : 64);
    // The sockets must all stay open until the count is taken. A closed one would free its port,
    // and the system could then rightly hand it out again.
    std::vector<Socket> sockets;
    std::set<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) {
        sockets.push_back(opened());
        ports.insert(port_of(sockets.back()));
    }
    // The set merges equal ports, so a single shared one makes it smaller than count.
    EXPECT_EQ(ports.size(), count);
}

TEST(NetOpen, ExplicitPortSharesWithReusersOnly) {
    const Socket first = opened();
    const std::uint16_t port = port_of(first);

    // Another socket of ours may bind it on purpose...
    const Socket second = opened(port);
    EXPECT_EQ(port_of(second), port);

    // ...but a port held by a socket without reuse is refused, and nothing is returned.
    const int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(plain, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field is still zero here, so the system picks one; the getsockname call below
    // writes the choice back into the same struct. Binding to loopback alone is enough to conflict
    // with a socket that wants the port on all addresses.
    ASSERT_EQ(bind(plain, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(plain, reinterpret_cast<sockaddr*>(&address), &size), 0);
    Socket refused;
    // The struct holds the port in network byte order, while open() takes it in host order.
    const auto error = open(ntohs(address.sin_port), refused);
    EXPECT_EQ(error, std::errc::address_in_use);
    EXPECT_FALSE(refused.valid());
    ::close(plain);
}

TEST(NetSocket, LoopbackRoundTripInBothDirections) {
    const Socket a = opened();
    const Socket b = opened();
    ASSERT_FALSE(a.set_read_timeout_ms(5000));
    ASSERT_FALSE(b.set_read_timeout_ms(5000));
    const Endpoint to_a{loopback, port_of(a)};
    const Endpoint to_b{loopback, port_of(b)};

    std::array<std::uint8_t, 1500> sent{};
    std::iota(sent.begin(), sent.end(), std::uint8_t{0});
    ASSERT_FALSE(a.send_to(sent, to_b));

    std::array<std::uint8_t, 2048> buffer{};
    std::size_t length = 0;
    Endpoint from;
    ASSERT_FALSE(b.receive_from(buffer, length, from));
    EXPECT_EQ(length, sent.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin()));
    EXPECT_EQ(from, to_a);

    // The answer goes back to where the datagram came from; the send that never waits
    // puts the same datagram on the wire.
    const std::array<std::uint8_t, 3> reply = {7, 8, 9};
    ASSERT_FALSE(b.send_now(reply, from));
    ASSERT_FALSE(a.receive_from(buffer, length, from));
    EXPECT_EQ(length, 3U);
    EXPECT_EQ(buffer[2], 9);
    EXPECT_EQ(from, to_b);

    // An empty datagram is a datagram.
    ASSERT_FALSE(a.send_to({}, to_b));
    buffer[0] = 0xEE;
    ASSERT_FALSE(b.receive_from(buffer, length, from));
    EXPECT_EQ(length, 0U);
    EXPECT_EQ(from, to_a);
}

TEST(NetSocket, LongDatagramIsCutToTheBufferAndTheNextOneIsIntact) {
    const Socket a = opened();
    const Socket b = opened();
    ASSERT_FALSE(b.set_read_timeout_ms(5000));
    const Endpoint to_b{loopback, port_of(b)};

    std::array<std::uint8_t, 100> sent{};
    // Counts from 1 to 100 so that no sent byte is zero. A zero left at index 10 of the small
    // buffer then proves that nothing was written there.
    std::iota(sent.begin(), sent.end(), std::uint8_t{1});
    ASSERT_FALSE(a.send_to(sent, to_b));
    const std::array<std::uint8_t, 2> next = {0xAB, 0xCD};
    ASSERT_FALSE(a.send_to(next, to_b));

    std::array<std::uint8_t, 16> small{};
    std::size_t length = 0;
    Endpoint from;
    // The span covers 10 of the 16 bytes, which leaves room behind it to notice an overrun.
    ASSERT_FALSE(b.receive_from(std::span(small).first(10), length, from));
    EXPECT_EQ(length, 10U);
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 10, small.begin()));
    EXPECT_EQ(small[10], 0) << "written past the span";

    // UDP drops the part that did not fit, so this read starts at the next datagram and not at
    // byte 11 of the first.
    ASSERT_FALSE(b.receive_from(small, length, from));
    EXPECT_EQ(length, 2U);
    EXPECT_EQ(small[0], 0xAB);
    EXPECT_EQ(small[1], 0xCD);
}

TEST(NetSocket, ReadTimeoutEndsAnIdleReceive) {
    const Socket socket = opened();
    ASSERT_FALSE(socket.set_read_timeout_ms(100));
    std::array<std::uint8_t, 64> buffer{};
    // Starts at a wrong value to show that a failed receive resets it to 0.
    std::size_t length = 99;
    Endpoint from;
    const auto start = std::chrono::steady_clock::now();
    const auto error = socket.receive_from(buffer, length, from);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Systems name an expired receive timeout differently, so each of these codes is accepted.
    EXPECT_TRUE(error == std::errc::resource_unavailable_try_again ||
                error == std::errc::operation_would_block || error == std::errc::timed_out)
        << error.message();
    EXPECT_EQ(length, 0U);
    // The lower bound is under the 100 ms asked for to allow for coarse timers, and the upper one
    // is wide enough for a loaded machine.
    EXPECT_GE(elapsed, 80ms);
    EXPECT_LT(elapsed, 5s);
}

TEST(NetSocket, DuplicateIsTheSameSocket) {
    const Socket original = opened();
    Socket copy;
    ASSERT_FALSE(original.duplicate(copy));
    ASSERT_TRUE(copy.valid());
    EXPECT_NE(copy.fd(), original.fd());
    EXPECT_EQ(port_of(copy), port_of(original));
    // A plain dup() clears close-on-exec on the new descriptor, so the copy has to be given the
    // flag itself.
    EXPECT_NE(fcntl(copy.fd(), F_GETFD) & FD_CLOEXEC, 0);

    // What one handle sends leaves from the shared port; what arrives can be read
    // through either, and the timeout set through one applies to both.
    const Socket peer = opened();
    ASSERT_FALSE(peer.set_read_timeout_ms(5000));
    // Set through the original, yet it guards the receive through the copy below, because the
    // timeout belongs to the shared socket and not to the descriptor.
    ASSERT_FALSE(original.set_read_timeout_ms(5000));
    const std::array<std::uint8_t, 4> bytes = {1, 2, 3, 4};
    ASSERT_FALSE(copy.send_to(bytes, Endpoint{loopback, port_of(peer)}));
    std::array<std::uint8_t, 16> buffer{};
    std::size_t length = 0;
    Endpoint from;
    ASSERT_FALSE(peer.receive_from(buffer, length, from));
    EXPECT_EQ(from.port, port_of(original));
    ASSERT_FALSE(peer.send_to(bytes, from));
    ASSERT_FALSE(copy.receive_from(buffer, length, from));
    EXPECT_EQ(length, bytes.size());

    // Closing one handle leaves the other working.
    { Socket gone = std::move(copy); }
    ASSERT_FALSE(peer.send_to(bytes, Endpoint{loopback, port_of(original)}));
    // Works because the system closes a socket only when its last descriptor goes; the moved-out
    // copy closed just its own.
    ASSERT_FALSE(original.receive_from(buffer, length, from));
    EXPECT_EQ(length, bytes.size());
}

TEST(NetSocket, MovesTransferOwnershipAndCloseOnce) {
    Socket a = opened();
    const int fd = a.fd();
    Socket b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_EQ(b.fd(), fd);

    Socket c = opened();
    // Kept because the assignment below overwrites the number, and the test then asks the system
    // about it.
    const int replaced = c.fd();
    c = std::move(b);
    EXPECT_EQ(c.fd(), fd);
    // Nothing opens a descriptor between the assignment and this check, so the number cannot have
    // been reused.
    EXPECT_EQ(fcntl(replaced, F_GETFD), -1) << "the replaced socket stays open";

    // The reference hides the self-move from compiler warnings.
    Socket& same = c;
    c = std::move(same);  // a self-move must keep the socket
    EXPECT_EQ(c.fd(), fd);
    // The stored number alone would not show that a self-move closed the descriptor, so the system
    // is asked as well.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
}

TEST(NetSocket, InvalidSocketReportsErrorsInsteadOfCrashing) {
    const Socket none;
    std::uint16_t port = 0;
    Socket copy;
    std::array<std::uint8_t, 4> buffer{};
    std::size_t length = 7;
    Endpoint from;
    EXPECT_EQ(none.local_port(port).value(), EBADF);
    EXPECT_EQ(none.duplicate(copy).value(), EBADF);
    EXPECT_FALSE(copy.valid());
    EXPECT_EQ(none.set_read_timeout_ms(10).value(), EBADF);
    EXPECT_EQ(none.send_to(buffer, Endpoint{loopback, 9}).value(), EBADF);
    EXPECT_EQ(none.send_now(buffer, Endpoint{loopback, 9}).value(), EBADF);
    EXPECT_EQ(none.receive_from(buffer, length, from).value(), EBADF);
    EXPECT_EQ(length, 0U);
}

TEST(NetSocket, WarmSendAndReceiveDoNotAllocate) {
    const Socket a = opened();
    const Socket b = opened();
    ASSERT_FALSE(b.set_read_timeout_ms(5000));
    const Endpoint to_b{loopback, port_of(b)};
    std::array<std::uint8_t, 256> bytes{};
    std::size_t length = 0;
    Endpoint from;

    const test::CountAllocations allocations;
    for (int i = 0; i < 10; ++i) {
        ASSERT_FALSE(a.send_to(bytes, to_b));
        ASSERT_FALSE(b.receive_from(bytes, length, from));
        ASSERT_FALSE(a.send_now(bytes, to_b));
        ASSERT_FALSE(b.receive_from(bytes, length, from));
    }
    static_cast<void>(a.send_to(bytes, Endpoint{loopback, 0}));  // an error path too
    EXPECT_EQ(allocations.count(), 0U);
}

// A full send buffer: on the throttled loopback the smallest buffer the system allows holds
// a few datagrams. send_now drops the rest at once; a send that may wait waits for room.
// On a thread of its own, which alone moves into that namespace.
TEST(NetSocket, SendNowDropsWhatAFullSendBufferCannotTakeAtOnce) {
    struct Outcome {
        std::string why;  // empty: it ran
        std::size_t sent = 0;
        std::size_t would_block = 0;
        std::vector<std::error_code> other;
        std::chrono::steady_clock::duration burst{};
        std::error_code waited_error;
        std::chrono::steady_clock::duration waited{};
    } out;
    std::thread([&out] {
        out.why = test::enter_throttled_loopback();
        if (!out.why.empty()) return;
        const Socket sender = opened();
        const Socket receiver = opened();  // never reads
        const int smallest = 1;
        ASSERT_EQ(setsockopt(sender.fd(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
        // A send that waits gives up after three seconds instead of hanging the test.
        timeval guard{3, 0};
        ASSERT_EQ(setsockopt(sender.fd(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard), 0);
        const std::vector<std::uint8_t> datagram(1400, 0x5A);
        const Endpoint to{loopback, port_of(receiver)};

        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 64 && out.would_block < 4; ++i) {
            const std::error_code error = sender.send_now(datagram, to);
            if (!error) {
                ++out.sent;
            } else if (error == std::errc::operation_would_block) {
                ++out.would_block;
            } else {
                out.other.push_back(error);
            }
        }
        out.burst = std::chrono::steady_clock::now() - start;

        timeval brief{0, 300'000};
        ASSERT_EQ(setsockopt(sender.fd(), SOL_SOCKET, SO_SNDTIMEO, &brief, sizeof brief), 0);
        const auto before = std::chrono::steady_clock::now();
        out.waited_error = sender.send_to(datagram, to);
        out.waited = std::chrono::steady_clock::now() - before;
    }).join();
    if (!out.why.empty()) {
        if (test::throttled_loopback_required()) FAIL() << out.why;
        GTEST_SKIP() << out.why;
    }

    EXPECT_GE(out.sent, 1U);
    EXPECT_EQ(out.would_block, 4U) << "the buffer takes only a few datagrams";
    EXPECT_TRUE(out.other.empty()) << out.other.front().message();
    EXPECT_LT(out.burst, 2500ms) << "sends that never wait; each one that waited took 3 s";
    EXPECT_TRUE(out.waited_error == std::errc::operation_would_block) << out.waited_error.message();
    EXPECT_GE(out.waited, 250ms) << "a send that may wait does, on the same full buffer";
}

}  // namespace
}  // namespace corvellink::net
