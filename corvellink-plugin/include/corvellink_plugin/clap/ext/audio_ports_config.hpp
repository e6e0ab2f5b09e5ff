/*
 * The host reads the choices with count and get, then names one by id through select; the
 * individual ports are described by the audio ports extension.
 */
#pragma once
// Extension "clap.audio-ports-config": the port configurations a plug-in offers.

#include <cstdint>

#include "corvellink_plugin/clap/plugin.hpp"
#include "corvellink_plugin/clap/version.hpp"

namespace corvellink::clap {

inline constexpr char ext_audio_ports_config[] = "clap.audio-ports-config";

struct AudioPortsConfig {
    Id id;
    char name[name_size];
    std::uint32_t input_port_count;
    std::uint32_t output_port_count;
    bool has_main_input;
    // Read this and the port type below only when has_main_input is true; the output side works
    // the same way.
    std::uint32_t main_input_channel_count;
    const char* main_input_port_type;
    bool has_main_output;
    std::uint32_t main_output_channel_count;
    const char* main_output_port_type;
};

struct PluginAudioPortsConfig {
    std::uint32_t (*count)(const Plugin* plugin);
    bool (*get)(const Plugin* plugin, std::uint32_t index, AudioPortsConfig* config);
    // Takes AudioPortsConfig::id, not the index given to get, and is called while the plug-in is
    // deactivated.
    bool (*select)(const Plugin* plugin, Id config_id);
};

}  // namespace corvellink::clap
