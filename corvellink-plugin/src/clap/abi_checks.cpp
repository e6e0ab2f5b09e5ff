// Compile-time proof that our declarations have the x86_64 layout of the plug-in ABI 1.2.2
// that hosts were built against: every struct's size, the offset and exact type of every
// member (so two members of one type cannot trade places unnoticed), and every constant and
// identifier a host compares. A mismatch here is a crash or a silent misreading in a real host.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "corvellink_plugin/clap/entry.hpp"
#include "corvellink_plugin/clap/events.hpp"
#include "corvellink_plugin/clap/ext/audio_ports.hpp"
#include "corvellink_plugin/clap/ext/audio_ports_config.hpp"
#include "corvellink_plugin/clap/ext/gui.hpp"
#include "corvellink_plugin/clap/ext/host_support.hpp"
#include "corvellink_plugin/clap/ext/latency.hpp"
#include "corvellink_plugin/clap/ext/params.hpp"
#include "corvellink_plugin/clap/ext/remote_controls.hpp"
#include "corvellink_plugin/clap/ext/render.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"
#include "corvellink_plugin/clap/host.hpp"
#include "corvellink_plugin/clap/plugin.hpp"
#include "corvellink_plugin/clap/process.hpp"
#include "corvellink_plugin/clap/stream.hpp"

