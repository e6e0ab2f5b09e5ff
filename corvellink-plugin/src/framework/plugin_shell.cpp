#include "framework/plugin_shell.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <span>
#include <thread>

#include "corvellink_plugin/clap/ext/audio_ports.hpp"
#include "corvellink_plugin/clap/ext/audio_ports_config.hpp"
#include "corvellink_plugin/clap/ext/gui.hpp"
#include "corvellink_plugin/clap/ext/host_support.hpp"
#include "corvellink_plugin/clap/ext/latency.hpp"
#include "corvellink_plugin/clap/ext/params.hpp"
#include "corvellink_plugin/clap/ext/remote_controls.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"
#include "framework/gui_shell.hpp"
#include "framework/log.hpp"
#include "framework/streams.hpp"

namespace corvellink::plugin {
namespace {

// Copies `text` into one of the ABI's fixed text fields, always terminated.
void copy_text(char (&field)[clap::name_size], const char* text) noexcept {
    // The array reference keeps the field's full size visible to sizeof, so longer text is cut to
    // name_size - 1 bytes plus the terminator. Going through "%s" keeps a percent sign in a name
    // from being read as a format. `text` must not be null.
    std::snprintf(field, sizeof field, "%s", text);
}

// True in the two states in which the instance has been initialized and not yet stopped.
// Processing counts as active, so a host that deactivates without stop_processing still passes
// this test.
bool is_active(PluginShell::State state) noexcept {
    return state == PluginShell::State::active || state == PluginShell::State::processing;
}

// The switch has no default, so a compiler can warn when a new state lacks a name; the return
// after it covers a value outside the enumeration.
const char* state_name(PluginShell::State state) noexcept {
    switch (state) {
        case PluginShell::State::created:
            return "created";
        case PluginShell::State::initialized:
            return "initialized";
        case PluginShell::State::active:
            return "active";
        case PluginShell::State::processing:
            return "processing";
    }
    return "unknown";
}

// Runs inside the catch handlers of guarded(), which is noexcept: an exception escaping from here,
// such as a failed allocation while formatting, would end the process. So a failure to log is
// dropped. Logging takes a lock, which keeps this and guarded() off the process and reset paths.
void log_failure(const char* call, const char* what) noexcept {
    try {
        log_info("Corvel Link: {} failed: {}", call, what);
    } catch (...) {
    }
}

// Runs `body`; when it throws, logs the failure of `call` and answers `fallback`, since
// nothing may unwind into the host.
template <class Result, class Body>
Result guarded(const char* call, Result fallback, Body&& body) noexcept {
    // Result is deduced from `fallback`, and the body's answer is converted to it. For example,
    // when initialize() throws during activation, the log gets "activate failed: " with the
    // exception's text and the host gets false.
    try {
        return body();
    } catch (const std::exception& e) {
        log_failure(call, e.what());
    } catch (...) {
        log_failure(call, "unknown error");
    }
    return fallback;
}

// The same for a call that answers nothing.
template <class Body>
void guarded(const char* call, Body&& body) noexcept {
    (void)guarded(call, false, [&] {
        // The three-argument overload needs a value to return, so a dummy true is supplied here
        // and discarded by the caller. A throwing body is still logged under `call`.
        body();
        return true;
    });
}

// Runs `body` on the plug-in's GuiShell, made on first use; `fallback` when there is no
// plug-in or the body throws.
template <class Result, class Body>
Result with_gui(const clap::Plugin* plugin, const char* call, Result fallback,
                Body&& body) noexcept {
    PluginShell* self = PluginShell::from(plugin);
    if (self == nullptr) return fallback;
    // gui() is called inside the guarded body because making the GuiShell can throw too; such a
    // failure then answers `fallback` like one from the body itself.
    return guarded(call, fallback, [&] { return body(self->gui()); });
}

// The variant for host calls without an answer: a null plug-in is ignored, and a throw is logged
// and otherwise lost to the host.
template <class Body>
void with_gui(const clap::Plugin* plugin, const char* call, Body&& body) noexcept {
    PluginShell* self = PluginShell::from(plugin);
    if (self != nullptr) guarded(call, [&] { body(self->gui()); });
}

// Audio thread: no locks, no allocation.
void silence(std::span<float* const> channels, std::uint32_t frames) noexcept {
    if (frames == 0) return;
    // Null entries are skipped so that a partly missing output is silenced as far as it goes: with
    // channels {a, null}, a is zeroed and the other left out.
    for (float* channel : channels) {
        if (channel != nullptr) std::fill_n(channel, frames, 0.0f);
    }
}

}  // namespace

// The C-facing functions. Every one is noexcept: nothing may unwind into the host.
struct ShellCalls {
    // --- clap::Plugin ------------------------------------------------------------------

