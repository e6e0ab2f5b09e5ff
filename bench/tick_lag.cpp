// tick_lag [SECONDS]: how long after the host stamps a block the tick thread sends the tick
// for it.
//
// Opens a whole clock end on loopback (clock_end::open: rx, tick and chores threads),
// claims it from a local socket that then streams audio to it as a holder would, and plays
// host blocks of 64 frames at 48 kHz from a driver thread on absolute deadlines (promoted
// to real-time like a host's audio thread, where the system allows it). The driver keeps
// the stamp (block_ns) of every block; a tick's position is its block's start, so each
// tick that arrives is matched to the stamp of the block it reports.
//
// Per tick it records
//   sent:     the kernel's timestamp of the datagram (SO_TIMESTAMPNS; on loopback it is
//             taken inside the tick thread's send call) on the link clock, minus block_ns.
//             This is the tick thread's lag up to its send, without the receiver's wake-up.
//   received: the receiving thread's clock after recvmsg returned, minus block_ns: an upper
//             bound that adds loopback delivery and the receiver's own scheduling.
// and prints p50, p99 and max of both in microseconds, beside the tick thread's own
// now - block_ns maximum per 10 s (ClockEndState.lag_max as the chores thread's Summary reports
// it). The lag includes the designed 30 us wake-up after the block is due and the 250 us polls
// while a block is late.

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "corvellink/cli/app.hpp"
#include "corvellink/cli/checks.hpp"
#include "corvellink/clock_end/clock_end.hpp"
#include "corvellink/clock_end/serve.hpp"
#include "corvellink/net.hpp"
#include "corvellink/platform/clock.hpp"
#include "corvellink/units.hpp"
#include "corvellink/wire.hpp"

