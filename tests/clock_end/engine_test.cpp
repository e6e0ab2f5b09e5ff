// The link engine's services with several clock ends at once: the tick service driven pass
// by pass on a clock the test moves, the receive service with a broken socket among good
// ones, and the process-wide engine while links come and go beside one that streams.

#include "clock_end/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "block_driver.hpp"
#include "clock_end/services.hpp"
#include "corvellink/clock_end/clock_end.hpp"
#include "corvellink/clock_end/serve.hpp"
#include "eventually.hpp"
#include "manual_pacer.hpp"
#include "peer.hpp"
#include "rig_config.hpp"
#include "test_host.hpp"

namespace corvellink::clock_end {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::ManualPacer;
using test::PacedHost;
using test::Peer;

constexpr std::uint32_t rate = 48000;
constexpr std::uint8_t channels = 2;
constexpr std::uint64_t wake_after_due_ns = 30'000;

std::uint64_t block_ns(std::uint32_t frames) {
    return std::uint64_t{frames} * 1'000'000'000 / rate;
}

Config tick_config() {
    Config config = test::rig_config();
    config.leeway = 960;  // a 10 s claim time-out, far beyond the test
    return config;
}

// One clock end under the tick service: its own host on the shared clock, a holder
// (optional) and the host's blocks played by hand.
struct TickEnd {
    TickEnd(const std::shared_ptr<ManualPacer>& pacer, std::uint32_t block_in, bool held,
            bool returns = false, std::optional<net::Endpoint> holder_at = std::nullopt)
        : host(std::make_shared<PacedHost>(pacer)),
          counted(make_counted(returns)),
          dev(std::make_shared<ClockEndState>(tick_config(), host, counted, std::uint16_t{0})),
          block(block_in),
          outputs(channels, std::vector<float>(block_in)),
          buffers(channels, std::vector<float>(block_in)) {
        if (net::open(0, socket)) throw std::runtime_error("socket");
        entry.emplace(dev, socket);
        if (held) {
            dev->claim.locked([&](std::optional<Claim>& claim) {
                claim = Claim{host->now_ns(), holder_at.value_or(holder.endpoint()),
                              wire::Name("holder"), 0x77};
            });
        }
    }

    static std::shared_ptr<AudioRecord> make_counted(bool returns) {
        auto made = std::make_shared<AudioRecord>(channels, incoming_ring_frames(rate));
        if (returns) made->with_out(channels, outgoing_ring_frames(rate));
        return made;
    }

    void play(std::uint64_t at_ns) {
        std::vector<std::span<float>> outs;
        std::vector<std::span<float>> bufs;
        for (std::size_t c = 0; c < channels; ++c) {
            outs.emplace_back(outputs[c]);
            bufs.emplace_back(buffers[c]);
        }
        serve(*counted, at_ns, outs, bufs);
        ++blocks;
    }

    // Every tick's position, in the order sent.
    std::vector<std::uint64_t> tick_positions() {
        std::vector<std::uint64_t> positions;
        while (auto r = holder.receive(20ms)) {
            if (const auto* tick = r->tick()) positions.push_back(tick->header.first_frame);
        }
        return positions;
    }