    static bool init(const clap::Plugin* plugin) noexcept {
        PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr) return false;
        // From init on the host may be asked for its extensions (never while it creates
        // the plug-in). They are still fetched on first use, so that init asks nothing of a
        // host that only scans: hence no thread check here, only the state.
        self->host_.allow_queries();
        auto expected = PluginShell::State::created;
        // Only created moves on to initialized. A repeated init on, say, an active plug-in is
        // reported but leaves it active, and still answers true because the plug-in is usable.
        if (!self->state_.compare_exchange_strong(expected, PluginShell::State::initialized)) {
            self->violation("init called twice");
        }
        return true;
    }

    // Ends the plug-in's life in whatever state the host left it. Ownership of the shell was given
    // to the host by create(), and this call is what ends it.
    static void destroy(const clap::Plugin* plugin) noexcept {
        PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr) return;
        // Refusing a destroy would only leak: a call from the wrong thread is reported and
        // carried out.
        (void)self->on_main_thread("destroy");
        // The host skipped deactivate, so it is done here: the instance gets its stop() before its
        // destructor runs, and a process call still in flight is waited for first.
        if (is_active(self->state_.load())) {
            self->violation("destroy while active");
            self->enter_lifecycle();
            self->deactivate_locked();
            self->leave_lifecycle();
        }
        // The clap::Plugin is a member of the shell, so the host's pointer dies with it and
        // neither may be used after this line.
        delete self;
    }

    // Opens the instance for processing; accepted only from initialized. False means the plug-in
    // stays inactive, whether because of the wrong thread, the wrong state or a throwing
    // initialize(), and the host may try again later.
    static bool activate(const clap::Plugin* plugin, double sample_rate, std::uint32_t min_frames,
                         std::uint32_t max_frames) noexcept {
        PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr || !self->on_main_thread("activate")) return false;
        const PluginShell::State state = self->state_.load();
        if (state != PluginShell::State::initialized) {
            self->violation(state == PluginShell::State::created ? "activate before init"
                                                                 : "activate while active");
            return false;
        }
        self->host_.fetch();
        // The render mode is copied here once. A render_set to offline during an active realtime
        // run leaves this config as it is, and the following activate passes offline.
        const BufferConfig config{sample_rate, min_frames, max_frames, self->render_mode_.load()};
        self->enter_lifecycle();
        // The order matters: the state turns active only after initialize() has returned. If it
        // throws, the state is still initialized and last_config_ keeps the config of the last
        // successful activation.
        const bool ok = guarded("activate", false, [&] {
            self->instance_->initialize(config);
            self->last_config_ = config;
            self->state_.store(PluginShell::State::active);
            return true;
        });
        // Reached on failure as well, since guarded() lets nothing through. A return before this
        // line would leave busy_ raised and the plug-in silent from then on.
        self->leave_lifecycle();
        return ok;
    }

    // Takes an active or processing plug-in back to initialized, from where it can be activated
    // again with another config.
    static void deactivate(const clap::Plugin* plugin) noexcept {
        PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr || !self->on_main_thread("deactivate")) return;
        // Deactivating while still processing is allowed: the host may skip
        // stop_processing, and the gate keeps a late process call out.
        if (!is_active(self->state_.load())) {
            // Reported and otherwise ignored, so a second deactivate does not call the instance's
            // stop() again.
            self->violation("deactivate while not active");
            return;
        }
        self->enter_lifecycle();
        self->deactivate_locked();
        self->leave_lifecycle();
    }

    // Moves active to processing. The exchange is a single atomic step without a lock, which suits
    // the audio thread and cannot overwrite a state the main thread has just changed.
    static bool start_processing(const clap::Plugin* plugin) noexcept {
        PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr || !self->on_audio_thread()) return false;
        auto expected = PluginShell::State::active;
        if (self->state_.compare_exchange_strong(expected, PluginShell::State::processing)) {
            return true;
        }
        // A failed exchange has put the actual state into `expected`: processing answers true
        // below, while initialized, where no activation took place, answers false.
        self->audio_violation();
        // Starting twice leaves the instance processing, which is what the host wants.
        return expected == PluginShell::State::processing;
    }

    // An exchange rather than a plain store, because the call may come late: after a deactivate
    // the state is initialized, and storing active would revive a stopped instance. The late call
    // is reported and changes nothing.
    static void stop_processing(const clap::Plugin* plugin) noexcept {
        PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr || !self->on_audio_thread()) return;
        auto expected = PluginShell::State::processing;
        if (!self->state_.compare_exchange_strong(expected, PluginShell::State::active)) {
            self->audio_violation();
        }
    }

    // Audio thread: no locks, no allocation.
    static void reset(const clap::Plugin* plugin) noexcept {
        PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr || !self->on_audio_thread()) return;
        // in_process_ goes up here as it does in process(), so enter_lifecycle() also waits for a
        // reset in progress. A reset that meets a raised busy_ or an inactive plug-in is dropped
        // without a report.
        self->in_process_.store(true);
        if (!self->busy_.load() && is_active(self->state_.load())) {
            self->instance_->reset();
        }
        self->in_process_.store(false);
    }

    // Audio thread: no locks, no allocation, no system call. Never reports an error: a call
    // that cannot be processed writes silence where it can.
    static clap::ProcessStatus process(const clap::Plugin* plugin,
                                       const clap::Process* process) noexcept {
        // The one answer for every path, silence included: the host goes on calling and may let
        // the plug-in sleep once the output is quiet.
        constexpr clap::ProcessStatus done = clap::process_continue_if_not_quiet;
        PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr || process == nullptr) return done;
        // Unlike the other audio calls, process() only reports a wrong thread and carries on, so
        // that the output buffer is still filled.
        if constexpr (strict_clap) {
            if (!self->host_.is_audio_thread()) self->audio_violation();
        }

        clap::AudioBuffer* out =
            process->audio_outputs_count > 0 ? process->audio_outputs : nullptr;
        // Only 32-bit buffers are handled. Without one there is nowhere to write even silence, so
        // the output is left as it came.
        if (out == nullptr || out->data32 == nullptr) {
            self->audio_violation();
            return done;
        }
        // Cleared before any return that follows, because a bit left set by the host would declare
        // a channel constant although its samples are about to change.
        out->constant_mask = 0;
        const std::uint32_t frames = process->frames_count;
        // The smaller of the two counts, so that neither the host's pointer list nor the layout is
        // overrun. With a layout of 2, a host buffer of 1 channel gives 1 and is reported, and one
        // of 4 gives 2, leaving the extra channels untouched.
        const std::uint32_t used = std::min(out->channel_count, self->layout_.channels);

        // On the stack, since the audio thread may not allocate. create() refuses layouts above
        // max_channels, so `used` fits.
        std::array<float*, PluginShell::max_channels> channels{};
        bool complete = used == self->layout_.channels;
        for (std::uint32_t c = 0; c < used; ++c) {
            channels[c] = out->data32[c];
            if (channels[c] == nullptr) complete = false;
        }
        const std::span<float* const> outputs(channels.data(), used);
        if (!complete) self->audio_violation();
        // The two irregular cases part here: too few channels are reported but still processed,
        // while a null channel ends the call, because the instance is promised usable pointers.
        if (std::find(outputs.begin(), outputs.end(), nullptr) != outputs.end()) {
            silence(outputs, frames);
            return done;
        }

        // Raised before busy_ is read, mirroring enter_lifecycle(), which raises busy_ before it
        // reads in_process_. If either side read first, both could find the other's flag down and
        // go on together.
        self->in_process_.store(true);
        const PluginShell::State state = self->state_.load();
        if (self->busy_.load() || !is_active(state)) {
            // The flag drops before the silence is written, since that touches only the host's
            // buffers and a waiting main thread need not be held up for it. Silence because of
            // busy_ alone is expected during a lifecycle change and is not reported as a
            // violation.
            self->in_process_.store(false);
            if (!is_active(state)) self->audio_violation();
            silence(outputs, frames);
            return done;
        }
        // Active without start_processing is a host error, yet the instance is initialized, so the
        // block is reported and played rather than lost.
        if (state != PluginShell::State::processing) self->audio_violation();

        // The instance works in place: the host's input goes into the output first.
        const clap::AudioBuffer* in =
            process->audio_inputs_count > 0 ? process->audio_inputs : nullptr;
        // A missing input port or one without 32-bit data gives no input channels, and the loop
        // below then feeds zeros to the instance.
        float* const* in_data = in != nullptr ? in->data32 : nullptr;
        const std::uint32_t in_channels = in_data != nullptr ? in->channel_count : 0;
        if (frames > 0) {
            for (std::uint32_t c = 0; c < used; ++c) {
                // Channels are paired by index. With 2 output channels and a mono input, channel 0
                // gets the input and channel 1 gets zeros.
                const float* source = c < in_channels ? in_data[c] : nullptr;
                if (source == nullptr) {
                    // The output buffer may hold anything on entry, and the instance reads it as
                    // its input, so a channel without a source must be cleared.
                    std::fill_n(channels[c], frames, 0.0f);
                } else if (source != channels[c]) {
                    // Skipped when the host passes the same buffer for input and output, as
                    // in_place_pair in ports_get allows. memmove tolerates a source and target
                    // that partly overlap, where memcpy would not.
                    std::memmove(channels[c], source, std::size_t{frames} * sizeof(float));
                }
            }
        }
        // Called for 0 frames too, which the Instance interface allows for. No guard is needed
        // because process() is noexcept there.
        self->instance_->process(outputs, frames);
        self->in_process_.store(false);
        return done;
    }

    static const void* get_extension(const clap::Plugin* plugin, const char* id) noexcept;

    // The host's callback for requested main-thread work; nothing is done in it. It is unrelated
    // to PluginShell::on_main_thread, which checks the calling thread.
    static void on_main_thread(const clap::Plugin*) noexcept {}

    // --- "clap.audio-ports" ------------------------------------------------------------

    static std::uint32_t ports_count(const clap::Plugin* plugin, bool) noexcept {
        // One port in each direction, so the direction argument makes no difference.
        return PluginShell::from(plugin) != nullptr ? 1 : 0;
    }

    // Describes the main port of either direction. Both report the same channel count and type,
    // because the instance works in place on one set of channels.
    static bool ports_get(const clap::Plugin* plugin, std::uint32_t index, bool is_input,
                          clap::AudioPortInfo* info) noexcept {
        const PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr || info == nullptr || index != 0) return false;
        *info = clap::AudioPortInfo{};
        info->id = is_input ? PluginShell::input_port_id : PluginShell::output_port_id;
        copy_text(info->name, is_input ? "Input" : "Output");
        info->flags = clap::audio_port_is_main;
        info->channel_count = self->layout_.channels;
        info->port_type = self->layout_.port_type;
        // Each port names the other as its partner, which tells the host that it may hand over one
        // buffer for both; process() then skips the copy.
        info->in_place_pair = is_input ? PluginShell::output_port_id : PluginShell::input_port_id;
        return true;
    }

    // --- "clap.audio-ports-config" -----------------------------------------------------

    static std::uint32_t configs_count(const clap::Plugin* plugin) noexcept {
        return PluginShell::from(plugin) != nullptr ? 1 : 0;
    }

    // The single configuration restates what ports_get reports. A change to the ports has to be
    // made in both, or the host gets two different descriptions.
    static bool configs_get(const clap::Plugin* plugin, std::uint32_t index,
                            clap::AudioPortsConfig* config) noexcept {
        const PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr || config == nullptr || index != 0) return false;
        *config = clap::AudioPortsConfig{};
        config->id = 0;
        // The name comes from the layout given to create(), and is cut if it exceeds the ABI's
        // field.
        copy_text(config->name, self->layout_.config_name.c_str());
        config->input_port_count = 1;
        config->output_port_count = 1;
        config->has_main_input = true;
        config->main_input_channel_count = self->layout_.channels;
        config->main_input_port_type = self->layout_.port_type;
        config->has_main_output = true;
        config->main_output_channel_count = self->layout_.channels;
        config->main_output_port_type = self->layout_.port_type;
        return true;
    }

    // Refused while active, as the ports may not change under a running instance.
    static bool configs_select(const clap::Plugin* plugin, clap::Id config_id) noexcept {
        PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr || !self->on_main_thread("audio ports config select")) return false;
        if (is_active(self->state_.load())) {
            self->violation("audio ports config selected while active");
            return false;
        }
        // Configuration 0 is the layout in use since creation, so selecting it has nothing to
        // switch; other ids do not exist.
        return config_id == 0;
    }

    // --- "clap.latency", "clap.tail" ---------------------------------------------------

    // The leeway is the link's own business: it is never reported to the host as latency.
    static std::uint32_t latency_get(const clap::Plugin*) noexcept { return 0; }
    // Zero tells the host that no sound rings on after the input ends.
    static std::uint32_t tail_get(const clap::Plugin*) noexcept { return 0; }

    // --- "clap.params": the settings are persisted fields, none is automatable ---------

    static std::uint32_t params_count(const clap::Plugin*) noexcept { return 0; }
    // With a count of 0 no index or id is valid, so this and the other parameter queries refuse
    // without touching their output arguments.
    static bool params_get_info(const clap::Plugin*, std::uint32_t, clap::ParamInfo*) noexcept {
        return false;
    }
    static bool params_get_value(const clap::Plugin*, clap::Id, double*) noexcept { return false; }
    static bool params_value_to_text(const clap::Plugin*, clap::Id, double, char*,
                                     std::uint32_t) noexcept {
        return false;
    }
    static bool params_text_to_value(const clap::Plugin*, clap::Id, const char*, double*) noexcept {
        return false;
    }
    static void params_flush(const clap::Plugin*, const clap::InputEvents*,
                             const clap::OutputEvents*) noexcept {}

    // --- "clap.state" ------------------------------------------------------------------

    static bool state_save(const clap::Plugin* plugin, const clap::OutputStream* stream) noexcept {
        PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr || stream == nullptr || !self->on_main_thread("state save")) {
            return false;
        }
        // Saving can be the first call that needs the host's extensions, for instance on a plug-in
        // that was never activated, so they are fetched here as in activate.
        self->host_.fetch();
        // The gate stays open while saving: process() may run at the same time, and an instance's
        // save_state() has to cope with that. A throw or a failed write both reach the host as
        // false.
        return guarded("state save", false, [&] {
            OutputStreamWriter writer(stream);
            return self->instance_->save_state(writer);
        });
    }

    static bool state_load(const clap::Plugin* plugin, const clap::InputStream* stream) noexcept {
        PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr || stream == nullptr || !self->on_main_thread("state load")) {
            return false;
        }
        self->host_.fetch();
        // A load that may re-initialise the instance keeps the process call out meanwhile;
        // one that only refreshes its settings lets the audio play on through it.
        const bool quiet = self->instance_->load_may_reopen();
        // The answer is taken once before the load and reused afterwards, so the gate is lowered
        // exactly when it was raised, even if the load changes what load_may_reopen() would say.
        if (quiet) self->enter_lifecycle();
        const bool ok = guarded("state load", false, [&] {
            InputStreamReader reader(stream);
            return self->instance_->load_state(reader);
        });
        // Also reached when load_state() throws or fails, so a bad state does not leave the
        // plug-in silent. The shell's own state_ is not touched by a load.
        if (quiet) self->leave_lifecycle();
        return ok;
    }

    // --- "clap.render" -----------------------------------------------------------------

    static bool render_has_hard_realtime_requirement(const clap::Plugin*) noexcept { return false; }

    static bool render_set(const clap::Plugin* plugin, clap::RenderMode mode) noexcept {
        PluginShell* self = PluginShell::from(plugin);
        if (self == nullptr || !self->on_main_thread("render set")) return false;
        // Takes effect at the next activation.
        switch (mode) {
            case clap::render_realtime:
                self->render_mode_.store(ProcessMode::realtime);
                return true;
            case clap::render_offline:
                self->render_mode_.store(ProcessMode::offline);
                return true;
            // An unknown mode is refused and the stored one kept.
            default:
                return false;
        }
    }

    // --- "clap.remote-controls/2": no pages --------------------------------------------

    static std::uint32_t remote_count(const clap::Plugin*) noexcept { return 0; }
    static bool remote_get(const clap::Plugin*, std::uint32_t, clap::RemoteControlsPage*) noexcept {
        return false;
    }

    // --- "clap.gui", "clap.timer-support", "clap.posix-fd-support" ---------------------

    static bool gui_is_api_supported(const clap::Plugin* plugin, const char* api,
                                     bool is_floating) noexcept {
        return PluginShell::from(plugin) != nullptr && GuiShell::is_api_supported(api, is_floating);
    }
    static bool gui_get_preferred_api(const clap::Plugin* plugin, const char** api,
                                      bool* is_floating) noexcept {
        if (PluginShell::from(plugin) == nullptr || api == nullptr || is_floating == nullptr) {
            return false;
        }
        *api = clap::window_api_x11;
        *is_floating = false;
        return true;
    }
    static bool gui_create(const clap::Plugin* plugin, const char* api, bool is_floating) noexcept {
        return with_gui(plugin, "gui create", false,
                        [&](GuiShell& gui) { return gui.create(api, is_floating); });
    }
    static void gui_destroy(const clap::Plugin* plugin) noexcept {
        with_gui(plugin, "gui destroy", [](GuiShell& gui) { gui.destroy(); });
    }
    static bool gui_set_scale(const clap::Plugin* plugin, double scale) noexcept {
        return with_gui(plugin, "gui set_scale", false,
                        [&](GuiShell& gui) { return gui.set_scale(scale); });
    }
    static bool gui_get_size(const clap::Plugin* plugin, std::uint32_t* width,
                             std::uint32_t* height) noexcept {
        return with_gui(plugin, "gui get_size", false,
                        [&](GuiShell& gui) { return gui.get_size(width, height); });
    }
    static bool gui_can_resize(const clap::Plugin*) noexcept { return false; }
    static bool gui_get_resize_hints(const clap::Plugin* plugin,
                                     clap::GuiResizeHints* hints) noexcept {
        PluginShell* self = PluginShell::from(plugin);
        return self != nullptr && GuiShell::resize_hints(hints, self->instance().view_size());
    }
    static bool gui_adjust_size(const clap::Plugin* plugin, std::uint32_t* width,
                                std::uint32_t* height) noexcept {
        return with_gui(plugin, "gui adjust_size", false,
                        [&](GuiShell& gui) { return gui.adjust_size(width, height); });
    }
    static bool gui_set_size(const clap::Plugin* plugin, std::uint32_t width,
                             std::uint32_t height) noexcept {
        return with_gui(plugin, "gui set_size", false,
                        [&](GuiShell& gui) { return gui.set_size(width, height); });
    }
    static bool gui_set_parent(const clap::Plugin* plugin, const clap::Window* window) noexcept {
        return with_gui(plugin, "gui set_parent", false,
                        [&](GuiShell& gui) { return gui.set_parent(window); });
    }
    // Only floating windows have a transient parent.
    static bool gui_set_transient(const clap::Plugin*, const clap::Window*) noexcept {
        return false;
    }
    static void gui_suggest_title(const clap::Plugin*, const char*) noexcept {}
    static bool gui_show(const clap::Plugin* plugin) noexcept {
        return with_gui(plugin, "gui show", false, [](GuiShell& gui) { return gui.show(); });
    }
    static bool gui_hide(const clap::Plugin* plugin) noexcept {
        return with_gui(plugin, "gui hide", false, [](GuiShell& gui) { return gui.hide(); });
    }
    static void timer_on_timer(const clap::Plugin* plugin, clap::Id timer_id) noexcept {
        with_gui(plugin, "timer", [&](GuiShell& gui) { gui.on_timer(timer_id); });
    }
    static void posix_fd_on_fd(const clap::Plugin* plugin, int fd,
                               clap::PosixFdFlags flags) noexcept {
        with_gui(plugin, "fd", [&](GuiShell& gui) { gui.on_fd(fd, flags); });
    }

    // --- tables ------------------------------------------------------------------------

    static constexpr clap::PluginAudioPorts audio_ports{&ports_count, &ports_get};
    // The tables are constant and shared by all plug-in instances, which is why they hold no
    // instance data and each function that needs the shell finds it through its plugin argument.
    // They stay valid until the library is unloaded.
    static constexpr clap::PluginAudioPortsConfig audio_ports_config{&configs_count, &configs_get,
                                                                     &configs_select};
    static constexpr clap::PluginLatency latency{&latency_get};
    static constexpr clap::PluginTail tail{&tail_get};
    static constexpr clap::PluginParams params{&params_count,         &params_get_info,
                                               &params_get_value,     &params_value_to_text,
                                               &params_text_to_value, &params_flush};
    static constexpr clap::PluginState state{&state_save, &state_load};
    static constexpr clap::PluginRender render{&render_has_hard_realtime_requirement, &render_set};
    static constexpr clap::PluginRemoteControls remote_controls{&remote_count, &remote_get};
    // The entries are matched by position. Several have the same signature, show and hide among
    // them, so swapping two of those would compile without a warning and call the wrong one.
    static constexpr clap::PluginGui gui{&gui_is_api_supported,
                                         &gui_get_preferred_api,
                                         &gui_create,
                                         &gui_destroy,
                                         &gui_set_scale,
                                         &gui_get_size,
                                         &gui_can_resize,
                                         &gui_get_resize_hints,
                                         &gui_adjust_size,
                                         &gui_set_size,
                                         &gui_set_parent,
                                         &gui_set_transient,
                                         &gui_suggest_title,
                                         &gui_show,
                                         &gui_hide};
    static constexpr clap::PluginTimerSupport timer_support{&timer_on_timer};
    static constexpr clap::PluginPosixFdSupport posix_fd_support{&posix_fd_on_fd};
};

