#include "live_rig.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "corvellink/selftest/rig.hpp"

namespace corvellink::selftest {

using namespace std::chrono_literals;

int slowdown() {
    const char* text = std::getenv("CORVELLINK_E2E_SLOWDOWN");
    const int n = text ? std::atoi(text) : 1;
    return n < 1 ? 1 : (n > 3 ? 3 : n);
}

bool keeps_real_time() {
    return slowdown() == 1;
}

bool ended_well(int code) {
    return code == 0 || (!keeps_real_time() && code == 4);
}

std::string jack_tool(const std::string& name) {
    const std::string found = find_program(name);
    return found.empty() ? "/usr/bin/" + name : found;
}

void LiveRig::SetUp() {
    dir_ = make_run_dir("corvel-live");
}

void LiveRig::TearDown() {
    follower_.reset();
    probe_.reset();
    host_.reset();
}

std::vector<std::string> LiveRig::client(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), client_prefix_.begin(), client_prefix_.end());
    return argv;
}

void LiveRig::start_host(double seconds, double ppm, int instances) {
    const Tools tools = Tools::built();
    std::vector<std::string> argv{tools.host,    tools.plugin,
                                  "--variant",   "stereo",
                                  "--instances", std::to_string(instances),
                                  "--rate",      "48000",
                                  "--block",     "128",
                                  "--seconds",   std::to_string(seconds),
                                  "--clock-ppm", std::to_string(ppm),
                                  "--tone",      "997",
                                  "--network",   "lo"};
    if (instances == 1) {
        argv.emplace_back("--out");
        argv.push_back(dir_ + "/host.wav");
    }
    host_.emplace(argv, dir_ + "/host", env_);
}

void LiveRig::start_probe(double seconds) {
    probe_.emplace(client({CORVELLINK_TEST_JACK_PROBE, "--outputs", "2", "--inputs", "2",
                           "--record", dir_ + "/back.wav", "--seconds", std::to_string(seconds)}),
                   dir_ + "/probe", env_);
}

void LiveRig::start_follower(double seconds) {
    follower_.emplace(
        // 20 ms of latency at the instance: these are about the server's side, not the link's
        // sharp end, which a sanitizer build cannot keep. At real-time priority where allowed,
        // as a user runs it: at normal priority, beside other work, its session thread woke
        // late by more than the queues hold (13 ms), and the return ran dry.
        client({Tools::built().follow, "--all", "--jack", "--latency-ms", "20", "--seconds",
                std::to_string(seconds), "--summary-json", dir_ + "/summary.json", "--connect-in",
                "jack-probe:out_1,jack-probe:out_2", "--connect-out",
                "jack-probe:in_1,jack-probe:in_2"}),
        dir_ + "/follow", env_);
}

void LiveRig::start_stream(double seconds, double ppm) {
    start_host(seconds + 6, ppm);
    std::this_thread::sleep_for(1s);
    start_probe(seconds + 4);
    start_follower(seconds);
}

bool LiveRig::follower_says(const std::string& text, std::chrono::milliseconds timeout,
                            std::size_t from) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (follower_->err_text().find(text, from) != std::string::npos) return true;
        if (!follower_->running()) break;
        std::this_thread::sleep_for(100ms);
    }
    return follower_->err_text().find(text, from) != std::string::npos;
}

nlohmann::json LiveRig::summary() const {
    const std::string text = read_text(dir_ + "/summary.json");
    return text.empty() ? nlohmann::json{} : nlohmann::json::parse(text, nullptr, false);
}

double LiveRig::locked_stream_seconds() {
    return keeps_real_time() ? 90.0 : 30.0 * slowdown();
}

void LiveRig::expect_locked_and_clean(double seconds, double ppm) {
    if (keeps_real_time()) {
        // Streams until both directions have locked, then a while more, and is stopped: how
        // soon it locks is a figure (bench/live_figures.sh), and a machine busy with a whole
        // test suite takes longer than a stream of a fixed length allowed (27 s once).
        const auto most = std::chrono::seconds(static_cast<int>(seconds) - 15);
        const bool in = follower_says("JACK input locked", most);
        const bool back = follower_says("JACK return locked", most);
        ASSERT_TRUE(in && back) << follower_->err_text();
        std::this_thread::sleep_for(8s);
        ASSERT_TRUE(follower_->running()) << follower_->err_text();
        follower_->send_signal(SIGINT);
    }
    EXPECT_TRUE(ended_well(follower_->finish(std::chrono::seconds(static_cast<int>(seconds) + 30))))
        << follower_->err_text();
    if (keeps_real_time()) probe_->send_signal(SIGINT);
    const auto s = summary();
    ASSERT_TRUE(s.contains("live_in")) << follower_->err_text();
    for (const char* side : {"live_in", "live_back"}) {
        SCOPED_TRACE(side);
        const auto& f = s[side];
        // A build several times slower may take most of the run to lock, or not get there.
        if (!keeps_real_time() && !f["locked"].get<bool>()) continue;
        ASSERT_TRUE(f["locked"].get<bool>()) << f.dump();
        EXPECT_LT(f["lock_s"].get<double>(), seconds);
        if (keeps_real_time()) {
            EXPECT_EQ(f["frames_lost"].get<std::uint64_t>(), 0u) << f.dump();
        }
        EXPECT_NEAR(f["drift_ppm"].get<double>(), ppm, 100.0);
    }
    if (keeps_real_time()) {
        EXPECT_EQ(s["missing_dry"].get<std::uint64_t>() + s["missing_holes"].get<std::uint64_t>(),
                  0u);
    }

    // The probe writes its recording as it ends (its run outlasts the follower's).
    ASSERT_EQ(probe_->finish(std::chrono::seconds(30 * slowdown())), 0) << probe_->err_text();
    // How a slow build plays is for the tests of loss; it is held to a clean sine only where it
    // keeps real time.
    if (!keeps_real_time()) return;
    const auto probe = nlohmann::json::parse(probe_->out_text(), nullptr, false);
    const double server_ppm = probe.is_object() ? probe.value("jack_ppm", 0.0) : 0.0;
    // The sine left the host at 997 Hz of its clock and was recorded on the server's.
    const double freq = 997.0 * (1 + ppm * 1e-6) / (1 + server_ppm * 1e-6);
    const double lock = s["live_back"]["lock_s"].get<double>();
    Process fit({CORVELLINK_TEST_SINE_FIT, dir_ + "/back.wav", "--freq", std::to_string(freq),
                 "--skip", std::to_string(lock + 1), "--limit-db", "-40"},
                dir_ + "/fit", env_);
    ASSERT_EQ(fit.finish(60s), 0) << fit.out_text() << fit.err_text();
    const auto r = nlohmann::json::parse(fit.out_text(), nullptr, false);
    ASSERT_TRUE(r.is_object()) << fit.out_text();
    SCOPED_TRACE(fit.out_text());
    // A stretch of silence, a block played twice or a click after the lock: no sample may leave
    // the window's sine by more than -40 dB of it. (The figures hold it to -60 dB; a ratio
    // still steered by a few ppm within a short run bends the phase within a window by nearly
    // that much.)
    EXPECT_EQ(r["discontinuities"].get<std::uint64_t>(), 0u);
    // Far above what it measures (about -130 dB), far below a fault's (-15 dB or worse).
    EXPECT_LT(r["worst_thdn_db"].get<double>(), -60.0);
    // A return not steered to the server's clock would be the host's drift off (ppm).
    EXPECT_LT(std::fabs(r["frequency_error_ppm"].get<double>()), 20.0);
}

}  // namespace corvellink::selftest
