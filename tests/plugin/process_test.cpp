// The process call's timing figures around serve: host calls and the largest gap between
// played blocks for the summary, and the block allowance of irregular hosts. The clock is
// driven by the test, on a link opened on loopback without beacon ports.

#include "process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <variant>
#include <vector>

#include "corvellink/net.hpp"

namespace corvellink::plugin::test {
namespace {

constexpr std::uint64_t ms = 1'000'000;

class ProcessTiming : public ::testing::Test {
  protected:
    void SetUp() override {
        auto params = std::make_shared<LinkParams>();
        params->set_network("lo");
        auto opened =
            Running::open(48000, 2, 512, wire::InstanceId{}, "Corvel Link Stereo", {}, params, 1);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Running>>(opened))
            << std::get<std::string>(opened);
        running = std::move(std::get<std::unique_ptr<Running>>(opened));
        for (std::size_t c = 0; c < 2; ++c) {
            data[c].assign(8192 * 2, 0.0f);
            pointers[c] = data[c].data();
        }
        now = net::now_ns();
    }

    // One host call of `frames` frames, `after` nanoseconds after the previous one.
    void call(std::uint32_t frames, std::uint64_t after) {
        now += after;
        process_block(*running, now, std::span<float* const>(pointers.data(), 2), frames);
    }
    [[nodiscard]] std::uint32_t allowance() const {
        return running->counted->block_allowance.load();
    }

    std::unique_ptr<Running> running;
    std::array<std::vector<float>, 2> data;
    std::array<float*, 2> pointers{};
    std::uint64_t now = 0;
};

// 512 frames at 48 kHz last 10.67 ms; half of that is 5.33 ms.
TEST_F(ProcessTiming, RegularBlocksNeedNoAllowance) {
    for (int i = 0; i < 8; ++i)
        call(512, 10 * ms + 666'667);
    EXPECT_FALSE(running->irregular);
    EXPECT_EQ(allowance(), 0U);
    EXPECT_EQ(running->peak, 512U);
    EXPECT_EQ(running->first_block, 512U);
    EXPECT_EQ(running->host->calls.load(), 8U);
    EXPECT_EQ(running->host->gap_max_ns.load(), 10 * ms + 666'667);
}

TEST_F(ProcessTiming, AlternatingBlockSizesMakeTheLargestBlockTheAllowance) {
    call(512, 0);
    call(256, 11 * ms);
    EXPECT_TRUE(running->irregular);
    EXPECT_EQ(allowance(), 512U);
    call(512, 6 * ms);
    call(256, 11 * ms);
    EXPECT_EQ(allowance(), 512U);
}

TEST_F(ProcessTiming, CloseCallsFormABurst) {
    call(256, 0);
    call(256, 2 * ms + 600'000);  // within half of 256 frames (2.67 ms)
    EXPECT_TRUE(running->irregular);
    EXPECT_EQ(running->burst, 512U);
    EXPECT_EQ(allowance(), 512U);
    // A call at the block's own pace starts a new run; the peak stays.
    call(256, 6 * ms);
    EXPECT_EQ(running->burst, 256U);
    EXPECT_EQ(allowance(), 512U);
    EXPECT_GE(running->host->gap_max_ns.load(), 6 * ms);
}

TEST_F(ProcessTiming, AllowanceIsCappedAt8192) {
    for (int i = 0; i < 4; ++i)
        call(4096, 1000);
    EXPECT_EQ(running->peak, 16384U);
    EXPECT_EQ(allowance(), 8192U);
}

TEST_F(ProcessTiming, EmptyBlockCountsACallAndRewritesTheAllowance) {
    call(512, 0);
    call(256, 11 * ms);
    const auto clock = running->counted->read_block_clock();
    const std::uint64_t played = running->counted->play_pos.load();
    running->counted->block_allowance = 7;
    call(0, 3 * ms);
    EXPECT_EQ(running->host->calls.load(), 3U);
    EXPECT_EQ(allowance(), 512U);
    EXPECT_EQ(running->counted->read_block_clock(), clock);  // nothing stamped
    EXPECT_EQ(running->counted->play_pos.load(), played);
    // The next played block measures its gap from the last stamped one.
    call(512, 3 * ms);
    EXPECT_EQ(running->host->gap_max_ns.load(), 11 * ms);
}

TEST_F(ProcessTiming, LongBlockIsPlayedInChunksAndStampedWhole) {
    call(1536, 0);
    const auto clock = running->counted->read_block_clock();
    EXPECT_EQ(clock.block_start, 0U);
    EXPECT_EQ(clock.block_frames, 1536U);
    EXPECT_EQ(clock.block_ns, now);
    EXPECT_EQ(running->counted->play_pos.load(), 1536U);
    EXPECT_EQ(running->counted->out_pos.load(), 1536U);
}

}  // namespace
}  // namespace corvellink::plugin::test