// Looks the id up among the tables above; null tells the host that the extension is not supported.
// It depends on neither thread nor state, so the host gets the same answer whenever it asks. A new
// extension needs both a table and a line here.
const void* ShellCalls::get_extension(const clap::Plugin* plugin, const char* id) noexcept {
    if (PluginShell::from(plugin) == nullptr || id == nullptr) return nullptr;
    // The text is compared, not the pointer, as the host passes its own copy of the id.
    const auto is = [id](const char* known) { return std::strcmp(id, known) == 0; };
    if (is(clap::ext_audio_ports)) return &audio_ports;
    if (is(clap::ext_audio_ports_config)) return &audio_ports_config;
    if (is(clap::ext_latency)) return &latency;
    if (is(clap::ext_tail)) return &tail;
    if (is(clap::ext_params)) return &params;
    if (is(clap::ext_state)) return &state;
    if (is(clap::ext_render)) return &render;
    // The current and the compatibility id lead to the same table, so hosts that know only one of
    // them find it.
    if (is(clap::ext_remote_controls) || is(clap::ext_remote_controls_compat)) {
        return &remote_controls;
    }
    if (is(clap::ext_gui)) return &gui;
    if (is(clap::ext_timer_support)) return &timer_support;
    if (is(clap::ext_posix_fd_support)) return &posix_fd_support;
    return nullptr;
}

