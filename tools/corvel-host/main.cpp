// corvel-host: loads a plug-in file (CLAP or VST3) and runs instances of it the way a strict
// host does, without a workstation: a paced audio thread, input from a tone or a WAV file, output
// to a WAV file, state to and from files. Exits non-zero on any breach of the contract.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvellink/cli/app.hpp"
#include "corvellink/cli/checks.hpp"
#include "corvellink/wav/wav.hpp"
#include "corvellink_host/audio_thread.hpp"
#include "corvellink_host/frame_ring.hpp"
#include "corvellink_host/gui_host.hpp"
#include "corvellink_host/hosted_instance.hpp"
#include "corvellink_host/plugin_file.hpp"
#include "corvellink_host/realtime.hpp"
#include "corvellink_host/signal.hpp"

namespace {

namespace cli = corvellink::cli;

using corvellink::host::AudioSettings;
using corvellink::host::AudioThread;
using corvellink::host::BufferMode;
using corvellink::host::FrameRing;
using corvellink::host::HostedEditor;
using corvellink::host::HostedInstance;
using corvellink::host::HostError;
using corvellink::host::HostOptions;
using corvellink::host::ParentWindow;
using corvellink::host::PluginFile;
using corvellink::host::SignalSource;
using corvellink::wav::WavFormat;
using corvellink::wav::WavWriter;

// A breach of the contract outranks other failures: run() returns exit_failure for dropped frames
// only while its code is still 0, and main() replaces any code with this one when the module
// itself recorded violations.
constexpr int exit_violation = 1;
constexpr int exit_usage = 2;
constexpr int exit_failure = 3;

constexpr const char* usage_lines =
    "Usage: corvel-host FILE.clap|FILE.vst3 --list\n"
    "   or: corvel-host FILE.clap|FILE.vst3 [options]\n"
    "   or: corvel-host --help | --version\n";

// Polled by both the phase loop and the loop in run(). The signal handler sets it, and so does
// run_phase() once the screenshot is taken, so both ways of stopping share one path. It is atomic
// because a handler can run at any point of the program.
std::atomic<bool> interrupted{false};

// Stores the flag and leaves all stopping to the main thread. Only the signal that arrived goes
// back to its default action, so a SIGTERM after a first Ctrl-C still comes through here.
extern "C" void on_interrupt(int signal_number) {
    interrupted.store(true);
    // A second Ctrl-C ends the program the usual way, should the clean stop hang.
    ::signal(signal_number, SIG_DFL);
}

struct Options {
    std::string path;
    bool list = false;
    std::string variant = "stereo";
    std::string id;
    std::uint32_t instances = 1;
    double rate = 48000;
    std::uint32_t block = 512;
    std::vector<std::uint32_t> irregular;
    std::optional<double> seconds;
    std::optional<double> tone;
    std::string in;
    std::string out;
    WavFormat out_format = WavFormat::float32;
    std::string save_state;
    std::string load_state;
    std::optional<std::string> network;
    bool in_place = false;
    std::optional<double> offline_after;
    std::optional<double> reactivate_after;
    std::optional<double> stall_at;
    double stall_for = 2.0;
    double clock_ppm = 0;
    std::vector<double> reload_state_at;
    bool no_host_extensions = false;
    bool realtime = true;
    bool gui = false;
    std::optional<double> scale;
    std::string screenshot;
    double after = 2.0;
};

// Derives from std::runtime_error, so main() has to catch it ahead of std::exception to return
// exit_usage instead of exit_failure.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "128,512": block sizes of at least one frame each.
std::vector<std::uint32_t> split_blocks(std::string_view list, std::string& error) {
    std::vector<std::uint32_t> blocks;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view part = list.substr(start, comma - start);
        std::uint32_t n = 0;
        const auto [end, failed] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (failed != std::errc{} || end != part.data() + part.size()) {
            error = "needs whole numbers, not \"" + std::string(part) + "\"";
            return {};
        }
        if (n < 1) {
            error = "every block needs at least 1 frame";
            return {};
        }
        blocks.push_back(n);
        start = comma + 1;
    }
    return blocks;
}

