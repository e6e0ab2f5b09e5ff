#pragma once
// The library's VST3 entry points over a CLAP entry: module entry and exit are counted, the
// first entry initialises the CLAP entry and the last exit ends it. Kept apart from the
// exported symbols so that tests can drive them over an entry of their own.

#include <cstdint>

#include "corvellink_plugin/clap/entry.hpp"
#include "corvellink_plugin/vst3/factory.hpp"

namespace corvellink::plugin::vst3 {

// `path` is the library's file, passed on to the CLAP entry's init.
bool module_entry(const clap::PluginEntry& entry, const char* path) noexcept;
bool module_exit(const clap::PluginEntry& entry) noexcept;
// The factory with a reference for the caller; a host that skipped the module entry gets
// the CLAP entry initialised here (and never ended, as no exit will come).
corvellink::vst3::IPluginFactory* module_factory(const clap::PluginEntry& entry,
                                                 const char* path) noexcept;
// Module entries not yet matched by an exit (tests).
[[nodiscard]] std::uint32_t module_entries() noexcept;

}  // namespace corvellink::plugin::vst3
