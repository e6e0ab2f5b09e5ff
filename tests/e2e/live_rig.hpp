#pragma once
// What the live-audio end-to-end tests share, whichever server runs the graph: the headless
// host playing a Stereo instance, jack-probe playing a sine into the follower's ports and
// recording what comes back, corvel-follow --jack between them, and the checks of a stream
// that locked.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvellink/selftest/process.hpp"

namespace corvellink::selftest {

// Sanitizer builds run several times slower (CORVELLINK_E2E_SLOWDOWN, 1 to 3).
int slowdown();

// Whether the run keeps real time well enough to be held to no loss at all: a build several
// times slower (ThreadSanitizer) misses the server's periods now and then, which is what the
// tests of loss are for, not a fault of the code under test.
bool keeps_real_time();

// corvel-follow's exit: 0, or under a slow build also 4 (frames came late or were played as
// silence).
bool ended_well(int code);

// A program of JACK's own: found on PATH, else where Debian puts it.
std::string jack_tool(const std::string& name);

class LiveRig : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A JACK client's command: `client_prefix_` (a wrapper such as pw-jack) before `argv`.
    [[nodiscard]] std::vector<std::string> client(std::vector<std::string> argv) const;

    // With several instances the host records none of them.
    void start_host(double seconds, double ppm, int instances = 1);
    void start_probe(double seconds);
    void start_follower(double seconds);
    // Host (its clock `ppm` off), probe and follower for a stream of `seconds`, the server up.
    void start_stream(double seconds, double ppm);

    // Waits until the follower's log holds `text` (at `from` or later); false after `timeout`
    // or once the follower has ended without it.
    bool follower_says(const std::string& text, std::chrono::milliseconds timeout,
                       std::size_t from = 0);

    [[nodiscard]] nlohmann::json summary() const;

    // How long a stream that expect_locked_and_clean holds may run at the most.
    static double locked_stream_seconds();
    // Waits for the follower's stream of `seconds` to end (where the build keeps real time:
    // for both directions to lock, then stops it 8 s later), then holds it to a lock both ways
    // at the host's `ppm`, nothing lost, and the sine that came back to the probe clean.
    void expect_locked_and_clean(double seconds, double ppm);

    std::string dir_;
    std::vector<std::string> env_;
    std::vector<std::string> client_prefix_;
    std::optional<Process> host_, probe_, follower_;
};

}  // namespace corvellink::selftest
