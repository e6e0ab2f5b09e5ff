/*
 * Drives the editor view of a VST3 plug-in inside an X11 window of the host. The calls go create,
 * attach, then the timer and descriptor calls from the host's loop, and finally close, which the
 * destructor also calls. The plug-in reaches the host through the frame, which hands out the run
 * loop, and registers its timers and descriptors there. A failed create or attach leaves no view
 * behind, so attach then needs a new create.
 */
#include "corvellink_host/vst3_editor.hpp"

#include <cstdio>

namespace corvellink::host {

Vst3Editor::Vst3Editor(Vst3Plugin& plugin) : plugin_(plugin) {
    // The frame and the run loop may outlive the instance when the plug-in keeps them.
    Violations& lasting = plugin.lasting_violations();
    // Without a run loop the pointer stays null, and the timer and descriptor methods below do
    // nothing.
    if (plugin.offers_run_loop()) run_loop_ = std::make_unique<RunLoop>(lasting);
    frame_ = std::make_unique<PlugFrame>(lasting, run_loop_.get());
}

Vst3Editor::~Vst3Editor() {
    close();
    Violations& v = plugin_.lasting_violations();
    // The frame goes before the run loop because it holds a plain pointer to it.
    retire(frame_, v, "the plug-in kept a reference to the host's frame");
    // close returns early when there is no view, so handlers still registered are let go here,
    // before the run loop itself is retired.
    if (run_loop_) run_loop_->drop_all();
    retire(run_loop_, v, "the plug-in kept a reference to the host's run loop");
}

bool Vst3Editor::create(std::optional<double> scale, std::string& error) {
    vst3::IEditController* controller = plugin_.controller();
    if (controller == nullptr) {
        error = "the plug-in has no edit controller";
        return false;
    }
    view_ = controller->create_view(vst3::view_type_editor);
    if (view_ == nullptr) {
        error = "the plug-in has no editor view";
        return false;
    }
    if (view_->is_platform_type_supported(vst3::platform_x11_embed) != vst3::result_ok) {
        error = "the editor does not embed in X11 windows";
        close();
        return false;
    }
    // The frame is set before attach, so that the view can already reach the run loop and ask for
    // a size when it gets its window.
    if (view_->set_frame(frame_.get()) != vst3::result_ok) {
        error = "the editor refused the host's frame";
        close();
        return false;
    }
    // The scale is optional for both sides: a view without the interface, or one that refuses the
    // factor, still opens.
    if (scale) {
        void* support = nullptr;
        if (view_->query_interface(vst3::IPlugViewContentScaleSupport::uid.data(), &support) ==
                vst3::result_ok &&
            support != nullptr) {
            auto* scaling = static_cast<vst3::IPlugViewContentScaleSupport*>(support);
            if (scaling->set_content_scale_factor(static_cast<float>(*scale)) != vst3::result_ok) {
                std::fprintf(stderr, "corvel-host: the editor did not take the scale %g\n", *scale);
            }
            scaling->release();
        }
    }
    vst3::ViewRect rect{};
    // The rectangle must have a positive width and height, which also keeps the casts to unsigned
    // below from wrapping. A view from 10,20 to 810,620 is 800 by 600.
    if (view_->get_size(&rect) != vst3::result_ok || rect.right <= rect.left ||
        rect.bottom <= rect.top) {
        error = "the editor gave no size";
        close();
        return false;
    }
    width_ = static_cast<std::uint32_t>(rect.right - rect.left);
    height_ = static_cast<std::uint32_t>(rect.bottom - rect.top);
    return true;
}

bool Vst3Editor::attach(std::uint64_t parent, std::string& error) {
    if (view_ == nullptr) {
        error = "the editor was not created";
        return false;
    }
    // The X11 window id itself travels as the pointer value; it does not point at anything.
    if (view_->attached(reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent)),
                        vst3::platform_x11_embed) != vst3::result_ok) {
        error = "the editor refused its parent window";
        close();
        return false;
    }
    attached_ = true;
    return true;
}

// Undoes attach and create in reverse: removed, then the frame, then the last reference. Without a
// view it does nothing, so it may be called twice.
void Vst3Editor::close() {
    if (view_ == nullptr) return;
    // removed is called only for a view that was attached; one that failed in create has no window
    // to leave.
    if (attached_ && view_->removed() != vst3::result_ok) {
        plugin_.violations().record("the editor view refused removed");
    }
    attached_ = false;
    (void)view_->set_frame(nullptr);
    // The view is the host's alone: it must go with the host's reference.
    if (view_->release() != 0) {
        plugin_.violations().record("the editor view outlived the host's last reference");
    }
    view_ = nullptr;
    // A view that keeps timers or descriptors after it was removed would be called for nothing.
    if (run_loop_) run_loop_->drop_all();
}

std::optional<HostedEditor::Clock::time_point> Vst3Editor::serve_timers(Clock::time_point now) {
    if (!run_loop_) return std::nullopt;
    return run_loop_->fire_timers(now);
}

void Vst3Editor::watched(std::vector<WatchedFd>& fds) const {
    if (!run_loop_) return;
    for (const int fd : run_loop_->fds())
        fds.push_back({fd, true, false});
}

void Vst3Editor::serve_fd(const WatchedFd& ready, bool) {
    if (run_loop_) run_loop_->fd_ready(ready.fd);
}

bool Vst3Editor::focus(bool has_focus) {
    return view_ != nullptr && view_->on_focus(has_focus ? 1 : 0) == vst3::result_ok;
}

}  // namespace corvellink::host
