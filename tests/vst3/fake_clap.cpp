/*
 * Implements an in-process CLAP plugin in six variants, whose callbacks log what a host does into
 * one record shared by every instance. Control runs from the entry to the factory, then to
 * create(), which builds a Fake and fills its callbacks; get_extension() hands out constant tables
 * whose functions find their Fake through plugin_data. Tests read and prime the record through
 * fake_record(), so counts add up across instances until reset_counts() is called. The editor
 * calls form a pair: gui_set_parent() takes the host's timer and fd watch, and gui_destroy()
 * returns whatever was granted.
 */
#include "fake_clap.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "corvellink_plugin/clap/ext/audio_ports.hpp"
#include "corvellink_plugin/clap/ext/gui.hpp"
#include "corvellink_plugin/clap/ext/host_support.hpp"
#include "corvellink_plugin/clap/ext/latency.hpp"
#include "corvellink_plugin/clap/ext/render.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"

namespace corvellink::vst3_test {
namespace {

// The members that process() touches are used through atomic operations because it runs on the
// audio thread; the other callbacks update plain members without synchronization.
FakeRecord record;
const clap::Host* last_host = nullptr;

// ids, names and widths are parallel arrays: one index selects a variant in all three and in
// descriptors. The last position is special, because create() marks that variant as bad, so new
// variants belong before it.
constexpr std::array<const char*, 6> ids = {"test.fake-1", "test.fake-2",  "test.fake-4",
                                            "test.fake-8", "test.fake-16", "test.fake-bad"};
constexpr std::array<const char*, 6> names = {"Fake 1", "Fake 2",  "Fake 4",
                                              "Fake 8", "Fake 16", "Fake bad"};
constexpr std::array<std::uint32_t, 6> widths = {1, 2, 4, 8, 16, 2};
constexpr const char* features[] = {"audio-effect", nullptr};

std::array<clap::PluginDescriptor, 6> make_descriptors() {
    std::array<clap::PluginDescriptor, 6> d{};
    for (std::size_t i = 0; i < d.size(); ++i) {
        d[i] = clap::PluginDescriptor{
            clap::version, ids[i], names[i], "Fake Vendor", "https://fake.invalid", "", "",
            "1.2.3",       "fake", features};
    }
    return d;
}
// Needs static lifetime: both the factory and each plugin's desc hand out pointers into this
// array.
const std::array<clap::PluginDescriptor, 6> descriptors = make_descriptors();

// One plugin instance. The host only sees the embedded plugin member, whose plugin_data points
// back to the enclosing Fake. create() allocates it and the plugin's destroy callback frees it.
struct Fake {
    clap::Plugin plugin{};
    const clap::Host* host = nullptr;
    std::uint32_t width = 0;
    bool bad = false;
    bool active = false;
    // The host watches the read end [0]. The write end [1] is published as record.fd_write, so a
    // test can make the watched descriptor readable.
    int pipe_fds[2] = {-1, -1};
    clap::Id timer = 0;

