#pragma once
// A VST3 module opened the way a host opens one: the bundle's binary loaded, its entry
// called with the library handle, the factory fetched and given the host's context, and
// its audio classes read. The exit and the host's reference checks come at the end.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvellink_host/plugin_library.hpp"
#include "corvellink_host/violations.hpp"
#include "corvellink_host/vst3_objects.hpp"
#include "corvellink_plugin/vst3/factory.hpp"

namespace corvellink::host {

// One class the factory offers.
struct Vst3Class {
    vst3::Uid cid{};
    std::string name;
    std::string category;
    std::string sub_categories;  // empty without the factory's second version
    std::string vendor;
    std::string version;
};

// The class id as 32 hexadecimal digits, the way --list shows it.
[[nodiscard]] std::string hex_of(const vst3::Uid& cid);

// The library inside a path: `<bundle>/Contents/x86_64-linux/<name>.so` for a bundle
// directory, the path itself otherwise.
[[nodiscard]] std::string vst3_binary_of(const std::string& path);

// Whether the file at `path` is a VST3 module: a path ending in ".vst3", or a library that
// exports the VST3 factory but no CLAP entry.
[[nodiscard]] bool is_vst3_module(const std::string& path);

class Vst3Module {
  public:
    // Loads and enters the module, fetches its factory. Throws HostError with the reason.
    // Breaches of the module and its factory (the instances keep their own) go to
    // `violations`, which outlives the module: some are only seen as it closes.
    Vst3Module(const std::string& path, Violations& violations);
    // Releases the factory, exits the module, checks the host's context is released, and
    // unloads the library.
    ~Vst3Module();
    Vst3Module(const Vst3Module&) = delete;
    Vst3Module& operator=(const Vst3Module&) = delete;

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] vst3::IPluginFactory& factory() const noexcept { return *factory_; }
    // The audio module classes, in the factory's order.
    [[nodiscard]] const std::vector<Vst3Class>& classes() const noexcept { return classes_; }
    // A class whose name or hexadecimal id is `key`; null when there is none.
    [[nodiscard]] const Vst3Class* find(std::string_view key) const noexcept;
    // Breaches that outlive an instance: references the plug-in kept to the host's
    // objects, instances that outlived the host's last release.
    [[nodiscard]] Violations& violations() noexcept { return violations_; }
    // The context every instance is initialised with.
    [[nodiscard]] HostApplication& host_application() noexcept { return *application_; }

  private:
    void read_classes();
    // Everything the destructor does; also when the constructor fails half-way.
    void close() noexcept;

    std::string path_;
    Violations& violations_;
    std::unique_ptr<HostApplication> application_;
    void* handle_ = nullptr;
    vst3::ModuleExitFn exit_ = nullptr;
    bool entered_ = false;
    vst3::IPluginFactory* factory_ = nullptr;
    std::vector<Vst3Class> classes_;
};

}  // namespace corvellink::host
