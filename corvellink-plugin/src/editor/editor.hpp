#pragma once
// The instance's editor object and the handle of an open window, the framework's View and
// ViewWindow. The editor lives as long as the instance; the host may open and close its
// window many times. What the window shows is the content's (draw_frame); what surrounds
// it (the window, its input, the keyboard focus) is the platform's.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "editor/adapters.hpp"
#include "editor/key_slot.hpp"
#include "editor/menus.hpp"
#include "editor/platform/window.hpp"
#include "framework/view.hpp"
#include "link_params.hpp"
#include "live.hpp"

namespace corvellink::plugin::editor {

// An open window. Dropping it gives the keys back while the window still exists, then
// closes the window and marks the editor closed.
class EditorWindow final : public ViewWindow {
  public:
    EditorWindow(std::unique_ptr<platform::Window> inner, std::shared_ptr<KeySlot> keys,
                 std::shared_ptr<LinkParams> params);
    ~EditorWindow() override;
    EditorWindow(const EditorWindow&) = delete;
    EditorWindow& operator=(const EditorWindow&) = delete;

    [[nodiscard]] platform::Window& window() noexcept { return *inner_; }

    void show() override { inner_->show(); }
    void hide() override { inner_->hide(); }
    [[nodiscard]] int fd() const noexcept override { return inner_->fd(); }
    void on_timer() override { inner_->on_timer(); }
    void on_fd() override { inner_->on_fd(); }

  private:
    std::unique_ptr<platform::Window> inner_;
    std::shared_ptr<KeySlot> keys_;
    std::shared_ptr<LinkParams> params_;  // for editor_state's open flag
};

class Editor final : public View {
  public:
    Editor(std::shared_ptr<LinkParams> params, std::shared_ptr<LiveSlot> live,
           std::string variant_name);
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    // GUI thread. Opens the window inside `parent` at the size() times the scale. Null, with
    // `error` filled, when the windowing system refuses or a window is open already.
    [[nodiscard]] std::unique_ptr<ViewWindow> open(ViewParent parent, ViewDrive drive,
                                                   std::string& error) override;

    // The size in logical points: 380 × 244, never changed.
    [[nodiscard]] static constexpr platform::PixelSize size() noexcept {
        return {EditorState::width, EditorState::height};
    }
    // The window's size in pixels: size() times the scale.
    [[nodiscard]] ViewSize pixel_size() const override;

    // Taken only while no window is open (false otherwise, and for factors that are not
    // positive finite numbers).
    bool set_scale_factor(float factor) override;
    // The host's factor, else the system's.
    [[nodiscard]] double scale() const;

    [[nodiscard]] bool is_open() const noexcept { return params_->editor_state().open.load(); }

  private:
    // What the frames keep between them: the network cache and the name field's memory of
    // an edit. The window's thread and the GUI thread never draw at once, the lock keeps it
    // that way.
    struct SharedAdapters {
        std::mutex mutex;
        Adapters adapters;
        NameEditMemory name_memory;
    };

    std::shared_ptr<LinkParams> params_;
    std::shared_ptr<LiveSlot> live_;
    std::string variant_name_;
    std::shared_ptr<KeySlot> keys_;
    std::shared_ptr<SharedAdapters> adapters_;
    std::optional<double> scale_;
};

}  // namespace corvellink::plugin::editor
