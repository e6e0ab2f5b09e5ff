#pragma once
// A test's own connection to the private X server (x_server.hpp): window pixels, the window
// tree, the input focus, and scripted input through XTest. Kept free of the X headers, whose
// macros (None, Bool) clash with names gtest uses.

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace corvellink::editor_test {

class Probe {
  public:
    Probe();
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // The window's pixels as 0xRRGGBB, row after row.
    std::vector<std::uint32_t> pixels(std::uint64_t window, std::uint32_t w, std::uint32_t h);
    // The last child window of `window` (the editor inside a slot), or 0.
    std::uint64_t child_of(std::uint64_t window);

    std::uint64_t focus();
    void set_focus(std::uint64_t window);

    // A left click at (x, y) of `window`.
    void click(std::uint64_t window, int x, int y);
    // Types `text`: letters, digits and blanks, a tab as the Tab key and a line feed as the
    // Linefeed keysym (mapped onto a spare key when the keymap has none).
    void type(const std::string& text);
    // Presses and releases the key of `keysym`, with Shift held when `shift`.
    void press(unsigned long keysym, bool shift = false);
    void press_with_ctrl(unsigned long keysym);

  private:
    unsigned char keycode(unsigned long keysym);

    _XDisplay* d_;
};

}  // namespace corvellink::editor_test
