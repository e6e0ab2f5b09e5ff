// A tiny plug-in module for the host's own tests: one well-behaved stereo effect and a few
// that break one rule each, so that every check of the host can be seen to fire.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "corvellink_plugin/clap/entry.hpp"
#include "corvellink_plugin/clap/ext/audio_ports.hpp"
#include "corvellink_plugin/clap/ext/host_support.hpp"
#include "corvellink_plugin/clap/ext/latency.hpp"
#include "corvellink_plugin/clap/ext/render.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"

namespace {

namespace clap = corvellink::clap;

// An instance gets its fault from its id when it is created and keeps it for life. The callbacks
// test it just where they deviate, so the rest of the behaviour stays the same for each kind.
enum class Fault {
    none,
    nan_output,        // writes a NaN into channel 1
    unwritten_output,  // leaves the last frame of channel 0 alone
    overrun,           // writes one frame past the block on channel 0
    wrong_status,      // returns continue instead of continue_if_not_quiet
    null_state_load,   // offers a state table whose load is null
    writes_input,      // scribbles on its input
    rude_host_calls,   // asks for host extensions inside create, marks dirty from process
};

// The id must be a string that lives as long as the module, because the descriptors hand the same
// pointer to the host.
struct Kind {
    const char* id;
    Fault fault;
};

// The position in this table is shared: descriptors[i] describes kinds[i], and factory_create
// relies on that when it sets the descriptor of a new instance.
const Kind kinds[] = {
    {"test.fake.good", Fault::none},
    {"test.fake.nan", Fault::nan_output},
    {"test.fake.unwritten", Fault::unwritten_output},
    {"test.fake.overrun", Fault::overrun},
    {"test.fake.status", Fault::wrong_status},
    {"test.fake.null-state", Fault::null_state_load},
    {"test.fake.writes-input", Fault::writes_input},
    {"test.fake.rude", Fault::rude_host_calls},
};
constexpr std::uint32_t kind_count = sizeof kinds / sizeof kinds[0];

// The list is ended by a null pointer, and it is static because the descriptors keep its address.
const char* const features[] = {clap::feature_audio_effect, nullptr};

// The id also serves as the display name, so a report by name still tells which kind failed.
clap::PluginDescriptor describe(const Kind& kind) {
    return clap::PluginDescriptor{clap::version, kind.id, kind.id, "test", "", "", "",
                                  "1",           "",      features};
}

const clap::PluginDescriptor descriptors[] = {
    describe(kinds[0]), describe(kinds[1]), describe(kinds[2]), describe(kinds[3]),
    describe(kinds[4]), describe(kinds[5]), describe(kinds[6]), describe(kinds[7]),
};
// A kind added to the table without its own describe call stops the build here, rather than
// letting factory_descriptor read past the end.
static_assert(sizeof descriptors / sizeof descriptors[0] == kind_count);

constexpr std::uint32_t channels = 2;

// The table given to the host is a member of this object, and its plugin_data points back here, so
// both live and die together. The two flags are atomic because the main thread and the audio
// thread both change them.
struct Fake {
    clap::Plugin plugin{};
    const clap::Host* host = nullptr;
    Fault fault = Fault::none;
    // The three host tables stay null until fake_init asks for them, and a host may lack any of
    // them, so each use tests for null first.
    const clap::HostThreadCheck* thread_check = nullptr;
    const clap::HostLog* log = nullptr;
    const clap::HostState* host_state = nullptr;
    std::atomic<bool> active{false};
    std::atomic<bool> processing{false};
    std::string network;  // the one persisted field, stored in the same frame as the real one
    std::string instance_id = "00112233445566778899aabbccddeeff";

