#pragma once
// The VST3 factory: the CLAP factory's plug-ins as VST3 classes, one per variant, named
// and described from the CLAP descriptors. One object for the library; its reference count
// is kept, but it lives in static storage and is never freed.

#include <array>
#include <atomic>
#include <cstdint>

#include "corvellink_plugin/clap/entry.hpp"
#include "corvellink_plugin/vst3/factory.hpp"

namespace corvellink::plugin::vst3 {

inline constexpr char sub_categories[] = "Fx|Tools";
inline constexpr char sdk_version[] = "VST 3.7.14";

class Factory final : public corvellink::vst3::IPluginFactory3 {
  public:
    static constexpr std::int32_t max_classes = 8;

    // Binds the factory to a CLAP entry whose init has been called. Main thread, before
    // any other call; a second bind to the same entry changes nothing.
    void bind(const clap::PluginEntry& entry) noexcept;

    corvellink::vst3::Result query_interface(const char* iid, void** object) override;
    std::uint32_t add_ref() override;
    std::uint32_t release() override;

    corvellink::vst3::Result get_factory_info(corvellink::vst3::PFactoryInfo* info) override;
    std::int32_t count_classes() override;
    corvellink::vst3::Result get_class_info(std::int32_t index,
                                            corvellink::vst3::PClassInfo* info) override;
    corvellink::vst3::Result create_instance(corvellink::vst3::IdString cid,
                                             corvellink::vst3::IdString iid,
                                             void** object) override;
    corvellink::vst3::Result get_class_info2(std::int32_t index,
                                             corvellink::vst3::PClassInfo2* info) override;
    corvellink::vst3::Result get_class_info_unicode(std::int32_t index,
                                                    corvellink::vst3::PClassInfoW* info) override;
    corvellink::vst3::Result set_host_context(corvellink::vst3::FUnknown* context) override;

    [[nodiscard]] std::uint32_t references() const noexcept {
        return refs_.load(std::memory_order_relaxed);
    }

    // The library's one factory.
    [[nodiscard]] static Factory& instance() noexcept;

    Factory() = default;
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;

  private:
    ~Factory() = default;
    friend struct FactoryStorage;

    [[nodiscard]] const clap::PluginDescriptor* descriptor(std::int32_t index) const noexcept;

    std::atomic<std::uint32_t> refs_{0};
    const clap::PluginFactory* clap_factory_ = nullptr;
    std::int32_t count_ = 0;
    std::array<corvellink::vst3::Uid, max_classes> ids_{};
    corvellink::vst3::FUnknown* context_ = nullptr;  // holds a reference
};

}  // namespace corvellink::plugin::vst3
