#pragma once
// What the editor must hand back after it took the keyboard focus for the name field: the
// window that had the focus before, and the editor window that took it. Shared by the
// editor object, its open window and the frame's name field.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace corvellink::plugin::editor {

struct KeyPair {
    // The windowing system's id of the window that had the focus (X11: a window id).
    std::uint64_t previous = 0;
    // The editor window that took it; compared only, never used to reach the window.
    std::uint64_t view = 0;
    friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// Empty: the editor holds no focus it must give back.
class KeySlot {
  public:
    // Stores `pair` and returns what the slot held before.
    std::optional<KeyPair> put(KeyPair pair) {
        std::lock_guard lock(mutex_);
        return std::exchange(content_, pair);
    }
    // Empties the slot and returns what it held.
    std::optional<KeyPair> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(content_, std::nullopt);
    }

  private:
    std::mutex mutex_;
    std::optional<KeyPair> content_;
};

}  // namespace corvellink::plugin::editor
