#pragma once
// A VST3 module opened the way a host opens it: the library inside its bundle, module
// entry, the factory, and module exit and unloading when the object goes.

#include <memory>
#include <string>

#include "corvellink_plugin/vst3/factory.hpp"
#include "vst3_ref.hpp"

namespace corvellink::vst3_host {

class Module {
  public:
    // The library of the bundle at `bundle` (NAME.vst3); null with `error` set when it does
    // not load, lacks an entry point or refuses the module entry.
    [[nodiscard]] static std::unique_ptr<Module> open(const std::string& bundle,
                                                      std::string& error);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The factory (queried for version 3), held by the module object.
    [[nodiscard]] abi::IPluginFactory3* factory() const noexcept { return factory_.get(); }
    // Another symbol of the library, null when it has none.
    [[nodiscard]] void* symbol(const char* name) const noexcept;
    // Releases the factory, calls module exit, and keeps the library loaded; returns module
    // exit's answer.
    bool exit() noexcept;

  private:
    Module() = default;

    void* handle_ = nullptr;
    abi::ModuleExitFn exit_ = nullptr;
    bool entered_ = false;
    Ref<abi::IPluginFactory3> factory_;
};

// The library file inside a bundle for this platform.
[[nodiscard]] std::string bundle_library(const std::string& bundle);

}  // namespace corvellink::vst3_host