// Parses the command line into `o`. Nothing when the host goes on; otherwise the code to exit
// with (after --help, --version or a usage error, which it prints).
std::optional<int> parse(int argc, char** argv, Options& o) {
    const auto app = cli::make_app(
        "corvel-host",
        "Runs a CLAP or VST3 plug-in the way a strict host does, without a DAW: loads it, runs\n"
        "instances of it on a real-time audio thread and reports every breach of the plug-in\n"
        "contract. A path ending in .vst3 (a bundle) or a library exporting only the VST3\n"
        "factory is hosted as VST3, anything else as CLAP.",
        usage_lines);
    using cli::number;
    std::string irregular;
    std::string out_format;
    std::string network;
    double seconds = 0, tone = 0, offline_after = 0, reactivate_after = 0, stall_at = 0, scale = 0;
    app->add_option("FILE", o.path, "the plug-in: a CLAP file, or a VST3 bundle or library")
        ->type_name("")
        ->required();
    app->add_flag("--list", o.list, "print each plug-in's index, id, name and features");
    app->add_option("--variant", o.variant, "mono, stereo (default), 4ch, 8ch or 16ch")
        ->type_name("V");
    app->add_option("--id", o.id,
                    "the plug-in with this id instead of a variant (VST3: the class\n"
                    "id in hex or the class name)")
        ->type_name("ID");
    app->add_option("--instances", o.instances,
                    "instances of it, processed on one audio thread (default 1)")
        ->type_name("N")
        ->check(cli::whole_number)
        ->check(cli::within(1, 256));
    app->add_option("--rate", o.rate, "sample rate (default 48000)")
        ->type_name("HZ")
        ->check(number)
        ->check(cli::positive);
    app->add_option("--block", o.block, "largest block (default 512)")
        ->type_name("FRAMES")
        ->check(cli::whole_number)
        ->check(cli::at_least(1));
    app->add_option("--clock-ppm", o.clock_ppm,
                    "the block clock runs P parts per million fast (negative: slow)\n"
                    "against real time, as a sound card of its own would")
        ->type_name("P")
        ->check(number)
        ->check(cli::within(-100000, 100000));
    app->add_option("--irregular", irregular, "block sizes used in turn, e.g. 128,512")
        ->type_name("LIST")
        ->check(CLI::Validator(
            [](std::string& text) {
                std::string error;
                (void)split_blocks(text, error);
                return error;
            },
            ""));
    app->add_option("--seconds", seconds, "stop after S seconds of audio (default: at Ctrl-C)")
        ->type_name("S")
        ->check(number)
        ->check(cli::not_negative);
    app->add_option("--tone", tone, "feed a sine of HZ into every input channel")
        ->type_name("HZ")
        ->check(number);
    app->add_option("--in", o.in, "feed a WAV file (then silence)")->type_name("WAV");
    app->add_option("--out", o.out, "write the outputs, instance after instance, to a WAV file")
        ->type_name("WAV");
    app->add_option("--out-format", out_format, "float (default) or pcm16")
        ->type_name("F")
        ->check(CLI::Validator(
            [](std::string& text) {
                return text == "float" || text == "pcm16" ? std::string{}
                                                          : std::string("float or pcm16");
            },
            ""));
    app->add_option("--save-state", o.save_state,
                    "save each instance's state at the end (instance i > 0: F.i)")
        ->type_name("F");
    app->add_option("--load-state", o.load_state,
                    "load a state into every instance before activation (instance\n"
                    "i > 0: F.i where it exists, as --save-state writes them)")
        ->type_name("F");
    app->add_option("--network", network,
                    "set the persisted network before activation (use lo here)")
        ->type_name("NAME");
    app->add_flag("--in-place", o.in_place, "share the main input's buffers with the output");
    app->add_option("--offline-after", offline_after, "switch to offline rendering after S seconds")
        ->type_name("S")
        ->check(number);
    app->add_option("--reactivate-after", reactivate_after,
                    "deactivate and activate again after S seconds")
        ->type_name("S")
        ->check(number);
    app->add_option("--stall-at", stall_at,
                    "the audio thread stalls after S seconds of audio: no process\n"
                    "call for --stall-for seconds (default 2), then it carries on")
        ->type_name("S")
        ->check(number)
        ->check(cli::not_negative);
    app->add_option("--stall-for", o.stall_for, "how long the stall lasts")
        ->type_name("S")
        ->check(number)
        ->check(cli::within(0, 3600));
    app->add_option("--reload-state-at", o.reload_state_at,
                    "after S seconds of audio save each instance's state and load it\n"
                    "back from the main thread, while the audio runs (may be given\n"
                    "more than once)")
        ->type_name("S")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false)
        ->check(number)
        ->check(cli::not_negative);
    app->add_flag("--no-host-extensions", o.no_host_extensions,
                  "offer the plug-in no host extension at all");
    app->add_flag("--no-realtime")
        ->description("leave the audio thread at normal priority and memory unlocked");
    app->add_flag("--gui", o.gui, "open each instance's editor in a window (needs an X display)");
    app->add_option("--scale", scale, "the editors' scale factor (default: the system's)")
        ->type_name("F")
        ->check(number)
        ->check(cli::positive);
    app->add_option("--screenshot", o.screenshot,
                    "with --gui: save the window as PNG after --after S, then stop")
        ->type_name("PNG");
    app->add_option("--after", o.after, "seconds before the screenshot (default 2)")
        ->type_name("S")
        ->check(number)
        ->check(cli::not_negative);
    if (const auto code = cli::parse(*app, argc, argv, exit_usage)) return code;

    const auto given = [&](const char* option) { return app->count(option) > 0; };
    std::string error;  // every text below has passed its check
    if (given("--irregular")) o.irregular = split_blocks(irregular, error);
    if (given("--seconds")) o.seconds = seconds;
    if (given("--tone")) o.tone = tone;
    if (given("--out-format")) {
        o.out_format = out_format == "pcm16" ? WavFormat::pcm16 : WavFormat::float32;
    }
    if (given("--network")) o.network = network;
    if (given("--offline-after")) o.offline_after = offline_after;
    if (given("--reactivate-after")) o.reactivate_after = reactivate_after;
    if (given("--stall-at")) o.stall_at = stall_at;
    if (given("--scale")) o.scale = scale;
    o.realtime = !given("--no-realtime");
    const auto refuse = [](const char* reason) {
        std::fprintf(stderr, "corvel-host: %s\nRun with --help for more information.\n", reason);
        return exit_usage;
    };
    if (o.tone && !o.in.empty()) return refuse("--tone and --in exclude each other");
    if (!o.screenshot.empty() && !o.gui) return refuse("--screenshot needs --gui");
    return std::nullopt;
}

