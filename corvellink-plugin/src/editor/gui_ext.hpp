#pragma once
// "clap.gui" for the X11 API, and the host services the editor is driven by: the host's
// timer ("clap.timer-support", about 30 Hz) and its watch of the X connection's descriptor
// ("clap.posix-fd-support"). A host that offers no timer gets a window driven by a private
// thread instead. Floating windows are refused: the editor only embeds.

#include <cstdint>
#include <memory>
#include <optional>

#include "corvellink_plugin/clap/ext/gui.hpp"
#include "corvellink_plugin/clap/ext/host_support.hpp"
#include "corvellink_plugin/clap/plugin.hpp"
#include "editor/editor.hpp"
#include "framework/host_proxy.hpp"
#include "framework/instance.hpp"

namespace corvellink::plugin::editor {

// The host timer's period.
inline constexpr std::uint32_t timer_period_ms = 33;

// One per plug-in; every call on the host's main thread.
class GuiExt {
  public:
    GuiExt(HostProxy& host, Instance& instance) : host_(host), instance_(instance) {}
    // Closes an open window and lets go of the host's timer and fd.
    ~GuiExt();
    GuiExt(const GuiExt&) = delete;
    GuiExt& operator=(const GuiExt&) = delete;

    // The plug-in's extension tables for these ids ("clap.gui", "clap.timer-support",
    // "clap.posix-fd-support"), null for others. The plug-in's plugin_data must be a
    // PluginShell.
    [[nodiscard]] static const void* extension(const char* id) noexcept;

    [[nodiscard]] static bool is_api_supported(const char* api, bool is_floating) noexcept;
    bool create(const char* api, bool is_floating);
    void destroy();
    bool set_scale(double scale);
    bool get_size(std::uint32_t* width, std::uint32_t* height) const;
    bool set_size(std::uint32_t width, std::uint32_t height) const;
    bool set_parent(const clap::Window* window);
    bool show();
    bool hide();
    void on_timer(clap::Id timer_id);
    void on_fd(int fd, clap::PosixFdFlags flags);

    [[nodiscard]] bool created() const noexcept { return created_; }
    [[nodiscard]] KeysHandle* handle() noexcept { return handle_.get(); }
    [[nodiscard]] const std::shared_ptr<KeysEditor>& editor() const noexcept { return editor_; }
    // How the open window is driven; nothing while none is open.
    [[nodiscard]] std::optional<platform::Drive> drive() const noexcept { return drive_; }

  private:
    void close();

    HostProxy& host_;
    Instance& instance_;
    std::shared_ptr<KeysEditor> editor_;  // made at the first create, kept for the instance
    bool created_ = false;
    std::unique_ptr<KeysHandle> handle_;
    std::optional<platform::Drive> drive_;
    std::optional<clap::Id> timer_;
    int fd_ = -1;
};

}  // namespace corvellink::plugin::editor
