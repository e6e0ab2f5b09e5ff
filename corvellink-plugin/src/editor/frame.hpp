#pragma once
// One frame of the editor's content, drawn into the current Dear ImGui context between
// NewFrame and Render. The window code owns the context, the GL context and the input; this
// function owns what the window shows and what the controls change.

#include <string_view>

#include "../link_params.hpp"
#include "../live.hpp"
#include "adapters.hpp"
#include "keys.hpp"
#include "menus.hpp"

namespace corvellink::plugin::editor {

struct FrameArgs {
    const LiveSlot& live;
    LinkParams& params;
    Keys& keys;
    Adapters& adapters;
    NameEditMemory& name_memory;
    std::string_view variant_name;
    // The toolkit's "window lost focus" event arrived in this frame's input.
    bool window_lost_focus = false;
};

// GUI thread. Fills the whole display (ImGui::GetIO().DisplaySize) with the panel.
void draw_frame(const FrameArgs& args);

}  // namespace corvellink::plugin::editor
