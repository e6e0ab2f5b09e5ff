#pragma once
// The library's entry point and the plug-in factory it hands out.

#include <cstdint>

#include "corvellink_plugin/clap/host.hpp"
#include "corvellink_plugin/clap/plugin.hpp"
#include "corvellink_plugin/clap/version.hpp"

namespace corvellink::clap {

struct PluginEntry {
    Version clap_version;
    bool (*init)(const char* plugin_path);
    void (*deinit)();
    const void* (*get_factory)(const char* factory_id);
};

inline constexpr char plugin_factory_id[] = "clap.plugin-factory";

struct PluginFactory {
    std::uint32_t (*get_plugin_count)(const PluginFactory* factory);
    const PluginDescriptor* (*get_plugin_descriptor)(const PluginFactory* factory,
                                                     std::uint32_t index);
    const Plugin* (*create_plugin)(const PluginFactory* factory, const Host* host,
                                   const char* plugin_id);
};

// The name of the one symbol a plug-in library exports.
inline constexpr char entry_symbol[] = "clap_entry";

}  // namespace corvellink::clap