// Uses the steady clock, so a change of the system time during a measurement does not distort it.
double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Seconds of audio as frames at the rate, rounded to the nearest frame.
std::uint64_t frames_of(double seconds, double rate) {
    // Negative times become frame 0. At 48000 Hz, 0.5 s gives 24000 frames and 0.00001 s, which is
    // 0.48 of a frame, gives 0.
    return static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds) * rate));
}

// choose_id() calls this for its check alone and drops the result: an unknown variant ends as a
// usage error before the plug-in file is asked for its id.
std::string variant_suffix(const std::string& variant) {
    if (variant == "stereo") return "";
    if (variant == "mono" || variant == "4ch" || variant == "8ch" || variant == "16ch") {
        return "-" + variant;
    }
    throw UsageError("--variant: mono, stereo, 4ch, 8ch or 16ch, not \"" + variant + "\"");
}

// The id of the chosen plug-in: --id as given, or the variant's.
std::string choose_id(const Options& o, const PluginFile& file) {
    // With --id the variant is neither used nor checked.
    if (!o.id.empty()) return o.id;
    (void)variant_suffix(o.variant);
    return file.variant_id(o.variant);
}

// The stream buffer iterators copy the bytes as they are, where formatted reading would skip white
// space. An empty file gives an empty vector and no error.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw HostError("cannot open " + path);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    if (file.bad()) throw HostError("cannot read " + path);
    return bytes;
}

