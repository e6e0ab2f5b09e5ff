#pragma once
// The plug-in factory: the five variants' descriptors and the creation of instances.

#include <span>

#include "corvellink_plugin/clap/entry.hpp"
#include "corvellink_plugin/clap/plugin.hpp"

namespace corvellink::plugin {

inline constexpr char vendor_name[] = "Corvel";
// The product page; a build setting (the default's top-level domain never resolves).
inline constexpr char product_url[] = CORVELLINK_URL;

// The factory the entry hands out for "clap.plugin-factory".
[[nodiscard]] const clap::PluginFactory& plugin_factory() noexcept;

// The entry's get_factory: the plug-in factory for exactly "clap.plugin-factory", else
// null (also for null).
[[nodiscard]] const void* get_factory(const char* factory_id) noexcept;

// The descriptor table, in the order of `variants`; built on first use (thread-safe) and
// kept until the library is unloaded.
[[nodiscard]] std::span<const clap::PluginDescriptor> descriptors();

}  // namespace corvellink::plugin
