#pragma once
// A plug-in library file opened the way a host opens one: dlopen, the one exported entry,
// its version, init with the file's path, and the plug-in factory.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvellink_plugin/clap/entry.hpp"

namespace corvellink::host {

// A failure the host cannot go on from (a library that does not load, a plug-in that cannot
// be made). Its text is meant for the user.
class HostError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class PluginLibrary {
  public:
    // Opens and checks the library and calls its init. Throws HostError with the reason.
    explicit PluginLibrary(const std::string& path);
    // Calls deinit (when init succeeded) and closes the library.
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] const clap::PluginEntry& entry() const noexcept { return *entry_; }
    // The plug-in factory; its three functions are known to be present.
    [[nodiscard]] const clap::PluginFactory& factory() const noexcept { return *factory_; }
    // The factory's descriptors in its order, each checked (id and name present, a
    // compatible version, a terminated feature list).
    [[nodiscard]] const std::vector<const clap::PluginDescriptor*>& descriptors() const noexcept {
        return descriptors_;
    }
    // The descriptor with exactly this id, or null.
    [[nodiscard]] const clap::PluginDescriptor* find(std::string_view id) const noexcept;

  private:
    std::string path_;
    void* handle_ = nullptr;
    const clap::PluginEntry* entry_ = nullptr;
    const clap::PluginFactory* factory_ = nullptr;
    bool initialized_ = false;
    std::vector<const clap::PluginDescriptor*> descriptors_;
};

// The features of a descriptor, joined with ", ".
[[nodiscard]] std::string feature_list(const clap::PluginDescriptor& descriptor);

}  // namespace corvellink::host