    std::shared_ptr<PacedHost> host;
    std::shared_ptr<AudioRecord> counted;
    std::shared_ptr<ClockEndState> dev;
    Peer holder;
    net::Socket socket;
    std::optional<TickEntry> entry;
    std::uint32_t block;
    std::uint64_t blocks = 0;
    std::vector<std::vector<float>> outputs;
    std::vector<std::vector<float>> buffers;
};

// One tick service for four clock ends: one that keeps its host's pace, one of blocks four
// times as long, one whose host stops processing after its first block, one without a
// holder. Each is ticked 30 us after its own block is due, whatever the others do.
TEST(TickService, EachClockEndIsTickedOnItsOwnBlockWhateverTheOthersDo) {
    auto pacer = std::make_shared<ManualPacer>();
    TickService service(*pacer);
    TickEnd steady(pacer, 256, true);
    TickEnd long_blocks(pacer, 1024, true);
    TickEnd stalled(pacer, 256, true);
    TickEnd unheld(pacer, 256, false);
    std::vector<TickEnd*> ends = {&steady, &long_blocks, &stalled, &unheld};
    for (TickEnd* end : ends)
        ASSERT_TRUE(service.add(*end->entry));

    const std::uint64_t start = pacer->now_ns();
    for (TickEnd* end : ends)
        end->play(start);
    std::uint64_t steady_next = start + block_ns(256);
    std::uint64_t long_next = start + block_ns(1024);
    std::uint64_t next = service.pass();
    std::size_t passes = 1;

    // 200 ms of host time: the hosts play their blocks when they are due, the service
    // runs whenever its deadline comes.
    const std::uint64_t end_ns = start + 200'000'000;
    while (pacer->now_ns() < end_ns) {
        const std::uint64_t at = std::min({next, steady_next, long_next});
        pacer->set(at);
        if (at == steady_next) {
            steady.play(at);
            steady_next += block_ns(256);
        }
        if (at == long_next) {
            long_blocks.play(at);
            long_next += block_ns(1024);
        }
        if (at >= next) {
            next = service.pass();
            ++passes;
        }
    }

    for (TickEnd* end : {&steady, &long_blocks}) {
        SCOPED_TRACE(end->block);
        const std::vector<std::uint64_t> positions = end->tick_positions();
        // One tick per block, the last one's perhaps still to come.
        ASSERT_GE(positions.size() + 1, end->blocks);
        for (std::size_t i = 0; i < positions.size(); ++i)
            ASSERT_EQ(positions[i], i * end->block);
        // Every tick left 30 us after its block was due.
        EXPECT_EQ(end->dev->stats.lag_max.load(), wake_after_due_ns);
    }
    EXPECT_EQ(stalled.tick_positions(), std::vector<std::uint64_t>{0})
        << "the stalled host's block was ticked once";
    EXPECT_TRUE(unheld.tick_positions().empty());
    // Far fewer than one look every 250 us: the stalled clock end's late looks end 5 ms
    // after its block was due.
    EXPECT_LT(passes, 400U);

    for (TickEnd* end : ends) {
        end->dev->stop.store(true);
    }
    service.pass();
    for (TickEnd* end : ends) {
        EXPECT_EQ(end->entry->ended.load(), 1U);
        service.remove(*end->entry);
        end->dev->unlink_wakers();
    }
}

// Clock ends due in one pass all get their ticks before any of them sends its returned
// audio: a clock end with much to return delays no other's tick.
TEST(TickService, EveryDueTickLeavesBeforeAnyReturnedAudio) {
    auto pacer = std::make_shared<ManualPacer>();
    TickService service(*pacer);
    Peer holder;  // one follower for all
    std::vector<std::unique_ptr<TickEnd>> ends;
    for (int i = 0; i < 4; ++i) {
        ends.push_back(std::make_unique<TickEnd>(pacer, 256, true, true, holder.endpoint()));
        ASSERT_TRUE(service.add(*ends.back()->entry));
    }
    const std::uint64_t start = pacer->now_ns();
    for (auto& end : ends)
        end->play(start);
    service.pass();  // the first ticks; each took out_pos as sent so far
    while (holder.receive(20ms)) {
    }
    for (auto& end : ends)
        end->play(start + block_ns(256));
    pacer->set(start + block_ns(256) + wake_after_due_ns);
    service.pass();

    std::vector<char> kinds;  // 't' tick, 'a' audio
    while (auto r = holder.receive(20ms)) {
        if (r->tick() != nullptr) kinds.push_back('t');
        if (r->audio() != nullptr) kinds.push_back('a');
    }
    ASSERT_EQ(std::count(kinds.begin(), kinds.end(), 't'), 4);
    ASSERT_GE(std::count(kinds.begin(), kinds.end(), 'a'), 4);
    EXPECT_EQ(std::string(kinds.begin(), kinds.begin() + 4), "tttt");

    for (auto& end : ends) {
        end->dev->stop.store(true);
    }
    service.pass();
    for (auto& end : ends) {
        service.remove(*end->entry);
        end->dev->unlink_wakers();
    }
}

// A fresh claim on an idle clock end is served at once, not after the idle second.
TEST(TickService, AWokenClockEndIsServedBeforeItsDeadline) {
    auto pacer = std::make_shared<ManualPacer>();
    TickService service(*pacer);
    TickEnd end(pacer, 256, false);
    ASSERT_TRUE(service.add(*end.entry));
    end.play(pacer->now_ns());
    const std::uint64_t idle_deadline = service.pass();
    EXPECT_GE(idle_deadline, pacer->now_ns() + 900'000'000) << "no holder: about a second";

    end.dev->claim.locked([&](std::optional<Claim>& claim) {
        claim = Claim{end.host->now_ns(), end.holder.endpoint(), wire::Name("holder"), 0x77};
    });
    end.dev->wake();
    pacer->advance(1000);
    service.pass();
    EXPECT_EQ(end.tick_positions(), std::vector<std::uint64_t>{0});

    end.dev->stop.store(true);
    service.pass();
    service.remove(*end.entry);
    end.dev->unlink_wakers();
}

// A socket that fails every read is left out of the wait and retried every millisecond;
// the other clock ends' datagrams are handled meanwhile, and the service does not spin.
TEST(RxService, ABrokenSocketDoesNotHoldUpTheOthers) {
    struct CountingHost : test::TestHost {
        bool stopping() override {
            asked.fetch_add(1);
            return TestHost::stopping();
        }
        std::atomic<std::uint64_t> asked{0};
    };
    platform::Poller poller;
    ASSERT_FALSE(platform::Poller::open(poller));
    RxService service(poller);

    auto broken_host = std::make_shared<CountingHost>();
    auto broken_dev = std::make_shared<ClockEndState>(
        test::rig_config(), broken_host, std::make_shared<AudioRecord>(2, 4096), std::uint16_t{0});
    const net::Socket no_socket;
    RxEntry broken(broken_dev, no_socket);

    auto host = std::make_shared<test::TestHost>();
    net::Socket socket;
    std::uint16_t port = 0;
    ASSERT_FALSE(net::open(0, socket));
    ASSERT_FALSE(socket.local_port(port));
    auto dev = std::make_shared<ClockEndState>(test::rig_config(), host,
                                               std::make_shared<AudioRecord>(2, 65536), port);
    RxEntry good(dev, socket);

    ASSERT_TRUE(service.add(broken));
    ASSERT_TRUE(service.add(good));
    std::atomic<bool> quit{false};
    std::thread thread([&] {
        while (!quit.load())
            service.step();
    });

    Peer sender;
    for (std::uint32_t claim = 1; claim <= 20; ++claim) {
        sender.send(wire::Control{wire::Hold{claim, 1, wire::Name("Quill"), 0, 0}},
                    {net::loopback, port});
        const auto answer = sender.receive_until(
            [&](const test::Received& r) {
                const auto* granted = r.control<wire::Granted>();
                const auto* refused = r.control<wire::Refused>();
                return (granted != nullptr && granted->claim == claim) ||
                       (refused != nullptr && refused->claim == claim);
            },
            2s);
        ASSERT_TRUE(answer) << "claim " << claim;
        if (claim == 1) {
            ASSERT_TRUE(answer->control<wire::Granted>());
        }
    }
    const std::uint64_t before = broken_host->asked.load();
    std::this_thread::sleep_for(300ms);
    // A retry every millisecond is about 300 looks; a spin would be hundreds of thousands.
    EXPECT_LT(broken_host->asked.load() - before, 3000U);
    EXPECT_GT(broken_host->asked.load(), before) << "the broken one is still retried";

    broken_dev->stop.store(true);
    dev->stop.store(true);
    broken_dev->wake();
    EXPECT_TRUE(eventually([&] { return broken.ended.load() == 1 && good.ended.load() == 1; }));
    quit.store(true);
    service.wake();
    thread.join();
    service.remove(broken);
    service.remove(good);
    broken_dev->unlink_wakers();
    dev->unlink_wakers();
}

// Links open and close on the process-wide engine while another one streams ticks to its
// holder: the services keep serving it throughout, and every closed link is let go.
TEST(Engine, LinksComeAndGoWhileAnotherKeepsTicking) {
    Peer holder;
    Peer beacons;
    auto host = std::make_shared<test::TestHost>();
    auto counted = std::make_shared<AudioRecord>(channels, incoming_ring_frames(rate));
    counted->with_out(channels, outgoing_ring_frames(rate));
    Config config = tick_config();
    config.ports = {beacons.port()};
    auto opened = open(config, counted, host);
    ASSERT_TRUE(std::holds_alternative<ClockEnd>(opened));
    ClockEnd& end = std::get<ClockEnd>(opened);
    end.dev()->claim.locked([&](std::optional<Claim>& claim) {
        claim = Claim{host->now_ns(), holder.endpoint(), wire::Name("holder"), 0x42};
    });
    test::BlockDriver driver(*host, counted, channels, 256, rate);
    driver.start();

    ASSERT_TRUE(eventually([&] { return end.dev()->stats.ticks.load() > 0; }));
    std::vector<std::weak_ptr<test::TestHost>> gone;
    const std::uint64_t blocks_before = driver.blocks();
    const std::uint64_t ticks_before = end.dev()->stats.ticks.load();
    for (int i = 0; i < 60; ++i) {
        auto other_host = std::make_shared<test::TestHost>();
        auto other = open(config, std::make_shared<AudioRecord>(channels, 4096), other_host);
        ASSERT_TRUE(std::holds_alternative<ClockEnd>(other));
        std::this_thread::sleep_for(5ms);
        other_host->request_stop();
        std::get<ClockEnd>(other).join();
        other = std::string("closed");
        gone.push_back(other_host);
    }
    const std::uint64_t blocks = driver.blocks() - blocks_before;
    const std::uint64_t ticked = end.dev()->stats.ticks.load() - ticks_before;
    // A tick per block; a loaded machine may fold a few blocks into one tick.
    EXPECT_GE(4 * ticked, blocks) << ticked << " ticks for " << blocks << " blocks";
    driver.stop();
    host->request_stop();
    end.join();
    for (const auto& weak : gone)
        EXPECT_TRUE(weak.expired());

    std::size_t ticks = 0;
    while (auto r = holder.receive(50ms)) {
        if (r->tick() != nullptr) ++ticks;
    }
    EXPECT_GE(ticks, ticked);
}

// The engine's tick threads: a session beyond one thread's share gets another, whose clock
// ends are ticked as the first thread's are; the extra thread stays until the engine ends.
std::size_t tick_threads() {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "cvlink tick") ++n;
    }
    return n;
}

