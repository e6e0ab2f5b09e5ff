/*
 * A host fetches the PluginAudioPorts table by the extension id, asks count for one direction,
 * then calls get with each index below that count to fill an AudioPortInfo the host owns.
 */
#pragma once
// Extension "clap.audio-ports": the plug-in's audio ports.

#include <cstdint>

#include "corvellink_plugin/clap/host.hpp"
#include "corvellink_plugin/clap/plugin.hpp"
#include "corvellink_plugin/clap/version.hpp"

namespace corvellink::clap {

inline constexpr char ext_audio_ports[] = "clap.audio-ports";
inline constexpr char port_mono[] = "mono";
inline constexpr char port_stereo[] = "stereo";

// These are single bits joined with or: a main port that also takes 64-bit samples has flags 1 | 2
// = 3.
inline constexpr std::uint32_t audio_port_is_main = 1u << 0;
inline constexpr std::uint32_t audio_port_supports_64bits = 1u << 1;
inline constexpr std::uint32_t audio_port_prefers_64bits = 1u << 2;
inline constexpr std::uint32_t audio_port_requires_common_sample_size = 1u << 3;

struct AudioPortInfo {
    Id id;
    char name[name_size];
    std::uint32_t flags;
    std::uint32_t channel_count;
    const char* port_type;  // null: no type given
    // Id of the port in the other direction that may share this one's buffers, or invalid_id if
    // there is none.
    Id in_place_pair;
};

struct PluginAudioPorts {
    std::uint32_t (*count)(const Plugin* plugin, bool is_input);
    bool (*get)(const Plugin* plugin, std::uint32_t index, bool is_input, AudioPortInfo* info);
};

}  // namespace corvellink::clap
