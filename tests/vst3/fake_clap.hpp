#pragma once
// A scripted CLAP plug-in library for the adapter's own tests: one plug-in per channel
// count, whose process writes a known pattern and which records every call the adapter
// makes, and whose editor asks the host for a timer and a descriptor watch as the real
// editor does.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "corvellink_plugin/clap/entry.hpp"
#include "corvellink_plugin/clap/host.hpp"

namespace corvellink::vst3_test {

namespace clap = corvellink::clap;

struct FakeRecord {
    int inits = 0;
    int deinits = 0;
    int created = 0;
    int destroyed = 0;
    int activations = 0;
    int deactivations = 0;
    int starts = 0;
    int stops = 0;
    double rate = 0;
    std::uint32_t max_frames = 0;
    std::int32_t render_mode = -1;
    // Audio thread side.
    std::atomic<std::uint32_t> largest_piece{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> audio_thread_seen_as_audio{true};
    std::atomic<bool> audio_thread_seen_as_main{false};
    std::atomic<bool> process_inactive{false};
    // Editor side.
    int gui_created = 0;
    int gui_destroyed = 0;
    int shown = 0;
    int hidden = 0;
    unsigned long parent = 0;
    bool timer_granted = false;
    bool fd_granted = false;
    int timer_calls = 0;
    int fd_calls = 0;
    int fd_write = -1;  // writing a byte here makes the watched descriptor readable
    double scale = 0;
    std::vector<std::uint8_t> state{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    std::vector<std::uint8_t> loaded;
    int main_thread_callbacks = 0;

    void reset_counts();
};

// What every fake plug-in records into; reset by tests.
FakeRecord& fake_record();

// The fake library's entry. Plug-in ids "test.fake-<N>" for N = 1, 2, 4, 8, 16 and
// "test.fake-bad" (ports of different widths, which the adapter must refuse).
const clap::PluginEntry& fake_entry();

// The host of the instance created last (to call its extensions as the plug-in would).
const clap::Host* fake_last_host();

}  // namespace corvellink::vst3_test