// Only stores what it is given and fills in the function table; no call is made on the host or the
// instance from here.
PluginShell::PluginShell(const clap::PluginDescriptor* descriptor, const clap::Host* host,
                         std::unique_ptr<Instance> instance, PortLayout layout) noexcept
    : host_(host), instance_(std::move(instance)), layout_(std::move(layout)) {
    plugin_.desc = descriptor;
    // This is the way back from the C struct to the object, read by from(). Since it holds the
    // shell's address, a shell must stay where it was allocated.
    plugin_.plugin_data = this;
    plugin_.init = &ShellCalls::init;
    plugin_.destroy = &ShellCalls::destroy;
    plugin_.activate = &ShellCalls::activate;
    plugin_.deactivate = &ShellCalls::deactivate;
    plugin_.start_processing = &ShellCalls::start_processing;
    plugin_.stop_processing = &ShellCalls::stop_processing;
    plugin_.reset = &ShellCalls::reset;
    plugin_.process = &ShellCalls::process;
    plugin_.get_extension = &ShellCalls::get_extension;
    plugin_.on_main_thread = &ShellCalls::on_main_thread;
}

// Builds the shell and gives the host a pointer to the plugin_ inside it. On success the host owns
// the shell until it calls destroy; on null, the instance passed in is freed together with the
// arguments.
const clap::Plugin* PluginShell::create(const clap::PluginDescriptor* descriptor,
                                        const clap::Host* host, std::unique_ptr<Instance> instance,
                                        PortLayout layout) noexcept {
    if (descriptor == nullptr || host == nullptr || instance == nullptr) return nullptr;
    // process() relies on this range: its channel array has max_channels entries, and a layout
    // without channels would leave the instance nothing to work on.
    if (layout.channels == 0 || layout.channels > max_channels) return nullptr;
    try {
        auto* shell = new PluginShell(descriptor, host, std::move(instance), std::move(layout));
        return &shell->plugin_;
    } catch (...) {
        return nullptr;
    }
}

