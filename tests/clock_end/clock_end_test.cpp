// The whole clock end, opened as the plug-in opens it: three threads, real sockets on
// 127.0.0.1, a host driver playing blocks at a host's pace, and a scripted follower that
// claims the link, clocks its stream from the ticks, answers resend requests and collects
// the returned input. Where the point is what the link does rather than how it keeps time
// on a busy machine (the bit-exact streams, the idle tick wait) the link runs on an engine
// whose clock the test moves, the blocks played by hand on that clock.

#include "corvellink/clock_end/clock_end.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "block_driver.hpp"
#include "clock_end/engine.hpp"
#include "clock_end/open_with.hpp"
#include "corvellink/clock_end/serve.hpp"
#include "corvellink/platform/thread.hpp"
#include "eventually.hpp"
#include "manual_pacer.hpp"
#include "peer.hpp"
#include "running_link.hpp"
#include "test_host.hpp"

namespace corvellink::clock_end {
namespace {

using namespace std::chrono_literals;
using test::BlockDriver;
using test::eventually;
using test::Peer;
using test::Received;
using test::RunningLink;
using test::TestHost;

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t block = 256;

// What the follower streams: exact, distinct values per channel and frame.
float signal(std::size_t channel, std::uint64_t frame) {
    return static_cast<float>((frame % 100003) + 1) * (channel % 2 == 0 ? 1e-6f : -1e-6f);
}

// What the host feeds as the track's input.
float host_input(std::size_t channel, std::uint64_t frame) {
    return static_cast<float>(frame % 4099) * 1e-4f + static_cast<float>(channel);
}

struct FollowerStats {
    std::uint64_t first_frame = unset;
    std::uint64_t sent_to = 0;
    int resends_answered = 0;
    int dropped = 0;
    // Returned input by frame number (frames below max_returned).
    std::vector<float> returned;
    std::vector<bool> returned_present;
};

constexpr std::uint64_t max_returned = 4 * rate;

// How far beyond the tick position plus latency the follower keeps frames sent. Generous,
// so these tests show what the clock end does with a stream and not how promptly a test
// thread is scheduled on a busy machine; the follower tool's real-time behaviour is
// measured on its own.
constexpr std::uint64_t send_margin = rate / 5;

// A follower in the test's thread: claims the clock end, then keeps the frames up to the
// tick position plus the latency and two periods sent ahead, in packets of 170 frames
// numbered on the clock end's axis. Every `drop_every`-th first transmission is withheld
// (0: none); resend requests are answered with repeat packets.
class Follower {
  public:
    static constexpr std::uint32_t claim = 0x5eed;

    Follower(Peer& peer, const net::Endpoint& to, std::uint8_t channels, int drop_every)
        : peer_(peer), to_(to), channels_(channels), drop_every_(drop_every) {
        hold_.claim = claim;
        hold_.name = wire::Name("follower");
    }

    void hold() {
        peer_.send(wire::Control{hold_}, to_);
        EXPECT_TRUE(peer_.receive_control<wire::Granted>());
    }
    // As a follower does once a second.
    void renew() { peer_.send(wire::Control{hold_}, to_); }
    void release() { peer_.send(wire::Control{wire::Release{claim}}, to_); }

