/*
 * Turns a bundle path into a running plug-in module and takes it down again in reverse order.
 * Opening derives the library path, loads the library, looks up three entry points, runs module
 * entry and then queries the factory, and hands back a module only when all of that succeeded. The
 * handle, the exit pointer and the entered flag record how far it got, so destroying a half-opened
 * module undoes just what was done.
 */
#include "vst3_module.hpp"

#include <dlfcn.h>

namespace corvellink::vst3_host {

std::string bundle_library(const std::string& bundle) {
    std::string name = bundle;
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    const std::size_t slash = name.find_last_of('/');
    std::string stem = slash == std::string::npos ? name : name.substr(slash + 1);
    // A name that is only ".vst3" keeps it as its stem. "/a/Foo.vst3/" gives
    // "/a/Foo.vst3/Contents/x86_64-linux/Foo.so".
    if (stem.size() > 5 && stem.compare(stem.size() - 5, 5, ".vst3") == 0) {
        stem.resize(stem.size() - 5);
    }
    return name + "/Contents/x86_64-linux/" + stem + ".so";
}

std::unique_ptr<Module> Module::open(const std::string& bundle, std::string& error) {
    std::unique_ptr<Module> module(new Module());
    const std::string path = bundle_library(bundle);
    module->handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->handle_ == nullptr) {
        const char* why = ::dlerror();
        error = why != nullptr ? why : "dlopen failed";
        return nullptr;
    }
    auto entry = reinterpret_cast<abi::ModuleEntryFn>(module->symbol(abi::module_entry_symbol));
    module->exit_ = reinterpret_cast<abi::ModuleExitFn>(module->symbol(abi::module_exit_symbol));
    auto get_factory = reinterpret_cast<abi::GetFactoryFn>(module->symbol(abi::get_factory_symbol));
    if (entry == nullptr || module->exit_ == nullptr || get_factory == nullptr) {
        error = "missing entry point in " + path;
        return nullptr;
    }
    if (!entry(module->handle_)) {
        error = "module entry refused";
        return nullptr;
    }
    // Set before the factory is asked for, so that a failure below still runs module exit when the
    // unique_ptr destroys the module.
    module->entered_ = true;
    auto plain = Ref<abi::IPluginFactory>::adopt(get_factory());
    module->factory_ = query<abi::IPluginFactory3>(plain.get());
    if (!module->factory_) {
        error = "no factory of version 3";
        return nullptr;
    }
    return module;
}

void* Module::symbol(const char* name) const noexcept {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

bool Module::exit() noexcept {
    // The factory's code lives in the library, so its reference goes back before module exit. A
    // second call finds entered_ false and returns false without running module exit again.
    factory_.reset();
    if (!entered_) return false;
    entered_ = false;
    return exit_();
}

Module::~Module() {
    (void)exit();
    // The library stays loaded: unloading a library that started threads is a host's risk
    // that tests need not take.
}

}  // namespace corvellink::vst3_host
