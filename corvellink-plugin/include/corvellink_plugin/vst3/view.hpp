/*
 * Declares the interfaces between a plug-in's editor and the VST3 host that embeds it. The host
 * checks the platform type, passes its frame through set_frame and a parent window through
 * attached, and ends the embedding with removed. Sizes travel both ways: the plug-in asks through
 * resize_view on the frame, and the host announces a size through on_size.
 */
#pragma once
// The editor view a controller hands out, the host's frame around it, and scaling.

#include <cstddef>
#include <cstdint>

#include "corvellink_plugin/vst3/base.hpp"

namespace corvellink::vst3 {

inline constexpr char platform_x11_embed[] = "X11EmbedWindowID";

// Holds edges rather than a size, so a left of 10 and a right of 650 mean a width of 640.
struct ViewRect {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};
static_assert(sizeof(ViewRect) == 16 && offsetof(ViewRect, bottom) == 12);

// Declared ahead because view and frame refer to each other: set_frame takes a frame, resize_view
// takes a view.
class IPlugFrame;

class IPlugView : public FUnknown {
  public:
    static constexpr Uid uid = make_uid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);

    virtual Result is_platform_type_supported(IdString type) = 0;                           // 3
    virtual Result attached(void* parent, IdString type) = 0;                               // 4
    virtual Result removed() = 0;                                                           // 5
    virtual Result on_wheel(float distance) = 0;                                            // 6
    virtual Result on_key_down(Char16 key, std::int16_t code, std::int16_t modifiers) = 0;  // 7
    virtual Result on_key_up(Char16 key, std::int16_t code, std::int16_t modifiers) = 0;    // 8
    virtual Result get_size(ViewRect* size) = 0;                                            // 9
    virtual Result on_size(ViewRect* size) = 0;                                             // 10
    virtual Result on_focus(TBool state) = 0;                                               // 11
    virtual Result set_frame(IPlugFrame* frame) = 0;                                        // 12
    virtual Result can_resize() = 0;                                                        // 13
    virtual Result check_size_constraint(ViewRect* rect) = 0;                               // 14

  protected:
    ~IPlugView() = default;
};

class IPlugFrame : public FUnknown {
  public:
    static constexpr Uid uid = make_uid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);

    virtual Result resize_view(IPlugView* view, ViewRect* size) = 0;  // 3

  protected:
    ~IPlugFrame() = default;
};

// Derives from FUnknown rather than IPlugView, so a host has to query for it, and a view can leave
// it out without changing its own vtable.
class IPlugViewContentScaleSupport : public FUnknown {
  public:
    static constexpr Uid uid = make_uid(0x65ED9690, 0x8AC44525, 0x8AADEF7A, 0x72EA703F);

    virtual Result set_content_scale_factor(float factor) = 0;  // 3

  protected:
    ~IPlugViewContentScaleSupport() = default;
};

}  // namespace corvellink::vst3
