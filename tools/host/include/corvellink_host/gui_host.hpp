#pragma once
// The host's side of plug-in editors on X11: a top-level window with one slot per editor,
// each plug-in's "clap.gui" driven through create, scale, size, parent and show, and a
// main-thread loop that serves the plug-ins' timers ("clap.timer-support") and watched
// descriptors ("clap.posix-fd-support") with poll, the way a real host's loop does.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvellink_host/hosted_editor.hpp"
#include "corvellink_host/hosted_plugin.hpp"
#include "corvellink_plugin/clap/ext/gui.hpp"
#include "corvellink_plugin/clap/ext/host_support.hpp"

namespace corvellink::host {

// A top-level X11 window of the host's own connection. Throws HostError when there is no
// display.
class ParentWindow {
  public:
    ParentWindow(std::uint32_t width, std::uint32_t height, const std::string& title);
    ~ParentWindow();
    ParentWindow(const ParentWindow&) = delete;
    ParentWindow& operator=(const ParentWindow&) = delete;

    [[nodiscard]] std::uint64_t id() const noexcept { return window_; }
    [[nodiscard]] int fd() const noexcept;
    // A child window of the top-level one for one editor to live in.
    [[nodiscard]] std::uint64_t add_slot(std::int32_t x, std::int32_t y, std::uint32_t width,
                                         std::uint32_t height);
    // Reads and drops the window's own events.
    void pump();
    // Writes what the window shows (editors included) as a PNG file. False on failure.
    bool save_png(const std::string& path);
    [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
    [[nodiscard]] std::uint32_t height() const noexcept { return height_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint64_t window_ = 0;
    std::uint32_t width_;
    std::uint32_t height_;
};

// One plug-in's editor, embedded the way a host embeds it. Main thread.
class GuiHost final : public HostedEditor {
  public:
    explicit GuiHost(HostedPlugin& plugin);
    // Destroys an open editor.
    ~GuiHost() override;

    // Whether the plug-in offers "clap.gui" (with every function set).
    [[nodiscard]] bool available() const noexcept { return gui_ != nullptr; }
    [[nodiscard]] const clap::PluginGui* gui() const noexcept { return gui_; }

    // create ("x11", embedded), set_scale when given, get_size. False with `error` filled
    // on the first refusal (a created editor is destroyed again).
    bool create(std::optional<double> scale, std::string& error) override;
    // set_parent with `parent`, then show. False with `error` filled on a refusal.
    bool attach(std::uint64_t parent, std::string& error) override;
    // The size the plug-in gave, once open.
    [[nodiscard]] std::uint32_t width() const noexcept override { return width_; }
    [[nodiscard]] std::uint32_t height() const noexcept override { return height_; }
    [[nodiscard]] bool is_open() const noexcept override { return open_; }
    // hide and destroy.
    void close() override;

    // Fires the plug-in's timers that are due at `now`; returns when the next one is due
    // (or nothing when it has none).
    std::optional<std::chrono::steady_clock::time_point> fire_timers(
        std::chrono::steady_clock::time_point now);
    // The descriptors the plug-in watches.
    [[nodiscard]] const std::vector<HostFd>& fds() const noexcept;
    // Tells the plug-in a watched descriptor is ready.
    void fd_ready(int fd, clap::PosixFdFlags flags);

    std::optional<Clock::time_point> serve_timers(Clock::time_point now) override {
        return fire_timers(now);
    }
    void watched(std::vector<WatchedFd>& fds) const override;
    void serve_fd(const WatchedFd& ready, bool error) override;

    [[nodiscard]] HostedPlugin& plugin() noexcept { return plugin_; }

  private:
    HostedPlugin& plugin_;
    const clap::PluginGui* gui_ = nullptr;
    const clap::PluginTimerSupport* timer_ = nullptr;
    const clap::PluginPosixFdSupport* fd_ = nullptr;
    bool created_ = false;
    bool open_ = false;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::map<clap::Id, std::chrono::steady_clock::time_point> due_;
};

// Runs the main-thread loop for `duration`: waits in poll on the parent's connection and
// every watched descriptor until the next timer is due, and serves what is ready.
void run_gui_loop(ParentWindow& parent, std::span<HostedEditor* const> editors,
                  std::chrono::milliseconds duration);
void run_gui_loop(ParentWindow& parent, std::span<GuiHost* const> editors,
                  std::chrono::milliseconds duration);

}  // namespace corvellink::host
