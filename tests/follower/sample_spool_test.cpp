// The recording's samples: the session hands them over and goes on while the file's writing
// is held up, and they reach the file in order, in whole frames, the writer's error told.

#include "corvellink/follower/sample_spool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace corvellink::follower {
namespace {

using namespace std::chrono_literals;

std::vector<float> frames_from(float first, std::size_t frames, std::size_t channels) {
    std::vector<float> s(frames * channels);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = first * static_cast<float>(channels) + static_cast<float>(i);
    return s;
}

TEST(SampleSpool, EverySampleInOrderInWholeFramesAroundTheRing) {
    std::vector<float> got;
    std::size_t runs = 0;
    bool whole = true;
    {
        SampleSpool spool(7, 3, [&](std::span<const float> s) {
            whole = whole && s.size() % 3 == 0;
            ++runs;
            got.insert(got.end(), s.begin(), s.end());
        });
        // Writes larger and smaller than the ring, and a partial frame left out at the end.
        float next = 0;
        for (const std::size_t frames : {1U, 5U, 7U, 16U, 2U, 3U}) {
            spool.write(frames_from(next, frames, 3));
            next += static_cast<float>(frames);
        }
        spool.write(std::vector<float>{1e6f, 1e6f});
        spool.finish();
    }
    ASSERT_EQ(got.size(), 34U * 3U);
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<float>(i)) << i;
    EXPECT_TRUE(whole);
    EXPECT_GT(runs, 1U);
}

TEST(SampleSpool, TheSessionGoesOnWhileTheWritingIsHeldUp) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool let_go = false;
    std::size_t samples = 0;
    SampleSpool spool(100, 2, [&](std::span<const float> s) {
        std::unique_lock lock(mutex);
        samples += s.size();
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return let_go; });
    });
    spool.write(frames_from(0, 1, 2));
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });  // the writing is held inside the disk
    }
    // All the ring holds beside the frame being written goes in at once.
    auto session = std::async(std::launch::async, [&] { spool.write(frames_from(1, 99, 2)); });
    const bool returned = session.wait_for(30s) == std::future_status::ready;
    {
        const std::lock_guard lock(mutex);
        let_go = true;
        changed.notify_all();
    }
    ASSERT_TRUE(returned) << "the session waited for the held-up writing";
    EXPECT_EQ(spool.waits(), 0U);
    spool.write(frames_from(100, 150, 2));  // more than the ring: waits for room, loses nothing
    spool.finish();
    EXPECT_EQ(samples, 250U * 2U);
    EXPECT_EQ(spool.waits(), 1U);
}

TEST(SampleSpool, AWriteErrorIsToldAtTheEndAndHoldsNothingUp) {
    int calls = 0;
    SampleSpool spool(4, 1, [&](std::span<const float>) {
        ++calls;
        throw std::runtime_error("disk full");
    });
    for (int i = 0; i < 10; ++i)
        spool.write(frames_from(static_cast<float>(i), 3, 1));  // 30 frames through a ring of 4
    EXPECT_THROW(spool.finish(), std::runtime_error);
    EXPECT_EQ(calls, 1);  // nothing more reached the failed file
    EXPECT_NO_THROW(spool.finish());
}

}  // namespace
}  // namespace corvellink::follower
