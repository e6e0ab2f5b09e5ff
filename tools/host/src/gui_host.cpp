#include "corvellink_host/gui_host.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "corvellink_host/plugin_library.hpp"

namespace corvellink::host {

struct ParentWindow::Impl {
    Display* display = nullptr;
};

ParentWindow::ParentWindow(std::uint32_t width, std::uint32_t height, const std::string& title)
    : impl_(std::make_unique<Impl>()), width_(width), height_(height) {
    impl_->display = XOpenDisplay(nullptr);
    if (impl_->display == nullptr) throw HostError("cannot open the X display (is DISPLAY set?)");
    Display* d = impl_->display;
    const int screen = XDefaultScreen(d);
    const ::Window w = XCreateSimpleWindow(d, XRootWindow(d, screen), 0, 0, width, height, 0,
                                           XBlackPixel(d, screen), 0x303030);
    XStoreName(d, w, title.c_str());
    // Structure events must be selected before the window is mapped: the loop below blocks until
    // MapNotify arrives, and without the selection it would never come.
    XSelectInput(d, w, StructureNotifyMask | ExposureMask);
    XMapWindow(d, w);
    // Wait until the server shows it, so that children and screenshots see a mapped window.
    for (;;) {
        XEvent event{};
        XNextEvent(d, &event);
        if (event.type == MapNotify) break;
    }
    window_ = w;
}

ParentWindow::~ParentWindow() {
    if (impl_->display != nullptr) {
        // Destroying the window also destroys the slots still inside it, so they are not tracked
        // separately.
        XDestroyWindow(impl_->display, static_cast<::Window>(window_));
        XCloseDisplay(impl_->display);
    }
}

int ParentWindow::fd() const noexcept {
    return XConnectionNumber(impl_->display);
}

std::uint64_t ParentWindow::add_slot(std::int32_t x, std::int32_t y, std::uint32_t width,
                                     std::uint32_t height) {
    Display* d = impl_->display;
    const ::Window slot =
        XCreateSimpleWindow(d, static_cast<::Window>(window_), x, y, width, height, 0, 0, 0x303030);
    XMapWindow(d, slot);
    // The round trip makes sure the server has created the slot before its id is handed out, since
    // an editor may use it over a connection of its own.
    XSync(d, False);
    return slot;
}

// The events are discarded, but they have to be read: left pending, they would keep the descriptor
// readable and make poll return at once every round.
void ParentWindow::pump() {
    Display* d = impl_->display;
    while (XPending(d) > 0) {
        XEvent event{};
        XNextEvent(d, &event);
    }
}

bool ParentWindow::save_png(const std::string& path) {
    Display* d = impl_->display;
    XSync(d, False);
    XImage* image =
        XGetImage(d, static_cast<::Window>(window_), 0, 0, width_, height_, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    // Scales one colour field to 0..255 whatever its width. For mask 0xf800 the shift is 11 and
    // max is 31, so a field of 31 gives 255 and 16 gives 131. An empty mask returns early because
    // it has no lowest bit to shift by and would divide by zero.
    const auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
        if (mask == 0) return 0;
        const int shift = std::countr_zero(mask);
        const unsigned long max = mask >> shift;
        return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    };
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width_) * height_ * 3);
    for (std::uint32_t y = 0; y < height_; ++y) {
        for (std::uint32_t x = 0; x < width_; ++x) {
            const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            std::uint8_t* out = &rgb[(static_cast<std::size_t>(y) * width_ + x) * 3];
            out[0] = channel(pixel, image->red_mask);
            out[1] = channel(pixel, image->green_mask);
            out[2] = channel(pixel, image->blue_mask);
        }
    }
    XDestroyImage(image);
    return stbi_write_png(path.c_str(), static_cast<int>(width_), static_cast<int>(height_), 3,
                          rgb.data(), static_cast<int>(width_ * 3)) != 0;
}

