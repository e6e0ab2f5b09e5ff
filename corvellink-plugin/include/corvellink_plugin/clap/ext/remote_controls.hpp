#pragma once
// Extension "clap.remote-controls/2": pages of parameters for control surfaces.

#include <cstdint>

#include "corvellink_plugin/clap/plugin.hpp"
#include "corvellink_plugin/clap/version.hpp"

namespace corvellink::clap {

inline constexpr char ext_remote_controls[] = "clap.remote-controls/2";
// The id hosts of the draft era ask for.
inline constexpr char ext_remote_controls_compat[] = "clap.remote-controls.draft/2";
inline constexpr std::uint32_t remote_controls_count = 8;

struct RemoteControlsPage {
    char section_name[name_size];
    Id page_id;
    char page_name[name_size];
    Id param_ids[remote_controls_count];
    bool is_for_preset;
};

struct PluginRemoteControls {
    std::uint32_t (*count)(const Plugin* plugin);
    bool (*get)(const Plugin* plugin, std::uint32_t page_index, RemoteControlsPage* page);
};

}  // namespace corvellink::clap