std::size_t tick_threads_settled(std::size_t expected) {
    std::size_t n = 0;
    eventually([&] { return (n = tick_threads()) == expected; }, 5000ms, 1ms);
    return n;
}

TEST(Engine, ALargeSessionIsTickedByMoreThanOneThread) {
    Peer holder;
    Peer beacons;
    Config config = tick_config();
    config.ports = {beacons.port()};
    const auto open_idle = [&](std::vector<std::shared_ptr<test::TestHost>>& hosts,
                               std::vector<ClockEnd>& ends, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            hosts.push_back(std::make_shared<test::TestHost>());
            auto opened = open(config, std::make_shared<AudioRecord>(channels, 4096), hosts.back());
            ASSERT_TRUE(std::holds_alternative<ClockEnd>(opened));
            ends.push_back(std::move(std::get<ClockEnd>(opened)));
        }
    };
    const auto close_all = [](std::vector<std::shared_ptr<test::TestHost>>& hosts,
                              std::vector<ClockEnd>& ends) {
        for (auto& h : hosts)
            h->request_stop();
        for (auto& e : ends)
            e.join();
        ends.clear();
        hosts.clear();
    };

    std::vector<std::shared_ptr<test::TestHost>> first_hosts;
    std::vector<ClockEnd> first;
    open_idle(first_hosts, first, tick_shard_members);
    EXPECT_EQ(tick_threads_settled(1), 1U) << "a full share still runs on one thread";

    // The next link goes to a second thread, and is ticked there block by block.
    auto host = std::make_shared<test::TestHost>();
    auto counted = std::make_shared<AudioRecord>(channels, incoming_ring_frames(rate));
    auto opened = open(config, counted, host);
    ASSERT_TRUE(std::holds_alternative<ClockEnd>(opened));
    ClockEnd& end = std::get<ClockEnd>(opened);
    EXPECT_EQ(tick_threads_settled(2), 2U);
    end.dev()->claim.locked([&](std::optional<Claim>& claim) {
        claim = Claim{host->now_ns(), holder.endpoint(), wire::Name("holder"), 0x42};
    });
    test::BlockDriver driver(*host, counted, channels, 256, rate);
    driver.start();
    ASSERT_TRUE(eventually([&] { return end.dev()->stats.ticks.load() >= 20; }));

    // The first thread's links close, and new ones take their places on it: still two
    // threads, and the streaming link keeps its ticks meanwhile.
    close_all(first_hosts, first);
    open_idle(first_hosts, first, 8);
    EXPECT_EQ(tick_threads_settled(2), 2U);
    const std::uint64_t seen = end.dev()->stats.ticks.load();
    EXPECT_TRUE(eventually([&] { return end.dev()->stats.ticks.load() >= seen + 20; }));
    close_all(first_hosts, first);

    driver.stop();
    host->request_stop();
    end.join();
    opened = std::string("closed");
    EXPECT_EQ(tick_threads_settled(0), 0U) << "the last link ends every tick thread";

    std::size_t ticks = 0;
    while (auto r = holder.receive(50ms)) {
        if (r->tick() != nullptr) ++ticks;
    }
    EXPECT_GE(ticks, 40U);
}

}  // namespace
}  // namespace corvellink::clock_end