PluginShell::~PluginShell() = default;

// Makes the GuiShell on the first GUI call, so a plug-in whose window is never opened need not
// carry one. It may throw, which is why with_gui calls it inside guarded(). If it does, gui_ stays
// null and the next call tries again.
GuiShell& PluginShell::gui() {
    if (!gui_) gui_ = std::make_unique<GuiShell>(host_, *instance_);
    return *gui_;
}

// The entry step of the C functions that need the shell. Null comes back for a null plug-in or
// empty plugin_data, and callers must test for it.
PluginShell* PluginShell::from(const clap::Plugin* plugin) noexcept {
    return plugin != nullptr ? static_cast<PluginShell*>(plugin->plugin_data) : nullptr;
}

// Counts a host error in all builds, and with strict_clap also writes it to the log and to the
// host. It takes the logger's lock, so the audio functions use audio_violation() instead.
void PluginShell::violation(const char* what) noexcept {
    // Relaxed is enough for a plain count: no other data is published through it.
    violations_.fetch_add(1, std::memory_order_relaxed);
    if constexpr (strict_clap) {
        try {
            log_info("Corvel Link: host misbehaving: {} (state {})", what,
                     state_name(state_.load()));
        } catch (...) {
        }
        host_.log_to_host(clap::log_host_misbehaving, what);
    }
}