// One test at the end covers every step: a failed open leaves the stream in a failed state, in
// which the write does nothing. An existing file is replaced.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so an error such as a full disk may show only here.
    // The stream is therefore tested after the close.
    file.close();
    if (!file) throw HostError("cannot write " + path);
}

int list(const PluginFile& file) {
    for (const std::string& line : file.list())
        std::printf("%s\n", line.c_str());
    return 0;
}

// Runs the audio in phases, each with its own AudioThread, and changes the instances' mode or
// activation only between phases, when that thread has been joined. The options and the plug-in
// file are held by reference and must outlive the session.
class Session {
  public:
    Session(const Options& o, PluginFile& file) : o_(o), file_(file) {}

    int run();

  private:
    enum class Change { none, offline, reactivate, restart };

    void activate_all();
    void deactivate_all();
    void drain();
    Change run_phase(std::uint64_t frames);
    void report_violations(int& code) const;
    // Saves each instance's state and loads it back, as a host restoring a project's state
    // into running instances does.
    void reload_states();
    // Says once when the audio thread was refused real-time priority.
    void tell_realtime(const AudioThread& audio);
    void open_editors();
    // The host's main-thread loop for about 10 ms: editors' timers and descriptors, or a
    // plain sleep without --gui. True when the screenshot was taken and the run should end.
    bool main_loop_slice();

    const Options& o_;
    PluginFile& file_;
    // Declared ahead of the window and the editors because members are destroyed in reverse order:
    // when an exception leaves run(), editors go first, then the parent window, and the instances
    // later.
    std::vector<std::unique_ptr<HostedInstance>> plugins_;
    // Kept for the whole session and handed by reference to each phase's audio thread, so a
    // restart or mode change does not create a new source.
    std::unique_ptr<SignalSource> source_;
    std::unique_ptr<FrameRing> ring_;
    std::unique_ptr<WavWriter> writer_;
    // Scratch space that drain() reuses for each batch; run() gives it a size only when there is
    // an output file.
    std::vector<float> drained_;
    AudioSettings settings_;
    bool offline_ = false;
    // Frames played in all finished phases. The positions of the stall, the reloads and the
    // changes count from the start of the session, while AudioThread counts from the start of its
    // phase, so the two are added or subtracted wherever they meet.
    std::uint64_t done_ = 0;
    std::uint64_t late_ = 0;
    std::uint64_t dropped_ = 0;
    std::unique_ptr<ParentWindow> parent_;
    std::vector<std::unique_ptr<HostedEditor>> editors_;
    // Plain pointers into editors_ for the GUI loop, so it has to be emptied before the editors
    // are destroyed.
    std::vector<HostedEditor*> editor_list_;
    std::chrono::steady_clock::time_point shot_at_{};
    // Keeps the screenshot to one, and tells run() that the stop came from it and not from a
    // signal.
    bool shot_ = false;
    bool realtime_told_ = false;
    // Frame positions of the stall (none once done) and of the state reloads still to come,
    // the next last.
    std::optional<std::uint64_t> stall_at_;
    std::vector<std::uint64_t> reload_at_;
};

// Works in two passes, since the window can be made only when every editor has been created and
// its size is known. Editors of 600x400 and 500x450 give a window of 1100x450 with slots at x = 0
// and x = 600.
void Session::open_editors() {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    for (auto& p : plugins_) {
        auto editor = p->make_editor();
        std::string error;
        if (!editor->create(o_.scale, error)) throw HostError(error);
        width += editor->width();
        height = std::max(height, editor->height());
        editors_.push_back(std::move(editor));
    }
    // The editors side by side in one top-level window, each in a slot of its own.
    parent_ = std::make_unique<ParentWindow>(width, height, "corvel-host");
    std::int32_t x = 0;
    for (auto& editor : editors_) {
        const std::uint64_t slot = parent_->add_slot(x, 0, editor->width(), editor->height());
        std::string error;
        if (!editor->attach(slot, error)) throw HostError(error);
        x += static_cast<std::int32_t>(editor->width());
        editor_list_.push_back(editor.get());
    }
    // The delay counts from here, with all editors attached but before the audio has started.
    shot_at_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::llround(o_.after * 1000));
}

