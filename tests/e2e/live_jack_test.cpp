// Live audio through JACK end to end: a private JACK server of the test's own (the dummy
// backend, so no sound card), the headless host playing a Stereo instance, a JACK client that
// plays a sine into the follower's ports and records what comes back, and corvel-follow --jack
// between them. What a user meets: no server, a lock under a drifting host clock, a server that
// dies mid-stream, a capture port unplugged mid-stream.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvellink/selftest/process.hpp"
#include "corvellink/selftest/rig.hpp"
#include "corvellink/wav/wav.hpp"
#include "live_rig.hpp"

namespace corvellink::selftest {
namespace {

using namespace std::chrono_literals;

class LiveJack : public LiveRig {
  protected:
    void SetUp() override {
        LiveRig::SetUp();
        // One name for every run: JACK keeps a few servers' entries in shared memory and takes
        // one back only for a new server of the same name, so a server killed outright (as
        // one test does) under a name of its own would hold its entry for good.
        // Engineers running suites side by side set a name of their own for each tree.
        const char* name = std::getenv("CORVELLINK_E2E_JACK_SERVER");
        server_ = name != nullptr && *name != '\0' ? name : "corvel-e2e-jack";
        env_ = {"JACK_DEFAULT_SERVER=" + server_, "JACK_NO_AUDIO_RESERVATION=1"};
    }

