/*
 * Presents a CLAP editor to a VST3 host as an X11-embedded plug view. Creation makes the CLAP
 * editor at once so that its size is known before there is a window; attaching then hands over the
 * run loop, sets the parent and shows the editor. Removal destroys the editor, and a later attach
 * makes another. Two flags carry this state: one says that an editor exists, the other that it
 * sits in a parent. The stored width and height outlive the editor and answer the host's size
 * questions.
 */
#include "vst3/view.hpp"

#include <cstdint>
#include <cstring>

#include "corvellink_plugin/clap/ext/gui.hpp"
#include "corvellink_plugin/vst3/run_loop.hpp"
#include "vst3/component.hpp"

namespace corvellink::plugin::vst3 {
namespace {

using corvellink::vst3::result_false;
using corvellink::vst3::result_ok;

bool is_x11_embed(corvellink::vst3::IdString type) noexcept {
    return type != nullptr && std::strcmp(type, corvellink::vst3::platform_x11_embed) == 0;
}

}  // namespace

View::View(Component& component) noexcept : component_(component) {
    component_.add_ref();
}

View* View::create(Component& component) noexcept {
    auto* view = new (std::nothrow) View(component);
    if (view == nullptr) return nullptr;
    if (!view->ensure_created()) {
        // Drops the only reference and so runs the destructor: view_gone is called even for a view
        // that create never returned.
        view->release();
        return nullptr;
    }
    return view;
}

View::~View() {
    // The editor goes first because close still calls through the Component, whose reference is
    // given up last.
    close();
    if (frame_ != nullptr) frame_->release();
    component_.view_gone(this);
    component_.release();
}

bool View::ensure_created() noexcept {
    if (created_) return true;
    const clap::PluginGui* gui = component_.gui();
    const clap::Plugin* plugin = component_.plugin();
    // The false asks for an embedded window, not a floating one.
    if (gui == nullptr || !gui->create(plugin, clap::window_api_x11, false)) return false;
    created_ = true;
    refresh_size();
    return true;
}

void View::refresh_size() noexcept {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    // A failed query leaves the previous size in place.
    if (created_ && component_.gui()->get_size(component_.plugin(), &w, &h)) {
        width_ = w;
        height_ = h;
    }
}

// Does nothing without an editor, so the destructor may call it again after removed. Only an
// attached editor is hidden before it is destroyed.
void View::close() noexcept {
    if (!created_) return;
    const clap::PluginGui* gui = component_.gui();
    const clap::Plugin* plugin = component_.plugin();
    if (attached_) (void)gui->hide(plugin);
    gui->destroy(plugin);
    created_ = false;
    attached_ = false;
    // The editor let go of its timers and descriptor in destroy; the run loop is done.
    component_.set_run_loop(nullptr);
}

corvellink::vst3::Result View::query_interface(const char* iid, void** object) {
    if (object == nullptr) return corvellink::vst3::invalid_argument;
    void* found = nullptr;
    if (corvellink::vst3::uid_equals(iid, corvellink::vst3::FUnknown::uid) ||
        corvellink::vst3::uid_equals(iid, corvellink::vst3::IPlugView::uid)) {
        // Each interface base has its own address within the object, so the cast must pick the one
        // asked for before it becomes a void pointer. FUnknown goes through IPlugView to stay
        // unambiguous.
        found = static_cast<corvellink::vst3::IPlugView*>(this);
    } else if (corvellink::vst3::uid_equals(iid,
                                            corvellink::vst3::IPlugViewContentScaleSupport::uid)) {
        found = static_cast<corvellink::vst3::IPlugViewContentScaleSupport*>(this);
    }
    *object = found;
    if (found == nullptr) return corvellink::vst3::no_interface;
    add_ref();
    return result_ok;
}

std::uint32_t View::add_ref() {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t View::release() {
    // The count is kept in a local because the object may be gone by the return. Acquire-release
    // ordering lets the deleting thread see what other holders wrote before letting go.
    const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

corvellink::vst3::Result View::is_platform_type_supported(corvellink::vst3::IdString type) {
    return is_x11_embed(type) ? result_ok : result_false;
}

corvellink::vst3::Result View::attached(void* parent, corvellink::vst3::IdString type) {
    if (parent == nullptr || !is_x11_embed(type)) return corvellink::vst3::invalid_argument;
    if (attached_) return result_false;
    // A view that was removed before is made anew.
    if (!ensure_created()) return result_false;

    // The frame's run loop must be known before set_parent: that is when the editor asks
    // for its timer.
    corvellink::vst3::IRunLoop* run_loop = nullptr;
    if (frame_ != nullptr) {
        void* found = nullptr;
        if (frame_->query_interface(corvellink::vst3::IRunLoop::uid.data(), &found) == result_ok) {
            run_loop = static_cast<corvellink::vst3::IRunLoop*>(found);
        }
    }
    // Also called with null, which clears a loop left from before when this frame offers none.
    component_.set_run_loop(run_loop);
    if (run_loop != nullptr) run_loop->release();  // the Component holds its own

    const clap::PluginGui* gui = component_.gui();
    const clap::Plugin* plugin = component_.plugin();
    clap::Window window{};
    window.api = clap::window_api_x11;
    // The X11 embedding passes the parent's window id in the pointer.
    window.x11 = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(parent));
    // On failure the editor is destroyed too, so a further attempt starts from a new one.
    if (!gui->set_parent(plugin, &window)) {
        close();
        return result_false;
    }
    attached_ = true;
    (void)gui->show(plugin);
    return result_ok;
}

corvellink::vst3::Result View::removed() {
    // An editor that was created but never attached is left alone here; the destructor closes it.
    if (!attached_) return result_false;
    close();
    return result_ok;
}

// Keys and the wheel reach the editor's own window from the X server; the host keeps what
// it is offered.
corvellink::vst3::Result View::on_wheel(float) {
    return result_false;
}

corvellink::vst3::Result View::on_key_down(corvellink::vst3::Char16, std::int16_t, std::int16_t) {
    return result_false;
}

corvellink::vst3::Result View::on_key_up(corvellink::vst3::Char16, std::int16_t, std::int16_t) {
    return result_false;
}

corvellink::vst3::Result View::get_size(corvellink::vst3::ViewRect* size) {
    if (size == nullptr) return corvellink::vst3::invalid_argument;
    refresh_size();
    // A zero side means that no size was ever learned; the caller's rectangle stays untouched.
    if (width_ == 0 || height_ == 0) return result_false;
    *size = corvellink::vst3::ViewRect{0, 0, static_cast<std::int32_t>(width_),
                                       static_cast<std::int32_t>(height_)};
    return result_ok;
}

corvellink::vst3::Result View::on_size(corvellink::vst3::ViewRect* size) {
    if (size == nullptr) return corvellink::vst3::invalid_argument;
    // The editor's size is fixed: the host's own size is accepted, any other refused.
    const std::int64_t w = std::int64_t{size->right} - size->left;
    // Widened to 64 bits before subtracting, so extreme coordinates cannot overflow.
    const std::int64_t h = std::int64_t{size->bottom} - size->top;
    // Only the extent counts, not the position: 100 to 900 across and 50 to 650 down matches an
    // 800 by 600 editor.
    return w == width_ && h == height_ ? result_ok : result_false;
}

corvellink::vst3::Result View::on_focus(corvellink::vst3::TBool) {
    // The editor takes and gives back the keyboard itself, as in every host.
    return result_ok;
}

corvellink::vst3::Result View::set_frame(corvellink::vst3::IPlugFrame* frame) {
    if (frame == frame_) return result_ok;
    // The new frame is taken before the old one is released; null just drops the old one.
    if (frame != nullptr) frame->add_ref();
    if (frame_ != nullptr) frame_->release();
    frame_ = frame;
    return result_ok;
}

corvellink::vst3::Result View::can_resize() {
    return result_false;
}

corvellink::vst3::Result View::check_size_constraint(corvellink::vst3::ViewRect* rect) {
    if (rect == nullptr) return corvellink::vst3::invalid_argument;
    corvellink::vst3::ViewRect ours{};
    if (get_size(&ours) != result_ok) return result_false;
    // The origin stays and the far corner moves: with left 10, top 20 and an 800 by 600 editor,
    // right becomes 810 and bottom 620.
    rect->right = rect->left + ours.right;
    rect->bottom = rect->top + ours.bottom;
    return result_ok;
}

corvellink::vst3::Result View::set_content_scale_factor(float factor) {
    // Written as a negated comparison so that NaN is refused along with zero and negatives.
    if (!(factor > 0.0f) || !created_) return result_false;
    const bool taken =
        component_.gui()->set_scale(component_.plugin(), static_cast<double>(factor));
    // A new scale can change the editor's size, which on_size compares against.
    if (taken) refresh_size();
    return taken ? result_ok : result_false;
}

}  // namespace corvellink::plugin::vst3
