/*
 * Loads a CLAP plug-in library, checks what it exports and keeps its descriptors for lookup. The
 * constructor goes through a fixed order: dlopen, the entry symbol and its version, init, the
 * factory, then the descriptors. Whatever fails on the way is thrown as a HostError after the
 * steps already done are undone. The descriptors stay in the plug-in's own memory, so pointers to
 * them are good only while the PluginLibrary exists.
 */
#include "corvellink_host/plugin_library.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

namespace corvellink::host {
namespace {

std::string version_text(const clap::Version& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
           std::to_string(v.revision);
}

// A descriptor's feature list must end; a list longer than this is taken as unterminated.
constexpr std::size_t max_features = 256;

// Later code reads id, name and features without checking them again, so a descriptor has to pass
// here before it is stored.
void check_descriptor(const clap::PluginDescriptor* d, std::uint32_t index) {
    const std::string where = "descriptor " + std::to_string(index);
    if (d == nullptr) throw HostError(where + " is null");
    if (!clap::version_is_compatible(d->clap_version)) {
        throw HostError(where + " has the incompatible version " + version_text(d->clap_version));
    }
    if (d->id == nullptr || *d->id == '\0') throw HostError(where + " has no id");
    if (d->name == nullptr || *d->name == '\0') throw HostError(where + " has no name");
    if (d->features != nullptr) {
        std::size_t n = 0;
        // The count is tested before the element is read, so reading stops at the bound. A list of
        // 255 features and its null passes; 256 features without a null among them are refused.
        while (n < max_features && d->features[n] != nullptr)
            ++n;
        if (n == max_features) throw HostError(where + " has an unterminated feature list");
    }
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
    // RTLD_LOCAL: the plug-in's symbols must not resolve anybody else's, nor ours its.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        throw HostError("cannot load " + path + ": " + (why != nullptr ? why : "unknown error"));
    }
    // A destructor does not run for an object whose constructor threw, so the catch block below
    // has to do the same cleanup itself.
    try {
        entry_ = static_cast<const clap::PluginEntry*>(::dlsym(handle_, clap::entry_symbol));
        if (entry_ == nullptr) throw HostError(path + " exports no " + clap::entry_symbol);
        if (!clap::version_is_compatible(entry_->clap_version)) {
            throw HostError(path + " speaks the incompatible version " +
                            version_text(entry_->clap_version));
        }
        if (entry_->init == nullptr || entry_->deinit == nullptr ||
            entry_->get_factory == nullptr) {
            throw HostError(path + ": the entry lacks init, deinit or get_factory");
        }
        if (!entry_->init(path.c_str())) throw HostError(path + ": init failed");
        // Set only after init succeeded, so that deinit is called for a successful init and not
        // for a failed one. It also tells the cleanup that entry_ and its functions were checked.
        initialized_ = true;
        factory_ =
            static_cast<const clap::PluginFactory*>(entry_->get_factory(clap::plugin_factory_id));
        if (factory_ == nullptr) throw HostError(path + " offers no plug-in factory");
        if (factory_->get_plugin_count == nullptr || factory_->get_plugin_descriptor == nullptr ||
            factory_->create_plugin == nullptr) {
            throw HostError(path + ": the plug-in factory has a null function");
        }
        const std::uint32_t count = factory_->get_plugin_count(factory_);
        for (std::uint32_t i = 0; i < count; ++i) {
            const clap::PluginDescriptor* d = factory_->get_plugin_descriptor(factory_, i);
            check_descriptor(d, i);
            descriptors_.push_back(d);
        }
    } catch (...) {
        if (initialized_) entry_->deinit();
        ::dlclose(handle_);
        throw;
    }
}

PluginLibrary::~PluginLibrary() {
    if (initialized_) entry_->deinit();
    ::dlclose(handle_);
}

// Exact match on the id; with duplicate ids the first descriptor wins. Null means there is no such
// plug-in.
const clap::PluginDescriptor* PluginLibrary::find(std::string_view id) const noexcept {
    for (const clap::PluginDescriptor* d : descriptors_) {
        if (id == d->id) return d;
    }
    return nullptr;
}

// Joins the features with ", " and gives an empty text for a null list. The bound is repeated here
// because a caller may pass a descriptor that check_descriptor has not seen.
std::string feature_list(const clap::PluginDescriptor& descriptor) {
    std::string text;
    if (descriptor.features == nullptr) return text;
    for (std::size_t i = 0; i < max_features && descriptor.features[i] != nullptr; ++i) {
        if (!text.empty()) text += ", ";
        text += descriptor.features[i];
    }
    return text;
}

}  // namespace corvellink::host
