// Live audio through PipeWire's JACK library end to end: a headless PipeWire of the test's own
// (its runtime folder private to the test, its dummy driver running the graph: no sound card,
// no session manager), jack-probe and corvel-follow --jack as its JACK clients through pw-jack,
// the headless host playing a Stereo instance. Where PipeWire or its JACK library is not
// installed the test skips, except under CI=true, where scripts/setup.sh installs both and a
// machine without them fails.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvellink/selftest/process.hpp"
#include "live_rig.hpp"

namespace corvellink::selftest {
namespace {

using namespace std::chrono_literals;

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

class LivePipeWire : public LiveRig {
  protected:
    void SetUp() override {
        LiveRig::SetUp();
        const std::string pipewire = find_program("pipewire");
        const std::string pw_jack = find_program("pw-jack");
        if (pipewire.empty() || pw_jack.empty()) {
            const std::string why =
                "PipeWire or its JACK library is not installed (no pipewire or pw-jack on PATH; "
                "scripts/setup.sh installs pipewire and pipewire-jack)";
            if (in_ci()) FAIL() << "CI=true: " << why;
            GTEST_SKIP() << why;
        }
        // The server's socket lives in the runtime folder: a private one keeps it apart from a
        // user's PipeWire and from every other test's. A session bus that is not there keeps
        // it from starting one of its own.
        const std::string runtime = dir_ + "/xdg";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0) << runtime;
        env_ = {"XDG_RUNTIME_DIR=" + runtime, "PIPEWIRE_RUNTIME_DIR=" + runtime,
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus",
                // PipeWire's own default, said out loud: a quantum of 1024 at 48 kHz.
                "PIPEWIRE_QUANTUM=1024/48000"};
        // Under ThreadSanitizer, what it cannot see inside PipeWire's library is set aside;
        // under LeakSanitizer, what that library leaves behind.
        if (const char* tsan = std::getenv("TSAN_OPTIONS"))
            env_.push_back(std::string("TSAN_OPTIONS=") + tsan +
                           ":suppressions=" CORVELLINK_TEST_PIPEWIRE_TSAN_SUPPRESSIONS);
        const char* lsan = std::getenv("LSAN_OPTIONS");
        env_.push_back(std::string("LSAN_OPTIONS=") + (lsan != nullptr ? lsan : "") +
                       (lsan != nullptr && *lsan != '\0' ? ":" : "") +
                       "suppressions=" CORVELLINK_TEST_PIPEWIRE_LSAN_SUPPRESSIONS);
        client_prefix_ = {pw_jack};
        // Its complaints about the missing session bus are harmless.
        pipewire_.emplace(std::vector<std::string>{pipewire}, dir_ + "/pipewire", env_);
        // Until a JACK client can reach it: one that comes too early is refused.
        const auto until = std::chrono::steady_clock::now() + 15s * slowdown();
        bool up = false;
        while (!up && std::chrono::steady_clock::now() < until && pipewire_->running()) {
            Process probe(client({jack_tool("jack_lsp")}), dir_ + "/jack_lsp", env_);
            up = probe.finish(5s * slowdown()) == 0;
            if (!up) std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(up) << pipewire_->err_text();
    }

    void TearDown() override {
        LiveRig::TearDown();
        if (pipewire_) {
            pipewire_->send_signal(SIGTERM);
            (void)pipewire_->finish(5s);
        }
    }

    std::optional<Process> pipewire_;
};

// A host whose clock runs 1000 ppm fast, through PipeWire's JACK library: both directions
// lock, nothing is lost and the sine that comes back is clean.
TEST_F(LivePipeWire, LocksAtAThousandPpmAndLosesNothing) {
    // PipeWire holds its graph for a few seconds as a client arrives: the stream runs until
    // both directions have locked.
    const double seconds = locked_stream_seconds();
    start_stream(seconds, 1000);
    expect_locked_and_clean(seconds, 1000);
}

}  // namespace
}  // namespace corvellink::selftest
