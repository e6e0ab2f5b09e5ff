/*
 * The host picks a window system with is_api_supported or get_preferred_api, calls create, then
 * sizes the editor, attaches it to a window and shows it; destroy ends that life. PluginGui
 * carries these calls to the plug-in, while HostGui lets the plug-in ask for a new size or report
 * a closed window.
 */
#pragma once
// Extension "clap.gui": the plug-in's editor, embedded in a window of the host.

#include <cstdint>

#include "corvellink_plugin/clap/host.hpp"
#include "corvellink_plugin/clap/plugin.hpp"

namespace corvellink::clap {

inline constexpr char ext_gui[] = "clap.gui";
inline constexpr char window_api_win32[] = "win32";
inline constexpr char window_api_cocoa[] = "cocoa";
inline constexpr char window_api_x11[] = "x11";
inline constexpr char window_api_wayland[] = "wayland";

// The api string tells which union member holds the handle, so compare its text before reading
// one. The members share one offset, and the pointers keep the union pointer-sized even where
// unsigned long is narrower, as on 64-bit Windows.
struct Window {
    const char* api;
    union {
        void* cocoa;
        unsigned long x11;
        void* win32;
        void* ptr;
    };
};

struct GuiResizeHints {
    bool can_resize_horizontally;
    bool can_resize_vertically;
    bool preserve_aspect_ratio;
    // The two ratio numbers count only when preserve_aspect_ratio is true: 16 and 9 ask for 16:9,
    // not for a size in pixels.
    std::uint32_t aspect_ratio_width;
    std::uint32_t aspect_ratio_height;
};

struct PluginGui {
    bool (*is_api_supported)(const Plugin* plugin, const char* api, bool is_floating);
    bool (*get_preferred_api)(const Plugin* plugin, const char** api, bool* is_floating);
    bool (*create)(const Plugin* plugin, const char* api, bool is_floating);
    void (*destroy)(const Plugin* plugin);
    bool (*set_scale)(const Plugin* plugin, double scale);
    bool (*get_size)(const Plugin* plugin, std::uint32_t* width, std::uint32_t* height);
    bool (*can_resize)(const Plugin* plugin);
    bool (*get_resize_hints)(const Plugin* plugin, GuiResizeHints* hints);
    // Width and height go both ways: the host passes the size it wants, the plug-in writes back a
    // size it can take, and set_size then applies it.
    bool (*adjust_size)(const Plugin* plugin, std::uint32_t* width, std::uint32_t* height);
    bool (*set_size)(const Plugin* plugin, std::uint32_t width, std::uint32_t height);
    bool (*set_parent)(const Plugin* plugin, const Window* window);
    // For floating windows, which stay above the given window; an embedded editor goes through
    // set_parent instead.
    bool (*set_transient)(const Plugin* plugin, const Window* window);
    void (*suggest_title)(const Plugin* plugin, const char* title);
    bool (*show)(const Plugin* plugin);
    bool (*hide)(const Plugin* plugin);
};

struct HostGui {
    void (*resize_hints_changed)(const Host* host);
    bool (*request_resize)(const Host* host, std::uint32_t width, std::uint32_t height);
    bool (*request_show)(const Host* host);
    bool (*request_hide)(const Host* host);
    // When was_destroyed is true the host still calls destroy, so the plug-in's cleanup runs
    // there.
    void (*closed)(const Host* host, bool was_destroyed);
};

}  // namespace corvellink::clap
