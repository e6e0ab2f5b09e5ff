// The objects the host hands a VST3 plug-in, against a plug-in that misbehaves on purpose:
// state streams that move few bytes and break off, reference counts that catch a reference
// kept or released twice, and the run loop's hold on the handlers it serves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "corvellink_host/vst3_objects.hpp"

namespace {

using namespace corvellink::host;
using namespace std::chrono_literals;

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
    return bytes;
}

// Reads `stream` to its end with requests of `ask` bytes; the sizes of the calls.
std::vector<std::int32_t> read_all(HostStream& stream, std::int32_t ask,
                                   std::vector<std::uint8_t>& into) {
    std::vector<std::int32_t> sizes;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(ask));
    for (int guard = 0; guard < 1000; ++guard) {
        std::int32_t done = -1;
        if (stream.read(buffer.data(), ask, &done) != vst3::result_ok) break;
        sizes.push_back(done);
        if (done == 0) break;
        into.insert(into.end(), buffer.begin(), buffer.begin() + done);
    }
    return sizes;
}

TEST(HostStream, ReadsMoveAtMostTheCapAndEndWithZero) {
    Violations v;
    const auto bytes = counting(100);
    HostStream stream(v, bytes);
    std::vector<std::uint8_t> got;
    const auto sizes = read_all(stream, 64, got);
    EXPECT_EQ(got, bytes);
    ASSERT_EQ(sizes.size(), 7u);  // 5 x 17, 15, then the end
    EXPECT_EQ(sizes[0], 17);
    EXPECT_EQ(sizes[5], 15);
    EXPECT_EQ(sizes[6], 0);
    EXPECT_FALSE(stream.misused());
}

TEST(HostStream, BreaksOffAfterTheGivenBytes) {
    Violations v;
    const auto bytes = counting(100);
    HostStream reading(v, bytes, state_read_cap, 40);
    std::vector<std::uint8_t> got;
    (void)read_all(reading, 64, got);
    EXPECT_EQ(got.size(), 40u);
    std::uint8_t b = 0;
    std::int32_t done = 7;
    EXPECT_NE(reading.read(&b, 1, &done), vst3::result_ok);
    EXPECT_EQ(done, 0);

    HostStream writing(v, state_write_cap, 30);
    std::vector<std::uint8_t> data = counting(50);
    std::int32_t total = 0;
    while (writing.write(data.data() + total, 50 - total, &done) == vst3::result_ok) {
        EXPECT_LE(done, 23);
        total += done;
    }
    EXPECT_EQ(total, 30);
    EXPECT_EQ(writing.bytes(), counting(30));
}

// Writes land at the position: seeking back overwrites, seeking past the end is refused.
TEST(HostStream, WritesFollowSeekAndTell) {
    Violations v;
    HostStream stream(v);
    std::vector<std::uint8_t> data = counting(10);
    std::int32_t done = 0;
    ASSERT_EQ(stream.write(data.data(), 10, &done), vst3::result_ok);
    std::int64_t pos = -1;
    ASSERT_EQ(stream.seek(2, vst3::seek_set, &pos), vst3::result_ok);
    EXPECT_EQ(pos, 2);
    std::uint8_t x[2] = {0xAA, 0xBB};
    ASSERT_EQ(stream.write(x, 2, &done), vst3::result_ok);
    ASSERT_EQ(stream.tell(&pos), vst3::result_ok);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(stream.seek(-1, vst3::seek_end, &pos), vst3::result_ok);
    EXPECT_EQ(pos, 9);
    const struct {
        std::int64_t to;
        std::int32_t mode;
    } refused[] = {{11, vst3::seek_set},
                   {-1, vst3::seek_set},
                   {1, vst3::seek_end},
                   {INT64_MAX, vst3::seek_cur},
                   {0, 7}};
    for (const auto& r : refused) {
        EXPECT_EQ(stream.seek(r.to, r.mode, &pos), vst3::invalid_argument) << r.to;
    }
    auto expected = counting(10);
    expected[2] = 0xAA;
    expected[3] = 0xBB;
    EXPECT_EQ(stream.bytes(), expected);
    EXPECT_FALSE(stream.misused());
}

TEST(HostStream, MisuseIsRecordedAndRefused) {
    Violations v;
    const auto bytes = counting(8);
    std::uint8_t buffer[8] = {};
    std::int32_t done = 0;
    const std::vector<std::function<vst3::Result(HostStream&)>> misuses{
        [&](HostStream& s) { return s.read(nullptr, 4, &done); },
        [&](HostStream& s) { return s.read(buffer, -1, &done); },
        [&](HostStream& s) { return s.write(buffer, 4, &done); },  // into a reading stream
    };
    for (std::size_t i = 0; i < misuses.size(); ++i) {
        HostStream s(v, bytes);
        EXPECT_EQ(misuses[i](s), vst3::invalid_argument) << i;
        EXPECT_TRUE(s.misused()) << i;
    }
    HostStream writing(v);
    EXPECT_EQ(writing.read(buffer, 4, &done), vst3::invalid_argument);
    EXPECT_TRUE(writing.misused());
}