// The editor's function table is accepted whole or not at all, so the other methods call through
// gui_ without checking each pointer. A refused table looks to create like a plug-in without an
// editor.
GuiHost::GuiHost(HostedPlugin& plugin) : plugin_(plugin) {
    const auto* gui = static_cast<const clap::PluginGui*>(plugin.extension(clap::ext_gui));
    if (gui != nullptr && gui->is_api_supported && gui->get_preferred_api && gui->create &&
        gui->destroy && gui->set_scale && gui->get_size && gui->can_resize &&
        gui->get_resize_hints && gui->adjust_size && gui->set_size && gui->set_parent &&
        gui->set_transient && gui->suggest_title && gui->show && gui->hide) {
        gui_ = gui;
    } else if (gui != nullptr) {
        plugin.violations().record("clap.gui has a null function; refused");
    }
    timer_ =
        static_cast<const clap::PluginTimerSupport*>(plugin.extension(clap::ext_timer_support));
    if (timer_ != nullptr && timer_->on_timer == nullptr) timer_ = nullptr;
    fd_ = static_cast<const clap::PluginPosixFdSupport*>(
        plugin.extension(clap::ext_posix_fd_support));
    if (fd_ != nullptr && fd_->on_fd == nullptr) fd_ = nullptr;
}

GuiHost::~GuiHost() {
    close();
}

bool GuiHost::create(std::optional<double> scale, std::string& error) {
    if (gui_ == nullptr) {
        error = "the plug-in has no editor (clap.gui)";
        return false;
    }
    const clap::Plugin* p = plugin_.plugin();
    if (!gui_->is_api_supported(p, clap::window_api_x11, false)) {
        error = "the editor does not embed in X11 windows";
        return false;
    }
    if (!gui_->create(p, clap::window_api_x11, false)) {
        error = "the editor refused create";
        return false;
    }
    created_ = true;
    if (scale && !gui_->set_scale(p, *scale)) {
        std::fprintf(stderr, "corvel-host: the editor did not take the scale %g\n", *scale);
    }
    if (!gui_->get_size(p, &width_, &height_) || width_ == 0 || height_ == 0) {
        error = "the editor gave no size";
        close();
        return false;
    }
    // Hosts ask for the resize hints as they open an editor, and complain when there are
    // none; hints that allow resizing must come with can_resize.
    clap::GuiResizeHints hints{};
    if (!gui_->get_resize_hints(p, &hints)) {
        plugin_.violations().record("clap.gui gave no resize hints");
    } else if (!gui_->can_resize(p) &&
               (hints.can_resize_horizontally || hints.can_resize_vertically)) {
        plugin_.violations().record("clap.gui resize hints allow resizing, can_resize does not");
    }
    return true;
}

// Needs a successful create. A refusal here destroys the editor through close, so another attempt
// has to begin with create again.
bool GuiHost::attach(std::uint64_t parent, std::string& error) {
    if (!created_) {
        error = "the editor was not created";
        return false;
    }
    const clap::Plugin* p = plugin_.plugin();
    const clap::Window window{clap::window_api_x11, {.x11 = static_cast<unsigned long>(parent)}};
    if (!gui_->set_parent(p, &window)) {
        error = "the editor refused its parent window";
        close();
        return false;
    }
    if (!gui_->show(p)) {
        error = "the editor refused show";
        close();
        return false;
    }
    open_ = true;
    return true;
}

void GuiHost::close() {
    if (!created_) return;
    const clap::Plugin* p = plugin_.plugin();
    // An editor that was created but never shown is destroyed without hide. Repeated calls end at
    // the check above, which lets the destructor call this unconditionally.
    if (open_) (void)gui_->hide(p);
    gui_->destroy(p);
    created_ = false;
    open_ = false;
    // A plug-in that keeps timers or descriptors after destroy would be called for nothing.
    if (!plugin_.host().timers().empty()) {
        plugin_.violations().record("timers left registered after the editor was destroyed");
    }
    if (!plugin_.host().fds().empty()) {
        plugin_.violations().record("descriptors left registered after the editor was destroyed");
    }
    due_.clear();
}

