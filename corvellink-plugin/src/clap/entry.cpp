// The library's one exported symbol. Everything else in the module is hidden (compiled with
// hidden visibility and cut to this symbol by exports.map).

#include "corvellink_plugin/clap/entry.hpp"

#include <atomic>
#include <cstdint>

#include "clap/factory.hpp"
#include "framework/log.hpp"

namespace corvellink::plugin {
namespace {

// A host may call init and deinit more than once (several scanners in one process); the
// counts show that in a debugger, nothing depends on them.
std::atomic<std::uint32_t> init_calls{0};
std::atomic<std::uint32_t> deinit_calls{0};

bool entry_init(const char*) noexcept {
    init_calls.fetch_add(1, std::memory_order_relaxed);
    try {
        install_logging();
    } catch (...) {
        // The logger is then made on its first record, and the terminate hook is missing.
    }
    return true;
}

void entry_deinit() noexcept {
    deinit_calls.fetch_add(1, std::memory_order_relaxed);
}

const void* entry_get_factory(const char* factory_id) noexcept {
    return get_factory(factory_id);
}

}  // namespace
}  // namespace corvellink::plugin

extern "C" __attribute__((visibility("default"))) const corvellink::clap::PluginEntry clap_entry{
    corvellink::clap::version, &corvellink::plugin::entry_init, &corvellink::plugin::entry_deinit,
    &corvellink::plugin::entry_get_factory};