namespace corvellink::clap {
namespace {

// The offsets below count on 8-byte pointers. The unsigned long test matters for Window::x11:
// where that type has 4 bytes, as on 64-bit Windows, the build stops with this message beside
// whatever member checks fail.
static_assert(sizeof(void*) == 8 && sizeof(bool) == 1 && sizeof(unsigned long) == 8,
              "the checks below are for x86_64");

// A struct's whole size. With every member pinned below, a member added or dropped shows
// here.
#define ABI_STRUCT(T, size)                          \
    static_assert(sizeof(T) == (size), #T ": size"); \
    static_assert(std::is_standard_layout_v<T> && std::is_trivial_v<T>, #T ": not plain C")

// One member: where it lies and its exact type (for a function pointer, the whole
// signature). The type goes last since it may hold commas.
#define ABI_MEMBER(T, member, offset, ...)                                     \
    static_assert(offsetof(T, member) == (offset), #T "." #member ": offset"); \
    static_assert(std::is_same_v<decltype(T::member), __VA_ARGS__>, #T "." #member ": type")

// The text of an identifier, byte for byte and with nothing after it.
constexpr bool same_text(const char* a, const char* b) {
    // Stops at the end of a or at the first difference. If b ends first, its terminator differs
    // from the character in a, so neither string is read past its end.
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    // The characters at the stop decide. For "ab" against "abc" they are the terminator and 'c',
    // so a mere prefix is refused; equal texts both stop on their terminators.
    return *a == *b;
}
// The sizes count the terminator, so "clap_entry" gives 11 on both sides. Comparing them also
// catches an array declared longer than its text, whose extra zero bytes same_text would not
// reach.
#define ABI_TEXT(name, text) \
    static_assert(same_text(name, text) && sizeof(name) == sizeof(text), #name)
// For constants held as pointers rather than arrays.
#define ABI_TEXT_POINTER(name, text) static_assert(same_text(name, text), #name)

// The decltype of a constexpr variable includes const, which remove_cv_t strips before the exact
// comparison. The value test alone would accept another integer type, such as a 64-bit 2 where 32
// bits are required.
#define ABI_VALUE(name, type, value)                                                           \
    static_assert(std::is_same_v<std::remove_cv_t<decltype(name)>, type> && (name) == (value), \
                  #name)

// --- version.hpp -------------------------------------------------------------------------

ABI_STRUCT(Version, 12);
// Version is embedded by value at the start of the entry, descriptor and host structs, so a change
// to its three fields would shift the members that follow it there as well.
ABI_MEMBER(Version, major, 0, std::uint32_t);
ABI_MEMBER(Version, minor, 4, std::uint32_t);
ABI_MEMBER(Version, revision, 8, std::uint32_t);
// Changing the declared version fails here, so the layouts below have to be compared with the new
// one at the same time.
static_assert(version.major == 1 && version.minor == 2 && version.revision == 2);
static_assert(std::is_same_v<Id, std::uint32_t>);
ABI_VALUE(invalid_id, Id, 0xFFFFFFFFu);
ABI_VALUE(name_size, std::uint32_t, 256u);
ABI_VALUE(path_size, std::uint32_t, 1024u);
// Evaluated by the compiler, so the function has to stay constexpr. The samples lie on either side
// of major version 1: 1.0.0 passes although the declared version is 1.2.2, and 0.19.0 does not.
static_assert(version_is_compatible(Version{1, 0, 0}) && !version_is_compatible(Version{0, 19, 0}));

// --- entry.hpp ---------------------------------------------------------------------------

ABI_STRUCT(PluginEntry, 40);
// Version ends at byte 12 and a pointer needs a multiple of 8, so 4 bytes of padding put init at
// 16. Three pointers then bring the size to 40.
ABI_MEMBER(PluginEntry, clap_version, 0, Version);
ABI_MEMBER(PluginEntry, init, 16, bool (*)(const char*));
ABI_MEMBER(PluginEntry, deinit, 24, void (*)());
ABI_MEMBER(PluginEntry, get_factory, 32, const void* (*)(const char*));

ABI_STRUCT(PluginFactory, 24);
// The struct has no data pointer. Its functions receive the factory's own address instead, which
// is why that parameter is part of each signature.
ABI_MEMBER(PluginFactory, get_plugin_count, 0, std::uint32_t (*)(const PluginFactory*));
ABI_MEMBER(PluginFactory, get_plugin_descriptor, 8,
           const PluginDescriptor* (*)(const PluginFactory*, std::uint32_t));
ABI_MEMBER(PluginFactory, create_plugin, 16,
           const Plugin* (*)(const PluginFactory*, const Host*, const char*));

ABI_TEXT(plugin_factory_id, "clap.plugin-factory");
// Hosts look the entry up by this name through the dynamic loader, so a wrong letter would compile
// and then leave the plug-in unfound.
ABI_TEXT(entry_symbol, "clap_entry");

// --- plugin.hpp --------------------------------------------------------------------------

ABI_STRUCT(PluginDescriptor, 88);
ABI_MEMBER(PluginDescriptor, clap_version, 0, Version);
// Eight members in a row share the type const char*, so only the offsets tell them apart. With
// vendor and url exchanged, url would lie at 32 instead of 40 and fail.
ABI_MEMBER(PluginDescriptor, id, 16, const char*);
ABI_MEMBER(PluginDescriptor, name, 24, const char*);
ABI_MEMBER(PluginDescriptor, vendor, 32, const char*);
ABI_MEMBER(PluginDescriptor, url, 40, const char*);
ABI_MEMBER(PluginDescriptor, manual_url, 48, const char*);
ABI_MEMBER(PluginDescriptor, support_url, 56, const char*);
ABI_MEMBER(PluginDescriptor, version, 64, const char*);
ABI_MEMBER(PluginDescriptor, description, 72, const char*);
// No count goes with this array, so a null pointer has to mark its end. Both levels are const: the
// host may change neither the list nor the strings.
ABI_MEMBER(PluginDescriptor, features, 80, const char* const*);

// The sizeof of a pointer is 8 whatever the text, so these two can only be compared character by
// character.
ABI_TEXT_POINTER(feature_audio_effect, "audio-effect");
ABI_TEXT_POINTER(feature_utility, "utility");

ABI_STRUCT(Plugin, 96);
ABI_MEMBER(Plugin, desc, 0, const PluginDescriptor*);
ABI_MEMBER(Plugin, plugin_data, 8, void*);
// The functions get a const Plugin*, so state that changes has to live behind plugin_data, a
// pointer whose target is not const.
ABI_MEMBER(Plugin, init, 16, bool (*)(const Plugin*));
ABI_MEMBER(Plugin, destroy, 24, void (*)(const Plugin*));
// The two 32-bit arguments are the minimum and maximum frame counts, in that order. They share a
// type, so this check cannot notice an implementation that exchanges them.
ABI_MEMBER(Plugin, activate, 32, bool (*)(const Plugin*, double, std::uint32_t, std::uint32_t));
ABI_MEMBER(Plugin, deactivate, 40, void (*)(const Plugin*));
ABI_MEMBER(Plugin, start_processing, 48, bool (*)(const Plugin*));
ABI_MEMBER(Plugin, stop_processing, 56, void (*)(const Plugin*));
ABI_MEMBER(Plugin, reset, 64, void (*)(const Plugin*));
ABI_MEMBER(Plugin, process, 72, ProcessStatus (*)(const Plugin*, const Process*));
ABI_MEMBER(Plugin, get_extension, 80, const void* (*)(const Plugin*, const char*));
ABI_MEMBER(Plugin, on_main_thread, 88, void (*)(const Plugin*));

// --- host.hpp ----------------------------------------------------------------------------

ABI_STRUCT(Host, 88);
ABI_MEMBER(Host, clap_version, 0, Version);
ABI_MEMBER(Host, host_data, 16, void*);
ABI_MEMBER(Host, name, 24, const char*);
ABI_MEMBER(Host, vendor, 32, const char*);
ABI_MEMBER(Host, url, 40, const char*);
ABI_MEMBER(Host, version, 48, const char*);
ABI_MEMBER(Host, get_extension, 56, const void* (*)(const Host*, const char*));
// The three request functions have one signature between them, so their offsets alone keep a
// restart request from arriving as a callback request.
ABI_MEMBER(Host, request_restart, 64, void (*)(const Host*));
ABI_MEMBER(Host, request_process, 72, void (*)(const Host*));
ABI_MEMBER(Host, request_callback, 80, void (*)(const Host*));

// --- process.hpp -------------------------------------------------------------------------

ABI_STRUCT(AudioBuffer, 32);
// Unlike the union in the VST3 AudioBusBuffers, the two sample formats have separate pointers, so
// both offsets count and data64 does not overlap data32.
ABI_MEMBER(AudioBuffer, data32, 0, float**);
ABI_MEMBER(AudioBuffer, data64, 8, double**);
ABI_MEMBER(AudioBuffer, channel_count, 16, std::uint32_t);
ABI_MEMBER(AudioBuffer, latency, 20, std::uint32_t);
ABI_MEMBER(AudioBuffer, constant_mask, 24, std::uint64_t);

ABI_STRUCT(Process, 64);
ABI_MEMBER(Process, steady_time, 0, std::int64_t);
ABI_MEMBER(Process, frames_count, 8, std::uint32_t);
// The frame count ends at 12, so 4 bytes of padding come before this pointer. The two port counts
// at 40 and 44 fill 8 bytes together, so in_events follows them without a gap.
ABI_MEMBER(Process, transport, 16, const EventTransport*);
// Input buffers are const and output buffers are not. Losing that qualifier would leave the offset
// unchanged, and only the type check would show it.
ABI_MEMBER(Process, audio_inputs, 24, const AudioBuffer*);
ABI_MEMBER(Process, audio_outputs, 32, AudioBuffer*);
ABI_MEMBER(Process, audio_inputs_count, 40, std::uint32_t);
ABI_MEMBER(Process, audio_outputs_count, 44, std::uint32_t);
ABI_MEMBER(Process, in_events, 48, const InputEvents*);
ABI_MEMBER(Process, out_events, 56, const OutputEvents*);

static_assert(std::is_same_v<ProcessStatus, std::int32_t>);
// Error is 0, so a status left at zero reports failure, not success.
ABI_VALUE(process_error, ProcessStatus, 0);
ABI_VALUE(process_continue, ProcessStatus, 1);
ABI_VALUE(process_continue_if_not_quiet, ProcessStatus, 2);
ABI_VALUE(process_tail, ProcessStatus, 3);
ABI_VALUE(process_sleep, ProcessStatus, 4);

// --- events.hpp --------------------------------------------------------------------------

ABI_STRUCT(EventHeader, 16);
// Two 32-bit fields and then two 16-bit fields fill bytes 0 to 11, so flags starts at 12 and the
// header has no padding. Widening space_id or type would move what follows.
ABI_MEMBER(EventHeader, size, 0, std::uint32_t);
ABI_MEMBER(EventHeader, time, 4, std::uint32_t);
ABI_MEMBER(EventHeader, space_id, 8, std::uint16_t);
ABI_MEMBER(EventHeader, type, 10, std::uint16_t);
ABI_MEMBER(EventHeader, flags, 12, std::uint32_t);

ABI_STRUCT(InputEvents, 24);
ABI_MEMBER(InputEvents, ctx, 0, void*);
ABI_MEMBER(InputEvents, size, 8, std::uint32_t (*)(const InputEvents*));
ABI_MEMBER(InputEvents, get, 16, const EventHeader* (*)(const InputEvents*, std::uint32_t));

ABI_STRUCT(OutputEvents, 16);
ABI_MEMBER(OutputEvents, ctx, 0, void*);
ABI_MEMBER(OutputEvents, try_push, 8, bool (*)(const OutputEvents*, const EventHeader*));

// --- stream.hpp --------------------------------------------------------------------------

ABI_STRUCT(InputStream, 16);
ABI_MEMBER(InputStream, ctx, 0, void*);
// The requested size is unsigned but the result is signed, so a negative value can report an
// error. Zero marks the end of the stream, and a short positive count is not a failure.
ABI_MEMBER(InputStream, read, 8, std::int64_t (*)(const InputStream*, void*, std::uint64_t));

ABI_STRUCT(OutputStream, 16);
ABI_MEMBER(OutputStream, ctx, 0, void*);
ABI_MEMBER(OutputStream, write, 8,
           std::int64_t (*)(const OutputStream*, const void*, std::uint64_t));

// --- "clap.audio-ports" ------------------------------------------------------------------

ABI_TEXT(ext_audio_ports, "clap.audio-ports");
ABI_TEXT(port_mono, "mono");
ABI_TEXT(port_stereo, "stereo");
// Each flag has its own bit so that a port can combine them: a main port with 64-bit support has 1
// | 2 = 3.
ABI_VALUE(audio_port_is_main, std::uint32_t, 1u);
ABI_VALUE(audio_port_supports_64bits, std::uint32_t, 2u);
ABI_VALUE(audio_port_prefers_64bits, std::uint32_t, 4u);
ABI_VALUE(audio_port_requires_common_sample_size, std::uint32_t, 8u);

ABI_STRUCT(AudioPortInfo, 288);
ABI_MEMBER(AudioPortInfo, id, 0, Id);
// The text is stored in the struct, so its length moves what follows: 4 + 256 = 260 for flags.
// After channel_count ends at 268, padding takes port_type to 272. The Id at 280 ends at 284, and
// the tail is padded to 288 to keep the 8-byte alignment.
ABI_MEMBER(AudioPortInfo, name, 4, char[256]);
ABI_MEMBER(AudioPortInfo, flags, 260, std::uint32_t);
ABI_MEMBER(AudioPortInfo, channel_count, 264, std::uint32_t);
ABI_MEMBER(AudioPortInfo, port_type, 272, const char*);
ABI_MEMBER(AudioPortInfo, in_place_pair, 280, Id);

ABI_STRUCT(PluginAudioPorts, 16);
ABI_MEMBER(PluginAudioPorts, count, 0, std::uint32_t (*)(const Plugin*, bool));
ABI_MEMBER(PluginAudioPorts, get, 8, bool (*)(const Plugin*, std::uint32_t, bool, AudioPortInfo*));

// --- "clap.audio-ports-config" -----------------------------------------------------------

ABI_TEXT(ext_audio_ports_config, "clap.audio-ports-config");

ABI_STRUCT(AudioPortsConfig, 304);
ABI_MEMBER(AudioPortsConfig, id, 0, Id);
ABI_MEMBER(AudioPortsConfig, name, 4, char[256]);
ABI_MEMBER(AudioPortsConfig, input_port_count, 260, std::uint32_t);
ABI_MEMBER(AudioPortsConfig, output_port_count, 264, std::uint32_t);
// A bool takes one byte, and three of padding follow it before the 32-bit count. The input count
// ends at 276, so its port type waits until 280; the output count ends at 296, where a pointer can
// start at once.
ABI_MEMBER(AudioPortsConfig, has_main_input, 268, bool);
ABI_MEMBER(AudioPortsConfig, main_input_channel_count, 272, std::uint32_t);
ABI_MEMBER(AudioPortsConfig, main_input_port_type, 280, const char*);
ABI_MEMBER(AudioPortsConfig, has_main_output, 288, bool);
ABI_MEMBER(AudioPortsConfig, main_output_channel_count, 292, std::uint32_t);
ABI_MEMBER(AudioPortsConfig, main_output_port_type, 296, const char*);

ABI_STRUCT(PluginAudioPortsConfig, 24);
ABI_MEMBER(PluginAudioPortsConfig, count, 0, std::uint32_t (*)(const Plugin*));
ABI_MEMBER(PluginAudioPortsConfig, get, 8,
           bool (*)(const Plugin*, std::uint32_t, AudioPortsConfig*));
// Selects by Id, while get takes an index. Both are 32-bit unsigned integers, so the compiler
// accepts one in place of the other.
ABI_MEMBER(PluginAudioPortsConfig, select, 16, bool (*)(const Plugin*, Id));

// --- "clap.latency", "clap.tail" ---------------------------------------------------------

ABI_TEXT(ext_latency, "clap.latency");
ABI_TEXT(ext_tail, "clap.tail");

ABI_STRUCT(PluginLatency, 8);
ABI_MEMBER(PluginLatency, get, 0, std::uint32_t (*)(const Plugin*));
ABI_STRUCT(HostLatency, 8);
// The first parameter shows the direction of a call: Host* where the plug-in calls the host,
// Plugin* where the host calls the plug-in.
ABI_MEMBER(HostLatency, changed, 0, void (*)(const Host*));
ABI_STRUCT(PluginTail, 8);
ABI_MEMBER(PluginTail, get, 0, std::uint32_t (*)(const Plugin*));

// --- "clap.params" -----------------------------------------------------------------------

ABI_TEXT(ext_params, "clap.params");

ABI_STRUCT(ParamInfo, 1320);
ABI_MEMBER(ParamInfo, id, 0, Id);
ABI_MEMBER(ParamInfo, flags, 4, std::uint32_t);
ABI_MEMBER(ParamInfo, cookie, 8, void*);
ABI_MEMBER(ParamInfo, name, 16, char[256]);
// This array has 1024 bytes against 256 for name. It ends at 272 + 1024 = 1296, a multiple of 8,
// so the doubles follow without padding.
ABI_MEMBER(ParamInfo, module, 272, char[1024]);
ABI_MEMBER(ParamInfo, min_value, 1296, double);
ABI_MEMBER(ParamInfo, max_value, 1304, double);
ABI_MEMBER(ParamInfo, default_value, 1312, double);

ABI_STRUCT(PluginParams, 48);
ABI_MEMBER(PluginParams, count, 0, std::uint32_t (*)(const Plugin*));
ABI_MEMBER(PluginParams, get_info, 8, bool (*)(const Plugin*, std::uint32_t, ParamInfo*));
ABI_MEMBER(PluginParams, get_value, 16, bool (*)(const Plugin*, Id, double*));
ABI_MEMBER(PluginParams, value_to_text, 24,
           bool (*)(const Plugin*, Id, double, char*, std::uint32_t));
ABI_MEMBER(PluginParams, text_to_value, 32, bool (*)(const Plugin*, Id, const char*, double*));
// Takes the same two event list types as Process, so parameter changes can pass while no audio is
// being processed.
ABI_MEMBER(PluginParams, flush, 40,
           void (*)(const Plugin*, const InputEvents*, const OutputEvents*));

// --- "clap.state" ------------------------------------------------------------------------

ABI_TEXT(ext_state, "clap.state");

ABI_STRUCT(PluginState, 16);
// The stream types differ, so exchanging save and load would fail on type as well as on offset.
ABI_MEMBER(PluginState, save, 0, bool (*)(const Plugin*, const OutputStream*));
ABI_MEMBER(PluginState, load, 8, bool (*)(const Plugin*, const InputStream*));
ABI_STRUCT(HostState, 8);
ABI_MEMBER(HostState, mark_dirty, 0, void (*)(const Host*));

// --- "clap.render" -----------------------------------------------------------------------

ABI_TEXT(ext_render, "clap.render");
// An alias is not a type of its own, so the checks below would follow RenderMode to a wrong width
// unnoticed. Tying it to std::int32_t first closes that gap.
static_assert(std::is_same_v<RenderMode, std::int32_t>);
ABI_VALUE(render_realtime, RenderMode, 0);
ABI_VALUE(render_offline, RenderMode, 1);

ABI_STRUCT(PluginRender, 16);
ABI_MEMBER(PluginRender, has_hard_realtime_requirement, 0, bool (*)(const Plugin*));
ABI_MEMBER(PluginRender, set, 8, bool (*)(const Plugin*, RenderMode));

// --- "clap.remote-controls/2" ------------------------------------------------------------

ABI_TEXT(ext_remote_controls, "clap.remote-controls/2");
// Extensions are matched by their text, so this second spelling needs a check of its own.
ABI_TEXT(ext_remote_controls_compat, "clap.remote-controls.draft/2");
ABI_VALUE(remote_controls_count, std::uint32_t, 8u);

ABI_STRUCT(RemoteControlsPage, 552);
ABI_MEMBER(RemoteControlsPage, section_name, 0, char[256]);
ABI_MEMBER(RemoteControlsPage, page_id, 256, Id);
ABI_MEMBER(RemoteControlsPage, page_name, 260, char[256]);
// The length is part of an array type, so this has to agree with remote_controls_count. Eight Ids
// of 4 bytes end at 516 + 32 = 548, and the bool there is padded to a size of 552.
ABI_MEMBER(RemoteControlsPage, param_ids, 516, Id[8]);
ABI_MEMBER(RemoteControlsPage, is_for_preset, 548, bool);

ABI_STRUCT(PluginRemoteControls, 16);
ABI_MEMBER(PluginRemoteControls, count, 0, std::uint32_t (*)(const Plugin*));
ABI_MEMBER(PluginRemoteControls, get, 8,
           bool (*)(const Plugin*, std::uint32_t, RemoteControlsPage*));

// --- "clap.gui" --------------------------------------------------------------------------

ABI_TEXT(ext_gui, "clap.gui");
ABI_TEXT(window_api_win32, "win32");
ABI_TEXT(window_api_cocoa, "cocoa");
ABI_TEXT(window_api_x11, "x11");
ABI_TEXT(window_api_wayland, "wayland");

ABI_STRUCT(Window, 16);
ABI_MEMBER(Window, api, 0, const char*);
// The four handles share the 8 bytes at this offset, so api decides which of them may be read. The
// x11 member is an integer, not a pointer.
ABI_MEMBER(Window, cocoa, 8, void*);
ABI_MEMBER(Window, x11, 8, unsigned long);
ABI_MEMBER(Window, win32, 8, void*);
ABI_MEMBER(Window, ptr, 8, void*);

ABI_STRUCT(GuiResizeHints, 12);
ABI_MEMBER(GuiResizeHints, can_resize_horizontally, 0, bool);
ABI_MEMBER(GuiResizeHints, can_resize_vertically, 1, bool);
// The three flags fill bytes 0 to 2, and one byte of padding aligns the 32-bit width at 4.
ABI_MEMBER(GuiResizeHints, preserve_aspect_ratio, 2, bool);
ABI_MEMBER(GuiResizeHints, aspect_ratio_width, 4, std::uint32_t);
ABI_MEMBER(GuiResizeHints, aspect_ratio_height, 8, std::uint32_t);

ABI_STRUCT(PluginGui, 120);
ABI_MEMBER(PluginGui, is_api_supported, 0, bool (*)(const Plugin*, const char*, bool));
ABI_MEMBER(PluginGui, get_preferred_api, 8, bool (*)(const Plugin*, const char**, bool*));
ABI_MEMBER(PluginGui, create, 16, bool (*)(const Plugin*, const char*, bool));
ABI_MEMBER(PluginGui, destroy, 24, void (*)(const Plugin*));
ABI_MEMBER(PluginGui, set_scale, 32, bool (*)(const Plugin*, double));
ABI_MEMBER(PluginGui, get_size, 40, bool (*)(const Plugin*, std::uint32_t*, std::uint32_t*));
ABI_MEMBER(PluginGui, can_resize, 48, bool (*)(const Plugin*));
ABI_MEMBER(PluginGui, get_resize_hints, 56, bool (*)(const Plugin*, GuiResizeHints*));
// Takes pointers because it may change the proposed size in place, while set_size takes plain
// values. Its type equals that of get_size, so only the offsets 64 and 40 separate the two.
ABI_MEMBER(PluginGui, adjust_size, 64, bool (*)(const Plugin*, std::uint32_t*, std::uint32_t*));
ABI_MEMBER(PluginGui, set_size, 72, bool (*)(const Plugin*, std::uint32_t, std::uint32_t));
ABI_MEMBER(PluginGui, set_parent, 80, bool (*)(const Plugin*, const Window*));
ABI_MEMBER(PluginGui, set_transient, 88, bool (*)(const Plugin*, const Window*));
ABI_MEMBER(PluginGui, suggest_title, 96, void (*)(const Plugin*, const char*));
ABI_MEMBER(PluginGui, show, 104, bool (*)(const Plugin*));
ABI_MEMBER(PluginGui, hide, 112, bool (*)(const Plugin*));

ABI_STRUCT(HostGui, 40);
ABI_MEMBER(HostGui, resize_hints_changed, 0, void (*)(const Host*));
ABI_MEMBER(HostGui, request_resize, 8, bool (*)(const Host*, std::uint32_t, std::uint32_t));
ABI_MEMBER(HostGui, request_show, 16, bool (*)(const Host*));
ABI_MEMBER(HostGui, request_hide, 24, bool (*)(const Host*));
ABI_MEMBER(HostGui, closed, 32, void (*)(const Host*, bool));

// --- "clap.timer-support", "clap.posix-fd-support" ---------------------------------------

ABI_TEXT(ext_timer_support, "clap.timer-support");

ABI_STRUCT(PluginTimerSupport, 8);
ABI_MEMBER(PluginTimerSupport, on_timer, 0, void (*)(const Plugin*, Id));
ABI_STRUCT(HostTimerSupport, 16);
// The new timer's Id comes back through the pointer, which leaves the bool free to report failure.
// The same Id then goes to on_timer and unregister_timer.
ABI_MEMBER(HostTimerSupport, register_timer, 0, bool (*)(const Host*, std::uint32_t, Id*));
ABI_MEMBER(HostTimerSupport, unregister_timer, 8, bool (*)(const Host*, Id));

ABI_TEXT(ext_posix_fd_support, "clap.posix-fd-support");
static_assert(std::is_same_v<PosixFdFlags, std::uint32_t>);
ABI_VALUE(posix_fd_read, PosixFdFlags, 1u);
ABI_VALUE(posix_fd_write, PosixFdFlags, 2u);
ABI_VALUE(posix_fd_error, PosixFdFlags, 4u);

ABI_STRUCT(PluginPosixFdSupport, 8);
ABI_MEMBER(PluginPosixFdSupport, on_fd, 0, void (*)(const Plugin*, int, PosixFdFlags));
ABI_STRUCT(HostPosixFdSupport, 24);
// Registrations are keyed by the descriptor itself, with no separate Id as timers have, so
// modify_fd and unregister_fd name the same int again.
ABI_MEMBER(HostPosixFdSupport, register_fd, 0, bool (*)(const Host*, int, PosixFdFlags));
ABI_MEMBER(HostPosixFdSupport, modify_fd, 8, bool (*)(const Host*, int, PosixFdFlags));
ABI_MEMBER(HostPosixFdSupport, unregister_fd, 16, bool (*)(const Host*, int));

// --- "clap.thread-check", "clap.log" -----------------------------------------------------

ABI_TEXT(ext_thread_check, "clap.thread-check");

ABI_STRUCT(HostThreadCheck, 16);
// Both queries have one signature. Exchanged, they would still be callable and would answer for
// the wrong thread, so the offsets are what matters here.
ABI_MEMBER(HostThreadCheck, is_main_thread, 0, bool (*)(const Host*));
ABI_MEMBER(HostThreadCheck, is_audio_thread, 8, bool (*)(const Host*));

ABI_TEXT(ext_log, "clap.log");
static_assert(std::is_same_v<LogSeverity, std::int32_t>);
ABI_VALUE(log_debug, LogSeverity, 0);
ABI_VALUE(log_info, LogSeverity, 1);
ABI_VALUE(log_warning, LogSeverity, 2);
ABI_VALUE(log_error, LogSeverity, 3);
ABI_VALUE(log_fatal, LogSeverity, 4);
// The last two values name the side at fault and are no higher severity, yet a test for log_error
// and above includes them.
ABI_VALUE(log_host_misbehaving, LogSeverity, 5);
ABI_VALUE(log_plugin_misbehaving, LogSeverity, 6);

ABI_STRUCT(HostLog, 8);
// The message is a finished string with no variable arguments, so formatting has to be done before
// the call.
ABI_MEMBER(HostLog, log, 0, void (*)(const Host*, LogSeverity, const char*));

#undef ABI_STRUCT
#undef ABI_MEMBER
#undef ABI_TEXT
#undef ABI_TEXT_POINTER
#undef ABI_VALUE

}  // namespace
}  // namespace corvellink::clap
