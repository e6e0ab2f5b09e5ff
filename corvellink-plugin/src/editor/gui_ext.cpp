/*
 * Connects the host's C calls for the window, the timer and the descriptor watch to the plug-in's
 * GuiExt. Calls that act on the instance go through with_gui, which finds the shell and turns
 * exceptions into a fallback result. A GuiExt goes from create to set_parent to destroy: created_
 * gates scale and size, while handle_ gates show, hide and the events. set_parent registers with
 * the host and opens the window; close undoes both and serves destroy, the destructor and failed
 * opens alike.
 */
#include "editor/gui_ext.hpp"

#include <cstring>
#include <exception>
#include <string>

#include "framework/log.hpp"
#include "framework/plugin_shell.hpp"

namespace corvellink::plugin::editor {
namespace {

// Logging can throw too. That second failure is dropped, because the caller is noexcept and an
// escaping exception would end the process.
void log_failure(const char* call, const char* what) noexcept {
    try {
        log_info("Corvel Link: {} failed: {}", call, what);
    } catch (...) {
    }
}

// Runs `body` on the plug-in's GuiExt; `fallback` when there is none or the body throws,
// since nothing may unwind into the host.
template <class Result, class Body>
Result with_gui(const clap::Plugin* plugin, const char* call, Result fallback,
                Body&& body) noexcept {
    // Looked up outside the try block, so a missing shell gives the fallback without a log record.
    PluginShell* shell = PluginShell::from(plugin);
    if (shell == nullptr) return fallback;
    try {
        return body(shell->gui());
    } catch (const std::exception& e) {
        log_failure(call, e.what());
    } catch (...) {
        log_failure(call, "unknown error");
    }
    return fallback;
}

// Static functions matching the C tables' signatures; most share a name with the GuiExt method
// they forward to.
struct Calls {
    static bool is_api_supported(const clap::Plugin* plugin, const char* api,
                                 bool is_floating) noexcept {
        // Needs a shell but no created GUI, so the host can ask before it calls create.
        return PluginShell::from(plugin) != nullptr && GuiExt::is_api_supported(api, is_floating);
    }
    static bool get_preferred_api(const clap::Plugin* plugin, const char** api,
                                  bool* is_floating) noexcept {
        // Both outputs are checked before either is written, so a refusal leaves them untouched.
        if (PluginShell::from(plugin) == nullptr || api == nullptr || is_floating == nullptr) {
            return false;
        }
        *api = clap::window_api_x11;
        *is_floating = false;
        return true;
    }
    static bool create(const clap::Plugin* plugin, const char* api, bool is_floating) noexcept {
        return with_gui(plugin, "gui create", false,
                        [&](GuiExt& gui) { return gui.create(api, is_floating); });
    }
    static void destroy(const clap::Plugin* plugin) noexcept {
        // with_gui has to return something, so calls without a result use a dummy 0.
        with_gui(plugin, "gui destroy", 0, [](GuiExt& gui) {
            gui.destroy();
            return 0;
        });
    }
    static bool set_scale(const clap::Plugin* plugin, double scale) noexcept {
        return with_gui(plugin, "gui set_scale", false,
                        [&](GuiExt& gui) { return gui.set_scale(scale); });
    }
    static bool get_size(const clap::Plugin* plugin, std::uint32_t* width,
                         std::uint32_t* height) noexcept {
        return with_gui(plugin, "gui get_size", false,
                        [&](GuiExt& gui) { return gui.get_size(width, height); });
    }
    static bool can_resize(const clap::Plugin*) noexcept { return false; }
    static bool get_resize_hints(const clap::Plugin*, clap::GuiResizeHints*) noexcept {
        return false;
    }
    // The proposed values are overwritten without being read: at scale 1, 800 × 600 comes back as
    // 380 × 244.
    static bool adjust_size(const clap::Plugin* plugin, std::uint32_t* width,
                            std::uint32_t* height) noexcept {
        // The size is fixed: whatever the host proposes, the answer is ours.
        return with_gui(plugin, "gui adjust_size", false,
                        [&](GuiExt& gui) { return gui.get_size(width, height); });
    }
    static bool set_size(const clap::Plugin* plugin, std::uint32_t width,
                         std::uint32_t height) noexcept {
        return with_gui(plugin, "gui set_size", false,
                        [&](GuiExt& gui) { return gui.set_size(width, height); });
    }
    static bool set_parent(const clap::Plugin* plugin, const clap::Window* window) noexcept {
        return with_gui(plugin, "gui set_parent", false,
                        [&](GuiExt& gui) { return gui.set_parent(window); });
    }
    // Only floating windows have a transient parent.
    static bool set_transient(const clap::Plugin*, const clap::Window*) noexcept { return false; }
    static void suggest_title(const clap::Plugin*, const char*) noexcept {}
    static bool show(const clap::Plugin* plugin) noexcept {
        return with_gui(plugin, "gui show", false, [](GuiExt& gui) { return gui.show(); });
    }
    static bool hide(const clap::Plugin* plugin) noexcept {
        return with_gui(plugin, "gui hide", false, [](GuiExt& gui) { return gui.hide(); });
    }
    static void on_timer(const clap::Plugin* plugin, clap::Id timer_id) noexcept {
        with_gui(plugin, "timer", 0, [&](GuiExt& gui) {
            gui.on_timer(timer_id);
            return 0;
        });
    }
    static void on_fd(const clap::Plugin* plugin, int fd, clap::PosixFdFlags flags) noexcept {
        with_gui(plugin, "fd", 0, [&](GuiExt& gui) {
            gui.on_fd(fd, flags);
            return 0;
        });
    }