    // Starts the server and waits until clients can reach it.
    void start_server(int period = 256) {
        std::vector<std::string> argv{jack_tool("jackd"), "-n", server_};
        if (::geteuid() != 0) argv.push_back("--no-realtime");
        for (const char* a : {"-d", "dummy", "-r", "48000", "-p"})
            argv.emplace_back(a);
        argv.push_back(std::to_string(period));
        jackd_.emplace(argv, dir_ + "/jackd", env_);
        // Until a client can reach it: one that comes too early is simply refused.
        const auto until = std::chrono::steady_clock::now() + 15s;
        bool up = false;
        while (!up && std::chrono::steady_clock::now() < until && jackd_->running()) {
            Process probe({jack_tool("jack_lsp")}, dir_ + "/jack_lsp", env_);
            up = probe.finish(5s) == 0;
            if (!up) std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(up) << jackd_->err_text();
    }

    // Server, host (its clock `ppm` off), probe and follower for a stream of `seconds`.
    void start_all(double seconds, double ppm) {
        start_server();
        start_stream(seconds, ppm);
    }

    void TearDown() override {
        LiveRig::TearDown();
        if (jackd_) {
            jackd_->send_signal(SIGTERM);
            (void)jackd_->finish(5s);
        }
    }

    std::string server_;
    std::optional<Process> jackd_;
};

TEST_F(LiveJack, NoServerIsOneClearLineAndExitCodeOne) {
    Process follower({Tools::built().follow, "--jack", "--instance", "nobody", "--wait", "1"},
                     dir_ + "/follow", env_);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(follower.finish(20s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_NE(follower.err_text().find("no JACK server is running"), std::string::npos)
        << follower.err_text();
}

// A host whose clock runs 1000 ppm fast: both directions lock, nothing is lost and the sine
// that comes back is clean.
TEST_F(LiveJack, LocksAtAThousandPpmAndLosesNothing) {
    const double seconds = locked_stream_seconds();
    start_all(seconds, 1000);
    expect_locked_and_clean(seconds, 1000);
}

// The server dies mid-stream: the follower says so at once, releases the instance and exits 1.
TEST_F(LiveJack, ServerKilledReleasesTheInstanceAtOnce) {
    start_server();
    start_host(30, 0);
    std::this_thread::sleep_for(1s);
    start_probe(28);
    start_follower(25);
    ASSERT_TRUE(follower_says("JACK: client", 20s * slowdown())) << follower_->err_text();
    std::this_thread::sleep_for(3s);
    jackd_->send_signal(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(follower_->finish(15s), 1) << follower_->err_text();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s * slowdown());
    EXPECT_NE(follower_->err_text().find("the JACK server stopped"), std::string::npos)
        << follower_->err_text();
    jackd_.reset();
}

// A capture port unplugged mid-stream plays silence on its channel (never what its buffer last
// held); the other channel goes on.
TEST_F(LiveJack, UnpluggedCapturePortIsSilence) {
    const double seconds = 12.0 * slowdown();
    start_all(seconds, 0);
    ASSERT_TRUE(follower_says("JACK: client", 20s * slowdown())) << follower_->err_text();
    std::this_thread::sleep_for(3s);
    // With --all the ports carry the instance's name: find ours by what feeds it.
    Process list({jack_tool("jack_lsp"), "-c"}, dir_ + "/lsp", env_);
    ASSERT_EQ(list.finish(10s), 0);
    const std::string ports = list.out_text();
    const auto at = ports.find("in_1\n   jack-probe:out_1");
    ASSERT_NE(at, std::string::npos) << ports;
    const auto line = ports.rfind('\n', at);
    const std::string in_1 = ports.substr(line + 1, at + 4 - line - 1);
    Process unplug({jack_tool("jack_disconnect"), "jack-probe:out_1", in_1}, dir_ + "/unplug",
                   env_);
    ASSERT_EQ(unplug.finish(10s), 0) << unplug.err_text();
    EXPECT_TRUE(ended_well(follower_->finish(std::chrono::seconds(static_cast<int>(seconds) + 30))))
        << follower_->err_text();
    (void)host_->finish(30s);
    const wav::WavData played = wav::read_wav(dir_ + "/host.wav");
    ASSERT_EQ(played.channels, 2);
    // The stream's last 2 s but its final block: channel 1 the sine, channel 0 silence.
    std::size_t end = played.frames();
    while (end > 0 && played.samples[(end - 1) * 2 + 1] == 0.0f)
        --end;
    ASSERT_GT(end, std::size_t{96000 + 512});
    double left = 0, right = 0;
    for (std::size_t n = end - 96000 - 512; n < end - 512; ++n) {
        left = std::max(left, static_cast<double>(std::fabs(played.samples[n * 2])));
        right = std::max(right, static_cast<double>(std::fabs(played.samples[n * 2 + 1])));
    }
    EXPECT_EQ(left, 0.0);
    EXPECT_GT(right, 0.4);
}

// Every session of one follower registers and connects its ports on the one JACK client at
// once: all of them get their ports, connect and stream.
TEST_F(LiveJack, SessionsShareOneClient) {
    constexpr int sessions = 8;
    const double seconds = 10.0 * slowdown();
    start_server();
    start_host(seconds + 8, 0, sessions);
    std::this_thread::sleep_for(1s);
    start_probe(seconds + 6);
    start_follower(seconds);
    EXPECT_TRUE(ended_well(follower_->finish(std::chrono::seconds(static_cast<int>(seconds) + 40))))
        << follower_->err_text();
    const std::string log = follower_->err_text();
    EXPECT_EQ(log.find("JACK refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot connect"), std::string::npos) << log;
    EXPECT_EQ(log.find("the JACK server stopped"), std::string::npos) << log;
    EXPECT_NE(log.find("total: " + std::to_string(sessions) + " sessions"), std::string::npos)
        << log;
    // One summary a session: the first under the name given, the others numbered.
    for (int n = 0; n < sessions; ++n) {
        SCOPED_TRACE(n);
        const std::string path = dir_ + "/summary.json" + (n == 0 ? "" : "." + std::to_string(n));
        const auto s = nlohmann::json::parse(read_text(path), nullptr, false);
        ASSERT_TRUE(s.is_object() && s.contains("live_in")) << path;
        EXPECT_GT(s["frames_sent"].get<std::uint64_t>(), 0u) << s.dump();
    }
}

// JACK's period changes mid-stream: the follower says so, re-locks at the new latency and
// streams on without a dropout.
TEST_F(LiveJack, PeriodChangeReLocks) {
    // The stream runs until the re-lock has come, and is then stopped: a stream of a length
    // fixed at the start left too little time for the re-lock after a first lock that came
    // late under load (the re-lock takes longer: JACK's estimate of its frame time settles
    // afresh after the change). A slow build may not re-lock at all: its stream is as long as
    // the other tests'.
    const double seconds = keeps_real_time() ? 90.0 : 24.0 * slowdown();
    start_all(seconds, 100);
    ASSERT_TRUE(follower_says("JACK input locked", 30s * slowdown())) << follower_->err_text();
    Process resize({jack_tool("jack_bufsize"), "512"}, dir_ + "/bufsize", env_);
    ASSERT_EQ(resize.finish(10s), 0) << resize.err_text();
    const std::string relocking = "period 512 frames: re-locking";
    ASSERT_TRUE(follower_says(relocking, 10s * slowdown())) << follower_->err_text();
    const std::size_t after = follower_->err_text().find(relocking);
    // Generous: how soon it re-locks is a figure, not a test.
    const bool relocked = follower_says("JACK input locked", 60s, after);
    if (keeps_real_time()) {
        ASSERT_TRUE(relocked) << follower_->err_text();
        // It streams on at the new period for a while.
        std::this_thread::sleep_for(3s);
        ASSERT_TRUE(follower_->running()) << follower_->err_text();
        follower_->send_signal(SIGINT);
    }
    EXPECT_TRUE(ended_well(follower_->finish(std::chrono::seconds(static_cast<int>(seconds) + 30))))
        << follower_->err_text();
    const auto s = summary();
    ASSERT_TRUE(s.contains("live_in")) << follower_->err_text();
    EXPECT_GE(s["live_in"]["relocks"].get<int>(), 1);
    if (keeps_real_time()) {
        EXPECT_TRUE(s["live_in"]["locked"].get<bool>())
            << s["live_in"].dump() << "\n" << follower_->err_text();
        EXPECT_EQ(s["missing_dry"].get<std::uint64_t>() + s["missing_holes"].get<std::uint64_t>(),
                  0u);
    }
}

}  // namespace
}  // namespace corvellink::selftest