    void handle(const Received& r) {
        if (const auto* tick = r.tick()) {
            const auto& h = tick->header;
            const std::uint64_t want = h.first_frame + h.latency + 2ULL * h.frames + send_margin;
            if (stats.first_frame == unset) {
                // Start a little in the future, as a follower does, so the first packet
                // is never late for its block.
                stats.first_frame = h.first_frame + h.latency + h.frames + rate / 20;
                stats.sent_to = stats.first_frame;
            }
            while (stats.sent_to < want) {
                const bool drop = drop_every_ > 0 && ++packets_ % drop_every_ == 0;
                if (drop) {
                    ++stats.dropped;
                } else {
                    send_range(stats.sent_to, per_packet(), 0);
                }
                stats.sent_to += per_packet();
            }
        } else if (const auto* resend = r.control<wire::Resend>()) {
            for (std::uint64_t f = resend->from; f < resend->to; f += per_packet()) {
                send_range(f, std::min<std::uint64_t>(per_packet(), resend->to - f),
                           wire::flag_repeat);
            }
            ++stats.resends_answered;
        } else if (const auto* audio = r.audio()) {
            const auto& h = audio->header;
            if (stats.returned.empty()) {
                stats.returned.assign(max_returned * channels_, 0.0f);
                stats.returned_present.assign(max_returned, false);
            }
            for (std::uint64_t i = 0; i < h.frames && h.first_frame + i < max_returned; ++i) {
                const std::uint64_t f = h.first_frame + i;
                stats.returned_present[f] = true;
                if ((h.flags & wire::flag_silence) != 0) continue;
                for (std::size_t c = 0; c < h.channels && c < channels_; ++c) {
                    stats.returned[f * channels_ + c] = audio->samples[i * h.channels + c];
                }
            }
        }
    }

    FollowerStats stats;

  private:
    [[nodiscard]] std::size_t per_packet() const { return std::size_t{340} / channels_; }

    void send_range(std::uint64_t from, std::size_t frames, std::uint16_t flags) {
        samples_.resize(frames * channels_);
        for (std::size_t i = 0; i < frames; ++i) {
            for (std::size_t c = 0; c < channels_; ++c)
                samples_[i * channels_ + c] = signal(c, from + i);
        }
        wire::DataHeader header;
        header.channels = channels_;
        header.claim = claim;
        header.sequence = sequence_++;
        header.first_frame = from;
        header.frames = static_cast<std::uint16_t>(frames);
        header.flags = flags;
        peer_.send_audio(header, samples_, to_);
    }

