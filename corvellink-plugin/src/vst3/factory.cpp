/*
 * Presents the CLAP plug-ins to a VST3 host as classes and builds instances of them. bind must
 * come first: it takes the CLAP factory and derives a class id per plug-in, after which a class
 * index is the same number as the CLAP plug-in index. The info calls look the descriptor up by
 * that index and copy its text into the host's struct, while create_instance goes the other way,
 * from a class id back to an index and on to Component::create. The reference count does not
 * govern the object's lifetime, only how long the host's context is kept.
 */
#include "vst3/factory.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "vst3/class_id.hpp"
#include "vst3/component.hpp"
#include "vst3/text.hpp"

namespace corvellink::plugin::vst3 {
namespace {

using corvellink::vst3::result_false;
using corvellink::vst3::result_ok;

// Fills the fields that all the class info structs share. It is a template because the structs are
// unrelated types, and each copy_text call is resolved at compile time against the type of the
// field it fills.
template <class Info>
void fill_common(Info& info, const corvellink::vst3::Uid& id,
                 const clap::PluginDescriptor& d) noexcept {
    std::memcpy(info.cid, id.data(), id.size());
    info.cardinality = corvellink::vst3::many_instances;
    copy_text(info.category, corvellink::vst3::audio_module_class);
    copy_text(info.name, d.name);
}

// Adds the fields that PClassInfo lacks, so only the PClassInfo2 and PClassInfoW calls use it. The
// sub-categories and SDK version are the same for each class; vendor and version come from the
// descriptor.
template <class Info>
void fill_extended(Info& info, const corvellink::vst3::Uid& id,
                   const clap::PluginDescriptor& d) noexcept {
    fill_common(info, id, d);
    info.class_flags = 0;
    copy_text(info.sub_categories, sub_categories);
    copy_text(info.vendor, d.vendor);
    copy_text(info.version, d.version);
    copy_text(info.sdk_version, sdk_version);
}

}  // namespace

// Never destroyed: hosts may hold the factory until the library is unloaded.
struct FactoryStorage {
    // Raw aligned bytes instead of a Factory member leave this struct with a trivial destructor,
    // so nothing runs on the factory at process exit. The placement new below constructs it in
    // these bytes, and `factory` is the pointer to use for it.
    alignas(Factory) unsigned char bytes[sizeof(Factory)];
    Factory* factory;
    FactoryStorage() : factory(new (bytes) Factory()) {}
};

Factory& Factory::instance() noexcept {
    // A function-local static is constructed on the first call, and the language makes that safe
    // when several threads arrive together.
    static FactoryStorage storage;
    return *storage.factory;
}

void Factory::bind(const clap::PluginEntry& entry) noexcept {
    // Binding happens once: class ids and count stay fixed from then on, so an index a host has
    // already read keeps its meaning.
    if (clap_factory_ != nullptr) return;
    const auto* factory =
        static_cast<const clap::PluginFactory*>(entry.get_factory(clap::plugin_factory_id));
    if (factory == nullptr) return;
    // Clamped to the size of ids_ while still unsigned, so the cast cannot go negative: a CLAP
    // factory reporting 12 plug-ins gives a count of 8, and the last 4 are not offered.
    const auto count = static_cast<std::int32_t>(
        std::min<std::uint32_t>(factory->get_plugin_count(factory), max_classes));
    for (std::int32_t i = 0; i < count; ++i) {
        const clap::PluginDescriptor* d =
            factory->get_plugin_descriptor(factory, static_cast<std::uint32_t>(i));
        // A plug-in without a usable descriptor still takes up its slot, which keeps positions in
        // ids_ equal to CLAP indices. descriptor() turns such a slot away later.
        ids_[static_cast<std::size_t>(i)] =
            d != nullptr && d->id != nullptr ? class_id(d->id) : corvellink::vst3::Uid{};
    }
    count_ = count;
    // Set last, because a non-null pointer is what marks the factory as bound for bind, descriptor
    // and count_classes.
    clap_factory_ = factory;
}

// The one gate for indices that come from the host: null before bind, outside 0 to count_ - 1, or
// when the plug-in has no id or name. A caller that gets a descriptor may therefore index ids_
// with the same number.
const clap::PluginDescriptor* Factory::descriptor(std::int32_t index) const noexcept {
    if (clap_factory_ == nullptr || index < 0 || index >= count_) return nullptr;
    const clap::PluginDescriptor* d =
        clap_factory_->get_plugin_descriptor(clap_factory_, static_cast<std::uint32_t>(index));
    return d != nullptr && d->id != nullptr && d->name != nullptr ? d : nullptr;
}

corvellink::vst3::Result Factory::query_interface(const char* iid, void** object) {
    if (object == nullptr) return corvellink::vst3::invalid_argument;
    if (corvellink::vst3::uid_equals(iid, corvellink::vst3::FUnknown::uid) ||
        corvellink::vst3::uid_equals(iid, corvellink::vst3::IPluginFactory::uid) ||
        corvellink::vst3::uid_equals(iid, corvellink::vst3::IPluginFactory2::uid) ||
        corvellink::vst3::uid_equals(iid, corvellink::vst3::IPluginFactory3::uid)) {
        *object = this;
        // The pointer handed out carries a reference, which the host gives back through release.
        add_ref();
        return result_ok;
    }
    *object = nullptr;
    return corvellink::vst3::no_interface;
}

std::uint32_t Factory::add_ref() {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Counts down with a compare-and-exchange loop, since a plain subtraction could not refuse at
// zero. A failed exchange reloads `before`, so the zero test is repeated on the fresh value.
// Reaching zero frees only the context; a later add_ref takes the count from 0 to 1 and the
// factory goes on working.
std::uint32_t Factory::release() {
    std::uint32_t before = refs_.load(std::memory_order_relaxed);
    do {
        if (before == 0) return 0;  // an unbalanced release must not wrap around
    } while (!refs_.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel));
    const std::uint32_t left = before - 1;
    if (left == 0 && context_ != nullptr) {
        // The last host reference is gone; so is the host's context.
        context_->release();
        context_ = nullptr;
    }
    return left;
}

corvellink::vst3::Result Factory::get_factory_info(corvellink::vst3::PFactoryInfo* info) {
    if (info == nullptr) return corvellink::vst3::invalid_argument;
    // VST3 asks for one vendor record for the whole factory, so the first plug-in's descriptor
    // speaks for all of them. If that one is unusable the call answers result_false.
    const clap::PluginDescriptor* d = descriptor(0);
    if (d == nullptr) return result_false;
    *info = corvellink::vst3::PFactoryInfo{};
    copy_text(info->vendor, d->vendor);
    copy_text(info->url, d->url);
    copy_text(info->email, "");
    info->flags = corvellink::vst3::factory_flag_unicode;
    return result_ok;
}

std::int32_t Factory::count_classes() {
    return clap_factory_ != nullptr ? count_ : 0;
}

corvellink::vst3::Result Factory::get_class_info(std::int32_t index,
                                                 corvellink::vst3::PClassInfo* info) {
    const clap::PluginDescriptor* d = descriptor(index);
    if (info == nullptr) return corvellink::vst3::invalid_argument;
    if (d == nullptr) return result_false;
    *info = corvellink::vst3::PClassInfo{};
    // Indexing ids_ needs no check of its own, because descriptor() has already refused an index
    // out of range.
    fill_common(*info, ids_[static_cast<std::size_t>(index)], *d);
    return result_ok;
}

corvellink::vst3::Result Factory::get_class_info2(std::int32_t index,
                                                  corvellink::vst3::PClassInfo2* info) {
    const clap::PluginDescriptor* d = descriptor(index);
    if (info == nullptr) return corvellink::vst3::invalid_argument;
    if (d == nullptr) return result_false;
    *info = corvellink::vst3::PClassInfo2{};
    fill_extended(*info, ids_[static_cast<std::size_t>(index)], *d);
    return result_ok;
}

corvellink::vst3::Result Factory::get_class_info_unicode(std::int32_t index,
                                                         corvellink::vst3::PClassInfoW* info) {
    const clap::PluginDescriptor* d = descriptor(index);
    if (info == nullptr) return corvellink::vst3::invalid_argument;
    if (d == nullptr) return result_false;
    *info = corvellink::vst3::PClassInfoW{};
    fill_extended(*info, ids_[static_cast<std::size_t>(index)], *d);
    return result_ok;
}

// Finds the class by comparing ids in order, then asks the new component for the requested
// interface. `*object` is cleared before any other check, so the early failures leave the host
// with null. An unknown class id answers no_interface, whereas a component that could not be
// created answers internal_error.
corvellink::vst3::Result Factory::create_instance(corvellink::vst3::IdString cid,
                                                  corvellink::vst3::IdString iid, void** object) {
    if (object == nullptr) return corvellink::vst3::invalid_argument;
    *object = nullptr;
    if (cid == nullptr || iid == nullptr) return corvellink::vst3::no_interface;
    for (std::int32_t i = 0; i < count_; ++i) {
        if (!corvellink::vst3::uid_equals(cid, ids_[static_cast<std::size_t>(i)])) continue;
        const clap::PluginDescriptor* d = descriptor(i);
        if (d == nullptr) return corvellink::vst3::no_interface;
        Component* component = Component::create(*clap_factory_, *d);
        if (component == nullptr) return corvellink::vst3::internal_error;
        // The answer holds its own reference; the creation's is given up either way.
        const corvellink::vst3::Result r = component->query_interface(iid, object);
        component->release();
        return r;
    }
    return corvellink::vst3::no_interface;
}

corvellink::vst3::Result Factory::set_host_context(corvellink::vst3::FUnknown* context) {
    // The same context again must not gain a second reference, as only one is released later.
    if (context == context_) return result_ok;
    // The new context is referenced before the old one is released, so letting go of the old one
    // cannot take the new one with it.
    if (context != nullptr) context->add_ref();
    if (context_ != nullptr) context_->release();
    context_ = context;
    return result_ok;
}

}  // namespace corvellink::plugin::vst3
