#include "editor/editor.hpp"

#include <cmath>
#include <utility>

#include "editor/frame.hpp"
#include "editor/theme.hpp"

namespace corvellink::plugin::editor {

EditorWindow::EditorWindow(std::unique_ptr<platform::Window> inner, std::shared_ptr<KeySlot> keys,
                           std::shared_ptr<LinkParams> params)
    : inner_(std::move(inner)), keys_(std::move(keys)), params_(std::move(params)) {}

EditorWindow::~EditorWindow() {
    // The keys go back while the editor window still exists to hand them over.
    inner_->give_keys_back();
    // Reset here rather than left to member destruction, so the flag turns false only after the
    // window is gone.
    inner_.reset();
    params_->editor_state().open.store(false);
}

Editor::Editor(std::shared_ptr<LinkParams> params, std::shared_ptr<LiveSlot> live,
               std::string variant_name)
    : params_(std::move(params)),
      live_(std::move(live)),
      variant_name_(std::move(variant_name)),
      keys_(std::make_shared<KeySlot>()),
      adapters_(std::make_shared<SharedAdapters>()) {}

double Editor::scale() const {
    return scale_ ? *scale_ : platform::system_scale();
}

ViewSize Editor::pixel_size() const {
    const platform::PixelSize pixels =
        platform::physical_size(size().width, size().height, scale());
    return {pixels.width, pixels.height};
}

bool Editor::set_scale_factor(float factor) {
    // The scale is read when the window opens, so a later change would make pixel_size() disagree
    // with the window on screen.
    if (is_open() || !std::isfinite(factor) || factor <= 0) return false;
    scale_ = factor;
    return true;
}

std::unique_ptr<ViewWindow> Editor::open(ViewParent parent, ViewDrive drive, std::string& error) {
    if (is_open()) {
        error = "the editor is open already";
        return nullptr;
    }
    platform::WindowSpec spec;
    spec.parent = platform::Parent{parent.x11};
    spec.scale = scale();
    spec.size = platform::physical_size(size().width, size().height, spec.scale);
    spec.keys = keys_;
    spec.build = [](float factor) { (void)theme::apply(factor); };
    spec.frame = [live = live_, params = params_, adapters = adapters_, variant = variant_name_](
                     Keys& keys, bool window_lost_focus) {
        std::lock_guard lock(adapters->mutex);
        draw_frame(FrameArgs{*live, *params, keys, adapters->adapters, adapters->name_memory,
                             variant, window_lost_focus});
    };
    const platform::Drive driven_by =
        drive == ViewDrive::host ? platform::Drive::host : platform::Drive::own_thread;
    std::unique_ptr<platform::Window> window =
        platform::open_window(std::move(spec), driven_by, error);
    if (!window) return nullptr;
    params_->editor_state().open.store(true);
    return std::make_unique<EditorWindow>(std::move(window), keys_, params_);
}

}  // namespace corvellink::plugin::editor
