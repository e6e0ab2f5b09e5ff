// The sessions' lines: a session hands them over and goes on, whatever the output does; the
// writer's thread writes them all, in order, under the session's prefix.

#include "corvellink/follower/line_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvellink/follower/line_queue.hpp"

namespace corvellink::follower {
namespace {

using namespace std::chrono_literals;

TEST(LineQueue, KeepsOrderAndKindCountsWhatDidNotFitAndReusesItsSlots) {
    LineQueue q(4);
    const std::string long_line(3 * LineQueue::slot_bytes, 'x');
    std::vector<std::pair<LineKind, std::string>> got;
    const auto take = [&](LineKind k, std::string_view line) { got.emplace_back(k, line); };
    EXPECT_TRUE(q.push(LineKind::log, "one"));
    EXPECT_TRUE(q.push(LineKind::status, "two"));
    EXPECT_TRUE(q.push(LineKind::log, long_line));
    EXPECT_TRUE(q.push(LineKind::log, ""));
    EXPECT_FALSE(q.push(LineKind::log, "five"));  // full: not waited for
    EXPECT_EQ(q.lost(), 1U);
    EXPECT_EQ(q.drain(take), 4U);
    ASSERT_EQ(got.size(), 4U);
    EXPECT_EQ(got[0], std::make_pair(LineKind::log, std::string("one")));
    EXPECT_EQ(got[1], std::make_pair(LineKind::status, std::string("two")));
    EXPECT_EQ(got[2].second, long_line);
    EXPECT_EQ(got[3].second, "");
    // Around the ring many times, a thread on each side.
    got.clear();
    std::thread session([&] {
        for (int i = 0; i < 5000; ++i) {
            while (!q.push(LineKind::log, std::to_string(i)))
                std::this_thread::yield();
        }
    });
    while (got.size() < 5000) {
        q.drain(take);
        std::this_thread::yield();
    }
    session.join();
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(got[static_cast<std::size_t>(i)].second, std::to_string(i));
}

// An output that holds the writer inside its first line until let go, as a terminal that is
// not read or a disk that does not take the write.
struct StuckOutput {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool let_go = false;
    std::vector<std::string> lines;
    Output output;

    StuckOutput() {
        output.log = [this](std::string_view line) {
            std::unique_lock lock(mutex);
            lines.emplace_back(line);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return let_go; });
        };
        output.status = [this](std::string_view line) {
            const std::lock_guard lock(mutex);
            lines.emplace_back("status " + std::string(line));
        };
    }
    void wait_entered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        const std::lock_guard lock(mutex);
        let_go = true;
        changed.notify_all();
    }
};

TEST(LineWriter, ASessionNeverWaitsForTheOutput) {
    StuckOutput out;
    LineWriter writer(out.output, {"[a] ", "[b] "});
    writer.session_output(0).log("first");
    out.wait_entered();  // the writer is now held inside the output
    // Both sessions go on logging while the output is stuck: each line is handed over at
    // once. (Before, a session wrote its line itself under a lock all sessions shared.)
    const std::size_t overflow = 5;
    auto sessions = std::async(std::launch::async, [&] {
        for (std::size_t i = 0; i < LineQueue::default_slots + overflow; ++i)
            writer.session_output(1).log("b " + std::to_string(i));
        writer.session_output(0).status("pos 1\nbuffered 2");
        writer.session_output(0).log("second");
    });
    const bool returned = sessions.wait_for(30s) == std::future_status::ready;
    out.release();
    ASSERT_TRUE(returned) << "a session waited for the stuck output";
    writer.finish();

    ASSERT_GE(out.lines.size(), 4U);
    EXPECT_EQ(out.lines[0], "[a] first");
    const auto at = [&](const std::string& line) {
        return std::find(out.lines.begin(), out.lines.end(), line) - out.lines.begin();
    };
    const auto end = static_cast<std::ptrdiff_t>(out.lines.size());
    EXPECT_LT(at("status [a] pos 1\n[a] buffered 2"), at("[a] second"));
    EXPECT_LT(at("[a] second"), end);
    EXPECT_LT(at("[b] b 0"), at("[b] b 63"));
    EXPECT_EQ(at("[b] b 64"), end) << "more than a queue holds while stuck is dropped";
    EXPECT_LT(at("[b] " + std::to_string(overflow) + " lines not written: the writing fell behind"),
              end);
}

TEST(LineWriter, WritesEverythingBeforeItFinishes) {
    std::vector<std::string> lines;
    Output output;
    output.log = [&](std::string_view line) { lines.emplace_back(line); };
    LineWriter writer(output, {""});
    for (int i = 0; i < 10; ++i)
        writer.session_output(0).log(std::to_string(i));
    EXPECT_FALSE(writer.session_output(0).status) << "no status line where the output has none";
    writer.finish();
    ASSERT_EQ(lines.size(), 10U);
    EXPECT_EQ(lines.front(), "0");
    EXPECT_EQ(lines.back(), "9");
    EXPECT_EQ(prefixed("[x] ", "a\nb"), "[x] a\n[x] b");
}

}  // namespace
}  // namespace corvellink::follower