    Peer& peer_;
    net::Endpoint to_;
    std::uint8_t channels_;
    int drop_every_;
    wire::Hold hold_;
    std::vector<float> samples_;
    std::uint32_t sequence_ = 0;
    int packets_ = 0;
};

// The follower on the system clock for `duration`, beside a host driver at its own pace.
FollowerStats follow(Peer& peer, const net::Endpoint& to, std::uint8_t channels,
                     std::chrono::milliseconds duration, int drop_every) {
    Follower follower(peer, to, channels, drop_every);
    follower.hold();
    const auto end = std::chrono::steady_clock::now() + duration;
    auto last_hold = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        if (std::chrono::steady_clock::now() - last_hold > 1s) {
            follower.renew();
            last_hold = std::chrono::steady_clock::now();
        }
        if (auto r = peer.receive(50ms)) follower.handle(*r);
    }
    follower.release();
    return follower.stats;
}

// Whether a datagram waits at `peer`.
bool queued(Peer& peer) {
    pollfd fd{peer.socket().fd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
}

// A whole clock end on an engine of its own whose clock the test moves: the receive
// service on its socket as ever, the tick and chores services on the test's clock, and
// the host's blocks played by hand at the host's pace on that clock, what they played
// kept. A stream through it goes in lock step with the blocks, so what it shows does not
// hang on how promptly a busy machine schedules the test's threads.
class PacedLink {
  public:
    // The tick and the chores services wait on the test's clock; the receive service not.
    static constexpr std::size_t paced_services = 2;
    static constexpr std::uint64_t period = std::uint64_t{block} * 1'000'000'000 / rate;
    static constexpr std::uint64_t wake_after_due_ns = 30'000;

    // Empty when the link runs; otherwise the reason it did not open.
    std::string open(std::uint8_t channels, std::uint32_t leeway, std::uint16_t beacon_port) {
        channels_ = channels;
        counted = std::make_shared<AudioRecord>(channels, incoming_ring_frames(rate));
        counted->with_out(channels, outgoing_ring_frames(rate));
        EngineResult engine = Engine::start(pacer, &platform::Thread::start);
        if (auto* error = std::get_if<std::string>(&engine)) return *error;
        Config config;
        config.thread_tag = "paced";
        config.name = "Link under test";
        config.network = "lo";
        config.ports = {beacon_port};
        config.rate = rate;
        config.leeway = leeway;
        config.leeway_min = 12;
        config.leeway_max = rate / 5;
        config.channels_out = channels;
        config.channels_in = channels;
        OpenResult opened =
            open_on(std::get<std::shared_ptr<Engine>>(std::move(engine)), config, counted, host);
        if (auto* error = std::get_if<std::string>(&opened)) return *error;
        end.emplace(std::move(std::get<ClockEnd>(opened)));
        outputs_.assign(channels, std::vector<float>(block));
        buffers_.assign(channels, std::vector<float>(block));
        next_block_ = pacer->now_ns();
        return {};
    }
    void close() {
        if (!end) return;
        host->request_stop();
        end->join();
        end.reset();
    }

    // One block at the time it is due, the host's input fed in, and the clock on to the
    // tick service's deadline for it, 30 us later.
    void play_block() {
        ASSERT_TRUE(pacer->run_to(next_block_, paced_services));
        std::vector<std::span<float>> outs;
        std::vector<std::span<float>> bufs;
        for (std::size_t c = 0; c < channels_; ++c) {
            for (std::uint32_t i = 0; i < block; ++i)
                outputs_[c][i] = host_input(c, frame_ + i);
            outs.emplace_back(outputs_[c]);
            bufs.emplace_back(buffers_[c]);
        }
        serve(*counted, next_block_, outs, bufs);
        for (std::uint32_t i = 0; i < block; ++i) {
            for (std::size_t c = 0; c < channels_; ++c)
                output.push_back(outputs_[c][i]);
        }
        frame_ += block;
        ASSERT_TRUE(pacer->run_to(next_block_ + wake_after_due_ns, paced_services));
        next_block_ += period;
    }

    // Returns once the receive service has handled everything sent to it before: datagrams
    // from this host reach the receiving socket in the order they were sent, and a Hold in
    // mode 0 is refused without changing anything.
    void sync() {
        const std::uint32_t id = 0x5E000000U + sync_id_++;
        probe_.send(wire::Control{wire::Hold{id, 0, wire::Name("probe"), 0, 0}}, endpoint());
        const auto answer = probe_.receive_until([&](const Received& r) {
            const auto* refused = r.control<wire::Refused>();
            return refused != nullptr && refused->claim == id;
        });
        ASSERT_TRUE(answer) << "the receive service is not answering";
    }

    [[nodiscard]] net::Endpoint endpoint() const { return {net::loopback, end->dev()->port}; }

    std::shared_ptr<test::ManualPacer> pacer = std::make_shared<test::ManualPacer>();
    std::shared_ptr<test::PacedHost> host = std::make_shared<test::PacedHost>(pacer);
    std::shared_ptr<AudioRecord> counted;
    std::optional<ClockEnd> end;
    std::vector<float> output;  // interleaved, every block played

  private:
    std::uint8_t channels_ = 2;
    std::vector<std::vector<float>> outputs_;
    std::vector<std::vector<float>> buffers_;
    std::uint64_t next_block_ = 0;
    std::uint64_t frame_ = 0;
    Peer probe_;
    std::uint32_t sync_id_ = 0;
};

// The follower in lock step with a paced link for `duration` of its clock: after each
// block it answers what the link sent, and the host plays on once the link has taken in
// what the follower sent.
FollowerStats follow(PacedLink& link, Peer& peer, std::uint8_t channels, std::uint64_t duration,
                     int drop_every) {
    Follower follower(peer, link.endpoint(), channels, drop_every);
    follower.hold();
    const std::uint64_t start = link.pacer->now_ns();
    std::uint64_t last_hold = start;
    while (link.pacer->now_ns() < start + duration) {
        if (link.pacer->now_ns() - last_hold > 1'000'000'000) {
            follower.renew();
            last_hold = link.pacer->now_ns();
        }
        link.play_block();
        while (queued(peer)) {
            if (auto r = peer.receive(1ms)) follower.handle(*r);
        }
        link.sync();
    }
    follower.release();
    return follower.stats;
}

class ClockEndLink : public ::testing::Test {
  protected:
    void open_link(std::uint8_t channels, std::uint32_t leeway) {
        channels_ = channels;
        const std::string error =
            link_.open({"e2e", beacons_.port(), channels, leeway, rate, block, host_input}, host_);
        ASSERT_TRUE(error.empty()) << error;
        counted_ = link_.counted();
        end_ = &link_.end();
        driver_ = &link_.driver();
        to_ = link_.endpoint();
    }
    void open_paced_link(std::uint8_t channels, std::uint32_t leeway) {
        channels_ = channels;
        const std::string error = paced_.open(channels, leeway, beacons_.port());
        ASSERT_TRUE(error.empty()) << error;
        counted_ = paced_.counted;
        end_ = &*paced_.end;
        to_ = paced_.endpoint();
    }

    void TearDown() override {
        link_.close();
        paced_.close();
    }

    // What the host played, interleaved.
    [[nodiscard]] std::vector<float> played_output() const {
        return driver_ != nullptr ? driver_->output() : paced_.output;
    }

    // With fades in use, the stream fades in: the chunk in which it starts plays at gain 0
    // (its look-ahead saw a gap), the next one ramps up over the fade length.
    std::uint64_t settle() const {
        const std::uint64_t fade = counted_->fade_frames.load();
        return fade == 0 ? 0 : block + fade;
    }

    // Frames of the played output from `from` on that differ from the streamed signal.
    std::size_t mismatches_from(std::uint64_t from, std::uint64_t to) const {
        const auto out = played_output();
        std::size_t bad = 0;
        for (std::uint64_t f = from; f < to && (f + 1) * channels_ <= out.size(); ++f) {
            for (std::size_t c = 0; c < channels_; ++c) {
                if (out[f * channels_ + c] != signal(c, f)) {
                    ++bad;
                    break;
                }
            }
        }
        return bad;
    }

    std::uint64_t first_bad(std::uint64_t from, std::uint64_t to) const {
        const auto out = played_output();
        for (std::uint64_t f = from; f < to && (f + 1) * channels_ <= out.size(); ++f) {
            if (out[f * channels_] != signal(0, f)) return f;
        }
        return 0;
    }

    std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
    Peer beacons_;
    Peer follower_;
    RunningLink link_;
    PacedLink paced_;
    std::shared_ptr<AudioRecord> counted_;
    ClockEnd* end_ = nullptr;
    BlockDriver* driver_ = nullptr;
    net::Endpoint to_;
    std::uint8_t channels_ = 2;
};

struct StreamCase {
    std::uint8_t channels;
    std::uint32_t leeway;  // frames
};

// Names the case in test lists; gtest's default prints the raw bytes, padding included,
// which gives a case a different name from build to build.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << int{c.channels} << " channels, leeway " << c.leeway;
}

class BitExact : public ClockEndLink, public ::testing::WithParamInterface<StreamCase> {};

// Without loss the played audio is the streamed audio, sample for sample, from the first
// frame the follower sent; before it only dry silence, which is not counted as loss. The
// stream goes in lock step with the host's blocks on the link's own clock: at a latency of
// 1 ms a machine busy elsewhere would otherwise hold the test's follower back and make
// the frames late, which is the follower's real-time behaviour and measured on its own.
TEST_P(BitExact, StreamPlaysUnchanged) {
    const auto [channels, leeway] = GetParam();
    open_paced_link(channels, leeway);
    const auto stats = follow(paced_, follower_, channels, 1'500'000'000, 0);
    ASSERT_NE(stats.first_frame, unset);
    const std::uint64_t played = counted_->play_pos.load();
    ASSERT_GT(played, stats.first_frame + rate / 2);
    EXPECT_EQ(mismatches_from(stats.first_frame + settle(), std::min(played, stats.sent_to)), 0u)
        << "first " << stats.first_frame << " sent to " << stats.sent_to << " played " << played
        << " dry " << counted_->dry_frames.load() << " first bad "
        << first_bad(stats.first_frame + settle(), std::min(played, stats.sent_to));
    EXPECT_EQ(counted_->holes_frames.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Leeways, BitExact,
                         ::testing::Values(StreamCase{2, 48}, StreamCase{2, 960},
                                           StreamCase{16, 48}, StreamCase{16, 960}));

// Packets lost on the way are asked for again and arrive before they are due: no holes.
TEST_F(ClockEndLink, LostPacketsAreResentInTime) {
    open_link(2, rate * 40 / 1000);
    const auto stats = follow(follower_, to_, 2, 2000ms, 25);
    ASSERT_GT(stats.dropped, 5);
    EXPECT_GT(stats.resends_answered, 0);
    EXPECT_GT(end_->status()->repaired.load(), 0u);
    EXPECT_EQ(counted_->holes_frames.load(), 0u);
    const std::uint64_t played = counted_->play_pos.load();
    EXPECT_EQ(mismatches_from(stats.first_frame + settle(), std::min(played, stats.sent_to)), 0u);
}

// The host's input comes back to the holder under the frame numbers it was played with.
TEST_F(ClockEndLink, InputReturnsUnderPlayedFrameNumbers) {
    open_link(2, 48);
    const auto stats = follow(follower_, to_, 2, 1500ms, 0);
    std::size_t seen = 0;
    std::size_t bad = 0;
    for (std::uint64_t f = 0; f < stats.returned_present.size(); ++f) {
        if (!stats.returned_present[f]) continue;
        ++seen;
        for (std::size_t c = 0; c < 2; ++c) {
            if (stats.returned[f * 2 + c] != host_input(c, f)) ++bad;
        }
    }
    EXPECT_GT(seen, rate / 2);
    EXPECT_EQ(bad, 0u);
}

// Beacons announce the link on loopback while the host processes; the claim shows in the
// status and ends with the follower's release.
TEST_F(ClockEndLink, BeaconsAndClaimLifecycle) {
    open_link(2, 48);
    auto beacon = beacons_.receive_control<wire::Beacon>(3s);
    ASSERT_TRUE(beacon);
    const wire::Beacon* b = beacon->control<wire::Beacon>();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->port, end_->dev()->port);
    EXPECT_EQ(b->name.as_str(), "Link under test");
    EXPECT_EQ(b->rate, rate);

    follow(follower_, to_, 2, 300ms, 0);
    ASSERT_TRUE(host_->wait_for<Claimed>());
    EXPECT_EQ(host_->events_of<Claimed>().front().name, "follower");
    EXPECT_TRUE(host_->wait_for<Released>());
    EXPECT_TRUE(eventually([&] { return end_->status()->peer().address.empty(); }));
}

// With nobody holding the link its tick thread sleeps instead of looking every few
// milliseconds; a claim wakes it, and the first tick follows the grant within a block or so,
// not at the end of the idle wait (a second). The link runs on an engine of its own whose
// clock the test moves, the host's blocks played by hand at its pace on that clock; the
// claim comes through the receiving socket as ever.
TEST_F(ClockEndLink, IdleTickThreadSleepsAndWakesForAClaim) {
    auto pacer = std::make_shared<test::ManualPacer>();
    auto host = std::make_shared<test::PacedHost>(pacer);
    EngineResult engine = Engine::start(pacer, &platform::Thread::start);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Engine>>(engine));
    auto counted = std::make_shared<AudioRecord>(channels_, incoming_ring_frames(rate));
    Config config;
    config.thread_tag = "idle";
    config.name = "Link under test";
    config.network = "lo";
    config.ports = {beacons_.port()};
    config.rate = rate;
    config.leeway = 48;
    config.leeway_min = 12;
    config.leeway_max = rate / 5;
    config.channels_out = channels_;
    config.channels_in = channels_;
    OpenResult opened =
        open_on(std::get<std::shared_ptr<Engine>>(std::move(engine)), config, counted, host);
    ASSERT_TRUE(std::holds_alternative<ClockEnd>(opened));
    ClockEnd& end = std::get<ClockEnd>(opened);
    const net::Endpoint to{net::loopback, end.dev()->port};

    // The tick and the chores services wait on the test's clock; the receive service does not.
    constexpr std::size_t paced_services = 2;
    constexpr std::uint64_t period = std::uint64_t{block} * 1'000'000'000 / rate;
    constexpr std::uint64_t ms_ns = 1'000'000;
    std::vector<std::vector<float>> outputs(channels_, std::vector<float>(block));
    std::vector<std::vector<float>> buffers(channels_, std::vector<float>(block));
    std::vector<std::span<float>> outs(outputs.begin(), outputs.end());
    std::vector<std::span<float>> bufs(buffers.begin(), buffers.end());
    std::uint64_t next_block = pacer->now_ns();
    // The host plays each block when it is due, for `span` of the clock.
    auto play_for = [&](std::uint64_t span) {
        const std::uint64_t until = pacer->now_ns() + span;
        for (; next_block < until; next_block += period) {
            ASSERT_TRUE(pacer->run_to(next_block, paced_services));
            serve(*counted, next_block, outs, bufs);
        }
        ASSERT_TRUE(pacer->run_to(until, paced_services));
    };

    play_for(300 * ms_ns);  // the idle wait has begun, the host plays blocks
    const std::uint64_t before = host->ticks.load();
    play_for(1000 * ms_ns);
    // 200 looks a second before; a second's sleep, plus one look for the host's start.
    EXPECT_LE(host->ticks.load() - before, 3U);

    wire::Hold hold;
    hold.claim = 0x1d1e;
    hold.name = wire::Name("late riser");
    follower_.send(wire::Control{hold}, to);
    ASSERT_TRUE(follower_.receive_control<wire::Granted>());
    const std::uint64_t granted = pacer->now_ns();
    // The host plays on, and after each block the test looks for the tick, for two seconds.
    std::optional<Received> tick;
    for (std::uint64_t played = 0; !tick && played < 2000 * ms_ns; played += period) {
        while (auto r = follower_.receive(1ms)) {
            if (r->tick() != nullptr) {
                tick = std::move(r);
                break;
            }
        }
        if (!tick) play_for(period);
    }
    ASSERT_TRUE(tick);
    EXPECT_LT(pacer->now_ns() - granted, 250 * ms_ns);
    end.join();
}

// A flood of malformed and foreign datagrams during a stream changes nothing played.
TEST_F(ClockEndLink, GarbageDuringStreamChangesNothing) {
    open_link(2, 48);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        Peer intruder;
        std::vector<std::uint8_t> junk(300);
        std::uint32_t x = 12345;
        while (flooding.load()) {
            for (auto& byte : junk) {
                x = x * 1664525u + 1013904223u;
                byte = static_cast<std::uint8_t>(x >> 24);
            }
            junk[0] = 'C', junk[1] = 'R', junk[2] = 'V', junk[3] = 'L', junk[4] = 1;
            junk[5] = static_cast<std::uint8_t>(x % 30);
            intruder.send(std::span<const std::uint8_t>(junk).first(x % junk.size()), to_);
            // Well-formed audio under a claim id nobody holds.
            wire::DataHeader header;
            header.channels = 2;
            header.claim = 0xbad;
            header.first_frame = counted_->play_pos.load() + 100;
            header.frames = 4;
            std::vector<float> loud(8, 1.0f);
            intruder.send_audio(header, loud, to_);
            std::this_thread::sleep_for(200us);
        }
    });
    const auto stats = follow(follower_, to_, 2, 1500ms, 0);
    flooding.store(false);
    flood.join();
    const std::uint64_t played = counted_->play_pos.load();
    EXPECT_EQ(mismatches_from(stats.first_frame, std::min(played, stats.sent_to)), 0u);
    EXPECT_EQ(counted_->holes_frames.load(), 0u);
}

}  // namespace
}  // namespace corvellink::clock_end
