// Compile-time proof that our declarations have the standard's x86_64 layout: every
// size and every field offset a host relies on. A mismatch here is a crash in a real host.

#include <cstddef>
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

static_assert(sizeof(void*) == 8 && sizeof(bool) == 1, "the checks below are for x86_64");

#define CHECK_SIZE(T, n) static_assert(sizeof(T) == (n) && std::is_standard_layout_v<T>, #T)
#define CHECK_AT(T, field, n) static_assert(offsetof(T, field) == (n), #T "." #field)

CHECK_SIZE(Version, 12);
CHECK_AT(Version, minor, 4);
CHECK_AT(Version, revision, 8);

CHECK_SIZE(PluginEntry, 40);
CHECK_AT(PluginEntry, init, 16);
CHECK_AT(PluginEntry, deinit, 24);
CHECK_AT(PluginEntry, get_factory, 32);

CHECK_SIZE(PluginFactory, 24);
CHECK_AT(PluginFactory, get_plugin_descriptor, 8);
CHECK_AT(PluginFactory, create_plugin, 16);

CHECK_SIZE(PluginDescriptor, 88);
CHECK_AT(PluginDescriptor, id, 16);
CHECK_AT(PluginDescriptor, name, 24);
CHECK_AT(PluginDescriptor, vendor, 32);
CHECK_AT(PluginDescriptor, url, 40);
CHECK_AT(PluginDescriptor, manual_url, 48);
CHECK_AT(PluginDescriptor, support_url, 56);
CHECK_AT(PluginDescriptor, version, 64);
CHECK_AT(PluginDescriptor, description, 72);
CHECK_AT(PluginDescriptor, features, 80);

CHECK_SIZE(Plugin, 96);
CHECK_AT(Plugin, plugin_data, 8);
CHECK_AT(Plugin, init, 16);
CHECK_AT(Plugin, destroy, 24);
CHECK_AT(Plugin, activate, 32);
CHECK_AT(Plugin, deactivate, 40);
CHECK_AT(Plugin, start_processing, 48);
CHECK_AT(Plugin, stop_processing, 56);
CHECK_AT(Plugin, reset, 64);
CHECK_AT(Plugin, process, 72);
CHECK_AT(Plugin, get_extension, 80);
CHECK_AT(Plugin, on_main_thread, 88);

CHECK_SIZE(Host, 88);
CHECK_AT(Host, host_data, 16);
CHECK_AT(Host, name, 24);
CHECK_AT(Host, vendor, 32);
CHECK_AT(Host, url, 40);
CHECK_AT(Host, version, 48);
CHECK_AT(Host, get_extension, 56);
CHECK_AT(Host, request_restart, 64);
CHECK_AT(Host, request_process, 72);
CHECK_AT(Host, request_callback, 80);

CHECK_SIZE(AudioBuffer, 32);
CHECK_AT(AudioBuffer, data64, 8);
CHECK_AT(AudioBuffer, channel_count, 16);
CHECK_AT(AudioBuffer, latency, 20);
CHECK_AT(AudioBuffer, constant_mask, 24);

CHECK_SIZE(Process, 64);
CHECK_AT(Process, frames_count, 8);
CHECK_AT(Process, transport, 16);
CHECK_AT(Process, audio_inputs, 24);
CHECK_AT(Process, audio_outputs, 32);
CHECK_AT(Process, audio_inputs_count, 40);
CHECK_AT(Process, audio_outputs_count, 44);
CHECK_AT(Process, in_events, 48);
CHECK_AT(Process, out_events, 56);

CHECK_SIZE(EventHeader, 16);
CHECK_AT(EventHeader, time, 4);
CHECK_AT(EventHeader, space_id, 8);
CHECK_AT(EventHeader, type, 10);
CHECK_AT(EventHeader, flags, 12);
CHECK_SIZE(InputEvents, 24);
CHECK_AT(InputEvents, size, 8);
CHECK_AT(InputEvents, get, 16);
CHECK_SIZE(OutputEvents, 16);
CHECK_AT(OutputEvents, try_push, 8);

CHECK_SIZE(InputStream, 16);
CHECK_AT(InputStream, read, 8);
CHECK_SIZE(OutputStream, 16);
CHECK_AT(OutputStream, write, 8);

