#pragma once
// A Dear ImGui context without a window or renderer: the theme builds its font atlas, and
// frames run NewFrame → draw → Render with scripted mouse and keyboard input.

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <vector>

#include "editor/theme.hpp"

namespace corvellink::plugin::editor::test {

// Indices into io.KeysDown for the keys the tests press.
enum TestKey : int { key_backspace = 1, key_a = 2, key_escape = 3 };

class ImGuiContextFixture {
  public:
    explicit ImGuiContextFixture(float scale = 1.0f, ImVec2 logical = {380.0f, 244.0f}) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = ImVec2(logical.x * scale, logical.y * scale);
        io.DeltaTime = 1.0f / 60.0f;
        io.KeyMap[ImGuiKey_Backspace] = key_backspace;
        io.KeyMap[ImGuiKey_A] = key_a;
        io.KeyMap[ImGuiKey_Escape] = key_escape;
        built_ = theme::apply(scale);
    }
    ImGuiContextFixture(const ImGuiContextFixture&) = delete;
    ImGuiContextFixture& operator=(const ImGuiContextFixture&) = delete;
    ~ImGuiContextFixture() { ImGui::DestroyContext(context_); }

    [[nodiscard]] bool built() const { return built_; }

    // One frame with the mouse at `at`, the left button as given.
    void frame(const std::function<void()>& draw, ImVec2 at = {-1.0f, -1.0f}, bool down = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        draw();
        ImGui::Render();
    }
    // Press and release over `at`: two frames.
    void click(const std::function<void()>& draw, ImVec2 at) {
        frame(draw, at, true);
        frame(draw, at, false);
    }
    // One frame with the mouse at `at` and the wheel turned by `steps` (up: positive).
    void wheel(const std::function<void()>& draw, ImVec2 at, float steps) {
        ImGui::GetIO().MouseWheel = steps;
        frame(draw, at);
    }
    // One frame with `key` held down (and Ctrl if asked), then one with it released.
    void press(const std::function<void()>& draw, int key, bool ctrl = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        io.KeysDown[key] = true;
        frame(draw, io.MousePos);
        io.KeysDown[key] = false;
        io.KeyCtrl = false;
        frame(draw, io.MousePos);
    }
    // Characters arrive with the next frame.
    void type(const std::function<void()>& draw, const char* utf8) {
        ImGui::GetIO().AddInputCharactersUTF8(utf8);
        frame(draw, ImGui::GetIO().MousePos);
    }

    // The item under `at` after a frame drawn with the mouse there (0: none).
    ImGuiID hovered_at(const std::function<void()>& draw, ImVec2 at) {
        frame(draw, at);
        return GImGui->HoveredId;
    }

    struct Found {
        ImGuiID id;
        ImVec2 centre;
    };
    // The interactive items met going down the line x from y0 to y1, top first, each with
    // the middle of the stretch where it was under the mouse. Finds controls the way a
    // user's pointer does, without knowing the layout.
    std::vector<Found> items_down(const std::function<void()>& draw, float x, float y0, float y1) {
        std::vector<Found> found;
        float first_y = 0.0f;
        ImGuiID current = 0;
        for (float y = y0; y <= y1; y += 1.0f) {
            const ImGuiID id = hovered_at(draw, ImVec2(x, y));
            if (id == current) continue;
            if (current != 0) found.back().centre = ImVec2(x, (first_y + y - 1.0f) / 2.0f);
            current = id;
            first_y = y;
            if (id != 0) found.push_back({id, ImVec2(x, y)});
        }
        if (current != 0) found.back().centre = ImVec2(x, (first_y + y1) / 2.0f);
        return found;
    }

  private:
    ImGuiContext* context_ = nullptr;
    bool built_ = false;
};

}  // namespace corvellink::plugin::editor::test