bool Session::main_loop_slice() {
    if (!parent_) {
        // Offline rendering is not paced and can fill the ring much faster than real time, so the
        // main thread comes back to drain it after 1 ms instead of 10.
        std::this_thread::sleep_for(std::chrono::milliseconds(offline_ ? 1 : 10));
        return false;
    }
    corvellink::host::run_gui_loop(*parent_, editor_list_, std::chrono::milliseconds(10));
    if (o_.screenshot.empty() || shot_ || std::chrono::steady_clock::now() < shot_at_) {
        return false;
    }
    shot_ = true;
    if (!parent_->save_png(o_.screenshot)) throw HostError("cannot write " + o_.screenshot);
    std::fprintf(stderr, "corvel-host: screenshot saved to %s\n", o_.screenshot.c_str());
    return true;
}

// The announced limit has to cover every size the audio thread may use: --block 512 with
// --irregular 128,1024 activates for blocks of 1 to 1024 frames. Called again after each
// deactivation, with the same rate and limits.
void Session::activate_all() {
    std::uint32_t largest = o_.block;
    for (std::uint32_t b : o_.irregular)
        largest = std::max(largest, b);
    const BufferMode mode = o_.in_place ? BufferMode::in_place : BufferMode::separate;
    for (auto& p : plugins_) {
        if (!p->activate(o_.rate, 1, largest, mode)) {
            throw HostError("the plug-in refused activation at " + std::to_string(o_.rate) +
                            " Hz with blocks up to " + std::to_string(largest));
        }
    }
}

// Call it only between phases, as run() does: run_phase() has then joined the audio thread and
// nothing is processing these instances.
void Session::deactivate_all() {
    for (auto& p : plugins_) {
        if (p->is_active()) p->deactivate();
    }
}

// Moves everything waiting in the ring to the WAV file, on the main thread so that file writing
// stays off the audio thread. Without --out there is no ring and nothing to do.
void Session::drain() {
    if (!ring_) return;
    for (;;) {
        const std::size_t n = ring_->take(drained_);
        if (n == 0) break;
        // take() counts frames but the buffer holds samples, and only its front part is fresh: 100
        // frames of 4 channels are 400 samples.
        if (writer_) writer_->write(std::span<const float>(drained_.data(), n * ring_->channels()));
    }
}

