#pragma once
// The editor view a Component hands out: the instance's CLAP editor ("clap.gui", X11)
// embedded in the host's window. While attached, the frame's run loop (when the host
// offers one) drives the editor's timers and its X connection; otherwise the editor runs
// itself. The view holds a reference to its Component. Main thread.

#include <atomic>
#include <cstdint>

#include "corvellink_plugin/vst3/view.hpp"

namespace corvellink::plugin::vst3 {

class Component;

class View final : public corvellink::vst3::IPlugView,
                   public corvellink::vst3::IPlugViewContentScaleSupport {
  public:
    // A new view holding one reference, its CLAP editor created; null when the instance
    // refuses to make one.
    [[nodiscard]] static View* create(Component& component) noexcept;

    View(const View&) = delete;
    View& operator=(const View&) = delete;

    corvellink::vst3::Result query_interface(const char* iid, void** object) override;
    std::uint32_t add_ref() override;
    std::uint32_t release() override;

    corvellink::vst3::Result is_platform_type_supported(corvellink::vst3::IdString type) override;
    corvellink::vst3::Result attached(void* parent, corvellink::vst3::IdString type) override;
    corvellink::vst3::Result removed() override;
    corvellink::vst3::Result on_wheel(float distance) override;
    corvellink::vst3::Result on_key_down(corvellink::vst3::Char16 key, std::int16_t code,
                                         std::int16_t modifiers) override;
    corvellink::vst3::Result on_key_up(corvellink::vst3::Char16 key, std::int16_t code,
                                       std::int16_t modifiers) override;
    corvellink::vst3::Result get_size(corvellink::vst3::ViewRect* size) override;
    corvellink::vst3::Result on_size(corvellink::vst3::ViewRect* size) override;
    corvellink::vst3::Result on_focus(corvellink::vst3::TBool state) override;
    corvellink::vst3::Result set_frame(corvellink::vst3::IPlugFrame* frame) override;
    corvellink::vst3::Result can_resize() override;
    corvellink::vst3::Result check_size_constraint(corvellink::vst3::ViewRect* rect) override;

    corvellink::vst3::Result set_content_scale_factor(float factor) override;

  private:
    explicit View(Component& component) noexcept;
    ~View();

    bool ensure_created() noexcept;
    // The CLAP editor's size, kept for when no editor exists (after removed).
    void refresh_size() noexcept;
    void close() noexcept;

    std::atomic<std::uint32_t> refs_{1};
    Component& component_;
    corvellink::vst3::IPlugFrame* frame_ = nullptr;  // holds a reference
    bool created_ = false;
    bool attached_ = false;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace corvellink::plugin::vst3