    static Fake* of(const clap::Plugin* p) { return static_cast<Fake*>(p->plugin_data); }
    template <class T>
    const T* host_ext(const char* id) const {
        // The cast is unchecked, so T must be the struct that belongs to id. The result is null
        // when the host returns null for that extension.
        return static_cast<const T*>(host->get_extension(host, id));
    }
};

std::uint32_t ports_count(const clap::Plugin*, bool) noexcept {
    return 1;
}
bool ports_get(const clap::Plugin* p, std::uint32_t index, bool is_input,
               clap::AudioPortInfo* info) noexcept {
    if (index != 0) return false;
    const Fake* f = Fake::of(p);
    *info = clap::AudioPortInfo{};
    info->id = is_input ? 0 : 1;
    std::snprintf(info->name, sizeof info->name, "%s", is_input ? "Fake in" : "Fake out");
    info->flags = clap::audio_port_is_main;
    // The bad variant disagrees with itself on purpose: with a width of 2 it reports 2 input
    // channels but 3 output channels. The others report the same width both ways.
    info->channel_count = f->bad && !is_input ? f->width + 1 : f->width;
    return true;
}
constexpr clap::PluginAudioPorts audio_ports{&ports_count, &ports_get};

bool state_save(const clap::Plugin*, const clap::OutputStream* s) noexcept {
    std::size_t done = 0;
    // A stream may accept fewer bytes than offered: 10 bytes to a stream taking 4 at a time move
    // done through 4, 8 and 10. An empty state succeeds without a write.
    while (done < record.state.size()) {
        const std::int64_t n = s->write(s, record.state.data() + done, record.state.size() - done);
        // Zero counts as failure too, since retrying a write that makes no progress could loop
        // forever.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}
bool state_load(const clap::Plugin*, const clap::InputStream* s) noexcept {
    std::vector<std::uint8_t> got;
    std::array<std::uint8_t, 64> buffer{};
    // Reads until the stream reports its end with 0. A 150-byte state can arrive as 64, 64 and 22
    // bytes, and shorter reads work as well.
    for (;;) {
        const std::int64_t n = s->read(s, buffer.data(), buffer.size());
        if (n < 0) return false;
        if (n == 0) break;
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    // The fake's format: the bytes begin with 1.
    if (got.empty() || got[0] != 1) return false;
    // Reached only by accepted data, so a rejected or failed load leaves the previous
    // record.loaded in place.
    record.loaded = got;
    return true;
}
constexpr clap::PluginState state{&state_save, &state_load};

bool render_hard(const clap::Plugin*) noexcept {
    return false;
}
bool render_set(const clap::Plugin*, clap::RenderMode mode) noexcept {
    record.render_mode = mode;
    return true;
}
constexpr clap::PluginRender render{&render_hard, &render_set};

std::uint32_t latency_get(const clap::Plugin*) noexcept {
    return 0;
}
constexpr clap::PluginLatency latency{&latency_get};

// The editor: like the real one, it asks for the host's timer and fd watch at set_parent,
// and lets them go at destroy.
bool gui_create(const clap::Plugin*, const char* api, bool floating) noexcept {
    // Only an embedded X11 editor is accepted, and refused requests are not counted in
    // gui_created.
    if (api == nullptr || std::strcmp(api, clap::window_api_x11) != 0 || floating) return false;
    ++record.gui_created;
    return true;
}
void gui_destroy(const clap::Plugin* p) noexcept {
    Fake* f = Fake::of(p);
    ++record.gui_destroyed;
    // The granted flags decide what is released, so an editor that never got a parent unregisters
    // nothing. Clearing each flag keeps a second destroy from unregistering twice.
    if (record.fd_granted) {
        (void)f->host_ext<clap::HostPosixFdSupport>(clap::ext_posix_fd_support)
            ->unregister_fd(f->host, f->pipe_fds[0]);
        record.fd_granted = false;
    }
    if (record.timer_granted) {
        (void)f->host_ext<clap::HostTimerSupport>(clap::ext_timer_support)
            ->unregister_timer(f->host, f->timer);
        record.timer_granted = false;
    }
}
bool gui_set_scale(const clap::Plugin*, double scale) noexcept {
    record.scale = scale;
    return true;
}
bool gui_get_size(const clap::Plugin*, std::uint32_t* w, std::uint32_t* h) noexcept {
    *w = record.scale > 1.0 ? 760 : 380;
    *h = record.scale > 1.0 ? 488 : 244;
    return true;
}
bool gui_set_parent(const clap::Plugin* p, const clap::Window* window) noexcept {
    Fake* f = Fake::of(p);
    record.parent = window->x11;
    record.fd_write = f->pipe_fds[1];
    const auto* timers = f->host_ext<clap::HostTimerSupport>(clap::ext_timer_support);
    // The host writes the new timer's id into f->timer, which on_timer() compares and
    // gui_destroy() hands back. The period is 33 milliseconds.
    record.timer_granted = timers != nullptr && timers->register_timer(f->host, 33, &f->timer);
    // The fd watch is requested only once the timer is granted. A refusal of either shows only in
    // the record, as the call still returns true.
    if (record.timer_granted) {
        const auto* fds = f->host_ext<clap::HostPosixFdSupport>(clap::ext_posix_fd_support);
        record.fd_granted =
            fds != nullptr && fds->register_fd(f->host, f->pipe_fds[0], clap::posix_fd_read);
    }
    return true;
}
bool gui_show(const clap::Plugin*) noexcept {
    ++record.shown;
    return true;
}
bool gui_hide(const clap::Plugin*) noexcept {
    ++record.hidden;
    return true;
}
// The table is filled by position, so each nullptr holds the place of a call this editor does not
// supply. The second lambda answers that the window cannot be resized.
constexpr clap::PluginGui gui{[](const clap::Plugin*, const char* api, bool floating) noexcept {
                                  return api != nullptr &&
                                         std::strcmp(api, clap::window_api_x11) == 0 && !floating;
                              },
                              nullptr,
                              &gui_create,
                              &gui_destroy,
                              &gui_set_scale,
                              &gui_get_size,
                              [](const clap::Plugin*) noexcept { return false; },
                              nullptr,
                              nullptr,
                              nullptr,
                              &gui_set_parent,
                              nullptr,
                              nullptr,
                              &gui_show,
                              &gui_hide};

void on_timer(const clap::Plugin* p, clap::Id id) noexcept {
    if (id == Fake::of(p)->timer) ++record.timer_calls;
}
constexpr clap::PluginTimerSupport timer_ext{&on_timer};
void on_fd(const clap::Plugin* p, int fd, clap::PosixFdFlags) noexcept {
    Fake* f = Fake::of(p);
    // Other descriptors are ignored, so only this instance's own pipe is read.
    if (fd != f->pipe_fds[0]) return;
    char c = 0;
    // Takes one byte per callback, so fd_calls counts bytes consumed: three bytes written need
    // three callbacks. Without the read the descriptor would stay readable.
    if (::read(fd, &c, 1) == 1) ++record.fd_calls;
}
constexpr clap::PluginPosixFdSupport fd_ext{&on_fd};

// Audio thread: output channel c is the input plus c (so channel 0 of a silent input is
// silent and every other channel is not).
clap::ProcessStatus process(const clap::Plugin* p, const clap::Process* pr) noexcept {
    Fake* f = Fake::of(p);
    // This flag and the two thread flags below are sticky: one offending block marks them until
    // reset_counts(), however many good blocks follow.
    if (!f->active) record.process_inactive.store(true);
    const auto* check = f->host_ext<clap::HostThreadCheck>(clap::ext_thread_check);
    if (!check->is_audio_thread(f->host)) record.audio_thread_seen_as_audio.store(false);
    if (check->is_main_thread(f->host)) record.audio_thread_seen_as_main.store(true);
    std::uint32_t largest = record.largest_piece.load();
    // Keeps a running maximum without a lock. A failed exchange reloads largest, so the loop ends
    // once another thread has stored a value at least as big. With 64 stored, a block of 128
    // raises it and a block of 32 leaves it.
    while (pr->frames_count > largest &&
           !record.largest_piece.compare_exchange_weak(largest, pr->frames_count)) {
    }
    record.frames.fetch_add(pr->frames_count);
    const clap::AudioBuffer& out = pr->audio_outputs[0];
    const clap::AudioBuffer& in = pr->audio_inputs[0];
    for (std::uint32_t c = 0; c < out.channel_count; ++c) {
        float* o = out.data32[c];
        if (o == nullptr) continue;
        // Outputs beyond the input count are treated as having silent input. In the bad variant's
        // 2-in, 3-out layout, channel 2 is a constant 2.0.
        const float* i = c < in.channel_count ? in.data32[c] : nullptr;
        for (std::uint32_t s = 0; s < pr->frames_count; ++s) {
            // An input sample of 0.25 comes out as 3.25 on channel 3, so swapped or missing
            // channels show in the values. Each sample is read before its slot is written, so
            // input and output may share a buffer.
            o[s] = (i != nullptr ? i[s] : 0.0f) + static_cast<float>(c);
        }
    }
    return clap::process_continue;
}

// The returned tables are constants shared by all instances, so the pointers do not depend on a
// plugin's lifetime. Unknown ids give null.
const void* get_extension(const clap::Plugin*, const char* id) noexcept {
    const auto is = [id](const char* known) { return std::strcmp(id, known) == 0; };
    if (is(clap::ext_audio_ports)) return &audio_ports;
    if (is(clap::ext_state)) return &state;
    if (is(clap::ext_render)) return &render;
    if (is(clap::ext_latency)) return &latency;
    if (is(clap::ext_gui)) return &gui;
    if (is(clap::ext_timer_support)) return &timer_ext;
    if (is(clap::ext_posix_fd_support)) return &fd_ext;
    return nullptr;
}

const clap::Plugin* create(const clap::PluginFactory*, const clap::Host* host,
                           const char* id) noexcept {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // An id that matches no variant falls through to the null return, leaving created and
        // last_host untouched.
        if (std::strcmp(id, ids[i]) != 0) continue;
        auto* f = new Fake();
        f->host = host;
        f->width = widths[i];
        f->bad = i == ids.size() - 1;
        (void)::pipe(f->pipe_fds);
        f->plugin.desc = &descriptors[i];
        // Every callback that calls Fake::of() depends on this back pointer.
        f->plugin.plugin_data = f;
        f->plugin.init = [](const clap::Plugin*) noexcept { return true; };
        // p points into the Fake being deleted, so the host must not use the plugin pointer
        // afterwards.
        f->plugin.destroy = [](const clap::Plugin* p) noexcept {
            Fake* self = Fake::of(p);
            ::close(self->pipe_fds[0]);
            ::close(self->pipe_fds[1]);
            ++record.destroyed;
            delete self;
        };
        f->plugin.activate = [](const clap::Plugin* p, double rate, std::uint32_t,
                                std::uint32_t max) noexcept {
            ++record.activations;
            record.rate = rate;
            record.max_frames = max;
            // process() checks this flag to detect audio arriving outside an activate and
            // deactivate pair.
            Fake::of(p)->active = true;
            return true;
        };
        f->plugin.deactivate = [](const clap::Plugin* p) noexcept {
            ++record.deactivations;
            Fake::of(p)->active = false;
        };
        f->plugin.start_processing = [](const clap::Plugin*) noexcept {
            ++record.starts;
            return true;
        };
        f->plugin.stop_processing = [](const clap::Plugin*) noexcept { ++record.stops; };
        f->plugin.reset = [](const clap::Plugin*) noexcept {};
        f->plugin.process = &process;
        f->plugin.get_extension = &get_extension;
        f->plugin.on_main_thread = [](const clap::Plugin*) noexcept {
            ++record.main_thread_callbacks;
        };
        ++record.created;
        last_host = host;
        // Ownership passes to the host, which ends it by calling the plugin's destroy.
        return &f->plugin;
    }
    return nullptr;
}

constexpr clap::PluginFactory factory{
    [](const clap::PluginFactory*) noexcept -> std::uint32_t { return ids.size(); },
    [](const clap::PluginFactory*, std::uint32_t i) noexcept -> const clap::PluginDescriptor* {
        // Valid indexes are 0 to 5; anything higher gives null.
        return i < descriptors.size() ? &descriptors[i] : nullptr;
    },
    &create};

constexpr clap::PluginEntry entry{
    clap::version,
    [](const char*) noexcept {
        ++record.inits;
        return true;
    },
    []() noexcept { ++record.deinits; },
    [](const char* id) noexcept -> const void* {
        return std::strcmp(id, clap::plugin_factory_id) == 0 ? &factory : nullptr;
    }};

}  // namespace

// Clears counters and observations but not the whole record: inits, deinits, state, rate,
// max_frames, scale, parent, fd_write and the granted flags keep their values.
void FakeRecord::reset_counts() {
    created = destroyed = activations = deactivations = starts = stops = 0;
    gui_created = gui_destroyed = shown = hidden = timer_calls = fd_calls = 0;
    // No render mode is recorded yet; render_set() overwrites this value.
    render_mode = -1;
    largest_piece.store(0);
    frames.store(0);
    // Starts true because process() only ever lowers it, so it also reads true when no block has
    // run.
    audio_thread_seen_as_audio.store(true);
    audio_thread_seen_as_main.store(false);
    process_inactive.store(false);
    loaded.clear();
    main_thread_callbacks = 0;
}

// The reference is mutable so that a test can set record.state before asking for a save.
FakeRecord& fake_record() {
    return record;
}

const clap::PluginEntry& fake_entry() {
    return entry;
}

// Null until the first successful create(), then the host of the latest one. The pointer is not
// owned and is not cleared when a plugin is destroyed.
const clap::Host* fake_last_host() {
    return last_host;
}

}  // namespace corvellink::vst3_test