// Runs the audio thread for `frames` frames (0: until stopped) and tells what to change
// before the next phase.
Session::Change Session::run_phase(std::uint64_t frames) {
    // A copy for this phase, so that the frame count and stall set below do not carry over into
    // the next one.
    AudioSettings settings = settings_;
    settings.frames = frames;
    settings.paced = !offline_;
    // The stall is passed on only if it falls inside this phase, as an offset from its start. With
    // 48000 frames done and a phase of 48000, a stall at 72000 becomes 24000, while one at 96000
    // is left for the next phase. An open-ended phase (frames 0) takes any stall still ahead.
    if (stall_at_ && *stall_at_ >= done_ && (frames == 0 || *stall_at_ - done_ < frames)) {
        settings.stall_at = *stall_at_ - done_;
        settings.stall_ns = static_cast<std::uint64_t>(std::llround(o_.stall_for * 1e9));
    }
    AudioThread audio;
    std::vector<HostedInstance*> plugins;
    for (auto& p : plugins_)
        plugins.push_back(p.get());
    audio.start(plugins, settings, *source_, ring_.get());
    Change change = Change::none;
    bool stall_told = false;
    // While the audio thread processes, this thread plays the host's main thread: it drains the
    // output, reloads states, serves the plug-ins' main-thread calls and runs the editors. Each
    // turn lasts about 10 ms or more, so events are noticed with that delay, some 480 frames at
    // 48000 Hz.
    while (!audio.finished()) {
        tell_realtime(audio);
        drain();
        if (settings.stall_at && !stall_told && audio.stalled()) {
            stall_told = true;
            std::fprintf(stderr, "corvel-host: the audio thread stalls for %g s at %.3f s\n",
                         o_.stall_for, static_cast<double>(done_ + *settings.stall_at) / o_.rate);
        }
        // A loop, since several positions can fall due in one turn. One passed at the end of a
        // phase is not lost if another phase follows, because done_ then includes those frames.
        while (!reload_at_.empty() && done_ + audio.frames_done() >= reload_at_.back()) {
            reload_at_.pop_back();
            // The position actually reached, which is at or after the one asked for.
            const double at = static_cast<double>(done_ + audio.frames_done()) / o_.rate;
            const auto began = std::chrono::steady_clock::now();
            reload_states();
            // How long the instances' state calls took: audio blocks due meanwhile run beside
            // them, and a plug-in that keeps its process call out for a load shows it here.
            std::fprintf(stderr,
                         "corvel-host: saving and loading back the state at %.3f s took %.3f ms\n",
                         at, ms_since(began));
        }
        for (auto& p : plugins_) {
            (void)p->pump_main_thread();
            // The loop goes on after a request, so the remaining instances still get their
            // main-thread turn. One request is enough for run() to restart all instances.
            if (p->take_restart()) change = Change::restart;
        }
        // Setting the global flag ends the loop in run() as well as this phase.
        if (main_loop_slice()) interrupted.store(true);
        // This only asks; the loop turns until the audio thread has finished, so draining and
        // main-thread calls continue while it winds down. Repeated requests on later turns are
        // expected.
        if (interrupted.load() || change == Change::restart) audio.request_stop();
    }
    audio.join();
    // Forgotten only once it has happened. If a restart cuts the phase short before the stall, the
    // next phase works out its offset afresh.
    if (audio.stalled()) stall_at_.reset();
    // Asked and drained once more after the join: a short phase can finish before the loop's first
    // turn, and the last frames may have reached the ring after the last one.
    tell_realtime(audio);
    drain();
    // Adds the frames really played, which are fewer than asked for when the phase was stopped
    // early.
    done_ += audio.frames_done();
    late_ += audio.late_blocks();
    dropped_ += audio.dropped_frames();
    return change;
}

// Runs on the main thread while the audio thread may be processing the same instances, which is
// the point of the exercise. Each instance gets its own state back, and the first failure ends the
// session.
void Session::reload_states() {
    for (std::size_t i = 0; i < plugins_.size(); ++i) {
        const auto state = plugins_[i]->save_state();
        if (!state)
            throw HostError("the state of instance " + std::to_string(i) + " was not saved");
        if (!plugins_[i]->load_state(*state)) {
            throw HostError("instance " + std::to_string(i) + " refused its own state");
        }
    }
}

void Session::tell_realtime(const AudioThread& audio) {
    // Any answer other than a refusal leaves the flag unset, so the question is asked again on the
    // next call. The flag belongs to the session, so later phases do not repeat the message.
    if (realtime_told_ || audio.realtime() != corvellink::host::Realtime::refused) return;
    realtime_told_ = true;
    std::fprintf(stderr,
                 "corvel-host: real-time priority refused (SCHED_FIFO %d); the audio thread runs "
                 "at normal priority\n",
                 corvellink::host::audio_thread_priority());
}

// Changes code only when an instance has violations and leaves it alone otherwise. It reads them
// from the instances, so it must run before they are destroyed; run() calls it after deactivation
// so that breaches recorded there count too.
void Session::report_violations(int& code) const {
    for (std::size_t i = 0; i < plugins_.size(); ++i) {
        const auto& v = plugins_[i]->violations();
        if (v.empty()) continue;
        code = exit_violation;
        for (const auto& line : v.list()) {
            std::fprintf(stderr, "corvel-host: contract violation (instance %zu): %s\n", i,
                         line.describe().c_str());
        }
    }
}