std::optional<std::chrono::steady_clock::time_point> GuiHost::fire_timers(
    std::chrono::steady_clock::time_point now) {
    const std::vector<HostTimer>& timers = plugin_.host().timers();
    // Forget timers that are gone, start new ones one period from now.
    for (auto it = due_.begin(); it != due_.end();) {
        const bool known = std::any_of(timers.begin(), timers.end(),
                                       [&](const HostTimer& t) { return t.id == it->first; });
        it = known ? std::next(it) : due_.erase(it);
    }
    std::optional<std::chrono::steady_clock::time_point> next;
    // Iterates over a copy because on_timer may register or unregister timers, which would change
    // the host's list during the loop.
    for (const HostTimer t : std::vector<HostTimer>(timers)) {
        const auto period = std::chrono::milliseconds(std::max<std::uint32_t>(t.period_ms, 1));
        auto [it, fresh] = due_.try_emplace(t.id, now + period);
        // A timer seen for the first time only gets its due time. With a period of 16 ms and due
        // at 100, a call at 103 sets the next tick to 116, keeping the rhythm; a call at 150 sets
        // it to 158, half a period ahead.
        if (!fresh && it->second <= now) {
            if (timer_ != nullptr) timer_->on_timer(plugin_.plugin(), t.id);
            // A late loop does not make up for missed ticks.
            it->second = std::max(it->second + period, now + period / 2);
        }
        if (due_.count(t.id) != 0 && (!next || due_[t.id] < *next)) next = due_[t.id];
    }
    return next;
}

const std::vector<HostFd>& GuiHost::fds() const noexcept {
    return plugin_.host().fds();
}

void GuiHost::fd_ready(int fd, clap::PosixFdFlags flags) {
    if (fd_ != nullptr) fd_->on_fd(plugin_.plugin(), fd, flags);
}

// Appends without clearing, so the caller empties the list between editors. serve_fd makes the
// reverse translation, with errors passed separately because poll reports them unasked.
void GuiHost::watched(std::vector<WatchedFd>& fds) const {
    for (const HostFd& f : plugin_.host().fds()) {
        fds.push_back(
            {f.fd, (f.flags & clap::posix_fd_read) != 0, (f.flags & clap::posix_fd_write) != 0});
    }
}

void GuiHost::serve_fd(const WatchedFd& ready, bool error) {
    clap::PosixFdFlags flags = 0;
    if (ready.read) flags |= clap::posix_fd_read;
    if (ready.write) flags |= clap::posix_fd_write;
    if (error) flags |= clap::posix_fd_error;
    fd_ready(ready.fd, flags);
}

void run_gui_loop(ParentWindow& parent, std::span<HostedEditor* const> editors,
                  std::chrono::milliseconds duration) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + duration;
    std::vector<pollfd> fds;
    std::vector<HostedEditor*> owners;
    std::vector<WatchedFd> watched;
    for (;;) {
        const auto now = Clock::now();
        auto wake = end;
        for (HostedEditor* editor : editors) {
            if (const auto next = editor->serve_timers(now)) wake = std::min(wake, *next);
        }
        parent.pump();
        // Tested after the timers and events, so even a zero duration serves them once.
        if (now >= end) return;
        fds.clear();
        owners.clear();
        fds.push_back(pollfd{parent.fd(), POLLIN, 0});
        // owners runs parallel to fds. Entry 0 is the parent window, which has no editor: it only
        // wakes poll, and the dispatch below starts at 1.
        owners.push_back(nullptr);
        for (HostedEditor* editor : editors) {
            watched.clear();
            editor->watched(watched);
            for (const WatchedFd& f : watched) {
                short events = 0;
                if (f.read) events |= POLLIN;
                if (f.write) events |= POLLOUT;
                fds.push_back(pollfd{f.fd, events, 0});
                owners.push_back(editor);
            }
        }
        // Rounded up: a wait cut down to 0 ms would spin until the deadline.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        // With 0.4 ms left this waits 1 ms; a wake time already past gives 0, and the cap of 1000
        // keeps the value within int.
        const int ready = ::poll(fds.data(), fds.size(),
                                 static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 1000)));
        if (ready <= 0) continue;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const WatchedFd what{fds[i].fd, (fds[i].revents & POLLIN) != 0,
                                 (fds[i].revents & POLLOUT) != 0};
            owners[i]->serve_fd(what, (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0);
        }
    }
}

void run_gui_loop(ParentWindow& parent, std::span<GuiHost* const> editors,
                  std::chrono::milliseconds duration) {
    // A span of GuiHost pointers does not convert to a span of base pointers, so they are
    // converted one by one into a list that lives until the loop returns.
    const std::vector<HostedEditor*> list(editors.begin(), editors.end());
    run_gui_loop(parent, std::span<HostedEditor* const>(list), duration);
}

}  // namespace corvellink::host