namespace {

using namespace corvellink;
namespace cli = corvellink::cli;

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t block = 64;
constexpr std::uint8_t channels = 2;
constexpr std::uint32_t leeway = 480;  // 10 ms
constexpr std::uint32_t claim_id = 0x7143;

class BenchHost : public clock_end::Host {
  public:
    std::uint64_t now_ns() override { return net::now_ns(); }
    bool promote(std::uint32_t frames) override {
        const bool granted = net::promote(frames, rate);
        (granted ? promoted : not_promoted).fetch_add(1);
        return granted;
    }
    bool stopping() override { return stop.load(std::memory_order_acquire); }
    void on_tick() override {}
    void stopped() override {}
    void event(const clock_end::Event& event) override {
        if (const auto* summary = std::get_if<clock_end::Summary>(&event)) {
            std::lock_guard lock(mutex);
            summary_lag_us.push_back(summary->lag_max_us);
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<int> promoted{0};
    std::atomic<int> not_promoted{0};
    std::mutex mutex;
    std::vector<std::uint64_t> summary_lag_us;
};

// CLOCK_REALTIME - CLOCK_MONOTONIC, to put the kernel's datagram timestamps on the link
// clock.
std::int64_t realtime_offset_ns() {
    timespec mono{};
    timespec real{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    const auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    return ns(real) - ns(mono);
}

struct Lags {
    std::vector<double> sent_us;
    std::vector<double> received_us;
};

void print_line(const char* label, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%-9s no samples\n", label);
        return;
    }
    std::sort(v.begin(), v.end());
    const auto rank = [&](double p) {
        const auto r = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
        return v[std::min(v.size() - 1, r == 0 ? 0 : r - 1)];
    };
    // Below 250 us: the tick left on the wake-up 30 us after the block was due, not on one
    // of the polls that follow a block the host stamped late.
    const auto first_wake =
        static_cast<double>(std::lower_bound(v.begin(), v.end(), 250.0) - v.begin());
    std::printf(
        "%-9s p50 %8.1f us   p99 %8.1f us   max %8.1f us   < 250 us %5.1f %%   (%zu ticks)\n",
        label, rank(0.50), rank(0.99), v.back(), 100.0 * first_wake / static_cast<double>(v.size()),
        v.size());
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    {
        const auto app = cli::make_app(
            "tick_lag",
            "Plays host blocks of 64 frames at 48 kHz into a clock end on loopback and prints\n"
            "how long after each block's stamp the tick thread sent its tick (p50, p99, max).",
            "Usage: tick_lag [SECONDS]\n");
        app->add_option("SECONDS", seconds, "how long to play (default 30, at least 1)")
            ->type_name("")
            ->check(cli::whole_number);
        if (const auto code = cli::parse(*app, argc, argv, 2)) return *code;
        seconds = std::max(1, seconds);
    }
    const std::uint64_t block_ns_len = std::uint64_t{block} * ns_per_s / rate;
    const std::size_t blocks_total =
        static_cast<std::size_t>((static_cast<std::uint64_t>(seconds) + 5) * rate / block);

    // The holder's socket: claims, streams audio, receives ticks with kernel timestamps.
    net::Socket holder;
    if (auto ec = net::open(0, holder)) {
        std::fprintf(stderr, "holder socket: %s\n", ec.message().c_str());
        return 1;
    }
    std::uint16_t holder_port = 0;
    (void)holder.local_port(holder_port);
    (void)holder.set_read_timeout_ms(100);
    const int on = 1;
    if (setsockopt(holder.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        std::perror("SO_TIMESTAMPNS");
        return 1;
    }

    clock_end::Config config;
    config.thread_tag = "lag";
    config.name = "tick lag";
    config.network = "lo";
    config.ports = {holder_port};  // beacons stay on loopback and come to us
    config.rate = rate;
    config.leeway = leeway;
    config.leeway_min = std::max<std::uint32_t>(1, rate / 4000);
    config.leeway_max = rate / 5;
    config.channels_in = channels;
    config.channels_out = channels;
    auto counted =
        std::make_shared<clock_end::AudioRecord>(channels, clock_end::incoming_ring_frames(rate));
    counted->with_out(channels, clock_end::outgoing_ring_frames(rate));
    auto host = std::make_shared<BenchHost>();
    auto opened = clock_end::open(config, counted, host);
    if (auto* error = std::get_if<std::string>(&opened)) {
        std::fprintf(stderr, "open: %s\n", error->c_str());
        return 1;
    }
    clock_end::ClockEnd clock_end = std::move(std::get<clock_end::ClockEnd>(opened));
    const net::Endpoint target{net::loopback, clock_end.dev()->port};

    // The host's audio thread.
    std::vector<std::atomic<std::uint64_t>> stamps(blocks_total);
    std::atomic<bool> driving{true};
    std::atomic<bool> driver_promoted{false};
    std::atomic<std::uint64_t> blocks_played{0};
    std::thread driver([&] {
        driver_promoted = net::promote(block, rate);
        std::vector<std::vector<float>> outputs(channels, std::vector<float>(block));
        std::vector<std::vector<float>> buffers(channels, std::vector<float>(block));
        std::vector<std::span<float>> outs(outputs.begin(), outputs.end());
        std::vector<std::span<float>> bufs(buffers.begin(), buffers.end());
        const std::uint64_t t0 = platform::monotonic_ns() + 10'000'000;
        for (std::size_t k = 0; k < blocks_total && driving.load(std::memory_order_relaxed); ++k) {
            platform::wait_until_ns(t0 + k * std::uint64_t{block} * ns_per_s / rate);
            const std::uint64_t now = net::now_ns();
            stamps[k].store(now, std::memory_order_release);
            clock_end::serve(*counted, now, outs, bufs);
            blocks_played.fetch_add(1, std::memory_order_relaxed);
        }
    });

    // The holder's receiving side.
    std::atomic<bool> receiving{true};
    std::atomic<bool> granted{false};
    std::atomic<std::uint64_t> unmatched{0};
    Lags lags;
    lags.sent_us.reserve(blocks_total);
    lags.received_us.reserve(blocks_total);
    const std::int64_t offset_start = realtime_offset_ns();
    std::thread receiver([&] {
        std::vector<std::uint8_t> buffer(wire::max_datagram);
        alignas(cmsghdr) char control[256];
        while (receiving.load(std::memory_order_relaxed)) {
            iovec iov{buffer.data(), buffer.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(holder.fd(), &msg, 0);
            const std::uint64_t seen = net::now_ns();
            if (n <= 0) continue;
            const auto packet = wire::decode(
                std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(n)));
            if (!packet) continue;
            if (const auto* c = std::get_if<wire::Control>(&*packet)) {
                if (std::holds_alternative<wire::Granted>(*c)) granted = true;
                continue;
            }
            const auto* tick = std::get_if<wire::Tick>(&*packet);
            if (tick == nullptr) continue;
            const std::uint64_t k = tick->header.first_frame / block;
            const std::uint64_t block_ns =
                k < stamps.size() ? stamps[k].load(std::memory_order_acquire) : 0;
            if (block_ns == 0 || tick->header.first_frame % block != 0) {
                unmatched.fetch_add(1);
                continue;
            }
            std::int64_t sent = -1;
            for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
                if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
                    sent = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec -
                           offset_start;
                }
            }
            const auto bns = static_cast<std::int64_t>(block_ns);
            if (sent >= 0) lags.sent_us.push_back(static_cast<double>(sent - bns) / 1000.0);
            lags.received_us.push_back(static_cast<double>(static_cast<std::int64_t>(seen) - bns) /
                                       1000.0);
        }
    });

    // Claim, then stream as a holder does: 64-frame packets, 10 ms ahead of playback.
    wire::Bytes bytes;
    wire::Hold hold;
    hold.claim = claim_id;
    hold.mode = 1;
    hold.name = wire::Name("tick_lag");
    for (int i = 0; i < 50 && !granted.load(); ++i) {
        wire::Control(hold).encode(bytes);
        (void)holder.send_to(bytes, target);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!granted.load()) {
        std::fprintf(stderr, "the clock end did not grant the claim\n");
        host->stop = true;
        driving = false;
        receiving = false;
        clock_end.join();
        driver.join();
        receiver.join();
        return 1;
    }
    std::vector<float> samples(std::size_t{block} * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.1f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
    }
    wire::DataHeader audio;
    audio.kind = wire::DataKind::audio;
    audio.channels = channels;
    audio.claim = claim_id;
    audio.frames = block;
    std::uint64_t next_frame = 0;
    const std::uint64_t end_ns = net::now_ns() + static_cast<std::uint64_t>(seconds) * ns_per_s;
    while (net::now_ns() < end_ns) {
        const std::uint64_t play = counted->play_pos.load(std::memory_order_acquire);
        next_frame = std::max(next_frame, play + block);
        while (next_frame + block <= play + leeway) {
            audio.first_frame = next_frame;
            wire::encode(bytes, audio, samples);
            (void)holder.send_to(bytes, target);
            ++audio.sequence;
            next_frame += block;
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(block_ns_len));
    }

    host->stop = true;
    clock_end.join();
    driving = false;
    driver.join();
    receiving = false;
    receiver.join();
    const std::int64_t drift = realtime_offset_ns() - offset_start;

    const auto& dev = *clock_end.dev();
    std::printf("tick_lag: %d s, blocks of %u frames at %u Hz, clock end on 127.0.0.1:%u\n",
                seconds, block, rate, dev.port);
    std::printf("promotion: tick/rx threads %s, driver %s\n",
                host->not_promoted.load() == 0 ? "real-time" : "NOT real-time",
                driver_promoted.load() ? "real-time" : "NOT real-time");
    std::printf(
        "blocks played %llu, ticks received %zu, unmatched %llu, send errors since the "
        "last summary %llu (send buffer full %llu), clock offset drift %lld ns\n",
        static_cast<unsigned long long>(blocks_played.load()), lags.received_us.size(),
        static_cast<unsigned long long>(unmatched.load()),
        static_cast<unsigned long long>(dev.stats.tick_send_errors.load()),
        static_cast<unsigned long long>(dev.stats.send_buffer_full.load()),
        static_cast<long long>(drift));
    print_line("sent", lags.sent_us);
    print_line("received", lags.received_us);
    {
        std::lock_guard lock(host->mutex);
        std::printf("tick thread's own lag max per 10 s (us):");
        for (const std::uint64_t v : host->summary_lag_us)
            std::printf(" %llu", static_cast<unsigned long long>(v));
        std::printf("; since the last summary: %llu\n",
                    static_cast<unsigned long long>(dev.stats.lag_max.load() / 1000));
    }
    return 0;
}
