#include "clap/factory.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "framework/instance.hpp"
#include "framework/log.hpp"
#include "framework/plugin_shell.hpp"
#include "variants.hpp"

namespace corvellink::plugin {
namespace {

constexpr const char* features[] = {clap::feature_audio_effect, clap::feature_utility, nullptr};

// Empty rather than null: the fields are optional, but hosts that show or compare them
// without a null check exist, and an empty text reads as "none" to every host.
constexpr char no_url[] = "";

struct Table {
    std::array<std::string, variants.size()> ids;
    std::array<std::string, variants.size()> names;
    std::string version{plugin_version};
    std::string description{plugin_description};
    std::array<clap::PluginDescriptor, variants.size()> descriptors{};

    Table() {
        for (std::size_t i = 0; i < variants.size(); ++i) {
            const Variant& v = variants[i];
            ids[i] = std::string(CORVELLINK_ID_PREFIX) + ".corvellink" + std::string(v.id_suffix);
            names[i] = std::string(v.name);
            descriptors[i] = clap::PluginDescriptor{
                clap::version, ids[i].c_str(), names[i].c_str(), vendor_name,         product_url,
                no_url,        no_url,         version.c_str(),  description.c_str(), features};
        }
    }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
};

// Built by the first caller; concurrent first callers wait for it, later ones read it
// without a lock.
const Table& table() {
    static const Table built;
    return built;
}

std::uint32_t get_plugin_count(const clap::PluginFactory*) noexcept {
    try {
        (void)table();
    } catch (...) {
        return 0;
    }
    return static_cast<std::uint32_t>(variants.size());
}

const clap::PluginDescriptor* get_plugin_descriptor(const clap::PluginFactory*,
                                                    std::uint32_t index) noexcept {
    if (index >= variants.size()) return nullptr;
    try {
        return &table().descriptors[index];
    } catch (...) {
        return nullptr;
    }
}

const clap::Plugin* create_plugin(const clap::PluginFactory*, const clap::Host* host,
                                  const char* plugin_id) noexcept {
    if (host == nullptr || plugin_id == nullptr) return nullptr;
    // A host of another ABI generation would read our tables wrongly.
    if (!clap::version_is_compatible(host->clap_version)) return nullptr;
    try {
        const Table& t = table();
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (std::strcmp(plugin_id, t.ids[i].c_str()) != 0) continue;
            const Variant& v = variants[i];
            // Creating the instance opens nothing and asks the host nothing: both wait for
            // activation.
            std::unique_ptr<Instance> instance = create_link(v);
            PortLayout layout{v.channels, v.port_type, layout_name(v.channels, v.channels)};
            return PluginShell::create(&t.descriptors[i], host, std::move(instance),
                                       std::move(layout));
        }
    } catch (const std::exception& e) {
        try {
            log_info("Corvel Link: create_plugin failed: {}", e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return nullptr;
}

constexpr clap::PluginFactory factory{&get_plugin_count, &get_plugin_descriptor, &create_plugin};

}  // namespace

const clap::PluginFactory& plugin_factory() noexcept {
    return factory;
}

const void* get_factory(const char* factory_id) noexcept {
    if (factory_id == nullptr) return nullptr;
    return std::strcmp(factory_id, clap::plugin_factory_id) == 0 ? &factory : nullptr;
}

std::span<const clap::PluginDescriptor> descriptors() {
    return table().descriptors;
}

}  // namespace corvellink::plugin
