// The library's one exported symbol. Everything else in the module is hidden (compiled with
// hidden visibility and cut to this symbol by exports.map).

#include "corvellink_plugin/clap/entry.hpp"

#include <cstdint>
#include <mutex>

#include "clap/factory.hpp"
#include "framework/log.hpp"
#include "releaser.hpp"

namespace corvellink::plugin {
namespace {

// A host may call init more than once (several scanners in one process), each balanced by
// a deinit: the first init installs the log and the terminate handler, the deinit that
// balances the last init takes them down, and an init after that installs them again.
std::mutex entry_mutex;
std::uint32_t inits = 0;  // under entry_mutex

bool entry_init(const char*) noexcept {
    try {
        std::lock_guard lock(entry_mutex);
        if (inits++ == 0) install_logging();
    } catch (...) {
        // The logger is then made on its first record, and the terminate hook is missing.
    }
    return true;
}

void entry_deinit() noexcept {
    try {
        std::lock_guard lock(entry_mutex);
        // A deinit without an init has nothing to undo.
        if (inits == 0) return;
        if (--inits == 0) {
            // Every instance is gone by now; what they left to free is freed before the
            // host may unload the library.
            shut_down_releaser();
            uninstall_logging();
        }
    } catch (...) {
        // Only the lock can throw: nothing was changed.
    }
}

const void* entry_get_factory(const char* factory_id) noexcept {
    return get_factory(factory_id);
}

}  // namespace
}  // namespace corvellink::plugin

extern "C" __attribute__((visibility("default"))) const corvellink::clap::PluginEntry clap_entry{
    corvellink::clap::version, &corvellink::plugin::entry_init, &corvellink::plugin::entry_deinit,
    &corvellink::plugin::entry_get_factory};
