#pragma once
// A plug-in file of either format, told apart by its path and exports, behind what a run
// needs of it: the list of plug-ins it offers, the one a variant names, and instances.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvellink_host/host_context.hpp"
#include "corvellink_host/hosted_instance.hpp"
#include "corvellink_host/violations.hpp"

namespace corvellink::host {

enum class PluginFormat { clap, vst3 };

// VST3 for a path ending in ".vst3" or a library that exports the VST3 factory but no CLAP
// entry; CLAP otherwise.
[[nodiscard]] PluginFormat format_of(const std::string& path);

class PluginFile {
  public:
    virtual ~PluginFile() = default;
    PluginFile(const PluginFile&) = delete;
    PluginFile& operator=(const PluginFile&) = delete;

    // Opens the file in its format. Throws HostError with the reason.
    [[nodiscard]] static std::unique_ptr<PluginFile> open(const std::string& path);

    [[nodiscard]] virtual PluginFormat format() const noexcept = 0;
    [[nodiscard]] virtual const std::string& path() const noexcept = 0;
    // One line per plug-in, in the file's order: index, id, name and features, tab-separated.
    [[nodiscard]] virtual std::vector<std::string> list() const = 0;
    // The id of the variant "mono", "stereo", "4ch", "8ch" or "16ch". Throws HostError when
    // the file has none.
    [[nodiscard]] virtual std::string variant_id(std::string_view variant) const = 0;
    // An instance of the plug-in with this id (for VST3 also its class name). Main thread.
    // Throws HostError when it cannot be made.
    [[nodiscard]] virtual std::unique_ptr<HostedInstance> instantiate(std::string_view id,
                                                                      HostOptions options) = 0;
    // Unloads the file; every instance must be gone. Some breaches show only here.
    virtual void close() = 0;
    // Breaches of the file itself rather than of an instance.
    [[nodiscard]] const Violations& violations() const noexcept { return violations_; }

  protected:
    PluginFile() = default;
    Violations violations_;
};

}  // namespace corvellink::host
