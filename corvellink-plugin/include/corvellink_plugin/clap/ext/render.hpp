/*
 * Before an offline bounce the host may switch the mode with set, unless
 * has_hard_realtime_requirement says the plug-in cannot run faster or slower than real time.
 */
#pragma once
// Extension "clap.render": real-time or offline rendering.

#include <cstdint>

#include "corvellink_plugin/clap/plugin.hpp"

namespace corvellink::clap {

inline constexpr char ext_render[] = "clap.render";

using RenderMode = std::int32_t;
inline constexpr RenderMode render_realtime = 0;
inline constexpr RenderMode render_offline = 1;

struct PluginRender {
    bool (*has_hard_realtime_requirement)(const Plugin* plugin);
    bool (*set)(const Plugin* plugin, RenderMode mode);
};

}  // namespace corvellink::clap
