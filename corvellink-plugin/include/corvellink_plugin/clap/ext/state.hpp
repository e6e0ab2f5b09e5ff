#pragma once
// Extension "clap.state": saving and loading the plug-in's state with the host's project.

#include "corvellink_plugin/clap/host.hpp"
#include "corvellink_plugin/clap/plugin.hpp"
#include "corvellink_plugin/clap/stream.hpp"

namespace corvellink::clap {

inline constexpr char ext_state[] = "clap.state";

struct PluginState {
    bool (*save)(const Plugin* plugin, const OutputStream* stream);
    bool (*load)(const Plugin* plugin, const InputStream* stream);
};

struct HostState {
    void (*mark_dirty)(const Host* host);
};

}  // namespace corvellink::clap