CHECK_SIZE(AudioPortInfo, 288);
CHECK_AT(AudioPortInfo, name, 4);
CHECK_AT(AudioPortInfo, flags, 260);
CHECK_AT(AudioPortInfo, channel_count, 264);
CHECK_AT(AudioPortInfo, port_type, 272);
CHECK_AT(AudioPortInfo, in_place_pair, 280);
CHECK_SIZE(PluginAudioPorts, 16);

CHECK_SIZE(AudioPortsConfig, 304);
CHECK_AT(AudioPortsConfig, name, 4);
CHECK_AT(AudioPortsConfig, input_port_count, 260);
CHECK_AT(AudioPortsConfig, output_port_count, 264);
CHECK_AT(AudioPortsConfig, has_main_input, 268);
CHECK_AT(AudioPortsConfig, main_input_channel_count, 272);
CHECK_AT(AudioPortsConfig, main_input_port_type, 280);
CHECK_AT(AudioPortsConfig, has_main_output, 288);
CHECK_AT(AudioPortsConfig, main_output_channel_count, 292);
CHECK_AT(AudioPortsConfig, main_output_port_type, 296);
CHECK_SIZE(PluginAudioPortsConfig, 24);

CHECK_SIZE(PluginLatency, 8);
CHECK_SIZE(HostLatency, 8);
CHECK_SIZE(PluginTail, 8);

CHECK_SIZE(ParamInfo, 1320);
CHECK_AT(ParamInfo, flags, 4);
CHECK_AT(ParamInfo, cookie, 8);
CHECK_AT(ParamInfo, name, 16);
CHECK_AT(ParamInfo, module, 272);
CHECK_AT(ParamInfo, min_value, 1296);
CHECK_AT(ParamInfo, max_value, 1304);
CHECK_AT(ParamInfo, default_value, 1312);
CHECK_SIZE(PluginParams, 48);

CHECK_SIZE(PluginState, 16);
CHECK_SIZE(HostState, 8);
CHECK_SIZE(PluginRender, 16);

CHECK_SIZE(RemoteControlsPage, 552);
CHECK_AT(RemoteControlsPage, page_id, 256);
CHECK_AT(RemoteControlsPage, page_name, 260);
CHECK_AT(RemoteControlsPage, param_ids, 516);
CHECK_AT(RemoteControlsPage, is_for_preset, 548);
CHECK_SIZE(PluginRemoteControls, 16);

CHECK_SIZE(Window, 16);
CHECK_SIZE(GuiResizeHints, 12);
CHECK_AT(GuiResizeHints, preserve_aspect_ratio, 2);
CHECK_AT(GuiResizeHints, aspect_ratio_width, 4);
CHECK_AT(GuiResizeHints, aspect_ratio_height, 8);
CHECK_SIZE(PluginGui, 120);
CHECK_AT(PluginGui, set_parent, 80);
CHECK_AT(PluginGui, show, 104);
CHECK_AT(PluginGui, hide, 112);
CHECK_SIZE(HostGui, 40);

CHECK_SIZE(PluginTimerSupport, 8);
CHECK_SIZE(HostTimerSupport, 16);
CHECK_SIZE(PluginPosixFdSupport, 8);
CHECK_SIZE(HostPosixFdSupport, 24);
CHECK_SIZE(HostThreadCheck, 16);
CHECK_SIZE(HostLog, 8);

#undef CHECK_SIZE
#undef CHECK_AT

// The identifiers hosts compare byte for byte.
constexpr bool same(const char* a, const char* b) {
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}
static_assert(same(plugin_factory_id, "clap.plugin-factory"));
static_assert(sizeof(plugin_factory_id) == 20);
static_assert(same(ext_audio_ports, "clap.audio-ports"));
static_assert(same(ext_audio_ports_config, "clap.audio-ports-config"));
static_assert(same(ext_latency, "clap.latency"));
static_assert(same(ext_tail, "clap.tail"));
static_assert(same(ext_params, "clap.params"));
static_assert(same(ext_state, "clap.state"));
static_assert(same(ext_render, "clap.render"));
static_assert(same(ext_remote_controls, "clap.remote-controls/2"));
static_assert(same(ext_gui, "clap.gui"));
static_assert(same(window_api_x11, "x11"));
static_assert(same(ext_timer_support, "clap.timer-support"));
static_assert(same(ext_posix_fd_support, "clap.posix-fd-support"));
static_assert(same(ext_thread_check, "clap.thread-check"));
static_assert(same(ext_log, "clap.log"));
static_assert(process_continue_if_not_quiet == 2 && render_offline == 1);

}  // namespace
}  // namespace corvellink::clap
