// The VST3 entry points the library exports beside the CLAP entry (exports.map keeps these
// four names and nothing else).

#include "corvellink/platform/module_file.hpp"
#include "corvellink_plugin/clap/entry.hpp"
#include "vst3/module.hpp"

extern "C" const corvellink::clap::PluginEntry clap_entry;

namespace {

// The library's own file, for the CLAP entry's init.
const char* library_path() noexcept {
    return corvellink::platform::module_file_of(reinterpret_cast<const void*>(&library_path));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool ModuleEntry(void*) {
    return corvellink::plugin::vst3::module_entry(clap_entry, library_path());
}

extern "C" __attribute__((visibility("default"))) bool ModuleExit() {
    return corvellink::plugin::vst3::module_exit(clap_entry);
}

extern "C" __attribute__((visibility("default"))) corvellink::vst3::IPluginFactory*
GetPluginFactory() {
    return corvellink::plugin::vst3::module_factory(clap_entry, library_path());
}