    // A breach by the host is logged and the call then carries on. Without a log extension it goes
    // unnoticed.
    void complain(const char* what) const {
        if (log != nullptr) log->log(host, clap::log_host_misbehaving, what);
    }
    // Without the thread-check extension the thread can't be told, so nothing is reported.
    void expect_main(const char* call) const {
        if (thread_check != nullptr && !thread_check->is_main_thread(host)) complain(call);
    }
    void expect_audio(const char* call) const {
        if (thread_check != nullptr && !thread_check->is_audio_thread(host)) complain(call);
    }
};

Fake* self(const clap::Plugin* plugin) {
    return static_cast<Fake*>(plugin->plugin_data);
}

// CLAP allows a plug-in to ask for host extensions from init onwards, not during create, so the
// lookups are made here. They come before the thread check, which needs two of the tables.
bool fake_init(const clap::Plugin* plugin) {
    Fake* f = self(plugin);
    f->thread_check = static_cast<const clap::HostThreadCheck*>(
        f->host->get_extension(f->host, clap::ext_thread_check));
    f->log = static_cast<const clap::HostLog*>(f->host->get_extension(f->host, clap::ext_log));
    f->host_state =
        static_cast<const clap::HostState*>(f->host->get_extension(f->host, clap::ext_state));
    f->expect_main("init off the main thread");
    return true;
}

void fake_destroy(const clap::Plugin* plugin) {
    // The check reads the object, so it has to come before the delete. The delete also frees the
    // plug-in table, and the host's pointer is dead afterwards.
    self(plugin)->expect_main("destroy off the main thread");
    delete self(plugin);
}

bool fake_activate(const clap::Plugin* plugin, double, std::uint32_t, std::uint32_t) {
    Fake* f = self(plugin);
    f->expect_main("activate off the main thread");
    // The exchange sets the flag and returns its old value in one step: a second activate without
    // a deactivate between them finds true and is reported.
    if (f->active.exchange(true)) f->complain("activate while active");
    return true;
}

void fake_deactivate(const clap::Plugin* plugin) {
    Fake* f = self(plugin);
    f->expect_main("deactivate off the main thread");
    if (!f->active.exchange(false)) f->complain("deactivate while inactive");
    // Processing ends with activation even if the host skipped stop_processing, so a later process
    // call is reported until processing is started again.
    f->processing.store(false);
}

bool fake_start_processing(const clap::Plugin* plugin) {
    Fake* f = self(plugin);
    f->expect_audio("start_processing off the audio thread");
    // If the plug-in is inactive, the right-hand side isn't evaluated and processing keeps its
    // value. Process calls after such a start from rest are therefore reported as well.
    if (!f->active.load() || f->processing.exchange(true)) f->complain("start_processing");
    return true;
}

void fake_stop_processing(const clap::Plugin* plugin) {
    Fake* f = self(plugin);
    f->expect_audio("stop_processing off the audio thread");
    if (!f->processing.exchange(false)) f->complain("stop_processing while not processing");
}

void fake_reset(const clap::Plugin* plugin) {
    self(plugin)->expect_audio("reset off the audio thread");
}

// The block is processed correctly first, and the fault is applied on top, so that the good output
// can't overwrite it. One port each way with two channels of 32-bit samples is assumed, as
// ports_get announces.
clap::ProcessStatus fake_process(const clap::Plugin* plugin, const clap::Process* process) {
    Fake* f = self(plugin);
    f->expect_audio("process off the audio thread");
    if (!f->processing.load()) f->complain("process while not processing");
    const std::uint32_t frames = process->frames_count;
    float* const* out = process->audio_outputs[0].data32;
    float* const* in = process->audio_inputs[0].data32;
    for (std::uint32_t c = 0; c < channels; ++c) {
        std::uint32_t n = frames;
        // A block of 8 frames gets frames 0 to 6 and keeps whatever the host left in frame 7. The
        // test for zero stops the unsigned count from wrapping on an empty block.
        if (f->fault == Fault::unwritten_output && c == 0 && n > 0) --n;
        // Half the input: in place the input is read before it is overwritten.
        for (std::uint32_t i = 0; i < n; ++i)
            out[c][i] = in[c][i] * 0.5f;
    }
    // The NaN lands in the middle of the block, at index 32 for 64 frames and at 0 for a single
    // frame.
    if (f->fault == Fault::nan_output && frames > 0) {
        out[1][frames / 2] = std::numeric_limits<float>::quiet_NaN();
    }
    // Index frames is the first one past the block, so the host must own at least one more sample
    // there. An empty block is overrun too, at index 0.
    if (f->fault == Fault::overrun) out[0][frames] = 0.0f;
    // In place the input and output share a buffer, where changing it is allowed, so the fault
    // only applies when the buffers differ.
    if (f->fault == Fault::writes_input && frames > 0 && in[0] != out[0]) in[0][0] = 1.0f;
    // CLAP reserves mark_dirty for the main thread, so calling it from process breaks the rule
    // once per block.
    if (f->fault == Fault::rude_host_calls && f->host_state != nullptr) {
        f->host_state->mark_dirty(f->host);
    }
    return f->fault == Fault::wrong_status ? clap::process_continue
                                           : clap::process_continue_if_not_quiet;
}

// --- extensions -------------------------------------------------------------------------

std::uint32_t ports_count(const clap::Plugin*, bool) {
    return 1;
}

bool ports_get(const clap::Plugin*, std::uint32_t index, bool is_input, clap::AudioPortInfo* info) {
    if (index != 0) return false;
    *info = clap::AudioPortInfo{};
    // The ids are 0 for the input and 1 for the output, and in_place_pair below names the opposite
    // one. This tells the host that it may pass one buffer for both, which the loop in
    // fake_process allows for.
    info->id = is_input ? 0 : 1;
    std::strcpy(info->name, is_input ? "In" : "Out");
    info->flags = clap::audio_port_is_main;
    info->channel_count = channels;
    info->port_type = clap::port_stereo;
    info->in_place_pair = is_input ? 1 : 0;
    return true;
}

// The extension tables are static because the host keeps the pointers it gets from
// fake_get_extension.
const clap::PluginAudioPorts audio_ports{&ports_count, &ports_get};

std::uint32_t latency_get(const clap::Plugin*) {
    return 0;
}
const clap::PluginLatency latency{&latency_get};

bool render_hard(const clap::Plugin*) {
    return false;
}
// Both modes are accepted without storing anything, since the processing is the same in either. An
// unknown mode is refused.
bool render_set(const clap::Plugin*, clap::RenderMode mode) {
    return mode == clap::render_realtime || mode == clap::render_offline;
}
const clap::PluginRender render{&render_hard, &render_set};

// A JSON string literal; the fake only ever holds plain text.
std::string quoted(const std::string& text) {
    // A quote or backslash gets a backslash in front, so a"b becomes "a\"b" with its outer quotes.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The field texts are JSON texts stored as JSON strings, so their quotes are escaped.
std::string state_text(const Fake& f) {
    // The fields are quoted twice: a network named ab is first "ab" and then "\"ab\"". The search
    // strings in state_load depend on exactly this form.
    const auto field = [](const std::string& text) { return quoted(text); };
    return "{\"version\":\"1\",\"params\":{},\"fields\":{\"instance_id\":" +
           field(quoted(f.instance_id)) + ",\"network\":" + field(quoted(f.network)) + "}}";
}

bool write_all(const clap::OutputStream* stream, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        // A stream may take fewer bytes than offered, so the loop goes on with the remainder. Zero
        // counts as failure, or a stream that takes nothing would keep it running forever.
        const std::int64_t n = stream->write(stream, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(const clap::InputStream* stream, std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const std::int64_t n = stream->read(stream, bytes, size);
        // Zero means that the stream ended before the requested bytes arrived, so a short state is
        // refused.
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool state_save(const clap::Plugin* plugin, const clap::OutputStream* stream) {
    Fake* f = self(plugin);
    f->expect_main("state save off the main thread");
    const std::string text = state_text(*f);
    // The text is preceded by its length in eight bytes, lowest first: 300 is stored as 44, 1 and
    // six zeros.
    std::uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<std::uint8_t>(text.size() >> (8 * i));
    return write_all(stream, length, 8) &&
           write_all(stream, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Reads back only what state_text writes: the network's JSON text, unescaped once.
bool state_load(const clap::Plugin* plugin, const clap::InputStream* stream) {
    Fake* f = self(plugin);
    f->expect_main("state load off the main thread");
    std::uint8_t length_bytes[8];
    if (!read_all(stream, length_bytes, 8)) return false;
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i)
        length |= std::uint64_t{length_bytes[i]} << (8 * i);
    // The limit is tested before the string is allocated, so a damaged length can't ask for huge
    // memory. Exactly 65536 is still accepted.
    if (length > 65536) return false;
    std::string text(length, '\0');
    if (!read_all(stream, reinterpret_cast<std::uint8_t*>(text.data()), text.size())) return false;
    // The key includes the escaped opening quote of the inner text, so start is the first
    // character of the name itself.
    const std::string key = "\"network\":\"\\\"";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const std::size_t start = at + key.size();
    // This finds the escaped closing quote followed by the outer one. For an empty network it
    // matches at start, which gives an empty name.
    const std::size_t end = text.find("\\\"\"", start);
    if (end == std::string::npos) return false;
    // The network is replaced only after each check has passed, so a failed load leaves the old
    // one in place.
    f->network = text.substr(start, end - start);
    if (f->host_state != nullptr) f->host_state->mark_dirty(f->host);
    return true;
}

const clap::PluginState state{&state_save, &state_load};
const clap::PluginState broken_state{&state_save, nullptr};

const void* fake_get_extension(const clap::Plugin* plugin, const char* id) {
    const Fake* f = self(plugin);
    if (std::strcmp(id, clap::ext_audio_ports) == 0) return &audio_ports;
    if (std::strcmp(id, clap::ext_latency) == 0) return &latency;
    if (std::strcmp(id, clap::ext_render) == 0) return &render;
    if (std::strcmp(id, clap::ext_state) == 0) {
        // The faulty kind still returns a table, so a host that tests only the table for null goes
        // on to find a null load.
        return f->fault == Fault::null_state_load ? &broken_state : &state;
    }
    return nullptr;
}

void fake_on_main_thread(const clap::Plugin*) {}

// --- factory and entry ------------------------------------------------------------------

std::uint32_t factory_count(const clap::PluginFactory*) {
    return kind_count;
}

const clap::PluginDescriptor* factory_descriptor(const clap::PluginFactory*, std::uint32_t index) {
    return index < kind_count ? &descriptors[index] : nullptr;
}

// Creation only fills in the table and leaves the host untouched, except for the rude kind. The
// host owns the result and must give it back through destroy.
const clap::Plugin* factory_create(const clap::PluginFactory*, const clap::Host* host,
                                   const char* id) {
    if (host == nullptr || id == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < kind_count; ++i) {
        if (std::strcmp(id, kinds[i].id) != 0) continue;
        auto* f = new Fake;
        f->host = host;
        f->fault = kinds[i].fault;
        // The result is thrown away, because making the call before init is itself the breach.
        if (f->fault == Fault::rude_host_calls) (void)host->get_extension(host, clap::ext_log);
        clap::Plugin& p = f->plugin;
        p.desc = &descriptors[i];
        p.plugin_data = f;
        p.init = &fake_init;
        p.destroy = &fake_destroy;
        p.activate = &fake_activate;
        p.deactivate = &fake_deactivate;
        p.start_processing = &fake_start_processing;
        p.stop_processing = &fake_stop_processing;
        p.reset = &fake_reset;
        p.process = &fake_process;
        p.get_extension = &fake_get_extension;
        p.on_main_thread = &fake_on_main_thread;
        return &f->plugin;
    }
    return nullptr;
}

const clap::PluginFactory factory{&factory_count, &factory_descriptor, &factory_create};

bool entry_init(const char*) {
    return true;
}
void entry_deinit() {}
const void* entry_get_factory(const char* id) {
    // The ids are compared by content, since the host's string is not the same pointer as the one
    // here.
    return id != nullptr && std::strcmp(id, clap::plugin_factory_id) == 0 ? &factory : nullptr;
}

}  // namespace

// The host looks this symbol up by name, so it needs C linkage and must stay visible even when the
// module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const corvellink::clap::PluginEntry clap_entry{
    corvellink::clap::version, &entry_init, &entry_deinit, &entry_get_factory};
