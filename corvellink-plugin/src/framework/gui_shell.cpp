#include "framework/gui_shell.hpp"

#include <cstring>
#include <string>

#include "framework/log.hpp"

namespace corvellink::plugin {

GuiShell::~GuiShell() {
    close();
}

bool GuiShell::is_api_supported(const char* api, bool is_floating) noexcept {
    return api != nullptr && !is_floating && std::strcmp(api, clap::window_api_x11) == 0;
}

bool GuiShell::create(const char* api, bool is_floating) {
    if (created_ || !is_api_supported(api, is_floating)) return false;
    if (!editor_) {
        // created_ becomes true only once editor_ is set, and editor_ is not reset afterwards, so
        // the other methods may use it after testing created_ alone. If no editor is made,
        // created_ stays false and a later create tries again.
        editor_ = instance_.make_editor();
        if (!editor_) return false;
    }
    created_ = true;
    return true;
}

void GuiShell::destroy() {
    close();
    created_ = false;
}

bool GuiShell::set_scale(double scale) {
    return created_ && editor_->set_scale_factor(static_cast<float>(scale));
}

bool GuiShell::get_size(std::uint32_t* width, std::uint32_t* height) const {
    if (!created_ || width == nullptr || height == nullptr) return false;
    const ViewSize size = editor_->pixel_size();
    *width = size.width;
    *height = size.height;
    return true;
}

bool GuiShell::resize_hints(clap::GuiResizeHints* hints, ViewSize size) noexcept {
    if (hints == nullptr) return false;
    hints->can_resize_horizontally = false;
    hints->can_resize_vertically = false;
    hints->preserve_aspect_ratio = false;
    // Not to be kept, but a host that reads them anyway finds the window's own proportion
    // rather than a zero to divide by.
    hints->aspect_ratio_width = size.width;
    hints->aspect_ratio_height = size.height;
    return true;
}

bool GuiShell::adjust_size(std::uint32_t* width, std::uint32_t* height) const {
    return get_size(width, height);
}

bool GuiShell::set_size(std::uint32_t width, std::uint32_t height) const {
    return created_ && editor_->pixel_size() == ViewSize{width, height};
}

bool GuiShell::set_parent(const clap::Window* window) {
    if (!created_ || open_window_ || window == nullptr || window->api == nullptr ||
        std::strcmp(window->api, clap::window_api_x11) != 0 || window->x11 == 0) {
        return false;
    }
    // The host's timer drives the window where there is one; its fd watch, where offered,
    // lets input show without waiting for the next tick.
    const clap::HostTimerSupport* timers = host_.timer_support();
    clap::Id timer_id = 0;
    const bool timed = timers != nullptr && timers->register_timer != nullptr &&
                       timers->unregister_timer != nullptr &&
                       timers->register_timer(host_.host(), timer_period_ms, &timer_id);
    const ViewDrive drive = timed ? ViewDrive::host : ViewDrive::own_thread;
    if (timed) timer_ = timer_id;

    std::string error;
    try {
        open_window_ = editor_->open(ViewParent{window->x11}, drive, error);
    } catch (...) {
        close();
        throw;
    }
    if (!open_window_) {
        close();
        log_info("Corvel Link editor not opened: {}", error);
        return false;
    }
    if (timed) {
        const clap::HostPosixFdSupport* fds = host_.posix_fd_support();
        const int fd = open_window_->fd();
        if (fds != nullptr && fds->register_fd != nullptr && fds->unregister_fd != nullptr &&
            fd >= 0 && fds->register_fd(host_.host(), fd, clap::posix_fd_read)) {
            fd_ = fd;
        }
    }
    return true;
}

bool GuiShell::show() {
    if (!open_window_) return false;
    open_window_->show();
    return true;
}

bool GuiShell::hide() {
    if (!open_window_) return false;
    open_window_->hide();
    return true;
}

void GuiShell::on_timer(clap::Id timer_id) {
    if (open_window_ && timer_ && *timer_ == timer_id) open_window_->on_timer();
}

void GuiShell::on_fd(int fd, clap::PosixFdFlags flags) {
    if (!open_window_ || fd_ < 0 || fd != fd_) return;
    if ((flags & (clap::posix_fd_read | clap::posix_fd_error)) != 0) open_window_->on_fd();
}

// Calling this again does no harm, because fd_, timer_ and open_window_ are each cleared once
// released. That lets the destructor run it after destroy.
void GuiShell::close() {
    // The host stops calling before the window and its connection go.
    if (fd_ >= 0) {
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
    open_window_.reset();
}

}  // namespace corvellink::plugin
