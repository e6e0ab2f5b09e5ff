/*
 * An instance goes through nested stages: init, activate, start_processing, any number of process
 * calls, then stop_processing, deactivate and destroy in reverse order. The descriptor can be read
 * before an instance exists.
 */
#pragma once
// A plug-in's descriptor and its instance table.

#include <cstdint>

#include "corvellink_plugin/clap/process.hpp"
#include "corvellink_plugin/clap/version.hpp"

namespace corvellink::clap {

struct PluginDescriptor {
    Version clap_version;
    const char* id;
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    const char* const* features;  // null-terminated
};

inline constexpr const char* feature_audio_effect = "audio-effect";
inline constexpr const char* feature_utility = "utility";

struct Plugin {
    const PluginDescriptor* desc;
    // The callbacks receive just this table's address, so this pointer is how they find the
    // instance's own object.
    void* plugin_data;
    bool (*init)(const Plugin* plugin);
    void (*destroy)(const Plugin* plugin);
    // The frame limits hold until deactivate: with 32 and 512, a process call brings 32 to 512
    // frames, so buffers can be allocated here.
    bool (*activate)(const Plugin* plugin, double sample_rate, std::uint32_t min_frames_count,
                     std::uint32_t max_frames_count);
    void (*deactivate)(const Plugin* plugin);
    bool (*start_processing)(const Plugin* plugin);
    void (*stop_processing)(const Plugin* plugin);
    void (*reset)(const Plugin* plugin);
    ProcessStatus (*process)(const Plugin* plugin, const Process* process);
    // The result is untyped: the caller casts it to the table that belongs to id, and null means
    // not supported.
    const void* (*get_extension)(const Plugin* plugin, const char* id);
    void (*on_main_thread)(const Plugin* plugin);
};

}  // namespace corvellink::clap
