#pragma once
// The plug-in's side of "clap.gui" for the X11 API, and the host services the editor is
// driven by: the host's timer ("clap.timer-support", about 30 Hz) and its watch of the X
// connection's descriptor ("clap.posix-fd-support"). A host that offers no timer gets a
// window driven by a private thread instead. Floating windows are refused: the editor only
// embeds. The trampolines that reach this class are the shell's (plugin_shell.cpp).

#include <cstdint>
#include <memory>
#include <optional>

#include "corvellink_plugin/clap/ext/gui.hpp"
#include "corvellink_plugin/clap/ext/host_support.hpp"
#include "framework/host_proxy.hpp"
#include "framework/instance.hpp"
#include "framework/view.hpp"

namespace corvellink::plugin {

// The host timer's period.
inline constexpr std::uint32_t timer_period_ms = 33;

// One per plug-in, made when the host first asks for the GUI; every call on the host's
// main thread.
class GuiShell {
  public:
    GuiShell(HostProxy& host, Instance& instance) : host_(host), instance_(instance) {}
    // Closes an open window and lets go of the host's timer and fd.
    ~GuiShell();
    GuiShell(const GuiShell&) = delete;
    GuiShell& operator=(const GuiShell&) = delete;

    [[nodiscard]] static bool is_api_supported(const char* api, bool is_floating) noexcept;
    bool create(const char* api, bool is_floating);
    void destroy();
    bool set_scale(double scale);
    bool get_size(std::uint32_t* width, std::uint32_t* height) const;
    // The size is fixed: no resizing either way, no aspect ratio to keep. The answer needs
    // no window, so it is given before create too, like can_resize's; `size` is the
    // instance's view_size.
    static bool resize_hints(clap::GuiResizeHints* hints, ViewSize size) noexcept;
    // The size a host proposes is answered with ours: the only one the editor takes.
    bool adjust_size(std::uint32_t* width, std::uint32_t* height) const;
    bool set_size(std::uint32_t width, std::uint32_t height) const;
    bool set_parent(const clap::Window* window);
    bool show();
    bool hide();
    void on_timer(clap::Id timer_id);
    void on_fd(int fd, clap::PosixFdFlags flags);

  private:
    void close();

    HostProxy& host_;
    Instance& instance_;
    std::shared_ptr<View> editor_;  // made at the first create, kept for the instance
    bool created_ = false;
    std::unique_ptr<ViewWindow> open_window_;
    std::optional<clap::Id> timer_;
    int fd_ = -1;
};

}  // namespace corvellink::plugin