// A balanced object is freed at the host's release; one the plug-in still holds is reported
// and left alive, so its late calls land in live memory; a release too many is reported and
// does not wrap the count.
TEST(HostRefCount, RetireFreesOrReportsAndLeaks) {
    Violations v;
    auto balanced = std::make_unique<HostStream>(v);
    balanced->add_ref();
    balanced->release();
    retire(balanced, v, "kept");
    EXPECT_EQ(balanced, nullptr);
    EXPECT_TRUE(v.empty()) << v.describe();

    auto kept = std::make_unique<HostStream>(v);
    HostStream* raw = kept.get();
    raw->add_ref();
    retire(kept, v, "kept");
    EXPECT_EQ(kept, nullptr);
    EXPECT_TRUE(v.contains("kept"));
    EXPECT_EQ(raw->refs().count(), 1u);
    std::int64_t pos = -1;
    EXPECT_EQ(raw->tell(&pos), vst3::result_ok);  // still alive
    EXPECT_EQ(raw->release(), 0u);
    EXPECT_EQ(raw->release(), 0u);
    EXPECT_TRUE(v.contains("released more often"));
    delete raw;
}

class CountingTimer final : public vst3::ITimerHandler {
  public:
    vst3::Result query_interface(const char*, void** object) override {
        *object = nullptr;
        return vst3::no_interface;
    }
    std::uint32_t add_ref() override { return ++refs; }
    std::uint32_t release() override { return --refs; }
    void on_timer() override {
        ++ticks;
        if (on_tick) on_tick();
    }
    std::uint32_t refs = 1;
    int ticks = 0;
    std::function<void()> on_tick;
};

class CountingEvents final : public vst3::IEventHandler {
  public:
    vst3::Result query_interface(const char*, void** object) override {
        *object = nullptr;
        return vst3::no_interface;
    }
    std::uint32_t add_ref() override { return ++refs; }
    std::uint32_t release() override { return --refs; }
    void on_fd_is_set(int fd) override { seen.push_back(fd); }
    std::uint32_t refs = 1;
    std::vector<int> seen;
};

// The run loop holds a reference to each handler while it is registered, fires timers when
// due (one that unregisters itself from its tick is fine), calls the handlers of a ready
// descriptor, and at the end reports and lets go of what was left registered.
TEST(RunLoop, HoldsServesAndLetsGoOfHandlers) {
    Violations v;
    RunLoop loop(v);
    CountingTimer fast;
    CountingTimer once;
    CountingEvents events;
    ASSERT_EQ(loop.register_timer(&fast, 10), vst3::result_ok);
    ASSERT_EQ(loop.register_timer(&once, 10), vst3::result_ok);
    ASSERT_EQ(loop.register_event_handler(&events, 5), vst3::result_ok);
    EXPECT_EQ(loop.register_event_handler(&events, 5), vst3::invalid_argument);
    EXPECT_EQ(loop.register_timer(nullptr, 10), vst3::invalid_argument);
    EXPECT_EQ(fast.refs, 2u);
    EXPECT_EQ(events.refs, 2u);
    once.on_tick = [&] { EXPECT_EQ(loop.unregister_timer(&once), vst3::result_ok); };

    const auto start = RunLoop::Clock::now();
    EXPECT_TRUE(loop.fire_timers(start).has_value());
    EXPECT_EQ(fast.ticks, 0);
    const auto next = loop.fire_timers(start + 11ms);
    EXPECT_EQ(fast.ticks, 1);
    EXPECT_EQ(once.ticks, 1);
    EXPECT_EQ(once.refs, 1u);
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(*next, start + 11ms);
    (void)loop.fire_timers(start + 40ms);
    EXPECT_EQ(once.ticks, 1);

    EXPECT_EQ(loop.fds(), std::vector<int>{5});
    loop.fd_ready(5);
    loop.fd_ready(6);
    EXPECT_EQ(events.seen, std::vector<int>{5});
    EXPECT_EQ(loop.unregister_timer(&once), vst3::invalid_argument);

    // From another thread: refused and reported.
    std::thread([&] { EXPECT_NE(loop.unregister_timer(&fast), vst3::result_ok); }).join();
    EXPECT_TRUE(v.contains("off the main thread"));
    v.clear();

    EXPECT_TRUE(v.empty());
    loop.drop_all();
    EXPECT_TRUE(v.contains("timers left registered"));
    EXPECT_TRUE(v.contains("descriptors left registered"));
    EXPECT_EQ(fast.refs, 1u);
    EXPECT_EQ(events.refs, 1u);
    EXPECT_EQ(loop.registrations(), 0u);
}

// The frame hands out the run loop when the host has one, with a reference of its own.
TEST(PlugFrame, HandsOutTheRunLoopItWasGiven) {
    Violations v;
    RunLoop loop(v);
    PlugFrame with(v, &loop);
    PlugFrame without(v, nullptr);
    void* object = nullptr;
    ASSERT_EQ(with.query_interface(vst3::IRunLoop::uid.data(), &object), vst3::result_ok);
    EXPECT_EQ(object, static_cast<vst3::IRunLoop*>(&loop));
    EXPECT_EQ(loop.refs().count(), 2u);
    EXPECT_EQ(without.query_interface(vst3::IRunLoop::uid.data(), &object), vst3::no_interface);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(with.query_interface(vst3::IPlugFrame::uid.data(), &object), vst3::result_ok);
    EXPECT_EQ(with.refs().count(), 2u);
    vst3::ViewRect empty{0, 0, 0, 10};
    EXPECT_EQ(with.resize_view(nullptr, &empty), vst3::invalid_argument);
}

}  // namespace
