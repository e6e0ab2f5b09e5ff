// corvel-follow: the reference follower. Finds a Corvel Link instance by its beacons (or at
// an address given), or several at once, claims it, streams a test signal, a tone, silence,
// an audio file or live JACK audio in step with the instance's ticks, answers its resend
// requests, records the audio it returns and releases it at the end or on Ctrl-C.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "corvellink/follower/live/jack_link.hpp"
#include "corvellink/follower/options.hpp"
#include "corvellink/follower/session.hpp"
#include "corvellink/follower/several.hpp"
#include "corvellink/version.hpp"

namespace {

namespace follower = corvellink::follower;

std::atomic<bool> interrupted{false};

extern "C" void on_interrupt(int signal_number) {
    interrupted.store(true);
    // A second Ctrl-C ends the program the usual way, should the clean stop hang.
    ::signal(signal_number, SIG_DFL);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    follower::Options options;
    try {
        options = follower::parse_args(args);
    } catch (const follower::UsageError& e) {
        std::fprintf(stderr, "corvel-follow: %s\nRun with --help for more information.\n",
                     e.what());
        return follower::exit_error;
    }
    if (options.help) {
        std::fputs(follower::usage_text().c_str(), stdout);
        return follower::exit_ok;
    }
    if (options.version) {
        std::printf("corvel-follow %.*s\n", static_cast<int>(corvellink::version.size()),
                    corvellink::version.data());
        return follower::exit_ok;
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    const bool tty = ::isatty(STDERR_FILENO) == 1;
    bool status_shown = false;
    follower::Output output;
    output.log = [&](std::string_view line) {
        if (status_shown && tty) std::fputs("\r\033[K", stderr);
        status_shown = false;
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    if (tty || options.status) {
        output.status = [&](std::string_view line) {
            if (tty) {
                std::fprintf(stderr, "\r\033[K%.*s", static_cast<int>(line.size()), line.data());
                status_shown = true;
            } else {
                std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
            }
            std::fflush(stderr);
        };
    }

    if (options.list) {
        return follower::list(options, interrupted, output, [](std::string_view line) {
            std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
        });
    }
    if (options.jack) {
        // One client for every session, opened before anything else: without a server the
        // program says so at once instead of claiming an instance it cannot feed.
        std::string error;
        options.jack_link = follower::live::JackLink::open(options.jack_name, error);
        if (!options.jack_link) {
            output.log("corvel-follow: " + error);
            return follower::exit_error;
        }
    }
    const auto result = follower::run_several(options, interrupted, output);
    if (options.jack_link) {
        const auto cost = options.jack_link->cost();
        char line[160];
        std::snprintf(line, sizeof line,
                      "JACK callback: %llu periods, mean %.1f us, longest %.1f us",
                      static_cast<unsigned long long>(cost.periods),
                      cost.periods ? static_cast<double>(cost.total_ns) / 1e3 /
                                         static_cast<double>(cost.periods)
                                   : 0.0,
                      static_cast<double>(cost.longest_ns) / 1e3);
        output.log(line);
    }
    if (status_shown && tty) std::fputs("\n", stderr);
    return result.exit_code;
}
