/*
 * Loads a VST3 module, reads the audio classes its factory offers and unloads it again. The
 * constructor finds the binary, runs ModuleEntry, gets the factory, hands it the host's context
 * and then fills classes_. close takes this down in reverse and serves both the destructor and a
 * constructor that fails halfway. The free functions tell VST3 from CLAP, find the binary inside a
 * bundle directory and turn class ids into the hex text that find accepts.
 */
#include "corvellink_host/vst3_module.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

#include "corvellink_plugin/clap/entry.hpp"

namespace corvellink::host {
namespace {

// A fixed-size text field of the factory, up to its first zero or its end.
template <std::size_t N>
std::string text_of(const char (&field)[N]) {
    // strnlen stops at the end of the field, because a text that fills it completely has no
    // terminating zero.
    return std::string(field, strnlen(field, N));
}

bool ends_with(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

std::string without_trailing_slashes(std::string path) {
    // Stops at one character, so the root path stays "/" and does not become empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

// Two upper-case digits for each byte, in stored order: 0x0F gives "0F". The cast matters where
// char is signed, since a negative value would index before the digits.
std::string hex_of(const vst3::Uid& cid) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (const char c : cid) {
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex;
}

// Turns the directory "/p/Name.vst3/" into "/p/Name.vst3/Contents/x86_64-linux/Name.so". A path
// that is not a directory with that ending comes back as it is, without trailing slashes, and is
// loaded directly.
std::string vst3_binary_of(const std::string& path) {
    const std::string trimmed = without_trailing_slashes(path);
    struct stat info {};
    if (!ends_with(trimmed, ".vst3") || ::stat(trimmed.c_str(), &info) != 0 ||
        !S_ISDIR(info.st_mode)) {
        return trimmed;
    }
    const std::size_t slash = trimmed.find_last_of('/');
    const std::string bundle = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    // 5 is the length of ".vst3", which the check above has made sure is there.
    const std::string name = bundle.substr(0, bundle.size() - 5);
    return trimmed + "/Contents/x86_64-linux/" + name + ".so";
}

// The ending alone settles it, even if nothing exists at the path. Other files are loaded briefly
// to look at their symbols; one that exports both a VST3 factory and a CLAP entry counts as CLAP.
bool is_vst3_module(const std::string& path) {
    if (ends_with(without_trailing_slashes(path), ".vst3")) return true;
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) return false;
    const bool vst3 = ::dlsym(handle, vst3::get_factory_symbol) != nullptr &&
                      ::dlsym(handle, clap::entry_symbol) == nullptr;
    ::dlclose(handle);
    return vst3;
}

Vst3Module::Vst3Module(const std::string& path, Violations& violations)
    : path_(path),
      violations_(violations),
      application_(std::make_unique<HostApplication>(violations_)) {
    const std::string binary = vst3_binary_of(path);
    // RTLD_LOCAL: the plug-in's symbols must not resolve anybody else's, nor ours its.
    handle_ = ::dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        throw HostError("cannot load " + binary + ": " + (why != nullptr ? why : "unknown error"));
    }
    try {
        const auto entry =
            reinterpret_cast<vst3::ModuleEntryFn>(::dlsym(handle_, vst3::module_entry_symbol));
        // Kept in a member because close needs it; the other two functions are used only here.
        exit_ = reinterpret_cast<vst3::ModuleExitFn>(::dlsym(handle_, vst3::module_exit_symbol));
        const auto get_factory =
            reinterpret_cast<vst3::GetFactoryFn>(::dlsym(handle_, vst3::get_factory_symbol));
        if (entry == nullptr || exit_ == nullptr) {
            throw HostError(binary + " exports no ModuleEntry or ModuleExit");
        }
        if (get_factory == nullptr) throw HostError(binary + " exports no GetPluginFactory");
        if (!entry(handle_)) throw HostError(binary + ": ModuleEntry failed");
        // From here on close owes the module a ModuleExit. An entry that failed must not get one.
        entered_ = true;
        factory_ = get_factory();
        if (factory_ == nullptr) throw HostError(binary + " offers no plug-in factory");
        void* third = nullptr;
        // The third factory interface is optional, and a module without it simply gets no host
        // context.
        if (factory_->query_interface(vst3::IPluginFactory3::uid.data(), &third) ==
                vst3::result_ok &&
            third != nullptr) {
            auto* factory3 = static_cast<vst3::IPluginFactory3*>(third);
            if (factory3->set_host_context(application_.get()) != vst3::result_ok) {
                violations_.record("the factory refused the host's context");
            }
            factory3->release();
        }
        read_classes();
    } catch (...) {
        // The destructor does not run when the constructor throws, so the cleanup is called by
        // hand.
        close();
        throw;
    }
}

Vst3Module::~Vst3Module() {
    close();
}

// The order matters: the factory's release and ModuleExit run code of the module, so dlclose comes
// last. Members are reset on the way, which makes a second call harmless.
void Vst3Module::close() noexcept {
    classes_.clear();
    if (factory_ != nullptr) {
        factory_->release();
        factory_ = nullptr;
    }
    if (entered_ && exit_ != nullptr && !exit_()) violations_.record("ModuleExit failed");
    entered_ = false;
    // Checked after ModuleExit, the module's last chance to give back its reference.
    retire(application_, violations_,
           "the module kept a reference to the host's application context");
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

void Vst3Module::read_classes() {
    const std::int32_t count = factory_->count_classes();
    // A module with thousands of classes is broken, not generous.
    if (count < 0 || count > 256)
        throw HostError(path_ + ": the factory counts " + std::to_string(count) + " classes");
    void* second = nullptr;
    vst3::IPluginFactory2* factory2 = nullptr;
    // The second interface adds sub-categories, vendor and version. Where it is missing, or
    // refuses a class, the basic record is used and those three stay empty.
    if (factory_->query_interface(vst3::IPluginFactory2::uid.data(), &second) == vst3::result_ok) {
        factory2 = static_cast<vst3::IPluginFactory2*>(second);
    }
    for (std::int32_t i = 0; i < count; ++i) {
        Vst3Class c;
        vst3::PClassInfo2 info2{};
        vst3::PClassInfo info{};
        if (factory2 != nullptr && factory2->get_class_info2(i, &info2) == vst3::result_ok) {
            std::memcpy(c.cid.data(), info2.cid, c.cid.size());
            c.name = text_of(info2.name);
            c.category = text_of(info2.category);
            c.sub_categories = text_of(info2.sub_categories);
            c.vendor = text_of(info2.vendor);
            c.version = text_of(info2.version);
        } else if (factory_->get_class_info(i, &info) == vst3::result_ok) {
            std::memcpy(c.cid.data(), info.cid, c.cid.size());
            c.name = text_of(info.name);
            c.category = text_of(info.category);
        } else {
            violations_.record("class info refused for a class below the count", "class",
                               static_cast<std::uint64_t>(i));
            // One refused class does not spoil the module; the others are still read.
            continue;
        }
        // Other kinds of class are skipped, so positions in classes_ can differ from the
        // factory's: if class 0 is audio, 1 is not and 2 is, class 2 ends up at position 1.
        if (c.category != vst3::audio_module_class) continue;
        if (c.name.empty()) violations_.record("a class without a name");
        classes_.push_back(std::move(c));
    }
    if (factory2 != nullptr) factory2->release();
}

// Takes a class name or its id in the upper-case form of hex_of, and both must match exactly. The
// pointer leads into classes_ and is dead once close has cleared it.
const Vst3Class* Vst3Module::find(std::string_view key) const noexcept {
    for (const Vst3Class& c : classes_) {
        if (c.name == key || hex_of(c.cid) == key) return &c;
    }
    return nullptr;
}

}  // namespace corvellink::host
