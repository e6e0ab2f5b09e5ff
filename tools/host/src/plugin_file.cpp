/*
 * Gives CLAP and VST3 plug-in files one interface for listing, picking a variant, instantiating
 * and unloading. PluginFile::open asks format_of for the format and builds the matching subclass,
 * whose constructor loads the binary, so a load failure is thrown out of open. The id that
 * variant_id returns is in the form instantiate takes. After close the loaded library is gone and
 * the optional is empty, so instances must be destroyed before it and no other method called after
 * it.
 */
#include "corvellink_host/plugin_file.hpp"

#include <cctype>
#include <optional>

#include "corvellink_host/hosted_plugin.hpp"
#include "corvellink_host/plugin_library.hpp"
#include "corvellink_host/vst3_module.hpp"
#include "corvellink_host/vst3_plugin.hpp"

namespace corvellink::host {
namespace {

// The length is checked first because the subtraction for the tail would wrap on a shorter text.
// With any_case the bytes are compared through tolower, which needs the cast to unsigned char: a
// negative char is outside its domain.
bool ends_with(std::string_view text, std::string_view ending, bool any_case = false) {
    if (text.size() < ending.size()) return false;
    const std::string_view tail = text.substr(text.size() - ending.size());
    if (!any_case) return tail == ending;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(tail[i])) !=
            std::tolower(static_cast<unsigned char>(ending[i]))) {
            return false;
        }
    }
    return true;
}

class ClapFile final : public PluginFile {
  public:
    // The library sits in an optional so that close can unload it while this object lives on.
    explicit ClapFile(const std::string& path) : library_(std::in_place, path) {}

    PluginFormat format() const noexcept override { return PluginFormat::clap; }
    const std::string& path() const noexcept override { return library_->path(); }

    std::vector<std::string> list() const override {
        std::vector<std::string> lines;
        for (const clap::PluginDescriptor* d : library_->descriptors()) {
            lines.push_back(std::to_string(lines.size()) + "\t" + d->id + "\t" + d->name + "\t" +
                            feature_list(*d));
        }
        return lines;
    }

    std::string variant_id(std::string_view variant) const override {
        // "stereo" is the unmarked variant: it looks for an id ending in ".corvellink", while
        // "4ch" looks for ".corvellink-4ch". Since the end of the id is compared, a stereo search
        // does not stop at the 4ch id.
        const std::string ending =
            ".corvellink" + (variant == "stereo" ? std::string() : "-" + std::string(variant));
        for (const clap::PluginDescriptor* d : library_->descriptors()) {
            if (ends_with(d->id, ending)) return d->id;
        }
        throw HostError(path() + " offers no " + std::string(variant) + " variant");
    }

    std::unique_ptr<HostedInstance> instantiate(std::string_view id, HostOptions options) override {
        return std::make_unique<HostedPlugin>(*library_, id, options);
    }

    void close() override { library_.reset(); }

  private:
    std::optional<PluginLibrary> library_;
};

class Vst3File final : public PluginFile {
  public:
    // violations_ belongs to the base class, so it exists before the module is loaded and is still
    // there when the module's destructor records into it.
    explicit Vst3File(const std::string& path) : module_(std::in_place, path, violations_) {}

    PluginFormat format() const noexcept override { return PluginFormat::vst3; }
    const std::string& path() const noexcept override { return module_->path(); }

    std::vector<std::string> list() const override {
        std::vector<std::string> lines;
        for (const Vst3Class& c : module_->classes()) {
            lines.push_back(std::to_string(lines.size()) + "\t" + hex_of(c.cid) + "\t" + c.name +
                            "\t" + c.sub_categories);
        }
        return lines;
    }

    // Classes are named for their variant: "... Stereo", "... 4ch".
    std::string variant_id(std::string_view variant) const override {
        // The leading space makes the variant match a whole last word: "4ch" finds "Name 4ch" but
        // not "Name 14ch".
        const std::string ending = " " + std::string(variant);
        for (const Vst3Class& c : module_->classes()) {
            if (ends_with(c.name, ending, true)) return hex_of(c.cid);
        }
        throw HostError(path() + " offers no " + std::string(variant) + " variant");
    }

    std::unique_ptr<HostedInstance> instantiate(std::string_view id, HostOptions options) override {
        const Vst3Class* c = module_->find(id);
        if (c == nullptr) {
            throw HostError(path() + " has no plug-in with the id " + std::string(id));
        }
        return std::make_unique<Vst3Plugin>(*module_, *c, options);
    }

    void close() override { module_.reset(); }

  private:
    std::optional<Vst3Module> module_;
};

}  // namespace

// Whatever is not recognised as VST3 counts as CLAP, even a file that cannot be loaded; the
// ClapFile constructor then throws with the loader's reason.
PluginFormat format_of(const std::string& path) {
    return is_vst3_module(path) ? PluginFormat::vst3 : PluginFormat::clap;
}

std::unique_ptr<PluginFile> PluginFile::open(const std::string& path) {
    if (format_of(path) == PluginFormat::vst3) return std::make_unique<Vst3File>(path);
    return std::make_unique<ClapFile>(path);
}

}  // namespace corvellink::host