// With strict_clap, a call off the main thread is reported and answered with false, on which most
// callers give up; destroy carries on. Without strict_clap the answer is true and the host is not
// asked.
bool PluginShell::on_main_thread(const char* call) noexcept {
    if constexpr (strict_clap) {
        if (!host_.is_main_thread()) {
            try {
                // Joining the text can run out of memory; the handler then reports the bare call
                // name, which needs no allocation here. The temporary string lives until
                // violation() returns.
                violation((std::string(call) + " off the main thread").c_str());
            } catch (...) {
                violation(call);
            }
            return false;
        }
    } else {
        (void)call;
    }
    return true;
}

// The audio-side counterpart of on_main_thread(), reporting through audio_violation() and taking
// no call name, so no text has to be built on the audio thread.
bool PluginShell::on_audio_thread() noexcept {
    if constexpr (strict_clap) {
        if (!host_.is_audio_thread()) {
            audio_violation();
            return false;
        }
    }
    return true;
}

// Closes the gate and returns once no process or reset call is inside the instance. It must not be
// called from within such a call, which would wait for itself. busy_ is a flag and not a count, so
// pairs with leave_lifecycle() cannot be nested: the inner leave would open the gate for the outer
// one.
void PluginShell::enter_lifecycle() noexcept {
    // Stored before in_process_ is read, with the default sequentially consistent order. If an
    // audio call raises its flag at the same moment, at least one side sees the other's: either
    // this one waits or that one stays out.
    busy_.store(true);
    // A process call that started before `busy` was seen finishes its block; later ones see
    // `busy` and play silence.
    while (in_process_.load())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Reopens the gate. Changes to state_ and the instance must be complete by now, as the next audio
// call may go straight in.
void PluginShell::leave_lifecycle() noexcept {
    busy_.store(false);
}

// Despite the name it takes no lock: callers must be between enter_lifecycle() and
// leave_lifecycle(), as deactivate and destroy are.
void PluginShell::deactivate_locked() noexcept {
    // Set before stop() so that the shell counts as inactive even if stop() throws; the failure is
    // logged and the host can activate again.
    state_.store(State::initialized);
    guarded("deactivate", [this] { instance_->stop(); });
}

}  // namespace corvellink::plugin
