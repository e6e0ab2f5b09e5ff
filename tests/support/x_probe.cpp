/*
 * Inspects and drives windows over an X connection of its own. Input goes through XTest as if from
 * the real pointer and keyboard, so keys reach whichever window has the focus. type() and
 * press_with_ctrl() both go through press(), which asks keycode() for a key and so may give a
 * spare one a new meaning. The methods need a display that opened.
 */
#include "x_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace corvellink::editor_test {

Probe::Probe() : d_(XOpenDisplay(nullptr)) {}

Probe::~Probe() {
    if (d_ != nullptr) XCloseDisplay(d_);
}

std::vector<std::uint32_t> Probe::pixels(std::uint64_t window, std::uint32_t w, std::uint32_t h) {
    XSync(d_, False);
    std::vector<std::uint32_t> out;
    XImage* image = XGetImage(d_, static_cast<Window>(window), 0, 0, w, h, AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // Keeps the 24 colour bits and drops whatever lies above them: 0xff336699 becomes
            // 0x336699.
            out.push_back(static_cast<std::uint32_t>(
                XGetPixel(image, static_cast<int>(x), static_cast<int>(y)) & 0xffffff));
        }
    }
    XDestroyImage(image);
    return out;
}

std::uint64_t Probe::child_of(std::uint64_t window) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::uint64_t child = 0;
    // What the plug-in did on its own connection shows here only once ours has caught up.
    XSync(d_, False);
    if (XQueryTree(d_, static_cast<Window>(window), &root, &parent, &children, &count) != 0) {
        // XQueryTree lists children from bottom to top, so the last one is the topmost.
        if (count > 0) child = children[count - 1];
        if (children != nullptr) XFree(children);
    }
    return child;
}

std::uint64_t Probe::focus() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d_, &w, &revert);
    return w;
}

void Probe::set_focus(std::uint64_t window) {
    XSetInputFocus(d_, static_cast<Window>(window), RevertToParent, CurrentTime);
    XSync(d_, False);
}

void Probe::click(std::uint64_t window, int x, int y) {
    int rx = 0;
    int ry = 0;
    Window child = 0;
    // XTest moves the pointer in root coordinates, so the point is translated first: (200, 88) in
    // a window at (10, 20) becomes (210, 108).
    XTranslateCoordinates(d_, static_cast<Window>(window), XDefaultRootWindow(d_), x, y, &rx, &ry,
                          &child);
    XTestFakeMotionEvent(d_, -1, rx, ry, CurrentTime);
    XSync(d_, False);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XSync(d_, False);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
}

void Probe::type(const std::string& text) {
    for (const char c : text) {
        KeySym sym = NoSymbol;
        bool shift = false;
        if (c == '\t') {
            sym = XK_Tab;
        } else if (c == '\n') {
            sym = XK_Linefeed;
        } else if (c == ' ') {
            sym = XK_space;
        } else if (c >= 'A' && c <= 'Z') {
            // A capital is sent as the small letter's key with Shift held: 'C' becomes 'c' and
            // Shift.
            sym = static_cast<KeySym>(c - 'A' + 'a');
            shift = true;
        } else {
            // Latin-1 keysyms equal their character codes. Shift is not added here, so the
            // character must be one its key gives without it.
            sym = static_cast<KeySym>(static_cast<unsigned char>(c));
        }
        press(sym, shift);
    }
}

void Probe::press_with_ctrl(unsigned long keysym) {
    const KeyCode ctrl = XKeysymToKeycode(d_, XK_Control_L);
    XTestFakeKeyEvent(d_, ctrl, True, CurrentTime);
    press(keysym);
    XTestFakeKeyEvent(d_, ctrl, False, CurrentTime);
    XSync(d_, False);
}

void Probe::press(unsigned long keysym, bool shift) {
    const KeyCode code = keycode(keysym);
    const KeyCode shift_code = XKeysymToKeycode(d_, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(d_, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(d_, shift_code, False, CurrentTime);
    XSync(d_, False);
}

unsigned char Probe::keycode(unsigned long keysym) {
    KeySym sym = keysym;
    KeyCode code = XKeysymToKeycode(d_, sym);
    if (code != 0) return code;
    int min = 0;
    int max = 0;
    XDisplayKeycodes(d_, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per);
    // Looks from the highest keycode down for a key with no keysym in any column. The row of key k
    // starts at (k - min) * per: with min 8 and per 7, key 10 starts at 14.
    for (int k = max; k >= min && code == 0; --k) {
        bool empty = true;
        for (int i = 0; i < per; ++i)
            empty = empty && map[(k - min) * per + i] == NoSymbol;
        if (empty) code = static_cast<KeyCode>(k);
    }
    XFree(map);
    if (code != 0) {
        XChangeKeyboardMapping(d_, code, 1, &sym, 1);
        // The server must know the new mapping before the key event that relies on it.
        XSync(d_, False);
    }
    return code;
}

}  // namespace corvellink::editor_test
