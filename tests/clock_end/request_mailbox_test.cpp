#include "corvellink/clock_end/request_mailbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"

namespace corvellink::clock_end {
namespace {

wire::InstanceId id_of(std::uint8_t n) {
    wire::InstanceId id{};
    id[0] = n;
    id[15] = static_cast<std::uint8_t>(~n);
    return id;
}

PendingAsk ask_of(std::uint32_t sequence) {
    return PendingAsk{sequence, settings::Ask{sequence * 2, 0, sequence % 2 == 1}};
}

// One step on the receive side: a request of one kind, or a fresh claim.
struct Put {
    enum class What { name, id, ask, claim } what;
    std::uint32_t n = 0;  // the name's digit, the id's byte, the ask's sequence
};

struct Taken {
    std::optional<std::string> name;
    std::optional<std::uint8_t> id;
    std::optional<std::uint32_t> ask;
};

void apply(RequestMailbox& mailbox, const Put& put) {
    switch (put.what) {
        case Put::What::name:
            ASSERT_TRUE(mailbox.put_name(wire::Name("n" + std::to_string(put.n))));
            break;
        case Put::What::id:
            ASSERT_TRUE(mailbox.put_id(id_of(static_cast<std::uint8_t>(put.n))));
            break;
        case Put::What::ask:
            ASSERT_TRUE(mailbox.put_ask(ask_of(put.n)));
            break;
        case Put::What::claim:
            mailbox.forget_asks();
            break;
    }
}

// What the chores side finds, taking the kinds in the order given.
Taken take_all(RequestMailbox& mailbox) {
    Taken taken;
    if (const auto name = mailbox.take_name()) taken.name = std::string(name->as_str());
    if (const auto id = mailbox.take_id()) {
        EXPECT_EQ(*id, id_of((*id)[0])) << "a whole id";
        taken.id = (*id)[0];
    }
    if (const auto ask = mailbox.take_ask()) {
        EXPECT_EQ(ask->request, ask_of(ask->sequence).request) << "a whole ask";
        taken.ask = ask->sequence;
    }
    return taken;
}

using W = Put::What;

TEST(RequestMailbox, NewestOfEachKindWinsAndAFreshClaimForgetsTheAsks) {
    struct Case {
        const char* what;
        std::vector<Put> puts;
        Taken expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"one of each", {{W::name, 1}, {W::id, 2}, {W::ask, 3}}, {"n1", 2, 3}},
        {"kinds interleaved, the newest of each",
         {{W::ask, 1},
          {W::name, 1},
          {W::id, 1},
          {W::name, 2},
          {W::ask, 2},
          {W::id, 7},
          {W::name, 3}},
         {"n3", 7, 2}},
        {"a claim forgets the asks before it", {{W::ask, 1}, {W::ask, 2}, {W::claim}}, {}},
        {"and keeps the ones after it",
         {{W::ask, 1}, {W::claim}, {W::ask, 2}},
         {std::nullopt, std::nullopt, 2}},
        {"but not names and ids",
         {{W::name, 1}, {W::id, 4}, {W::ask, 1}, {W::claim}},
         {"n1", 4, {}}},
        {"two claims", {{W::ask, 1}, {W::claim}, {W::ask, 2}, {W::claim}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RequestMailbox mailbox;
        for (const Put& put : c.puts)
            ASSERT_NO_FATAL_FAILURE(apply(mailbox, put));
        const Taken taken = take_all(mailbox);
        EXPECT_EQ(taken.name, c.expected.name);
        EXPECT_EQ(taken.id, c.expected.id);
        EXPECT_EQ(taken.ask, c.expected.ask);
        const Taken again = take_all(mailbox);
        EXPECT_FALSE(again.name || again.id || again.ask) << "each request is taken once";
        EXPECT_EQ(mailbox.dropped(), 0U);
    }
}

// A take drains every kind; what it drained of the others waits for their own takes, and a
// claim between the drain and the take still forgets an ask.
TEST(RequestMailbox, DrainedRequestsWaitForTheirTake) {
    RequestMailbox mailbox;
    ASSERT_TRUE(mailbox.put_name(wire::Name("kept")));
    ASSERT_TRUE(mailbox.put_ask(ask_of(5)));
    EXPECT_FALSE(mailbox.take_id());
    ASSERT_TRUE(mailbox.put_name(wire::Name("newer")));
    EXPECT_EQ(mailbox.take_name(), wire::Name("newer")) << "the newer one, put after the drain";
    ASSERT_EQ(mailbox.take_ask()->sequence, 5U);

    ASSERT_TRUE(mailbox.put_ask(ask_of(6)));
    EXPECT_FALSE(mailbox.take_name());  // drains the ask
    mailbox.forget_asks();
    EXPECT_FALSE(mailbox.take_ask()) << "drained before the claim, taken after it";
    ASSERT_TRUE(mailbox.put_ask(ask_of(7)));
    EXPECT_EQ(mailbox.take_ask()->sequence, 7U);
}

// The receive side never waits: a kind with no room drops the request and counts it, and
// one kind's flood (anyone may send Rename) leaves the others their room.
TEST(RequestMailbox, AFullShareDropsAndCountsWithoutShuttingOutTheOthers) {
    constexpr std::size_t share = RequestMailbox::per_kind;
    RequestMailbox mailbox;
    for (std::size_t i = 0; i < share; ++i)
        ASSERT_TRUE(mailbox.put_name(wire::Name("n" + std::to_string(i))));
    EXPECT_FALSE(mailbox.put_name(wire::Name("flood")));
    EXPECT_FALSE(mailbox.put_name(wire::Name("flood")));
    EXPECT_EQ(mailbox.dropped(), 2U);

    for (std::uint32_t i = 1; i <= share; ++i)
        ASSERT_TRUE(mailbox.put_ask(ask_of(i)));
    for (std::uint8_t i = 1; i <= share; ++i)
        ASSERT_TRUE(mailbox.put_id(id_of(i)));
    // Every slot is taken now.
    EXPECT_FALSE(mailbox.put_ask(ask_of(99)));
    EXPECT_FALSE(mailbox.put_id(id_of(99)));
    mailbox.count_dropped();  // a request dropped before it reached the mailbox
    EXPECT_EQ(mailbox.dropped(), 5U);

    const Taken taken = take_all(mailbox);
    EXPECT_EQ(taken.name, "n" + std::to_string(share - 1)) << "the newest that found room";
    EXPECT_EQ(taken.id, share);
    EXPECT_EQ(taken.ask, share);
    // Drained: room again, the same share as before.
    for (std::size_t i = 0; i < share; ++i)
        ASSERT_TRUE(mailbox.put_name(wire::Name("again")));
    EXPECT_FALSE(mailbox.put_name(wire::Name("again")));
}

// Many rounds take the queue's positions around its end many times.
TEST(RequestMailbox, PositionsWrapAround) {
    RequestMailbox mailbox;
    for (std::uint32_t round = 1; round <= 100; ++round) {
        SCOPED_TRACE(round);
        const std::uint32_t puts = 1 + round % RequestMailbox::per_kind;
        for (std::uint32_t k = 0; k < puts; ++k) {
            ASSERT_TRUE(mailbox.put_ask(ask_of(round * 10 + k)));
            ASSERT_TRUE(mailbox.put_id(id_of(static_cast<std::uint8_t>(round + k))));
        }
        const Taken taken = take_all(mailbox);
        EXPECT_EQ(taken.ask, round * 10 + puts - 1);
        EXPECT_EQ(taken.id, static_cast<std::uint8_t>(round + puts - 1));
    }
    EXPECT_EQ(mailbox.dropped(), 0U);
}

TEST(RequestMailbox, PutsAndTakesDoNotAllocate) {
    RequestMailbox mailbox;
    const wire::Name name("Booth 2");
    // Warm: every path once.
    ASSERT_TRUE(mailbox.put_name(name));
    (void)take_all(mailbox);

    test::CountAllocations count;
    for (std::uint32_t i = 0; i < 50; ++i) {
        (void)mailbox.put_name(name);
        (void)mailbox.put_id(id_of(3));
        (void)mailbox.put_ask(ask_of(i + 1));
        if (i % 10 == 0) mailbox.forget_asks();
        if (i % 6 == 0) {  // six of a kind between takes: some find no room
            (void)mailbox.take_name();
            (void)mailbox.take_id();
            (void)mailbox.take_ask();
        }
    }
    mailbox.count_dropped();
    EXPECT_EQ(count.count(), 0U);
    EXPECT_GT(mailbox.dropped(), 1U) << "the full paths ran too";
}

// The receive thread and the chores thread at once (and under the thread sanitizer): every
// request arrives whole, newer ones never lose to older ones, and no ask from before a claim
// is handed out once the claim is known.
TEST(RequestMailbox, OneProducerAndOneConsumerAtOnce) {
    // Not a multiple of claim_every: the last ask outlives the last claim.
    constexpr std::uint32_t requests = 200001;
    constexpr std::uint32_t claim_every = 64;
    RequestMailbox mailbox;
    std::atomic<std::uint32_t> forgotten_to{0};  // asks up to this sequence are forgotten
    std::atomic<bool> done{false};
    std::uint32_t last_put_ask = 0;
    std::uint8_t last_put_id = 0;

    std::thread producer([&] {
        for (std::uint32_t k = 1; k <= requests; ++k) {
            if (mailbox.put_ask(ask_of(k))) last_put_ask = k;
            const auto byte = static_cast<std::uint8_t>(k);
            if (mailbox.put_id(id_of(byte))) last_put_id = byte;
            if (k % claim_every == 0) {
                mailbox.forget_asks();
                forgotten_to.store(k, std::memory_order_release);
            }
            if (k % 1024 == 0) std::this_thread::yield();
        }
        done.store(true, std::memory_order_release);
    });

    std::uint32_t last_ask = 0;
    std::uint64_t taken = 0;
    bool finished = false;
    while (!finished) {
        finished = done.load(std::memory_order_acquire);
        const std::uint32_t forgotten = forgotten_to.load(std::memory_order_acquire);
        if (const auto id = mailbox.take_id()) {
            ASSERT_EQ(*id, id_of((*id)[0])) << "torn id";
        }
        if (const auto ask = mailbox.take_ask()) {
            ASSERT_EQ(ask->request, ask_of(ask->sequence).request) << "torn ask";
            ASSERT_GT(ask->sequence, last_ask) << "an older ask after a newer one";
            ASSERT_GT(ask->sequence, forgotten) << "an ask from before a known claim";
            last_ask = ask->sequence;
            ++taken;
        }
    }
    producer.join();
    EXPECT_GT(taken, 0U);
    // Everything put has been drained by the last turn; the newest is what was taken last.
    EXPECT_FALSE(mailbox.take_ask());
    if (last_put_ask > forgotten_to.load()) {
        EXPECT_EQ(last_ask, last_put_ask);
    }
    ASSERT_TRUE(mailbox.put_id(id_of(static_cast<std::uint8_t>(last_put_id + 1))));
    EXPECT_EQ(mailbox.take_id(), id_of(static_cast<std::uint8_t>(last_put_id + 1)));
}

}  // namespace
}  // namespace corvellink::clock_end
