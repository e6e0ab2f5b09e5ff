#include "corvellink/platform/send_batch.hpp"

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "corvellink/net.hpp"
#include "gtest/gtest.h"
#include "throttled_loopback.hpp"

namespace corvellink::platform {
namespace {

net::Socket opened() {
    net::Socket socket;
    EXPECT_FALSE(net::open(0, socket));
    return socket;
}

std::uint16_t port_of(const net::Socket& socket) {
    std::uint16_t port = 0;
    EXPECT_FALSE(socket.local_port(port));
    return port;
}

std::vector<std::uint8_t> datagram(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i);
    return bytes;
}

// Whatever `socket` holds now, in the order it arrived.
std::vector<std::vector<std::uint8_t>> drain(const net::Socket& socket) {
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::uint8_t> buffer(70'000);
    std::size_t length = 0;
    net::Endpoint from;
    while (!socket.receive_from(buffer, length, from))
        got.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    return got;
}

// Two receivers, datagrams for both interleaved: each gets its own, whole and in order, and
// the batch refuses only what exceeds its count or its bytes. A sent batch is empty and
// takes datagrams again; none of it allocates.
TEST(SendBatch, DatagramsLeaveWholeInOrderToTheirOwnAddresses) {
    const net::Socket sender = opened();
    const net::Socket a = opened();
    const net::Socket b = opened();
    for (const net::Socket* s : {&a, &b})
        ASSERT_FALSE(s->set_read_timeout_ms(200));
    const std::vector<std::vector<std::uint8_t>> sent = {datagram(0, 0), datagram(1400, 1),
                                                         datagram(3, 2), datagram(1, 3)};
    SendBatch batch(4, 1404);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const test::CountAllocations allocations;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const net::Socket& to = i % 2 == 0 ? a : b;
            ASSERT_TRUE(batch.add(sent[i], net::loopback.value, port_of(to)));
        }
        EXPECT_FALSE(batch.add(datagram(0, 9), net::loopback.value, port_of(a)))
            << "past its count";
        EXPECT_EQ(batch.size(), 4U);
        const SendBatch::Sent result = batch.send(sender.fd());
        EXPECT_EQ(allocations.count(), 0U);
        EXPECT_EQ(result.sent, 4U);
        EXPECT_EQ(result.full + result.failed, 0U);
        EXPECT_EQ(batch.size(), 0U);
        EXPECT_EQ(drain(a), (std::vector<std::vector<std::uint8_t>>{sent[0], sent[2]}));
        EXPECT_EQ(drain(b), (std::vector<std::vector<std::uint8_t>>{sent[1], sent[3]}));
    }

    SendBatch small(8, 100);
    EXPECT_TRUE(small.add(datagram(60, 0), net::loopback.value, port_of(a)));
    EXPECT_FALSE(small.add(datagram(41, 0), net::loopback.value, port_of(a))) << "past its bytes";
    EXPECT_TRUE(small.add(datagram(40, 0), net::loopback.value, port_of(a)));
    EXPECT_EQ(small.size(), 2U);
    EXPECT_EQ(small.send(sender.fd()).sent, 2U);
    EXPECT_EQ(drain(a).size(), 2U);
}

// A datagram the system refuses (longer than UDP carries) is dropped wherever it stands in
// the batch, and every other one still goes, in order.
TEST(SendBatch, ARefusedDatagramCostsItselfAlone) {
    const net::Socket sender = opened();
    const net::Socket to = opened();
    ASSERT_FALSE(to.set_read_timeout_ms(200));
    const std::vector<std::uint8_t> too_long(66'000, 0x11);
    struct Case {
        const char* what;
        std::vector<bool> refused;  // in batch order
    };
    const Case cases[] = {
        {"first", {true, false, false}}, {"between", {false, true, false}},
        {"last", {false, false, true}},  {"two in a row", {false, true, true, false}},
        {"all", {true, true}},
    };
    SendBatch batch(8, 4 * too_long.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<std::uint8_t>> expected;
        for (std::size_t i = 0; i < c.refused.size(); ++i) {
            const std::vector<std::uint8_t> good = datagram(10, static_cast<std::uint8_t>(i));
            if (!c.refused[i]) expected.push_back(good);
            ASSERT_TRUE(
                batch.add(c.refused[i] ? too_long : good, net::loopback.value, port_of(to)));
        }
        const SendBatch::Sent result = batch.send(sender.fd());
        EXPECT_EQ(result.sent, expected.size());
        EXPECT_EQ(result.failed, c.refused.size() - expected.size());
        EXPECT_EQ(result.full, 0U);
        EXPECT_EQ(drain(to), expected);
    }
}

// A full send buffer (the throttled loopback's smallest) takes a few datagrams of a batch:
// the rest are dropped one by one and counted as such, never waited for.
TEST(SendBatch, AFullSendBufferDropsAndCountsTheRest) {
    std::string why;
    SendBatch::Sent result;
    std::thread([&] {
        why = test::enter_throttled_loopback();
        if (!why.empty()) return;
        const net::Socket sender = opened();
        const net::Socket receiver = opened();  // never reads
        const int smallest = 1;
        ASSERT_EQ(setsockopt(sender.fd(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
        SendBatch batch(16, 16 * 1400);
        for (int i = 0; i < 16; ++i)
            ASSERT_TRUE(batch.add(datagram(1400, 0), net::loopback.value, port_of(receiver)));
        result = batch.send(sender.fd());
    }).join();
    if (!why.empty()) {
        if (test::throttled_loopback_required()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    EXPECT_GE(result.sent, 1U);
    EXPECT_GE(result.full, 1U);
    EXPECT_EQ(result.failed, 0U);
    EXPECT_EQ(result.sent + result.full, 16U);
}

}  // namespace
}  // namespace corvellink::platform
