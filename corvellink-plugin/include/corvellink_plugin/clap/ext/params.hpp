/*
 * The host walks the indices below count with get_info and learns each parameter's id, which the
 * value and text calls then use. Values cross this interface as plain doubles between min_value
 * and max_value.
 */
#pragma once
// Extension "clap.params": automatable parameters (the plug-in has none).

#include <cstdint>

#include "corvellink_plugin/clap/events.hpp"
#include "corvellink_plugin/clap/plugin.hpp"
#include "corvellink_plugin/clap/version.hpp"

namespace corvellink::clap {

inline constexpr char ext_params[] = "clap.params";

struct ParamInfo {
    Id id;
    std::uint32_t flags;
    // The plug-in's own pointer, which the host hands back in parameter events to save a lookup by
    // id.
    void* cookie;
    char name[name_size];
    char module[path_size];
    double min_value;
    double max_value;
    double default_value;
};

struct PluginParams {
    std::uint32_t (*count)(const Plugin* plugin);
    bool (*get_info)(const Plugin* plugin, std::uint32_t param_index, ParamInfo* param_info);
    bool (*get_value)(const Plugin* plugin, Id param_id, double* out_value);
    // The text goes into the caller's buffer, and its terminating zero has to fit within
    // out_buffer_capacity too.
    bool (*value_to_text)(const Plugin* plugin, Id param_id, double value, char* out_buffer,
                          std::uint32_t out_buffer_capacity);
    bool (*text_to_value)(const Plugin* plugin, Id param_id, const char* param_value_text,
                          double* out_value);
    // Carries parameter events in both directions when no process call is there to do it.
    void (*flush)(const Plugin* plugin, const InputEvents* in, const OutputEvents* out);
};

}  // namespace corvellink::clap