    // The entries are positional and must follow the field order of clap::PluginGui. Some share a
    // signature, such as show and hide, so swapping those would still compile.
    static constexpr clap::PluginGui gui{
        &is_api_supported, &get_preferred_api, &create,           &destroy,     &set_scale,
        &get_size,         &can_resize,        &get_resize_hints, &adjust_size, &set_size,
        &set_parent,       &set_transient,     &suggest_title,    &show,        &hide};
    static constexpr clap::PluginTimerSupport timer{&on_timer};
    static constexpr clap::PluginPosixFdSupport posix_fd{&on_fd};
};

}  // namespace

// The tables are static constants, so the returned pointers do not depend on any one plug-in
// instance.
const void* GuiExt::extension(const char* id) noexcept {
    if (id == nullptr) return nullptr;
    if (std::strcmp(id, clap::ext_gui) == 0) return &Calls::gui;
    if (std::strcmp(id, clap::ext_timer_support) == 0) return &Calls::timer;
    if (std::strcmp(id, clap::ext_posix_fd_support) == 0) return &Calls::posix_fd;
    return nullptr;
}

GuiExt::~GuiExt() {
    close();
}

bool GuiExt::is_api_supported(const char* api, bool is_floating) noexcept {
    return api != nullptr && !is_floating && std::strcmp(api, clap::window_api_x11) == 0;
}

// A second create without a destroy between is refused. The editor is made once and reused after a
// destroy. created_ turns true only when an editor exists, which is why methods that test created_
// use editor_ without a null check.
bool GuiExt::create(const char* api, bool is_floating) {
    if (created_ || !is_api_supported(api, is_floating)) return false;
    if (!editor_) {
        editor_ = instance_.make_editor();
        if (!editor_) return false;
    }
    created_ = true;
    return true;
}

// Keeps editor_, so the next create skips make_editor.
void GuiExt::destroy() {
    close();
    created_ = false;
}

bool GuiExt::set_scale(double scale) {
    return created_ && editor_->set_scale_factor(static_cast<float>(scale));
}

bool GuiExt::get_size(std::uint32_t* width, std::uint32_t* height) const {
    if (!created_ || width == nullptr || height == nullptr) return false;
    const platform::PixelSize size = editor_->pixel_size();
    *width = size.width;
    *height = size.height;
    return true;
}

// Never resizes anything: it only confirms the size already in force. At scale 2 that accepts 760
// × 488 and refuses 760 × 487.
bool GuiExt::set_size(std::uint32_t width, std::uint32_t height) const {
    return created_ && editor_->pixel_size() == platform::PixelSize{width, height};
}

bool GuiExt::set_parent(const clap::Window* window) {
    // One window at a time: a second parent is refused until the first window is closed. The API
    // name is compared before x11 is read, since only that name says the handle is an X11 one;
    // zero names no window.
    if (!created_ || handle_ || window == nullptr || window->api == nullptr ||
        std::strcmp(window->api, clap::window_api_x11) != 0 || window->x11 == 0) {
        return false;
    }
    // The host's timer drives the window where there is one; its fd watch, where offered,
    // lets input show without waiting for the next tick.
    const clap::HostTimerSupport* timers = host_.timer_support();
    clap::Id timer_id = 0;
    // Both functions have to be there before a timer is registered, since one that could not be
    // unregistered would outlive the window. If registration fails, the window falls back to its
    // own thread.
    const bool timed = timers != nullptr && timers->register_timer != nullptr &&
                       timers->unregister_timer != nullptr &&
                       timers->register_timer(host_.host(), timer_period_ms, &timer_id);
    const platform::Drive drive = timed ? platform::Drive::host : platform::Drive::own_thread;
    // Stored before the window opens, so that close() can unregister the timer if the open fails.
    if (timed) timer_ = timer_id;

    std::string error;
    try {
        handle_ = editor_->open(platform::Parent{window->x11}, drive, error);
    } catch (...) {
        // Gives the timer back before with_gui catches the exception and reports false to the
        // host.
        close();
        throw;
    }
    if (!handle_) {
        // created_ stays true, so the host may call set_parent again without another create.
        close();
        log_info("Corvel Link editor not opened: {}", error);
        return false;
    }
    drive_ = drive;
    // A window with its own thread gets no descriptor watch from the host.
    if (timed) {
        const clap::HostPosixFdSupport* fds = host_.posix_fd_support();
        const int fd = handle_->window().fd();
        // A missing or refused watch is no failure: the timer still drives the window, and fd_
        // stays at -1.
        if (fds != nullptr && fds->register_fd != nullptr && fds->unregister_fd != nullptr &&
            fd >= 0 && fds->register_fd(host_.host(), fd, clap::posix_fd_read)) {
            fd_ = fd;
        }
    }
    return true;
}

bool GuiExt::show() {
    if (!handle_) return false;
    handle_->window().show();
    return true;
}

bool GuiExt::hide() {
    if (!handle_) return false;
    handle_->window().hide();
    return true;
}

void GuiExt::on_timer(clap::Id timer_id) {
    // Ignores ticks for other ids and ticks that arrive after close() has cleared the timer.
    if (handle_ && timer_ && *timer_ == timer_id) handle_->window().on_timer();
}

void GuiExt::on_fd(int fd, clap::PosixFdFlags flags) {
    // The sign test comes first because fd_ is -1 while nothing is watched, and a host passing -1
    // would otherwise match.
    if (!handle_ || fd_ < 0 || fd != fd_) return;
    // An error is passed on just like readable input; a call with neither flag does nothing.
    if ((flags & (clap::posix_fd_read | clap::posix_fd_error)) != 0) handle_->window().on_fd();
}

// Can be called repeatedly or with nothing open, because each step tests or clears its own state.
// It leaves created_ alone, so only destroy ends the created state.
void GuiExt::close() {
    // The host stops calling before the window and its connection go.
    if (fd_ >= 0) {
        // fd_ is set only after set_parent found unregister_fd in the host's table, so the pointer
        // is not tested again; the timer below follows the same rule.
        if (const clap::HostPosixFdSupport* fds = host_.posix_fd_support()) {
            (void)fds->unregister_fd(host_.host(), fd_);
        }
        fd_ = -1;
    }
    if (timer_) {
        if (const clap::HostTimerSupport* timers = host_.timer_support()) {
            (void)timers->unregister_timer(host_.host(), *timer_);
        }
        timer_.reset();
    }
    handle_.reset();
    // Cleared along with the handle, so drive() reports a mode only while a window is open.
    drive_.reset();
}

}  // namespace corvellink::plugin::editor
