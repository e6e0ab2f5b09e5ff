#include "corvellink/clock_end/status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "status_probe.hpp"

namespace corvellink::clock_end {

namespace {

constexpr std::uint64_t ns = 1;
constexpr std::uint64_t s = 1'000'000'000;
// Far enough from 0 that "an hour before now" is representable.
constexpr std::uint64_t base = 10 * one_hour_ns;

Status make_status() {
    wire::InstanceId id{};
    id[0] = 0xAB;
    return Status("Deck A", "lo", id, 960, 4800);
}

TEST(Status, StartsFromItsConfiguration) {
    Status st = make_status();
    EXPECT_EQ(st.name(), "Deck A");
    EXPECT_EQ(st.network(), "lo");
    EXPECT_EQ(st.instance()[0], 0xAB);
    EXPECT_EQ(st.leeway.load(), 960U);
    EXPECT_EQ(st.leeway_base.load(), 960U);
    EXPECT_EQ(st.leeway_ceiling.load(), 4800U);
    EXPECT_EQ(st.margin_since_claim.load(), no_margin);
    EXPECT_EQ(st.margin_since_report.load(), no_margin);
    EXPECT_EQ(st.version.load(), 0U);
    EXPECT_EQ(st.peer().address, "");
    EXPECT_EQ(st.peer().name, "");

    st.set_name("Deck B");
    st.set_network("eth0");
    wire::InstanceId other{};
    other[15] = 7;
    st.set_instance(other);
    EXPECT_EQ(st.name(), "Deck B");
    EXPECT_EQ(st.network(), "eth0");
    EXPECT_EQ(st.instance(), other);
}

TEST(Status, PeerStoresUnnamedForAnEmptyNameAndClears) {
    Status st = make_status();
    st.set_peer(wire::Name(""), net::Endpoint{net::Ipv4::of(127, 0, 0, 1), 5000});
    EXPECT_EQ(st.peer().name, "Unnamed");
    EXPECT_EQ(st.peer().address, "127.0.0.1:5000");

    st.set_peer(wire::Name("Mixer"), net::Endpoint{net::Ipv4::of(127, 0, 0, 2), 6000});
    EXPECT_EQ(st.peer().name, "Mixer");
    EXPECT_EQ(st.peer().address, "127.0.0.2:6000");

    st.clear_peer();
    EXPECT_EQ(st.peer().name, "");
    EXPECT_EQ(st.peer().address, "");
}

// Readers on several threads never see the name of one holder with the address of another,
// nor half of a name, while the claim path publishes without any lock.
TEST(Status, PeerIsReadWholeByConcurrentReaders) {
    Status st = make_status();
    const std::string long_one(64, 'a');
    const std::string long_two(40, 'b');
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> reads{0};
    auto reader = [&] {
        while (!done.load()) {
            const Peer p = st.peer();
            const bool consistent = (p.name.empty() && p.address.empty()) ||
                                    (p.name == long_one && p.address == "127.0.0.1:1") ||
                                    (p.name == long_two && p.address == "10.0.0.2:65535");
            ASSERT_TRUE(consistent) << p.name << " / " << p.address;
            reads.fetch_add(1);
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(reader);
    // On a loaded machine the readers may not have started before 20,000 rounds are over:
    // the writer goes on until they have read a while too (or ten seconds have passed).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 20000 || (reads.load() < 30000 && std::chrono::steady_clock::now() < until);
         ++i) {
        st.set_peer(wire::Name(long_one), net::Endpoint{net::Ipv4::of(127, 0, 0, 1), 1});
        st.set_peer(wire::Name(long_two), net::Endpoint{net::Ipv4::of(10, 0, 0, 2), 65535});
        st.clear_peer();
    }
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_GT(reads.load(), 0U);
}

TEST(Status, RequestsAreTakenOnceEach) {
    Status st = make_status();
    EXPECT_FALSE(st.requests.take_name());
    EXPECT_FALSE(st.requests.take_id());
    EXPECT_FALSE(st.requests.take_ask());

    EXPECT_TRUE(st.requests.put_name(wire::Name("first")));
    EXPECT_TRUE(st.requests.put_name(wire::Name("second")));  // the later one wins
    wire::InstanceId id{};
    id[3] = 9;
    EXPECT_TRUE(st.requests.put_id(id));
    const PendingAsk ask{7, settings::Ask{480, 1, true}};
    EXPECT_TRUE(st.requests.put_ask(ask));

    EXPECT_EQ(st.requests.take_name(), wire::Name("second"));
    EXPECT_EQ(st.requests.take_id(), id);
    const auto taken = st.requests.take_ask();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->sequence, 7U);
    EXPECT_EQ(taken->request, ask.request);

    EXPECT_FALSE(st.requests.take_name());
    EXPECT_FALSE(st.requests.take_id());
    EXPECT_FALSE(st.requests.take_ask());

    EXPECT_TRUE(st.requests.put_ask(ask));
    st.requests.forget_asks();
    EXPECT_FALSE(st.requests.take_ask());
}

// Runs `read` on another thread: true when it returned within ten seconds. A read that
// waits for the writer would spin until the write ends, which `finish` then does.
template <class Read, class Finish>
bool returns_while_written(Read&& read, Finish&& finish) {
    auto result = std::async(std::launch::async, std::forward<Read>(read));
    const bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    finish();
    result.get();
    return returned;
}

// The receive thread reads the id without waiting for a writer it may have preempted: with
// the record half-written it gets nothing at once; the plain read waits the write out.
TEST(Status, InstanceReadsWithAWriterHalfWay) {
    Status st = make_status();
    wire::InstanceId next{};
    next[0] = 0xCD;
    ASSERT_EQ(st.try_instance(), st.instance());

    SeqPublished<wire::InstanceId>& record = StatusProbe::instance(st);
    SeqPublishedProbe::begin_write(record);
    std::optional<wire::InstanceId> tried{next};
    EXPECT_TRUE(returns_while_written([&] { tried = st.try_instance(); },
                                      [&] { SeqPublishedProbe::end_write(record, next); }));
    EXPECT_FALSE(tried) << "half a record is no id";
    EXPECT_EQ(st.try_instance(), next);

    SeqPublishedProbe::begin_write(record);
    wire::InstanceId waited{};
    auto reader = std::async(std::launch::async, [&] { waited = st.instance(); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the plain read waits for the whole record";
    wire::InstanceId last = next;
    last[1] = 0xEF;
    SeqPublishedProbe::end_write(record, last);
    reader.get();
    EXPECT_EQ(waited, last);
}

struct LastHourCase {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pushed;  // (at, frames)
    std::uint64_t now;
    LastHour expected;
};

TEST(Status, LastHourWindow) {
    const std::vector<LastHourCase> cases = {
        {"empty", {}, base, {0, 0}},
        {"exactly one hour old stays", {{base, 480}}, base + one_hour_ns, {1, 480}},
        {"one nanosecond older goes", {{base, 480}}, base + one_hour_ns + ns, {0, 0}},
        {"later than now counts as age 0", {{base + 5 * s, 480}}, base, {1, 480}},
        {"all aged out",
         {{base, 10}, {base + s, 20}, {base + 2 * s, 30}},
         base + 2 * s + one_hour_ns + ns,
         {0, 0}},
        {"longest among the survivors only",
         {{base, 9000}, {base + s, 20}, {base + 2 * s, 300}, {base + 3 * s, 40}},
         base + s + one_hour_ns,
         {3, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Status st = make_status();
        for (const auto& [at, frames] : c.pushed)
            st.push_dropout(at, frames);
        EXPECT_EQ(st.last_hour(c.now), c.expected);
    }
}

TEST(Status, LastHourPruningIsPermanent) {
    Status st = make_status();
    st.push_dropout(base, 100);
    st.push_dropout(base + 10 * s, 50);
    EXPECT_EQ(st.last_hour(base + one_hour_ns + 5 * s), (LastHour{1, 50}));
    // Asking again for an earlier instant does not bring the pruned entry back.
    EXPECT_EQ(st.last_hour(base), (LastHour{1, 50}));
    EXPECT_EQ(st.last_hour(base + one_hour_ns + 11 * s), (LastHour{0, 0}));
    st.push_dropout(base + 2 * one_hour_ns, 7);
    EXPECT_EQ(st.last_hour(base + 2 * one_hour_ns), (LastHour{1, 7}));
}

TEST(Status, HistoryKeepsTheNewest256) {
    Status st = make_status();
    // The oldest is also the longest, so its eviction shows in `longest`.
    st.push_dropout(base, 100000);
    for (std::uint64_t i = 1; i <= max_dropout_history; ++i)
        st.push_dropout(base + i * ns, i);
    EXPECT_EQ(st.last_hour(base + s), (LastHour{256, 256}));
}

}  // namespace
}  // namespace corvellink::clock_end