int Session::run() {
    if (o_.realtime) {
        // Before the instances exist, so that everything they allocate is locked as it comes.
        const std::string refused = corvellink::host::lock_memory();
        if (!refused.empty())
            std::fprintf(stderr, "corvel-host: memory not locked: %s\n", refused.c_str());
    }
    const std::string id = choose_id(o_, file_);
    HostOptions host_options;
    host_options.offer_extensions = !o_.no_host_extensions;
    for (std::uint32_t i = 0; i < o_.instances; ++i) {
        plugins_.push_back(file_.instantiate(id, host_options));
    }
    if (!o_.load_state.empty()) {
        const auto shared = read_file(o_.load_state);
        for (std::size_t i = 0; i < plugins_.size(); ++i) {
            // A project's instances each have a state of their own: the same id twice in one
            // host would be two instances a follower cannot tell apart.
            const std::string own = o_.load_state + "." + std::to_string(i);
            const bool has_own = i > 0 && std::filesystem::exists(own);
            const auto bytes = has_own ? read_file(own) : shared;
            if (!plugins_[i]->load_state(bytes)) {
                throw HostError("the plug-in refused " + (has_own ? own : o_.load_state));
            }
        }
    }
    if (o_.network) {
        for (auto& p : plugins_)
            p->set_network(*o_.network);
    }

    if (o_.tone) {
        source_ = std::make_unique<corvellink::host::ToneSource>(o_.rate, *o_.tone);
    } else if (!o_.in.empty()) {
        auto wav = corvellink::wav::read_wav(o_.in);
        if (std::fabs(static_cast<double>(wav.rate) - o_.rate) > 0.5) {
            std::fprintf(stderr, "corvel-host: %s is at %u Hz, played at %g Hz unchanged\n",
                         o_.in.c_str(), wav.rate, o_.rate);
        }
        source_ = std::make_unique<corvellink::host::WavSource>(std::move(wav));
    } else {
        source_ = std::make_unique<corvellink::host::SilenceSource>();
    }

    activate_all();
    if (o_.gui) open_editors();
    std::uint32_t out_channels = 0;
    for (auto& p : plugins_)
        out_channels += p->output_channels();
    if (!o_.out.empty()) {
        if (out_channels == 0 || out_channels > 0xffff) {
            throw HostError("the plug-in has no output to write");
        }
        writer_ =
            std::make_unique<WavWriter>(o_.out, static_cast<std::uint32_t>(std::lround(o_.rate)),
                                        static_cast<std::uint16_t>(out_channels), o_.out_format);
        // Six seconds of room: the writer drains every 10 ms, but on a loaded machine (and in
        // a sanitizer build) the real-time audio thread can keep it off a core for seconds.
        ring_ = std::make_unique<FrameRing>(out_channels,
                                            std::max<std::size_t>(frames_of(6.0, o_.rate), 65536));
        drained_.resize(4096 * static_cast<std::size_t>(out_channels));
    }
    settings_.rate = o_.rate;
    settings_.realtime = o_.realtime;
    settings_.clock_ppm = o_.clock_ppm;
    settings_.blocks = o_.irregular.empty() ? std::vector<std::uint32_t>{o_.block} : o_.irregular;

    // Frame positions of the end and of the changes; `none` when not asked for.
    constexpr std::uint64_t none = UINT64_MAX;
    const auto at = [&](const std::optional<double>& seconds) {
        return seconds ? frames_of(*seconds, o_.rate) : none;
    };
    const std::uint64_t total = at(o_.seconds);
    std::uint64_t offline_at = at(o_.offline_after);
    std::uint64_t reactivate_at = at(o_.reactivate_after);
    if (o_.stall_at) stall_at_ = at(o_.stall_at);
    for (const double seconds : o_.reload_state_at)
        reload_at_.push_back(frames_of(seconds, o_.rate));
    std::sort(reload_at_.begin(), reload_at_.end(), std::greater<>());

    while (!interrupted.load()) {
        if (total != none && done_ >= total) break;
        if (offline_at != none && done_ >= offline_at) {
            offline_at = none;
            std::fprintf(stderr, "corvel-host: offline rendering from %.3f s\n",
                         static_cast<double>(done_) / o_.rate);
            deactivate_all();
            for (auto& p : plugins_) {
                if (!p->render_offline()) {
                    std::fprintf(stderr, "corvel-host: the plug-in did not take offline mode\n");
                }
            }
            offline_ = true;
            activate_all();
        }
        if (reactivate_at != none && done_ >= reactivate_at) {
            reactivate_at = none;
            std::fprintf(stderr, "corvel-host: deactivating and activating again at %.3f s\n",
                         static_cast<double>(done_) / o_.rate);
            deactivate_all();
            activate_all();
        }
        std::uint64_t end = total;
        for (const std::uint64_t change_at : {offline_at, reactivate_at}) {
            if (change_at > done_ && change_at < end) end = change_at;
        }
        const Change change = run_phase(end == none ? 0 : end - done_);
        if (interrupted.load()) break;
        if (change == Change::restart) {
            std::fprintf(stderr, "corvel-host: the plug-in asked for a restart\n");
            deactivate_all();
            activate_all();
        }
    }
    if (interrupted.load() && !shot_) std::fprintf(stderr, "corvel-host: interrupted, stopping\n");
    // The stop as a user waits for it, from the end of audio until the program may exit; each
    // instance's share is its deactivation and its destruction, timed on this thread.
    const auto stop_began = std::chrono::steady_clock::now();
    // Editors close before their instances stop, as a host closes a track's windows first.
    editor_list_.clear();
    editors_.clear();
    parent_.reset();

    if (!o_.save_state.empty()) {
        for (std::size_t i = 0; i < plugins_.size(); ++i) {
            const auto state = plugins_[i]->save_state();
            if (!state) throw HostError("the plug-in's state could not be saved");
            write_file(i == 0 ? o_.save_state : o_.save_state + "." + std::to_string(i), *state);
        }
    }
    double slowest_deactivation_ms = 0;
    for (auto& p : plugins_) {
        if (!p->is_active()) continue;
        const auto began = std::chrono::steady_clock::now();
        p->deactivate();
        slowest_deactivation_ms = std::max(slowest_deactivation_ms, ms_since(began));
    }
    if (writer_) writer_->close();

    float peak = 0;
    for (const auto& p : plugins_)
        peak = std::max(peak, p->output_peak());
    std::fprintf(stderr,
                 "corvel-host: %llu frames at %g Hz, %zu instance(s), %llu late blocks, "
                 "%llu frames not written out, output peak %g\n",
                 static_cast<unsigned long long>(done_), o_.rate, plugins_.size(),
                 static_cast<unsigned long long>(late_), static_cast<unsigned long long>(dropped_),
                 static_cast<double>(peak));
    int code = 0;
    report_violations(code);
    if (dropped_ > 0 && code == 0) code = exit_failure;
    const std::size_t instances = plugins_.size();
    double slowest_destruction_ms = 0;
    for (auto& p : plugins_) {
        const auto began = std::chrono::steady_clock::now();
        p.reset();
        slowest_destruction_ms = std::max(slowest_destruction_ms, ms_since(began));
    }
    plugins_.clear();
    // One line in a fixed form: corvel-selftest reads it.
    std::fprintf(stderr,
                 "corvel-host: stop: %zu instance(s) in %.1f ms, slowest deactivation %.2f ms, "
                 "slowest destruction %.2f ms\n",
                 instances, ms_since(stop_began), slowest_deactivation_ms, slowest_destruction_ms);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const auto code = parse(argc, argv, options)) return *code;
    struct sigaction action {};
    action.sa_handler = &on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    try {
        const auto file = PluginFile::open(options.path);
        if (options.list) return list(*file);
        int code = Session(options, *file).run();
        file->close();
        for (const auto& line : file->violations().list()) {
            std::fprintf(stderr, "corvel-host: contract violation (module): %s\n",
                         line.describe().c_str());
            code = exit_violation;
        }
        return code;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "corvel-host: %s\n", e.what());
        return exit_usage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvel-host: %s\n", e.what());
        return exit_failure;
    }
}
