/*
 * Counts module entries and exits around a single initialisation of the CLAP entry. Both
 * module_entry and module_factory go through initialise_clap, so whichever comes first calls init
 * and binds the factory, and module_exit calls deinit when the count falls back to zero.
 */
#include "vst3/module.hpp"

#include <mutex>

#include "vst3/factory.hpp"

namespace corvellink::plugin::vst3 {
namespace {

// Entry and exit come from the host's main thread, but several scanners in one process
// may each enter and exit.
std::mutex module_mutex;
std::uint32_t entries = 0;      // under module_mutex
bool clap_initialised = false;  // under module_mutex

bool initialise_clap(const clap::PluginEntry& entry, const char* path) noexcept {
    if (clap_initialised) return true;
    // A failed init leaves the flag down, so the next call tries again.
    if (!entry.init(path != nullptr ? path : "")) return false;
    clap_initialised = true;
    Factory::instance().bind(entry);
    return true;
}

}  // namespace

bool module_entry(const clap::PluginEntry& entry, const char* path) noexcept {
    const std::lock_guard lock(module_mutex);
    if (!initialise_clap(entry, path)) return false;
    ++entries;
    return true;
}

bool module_exit(const clap::PluginEntry& entry) noexcept {
    const std::lock_guard lock(module_mutex);
    // An exit without an entry is refused, which keeps the unsigned count from wrapping. With two
    // entries, the first exit only lowers the count to 1 and the second calls deinit.
    if (entries == 0) return false;
    if (--entries == 0 && clap_initialised) {
        entry.deinit();
        clap_initialised = false;
    }
    return true;
}

corvellink::vst3::IPluginFactory* module_factory(const clap::PluginEntry& entry,
                                                 const char* path) noexcept {
    {
        const std::lock_guard lock(module_mutex);
        if (!initialise_clap(entry, path)) return nullptr;
    }
    // The lock is no longer needed here, as the reference count is atomic.
    Factory& factory = Factory::instance();
    factory.add_ref();
    return &factory;
}

std::uint32_t module_entries() noexcept {
    const std::lock_guard lock(module_mutex);
    return entries;
}

}  // namespace corvellink::plugin::vst3
