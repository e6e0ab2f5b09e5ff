#pragma once
// One VST3 instance's editor, embedded the way a host embeds it: the controller's view made,
// checked for X11 embedding, given the host's frame (which hands out the run loop), scaled,
// sized and attached to a parent window; its timers and descriptor served by the run loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvellink_host/hosted_editor.hpp"
#include "corvellink_host/vst3_objects.hpp"
#include "corvellink_host/vst3_plugin.hpp"
#include "corvellink_plugin/vst3/view.hpp"

namespace corvellink::host {

class Vst3Editor final : public HostedEditor {
  public:
    explicit Vst3Editor(Vst3Plugin& plugin);
    // Closes an open editor and checks the frame and run loop were let go.
    ~Vst3Editor() override;

    bool create(std::optional<double> scale, std::string& error) override;
    bool attach(std::uint64_t parent, std::string& error) override;
    [[nodiscard]] std::uint32_t width() const noexcept override { return width_; }
    [[nodiscard]] std::uint32_t height() const noexcept override { return height_; }
    [[nodiscard]] bool is_open() const noexcept override { return attached_; }
    // removed, the frame taken away, the view released.
    void close() override;

    std::optional<Clock::time_point> serve_timers(Clock::time_point now) override;
    void watched(std::vector<WatchedFd>& fds) const override;
    void serve_fd(const WatchedFd& ready, bool error) override;

    // Tells the view it has (or lost) the keyboard focus. False when it refuses.
    bool focus(bool has_focus);
    [[nodiscard]] vst3::IPlugView* view() const noexcept { return view_; }
    // Null when the host offers no run loop.
    [[nodiscard]] const RunLoop* run_loop() const noexcept { return run_loop_.get(); }
    [[nodiscard]] const PlugFrame* frame() const noexcept { return frame_.get(); }

  private:
    Vst3Plugin& plugin_;
    std::unique_ptr<RunLoop> run_loop_;
    std::unique_ptr<PlugFrame> frame_;
    vst3::IPlugView* view_ = nullptr;
    bool attached_ = false;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace corvellink::host
