// The editor window on X11: our own connection, a child window of the host's window with a
// visual and colormap of its own, a GLX context, and one Dear ImGui context (with its own
// font atlas) per window. Several instances may have editors open in the same process, and
// the host may have contexts of its own current, so every entry point makes this window's
// ImGui and GL contexts current and restores whatever was current before it returns.

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <imgui.h>
#include <imgui_impl_opengl2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "editor/platform/draw_signature.hpp"
#include "editor/platform/linux/x11_input.hpp"
#include "editor/platform/linux/x11_keys.hpp"
#include "editor/platform/linux/x11_util.hpp"
#include "editor/platform/window.hpp"

namespace corvellink::plugin::editor::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The status refreshes four times a second without input.
constexpr auto redraw_every = std::chrono::milliseconds(250);
// A click or key needs a few frames to settle in ImGui (press, release, the reaction).
constexpr int frames_after_input = 3;
// The private thread's own pace: about the host timer's 30 Hz.
constexpr int own_thread_tick_ms = 33;

bool has_extension(std::string_view list, std::string_view name) {
    std::size_t at = 0;
    while ((at = list.find(name, at)) != std::string_view::npos) {
        const std::size_t end = at + name.size();
        const bool starts = at == 0 || list[at - 1] == ' ';
        const bool ends = end == list.size() || list[end] == ' ';
        if (starts && ends) return true;
        at = end;
    }
    return false;
}

// Dear ImGui as Debian builds it keeps the current context in one process-wide pointer, so
// windows driven by different threads (private threads, or a host's main thread beside
// them) take turns: the lock is held while a window's ImGui context is current.
std::mutex imgui_mutex;

// The GL and ImGui contexts that were current when an entry point was called, put back
// when it returns. Switching GL contexts costs far more than ImGui's pointer, so a null
// `gl` leaves GL alone (only frames need it, and most timer ticks draw none), and a null
// `imgui` leaves ImGui and its lock alone (a frame inside an entry point that holds them).
class ContextScope {
  public:
    ContextScope(Display* display, ::Window window, GLXContext gl, ImGuiContext* imgui)
        : display_(display), gl_(gl), imgui_(imgui) {
        if (imgui_ != nullptr) {
            lock_ = std::unique_lock(imgui_mutex);
            prev_imgui_ = ImGui::GetCurrentContext();
            ImGui::SetCurrentContext(imgui_);
        }
        if (gl_ != nullptr) {
            prev_display_ = glXGetCurrentDisplay();
            prev_drawable_ = glXGetCurrentDrawable();
            prev_gl_ = glXGetCurrentContext();
            if (prev_gl_ != gl_ || prev_drawable_ != window) glXMakeCurrent(display, window, gl_);
        }
    }
    ~ContextScope() {
        if (gl_ != nullptr) {
            if (prev_gl_ != nullptr && prev_display_ != nullptr) {
                glXMakeCurrent(prev_display_, prev_drawable_, prev_gl_);
            } else {
                glXMakeCurrent(display_, None, nullptr);
            }
        }
        if (imgui_ != nullptr) ImGui::SetCurrentContext(prev_imgui_);
    }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

    // Forgets the previous ImGui context when it is the one being destroyed.
    void forget_imgui(ImGuiContext* dying) {
        if (prev_imgui_ == dying) prev_imgui_ = nullptr;
    }

  private:
    Display* display_;
    GLXContext gl_;
    ImGuiContext* imgui_;
    std::unique_lock<std::mutex> lock_;
    Display* prev_display_ = nullptr;
    GLXDrawable prev_drawable_ = None;
    GLXContext prev_gl_ = nullptr;
    ImGuiContext* prev_imgui_ = nullptr;
};

// One open window; every call on the thread that made it.
class X11Window {
  public:
    X11Window(WindowSpec spec, std::string& error);
    ~X11Window();
    X11Window(const X11Window&) = delete;
    X11Window& operator=(const X11Window&) = delete;

    [[nodiscard]] bool ok() const noexcept { return imgui_ != nullptr; }
    [[nodiscard]] int fd() const noexcept { return XConnectionNumber(display_); }
    [[nodiscard]] ::Window id() const noexcept { return window_; }
    [[nodiscard]] std::uint64_t frames() const noexcept {
        return frames_.load(std::memory_order_relaxed);
    }

    void give_keys_back() {
        if (display_ == nullptr || !keys_) return;
        keys_->give_keys_back();
        XFlush(display_);
    }
    void set_visible(bool visible);
    void on_timer();
    void on_fd();

  private:
    void release();
    // With the contexts current.
    bool drain();
    bool handle(XEvent& event);
    void key_event(XKeyEvent& event, bool press);
    void button_event(const XButtonEvent& event, bool press);
    void draw();
    // A second change of one button or key before a frame has shown the first would lose
    // the first (a click inside one drain), so a frame is drawn in between.
    void settle_before_change(bool changed_already);

    WindowSpec spec_;
    Display* display_ = nullptr;
    ::Window window_ = 0;
    Colormap colormap_ = 0;
    GLXContext gl_ = nullptr;
    ImGuiContext* imgui_ = nullptr;
    bool imgui_backend_ = false;
    XIM im_ = nullptr;
    XIC ic_ = nullptr;
    std::unique_ptr<x11::FocusKeys> keys_;

    bool visible_ = true;
    bool exposed_ = true;
    bool lost_focus_ = false;
    int pending_frames_ = 1;
    std::bitset<ImGuiMouseButton_COUNT> buttons_changed_;
    std::bitset<512> keys_changed_;
    Clock::time_point last_frame_{};
    // The picture in the window: unchanged frames leave it in place (software GL would
    // spend more on drawing it again than the idle editor spends on everything else).
    bool shown_ = false;
    std::uint64_t shown_signature_ = 0;
    std::atomic<std::uint64_t> frames_{0};
};

X11Window::X11Window(WindowSpec spec, std::string& error) : spec_(std::move(spec)) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) {
        error = "cannot open the X display";
        return;
    }
    const auto parent = static_cast<::Window>(spec_.parent.x11);
    XWindowAttributes parent_attributes{};
    bool parent_ok = false;
    {
        x11::ErrorTrap trap(display_);
        parent_ok = parent != None &&
                    XGetWindowAttributes(display_, parent, &parent_attributes) != 0 && trap.ok();
    }
    if (!parent_ok) {
        error = "the parent window does not exist";
        release();
        return;
    }
    int glx_error = 0;
    int glx_event = 0;
    if (glXQueryExtension(display_, &glx_error, &glx_event) == False) {
        error = "the X server has no GLX";
        release();
        return;
    }
    const int screen = XScreenNumberOfScreen(parent_attributes.screen);
    std::array<int, 11> attributes{GLX_RGBA,
                                   GLX_DOUBLEBUFFER,
                                   GLX_RED_SIZE,
                                   8,
                                   GLX_GREEN_SIZE,
                                   8,
                                   GLX_BLUE_SIZE,
                                   8,
                                   GLX_DEPTH_SIZE,
                                   0,
                                   None};
    XVisualInfo* visual = glXChooseVisual(display_, screen, attributes.data());
    if (visual == nullptr) {
        error = "no double-buffered RGB visual for OpenGL";
        release();
        return;
    }
    colormap_ = XCreateColormap(display_, XRootWindow(display_, screen), visual->visual, AllocNone);
    XSetWindowAttributes set{};
    set.colormap = colormap_;
    set.background_pixel = 0;
    set.border_pixel = 0;
    set.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                     ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask |
                     FocusChangeMask | StructureNotifyMask;
    {
        x11::ErrorTrap trap(display_);
        window_ = XCreateWindow(display_, parent, 0, 0, spec_.size.width, spec_.size.height, 0,
                                visual->depth, InputOutput, visual->visual,
                                CWColormap | CWBackPixel | CWBorderPixel | CWEventMask, &set);
        if (!trap.ok()) window_ = 0;
    }
    if (window_ == 0) {
        XFree(visual);
        error = "cannot create the editor window";
        release();
        return;
    }
    XClassHint hint{};
    std::string instance_name = x11::editor_instance;
    std::string class_name = x11::editor_class;
    hint.res_name = instance_name.data();
    hint.res_class = class_name.data();
    XSetClassHint(display_, window_, &hint);

    gl_ = glXCreateContext(display_, visual, nullptr, True);
    if (gl_ == nullptr) gl_ = glXCreateContext(display_, visual, nullptr, False);
    XFree(visual);
    if (gl_ == nullptr) {
        error = "cannot create an OpenGL context";
        release();
        return;
    }

    im_ = XOpenIM(display_, nullptr, nullptr, nullptr);
    if (im_ != nullptr) {
        ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                        window_, XNFocusWindow, window_, nullptr);
    }
    keys_ = std::make_unique<x11::FocusKeys>(display_, window_, spec_.keys);
    XMapWindow(display_, window_);

    ImGuiContext* made = nullptr;
    {
        // Creating a context makes it current for a moment.
        std::lock_guard lock(imgui_mutex);
        ImGuiContext* previous = ImGui::GetCurrentContext();
        made = ImGui::CreateContext();
        ImGui::SetCurrentContext(previous);
    }
    ContextScope scope(display_, window_, gl_, made);
    imgui_ = made;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigInputTextCursorBlink = false;  // a blinking caret would need frames at its pace
    for (int k = 0; k < ImGuiKey_COUNT; ++k)
        io.KeyMap[k] = k;
    io.DisplaySize =
        ImVec2(static_cast<float>(spec_.size.width), static_cast<float>(spec_.size.height));
    // Nothing waits for the screen's refresh: frames come from the timer or the input.
    const std::string_view extensions = glXQueryExtensionsString(display_, screen);
    if (has_extension(extensions, "GLX_EXT_swap_control")) {
        using SwapEXT = void (*)(Display*, GLXDrawable, int);
        if (auto swap = reinterpret_cast<SwapEXT>(
                glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT")))) {
            swap(display_, window_, 0);
        }
    } else if (has_extension(extensions, "GLX_MESA_swap_control")) {
        using SwapMESA = int (*)(unsigned int);
        if (auto swap = reinterpret_cast<SwapMESA>(
                glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalMESA")))) {
            swap(0);
        }
    }
    imgui_backend_ = ImGui_ImplOpenGL2_Init();
    if (spec_.build) spec_.build(static_cast<float>(spec_.scale));
    XFlush(display_);
}

X11Window::~X11Window() {
    give_keys_back();
    release();
}

void X11Window::release() {
    if (imgui_ != nullptr) {
        ContextScope scope(display_, window_, gl_, imgui_);
        if (imgui_backend_) ImGui_ImplOpenGL2_Shutdown();
        scope.forget_imgui(imgui_);
        ImGui::DestroyContext(imgui_);
        imgui_ = nullptr;
    }
    keys_.reset();
    if (ic_ != nullptr) XDestroyIC(ic_);
    if (im_ != nullptr) XCloseIM(im_);
    ic_ = nullptr;
    im_ = nullptr;
    if (gl_ != nullptr) {
        if (glXGetCurrentContext() == gl_) glXMakeCurrent(display_, None, nullptr);
        glXDestroyContext(display_, gl_);
        gl_ = nullptr;
    }
    if (window_ != 0) XDestroyWindow(display_, window_);
    if (colormap_ != 0) XFreeColormap(display_, colormap_);
    window_ = 0;
    colormap_ = 0;
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
}

void X11Window::set_visible(bool visible) {
    if (visible == visible_) return;
    visible_ = visible;
    if (visible) {
        XMapWindow(display_, window_);
        pending_frames_ = std::max(pending_frames_, 1);
    } else {
        // An unmapped window loses the focus to its parent, so the keys go back while it
        // still has them, and the edit ends with the next frame.
        give_keys_back();
        lost_focus_ = true;
        XUnmapWindow(display_, window_);
    }
    XFlush(display_);
}

void X11Window::on_timer() {
    ContextScope scope(display_, window_, nullptr, imgui_);
    if (drain()) pending_frames_ = frames_after_input;
    const auto now = Clock::now();
    // While text is being typed the caret and the text follow at the timer's pace.
    const bool typing = ImGui::GetIO().WantTextInput;
    if (pending_frames_ > 0 || exposed_ || typing || now - last_frame_ >= redraw_every) {
        draw();
        if (pending_frames_ > 0) --pending_frames_;
    }
}

void X11Window::on_fd() {
    ContextScope scope(display_, window_, nullptr, imgui_);
    if (drain()) {
        // Input shows at once; the settling frames follow on the timer.
        draw();
        pending_frames_ = frames_after_input - 1;
    }
}

bool X11Window::drain() {
    bool input = false;
    while (XPending(display_) > 0) {
        XEvent event{};
        XNextEvent(display_, &event);
        if (XFilterEvent(&event, None) != False) continue;
        if (handle(event)) input = true;
    }
    return input;
}

bool X11Window::handle(XEvent& event) {
    ImGuiIO& io = ImGui::GetIO();
    switch (event.type) {
        case Expose:
            if (event.xexpose.count == 0) exposed_ = true;
            return false;
        case MapNotify:
            exposed_ = true;
            return false;
        case MotionNotify:
            io.MousePos =
                ImVec2(static_cast<float>(event.xmotion.x), static_cast<float>(event.xmotion.y));
            return true;
        case EnterNotify:
            io.MousePos = ImVec2(static_cast<float>(event.xcrossing.x),
                                 static_cast<float>(event.xcrossing.y));
            return true;
        case LeaveNotify:
            // A grab (a host menu) also sends leave events; the pointer has still left.
            io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
            return true;
        case ButtonPress:
        case ButtonRelease:
            button_event(event.xbutton, event.type == ButtonPress);
            return true;
        case KeyPress:
        case KeyRelease:
            key_event(event.xkey, event.type == KeyPress);
            return true;
        case FocusIn:
        case FocusOut: {
            const XFocusChangeEvent& focus = event.xfocus;
            // Only real changes of this window's focus count: not the pointer's passage in
            // pointer-root mode, not the focus moving within, not a grab.
            if (focus.mode == NotifyGrab || focus.mode == NotifyUngrab) return false;
            if (focus.detail == NotifyPointer || focus.detail == NotifyInferior) return false;
            if (event.type == FocusIn) {
                if (ic_ != nullptr) XSetICFocus(ic_);
                io.AddFocusEvent(true);
            } else {
                if (ic_ != nullptr) XUnsetICFocus(ic_);
                io.AddFocusEvent(false);
                lost_focus_ = true;
            }
            return true;
        }
        case MappingNotify:
            if (event.xmapping.request == MappingKeyboard ||
                event.xmapping.request == MappingModifier) {
                XRefreshKeyboardMapping(&event.xmapping);
            }
            return false;
        default:
            return false;
    }
}

void X11Window::settle_before_change(bool changed_already) {
    if (changed_already) draw();
}

void X11Window::button_event(const XButtonEvent& event, bool press) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(static_cast<float>(event.x), static_cast<float>(event.y));
    io.KeyShift = (event.state & ShiftMask) != 0;
    io.KeyCtrl = (event.state & ControlMask) != 0;
    io.KeyAlt = (event.state & Mod1Mask) != 0;
    io.KeySuper = (event.state & Mod4Mask) != 0;
    if (const auto button = x11::imgui_button(event.button)) {
        const auto index = static_cast<std::size_t>(*button);
        settle_before_change(buttons_changed_.test(index));
        io.MouseDown[index] = press;
        buttons_changed_.set(index);
        return;
    }
    if (press) {
        const x11::Wheel wheel = x11::wheel_of(event.button);
        io.MouseWheel += wheel.vertical;
        io.MouseWheelH += wheel.horizontal;
    }
}

void X11Window::key_event(XKeyEvent& event, bool press) {
    ImGuiIO& io = ImGui::GetIO();
    const KeySym keysym = XLookupKeysym(&event, 0);
    const x11::Modifiers mods = x11::modifiers_after(event.state, keysym, press);
    io.KeyShift = mods.shift;
    io.KeyCtrl = mods.ctrl;
    io.KeyAlt = mods.alt;
    io.KeySuper = mods.super;
    if (const auto key = x11::imgui_key(keysym)) {
        const auto index = static_cast<std::size_t>(*key);
        settle_before_change(keys_changed_.test(index));
        io.KeysDown[index] = press;
        keys_changed_.set(index);
    }
    if (!press || mods.ctrl) return;  // shortcuts are keys, not text
    std::array<char, 64> buffer{};
    KeySym ignored = 0;
    std::string text;
    if (ic_ != nullptr) {
        Status status = 0;
        const int n = Xutf8LookupString(ic_, &event, buffer.data(),
                                        static_cast<int>(buffer.size()) - 1, &ignored, &status);
        if ((status == XLookupChars || status == XLookupBoth) && n > 0) {
            text = x11::text_from_utf8(buffer.data(), n);
        }
    } else {
        const int n = XLookupString(&event, buffer.data(), static_cast<int>(buffer.size()) - 1,
                                    &ignored, nullptr);
        if (n > 0) text = x11::text_from_latin1(buffer.data(), n);
    }
    if (!text.empty()) io.AddInputCharactersUTF8(text.c_str());
}

void X11Window::draw() {
    const bool must_show = std::exchange(exposed_, false);
    if (!visible_) return;
    // The backend makes its font texture in the first NewFrame; later frames need GL only
    // when the picture is drawn.
    std::optional<ContextScope> gl;
    if (!shown_) gl.emplace(display_, window_, gl_, nullptr);
    ImGuiIO& io = ImGui::GetIO();
    const auto now = Clock::now();
    const double seconds = last_frame_ == Clock::time_point{}
                               ? 1.0 / 30
                               : std::chrono::duration<double>(now - last_frame_).count();
    io.DeltaTime = static_cast<float>(std::clamp(seconds, 1e-4, 1.0));
    io.DisplaySize =
        ImVec2(static_cast<float>(spec_.size.width), static_cast<float>(spec_.size.height));
    ImGui_ImplOpenGL2_NewFrame();
    ImGui::NewFrame();
    if (spec_.frame) spec_.frame(*keys_, std::exchange(lost_focus_, false));
    ImGui::Render();
    const std::uint64_t signature = draw_signature(*ImGui::GetDrawData());
    if (must_show || !shown_ || signature != shown_signature_) {
        if (!gl) gl.emplace(display_, window_, gl_, nullptr);
        glViewport(0, 0, static_cast<GLsizei>(spec_.size.width),
                   static_cast<GLsizei>(spec_.size.height));
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
        glXSwapBuffers(display_, window_);
        XFlush(display_);
        shown_ = true;
        shown_signature_ = signature;
    }
    buttons_changed_.reset();
    keys_changed_.reset();
    last_frame_ = now;
    frames_.fetch_add(1, std::memory_order_relaxed);
}

// Driven by the host's main thread.
class HostDrivenWindow final : public Window {
  public:
    explicit HostDrivenWindow(std::unique_ptr<X11Window> window) : window_(std::move(window)) {}
    void give_keys_back() override { window_->give_keys_back(); }
    void show() override { window_->set_visible(true); }
    void hide() override { window_->set_visible(false); }
    [[nodiscard]] int fd() const noexcept override { return window_->fd(); }
    void on_timer() override { window_->on_timer(); }
    void on_fd() override { window_->on_fd(); }
    [[nodiscard]] std::uint64_t native_id() const noexcept override { return window_->id(); }
    [[nodiscard]] std::uint64_t frames() const noexcept override { return window_->frames(); }

  private:
    std::unique_ptr<X11Window> window_;
};

// A thread of its own with its own connection and GL context, for hosts without a timer.
// The host's calls only set flags and wake the thread; every X and GL call happens there.
class ThreadDrivenWindow final : public Window {
  public:
    ThreadDrivenWindow() = default;
    ~ThreadDrivenWindow() override {
        stop_.store(true, std::memory_order_release);
        wake();
        if (thread_.joinable()) thread_.join();
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    bool start(WindowSpec spec, std::string& error) {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            error = "cannot make the editor thread's wake-up descriptor";
            return false;
        }
        std::promise<std::string> started;
        std::future<std::string> result = started.get_future();
        try {
            thread_ = std::thread([this, spec = std::move(spec), &started]() mutable {
                run(std::move(spec), started);
            });
        } catch (const std::system_error&) {
            error = "cannot start the editor thread";
            return false;
        }
        error = result.get();
        return error.empty();
    }

    // The thread gives the keys back itself when it closes the window, before it does.
    void give_keys_back() override {}
    void show() override {
        visible_.store(true, std::memory_order_release);
        wake();
    }
    void hide() override {
        visible_.store(false, std::memory_order_release);
        wake();
    }
    [[nodiscard]] int fd() const noexcept override { return -1; }
    void on_timer() override {}
    void on_fd() override {}
    [[nodiscard]] std::uint64_t native_id() const noexcept override {
        return id_.load(std::memory_order_acquire);
    }
    [[nodiscard]] std::uint64_t frames() const noexcept override {
        return frames_.load(std::memory_order_relaxed);
    }

  private:
    void wake() noexcept {
        if (wake_fd_ < 0) return;
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }

    void run(WindowSpec spec, std::promise<std::string>& started) {
        std::string error;
        X11Window window(std::move(spec), error);
        if (!window.ok()) {
            started.set_value(error.empty() ? "cannot open the editor window" : error);
            return;
        }
        id_.store(window.id(), std::memory_order_release);
        started.set_value({});
        std::array<pollfd, 2> fds{pollfd{window.fd(), POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
        auto next_tick = Clock::now();
        while (!stop_.load(std::memory_order_acquire)) {
            window.set_visible(visible_.load(std::memory_order_acquire));
            const auto now = Clock::now();
            if (now >= next_tick) {
                window.on_timer();
                next_tick = now + std::chrono::milliseconds(own_thread_tick_ms);
            }
            frames_.store(window.frames(), std::memory_order_relaxed);
            // Rounded up: a wait cut down to 0 ms would spin until the tick.
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
            fds[0].revents = 0;
            fds[1].revents = 0;
            const int ready = ::poll(fds.data(), fds.size(),
                                     static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
            if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd_, &count, sizeof count);
            }
            if (ready > 0 && (fds[0].revents & POLLIN) != 0) window.on_fd();
        }
        window.give_keys_back();
    }

    std::thread thread_;
    int wake_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> visible_{true};
    std::atomic<std::uint64_t> id_{0};
    std::atomic<std::uint64_t> frames_{0};
};

// The Xft.dpi value of the resource text, or nothing.
std::optional<double> xft_dpi(std::string_view resources) {
    constexpr std::string_view key = "Xft.dpi:";
    std::size_t at = 0;
    while ((at = resources.find(key, at)) != std::string_view::npos) {
        if (at == 0 || resources[at - 1] == '\n') {
            std::string value(resources.substr(at + key.size(), 32));
            char* end = nullptr;
            const double dpi = std::strtod(value.c_str(), &end);
            if (end != value.c_str() && std::isfinite(dpi) && dpi > 0) return dpi;
        }
        at += key.size();
    }
    return std::nullopt;
}

}  // namespace

double system_scale() {
    static const double scale = [] {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) return 1.0;
        double factor = 1.0;
        if (const char* resources = XResourceManagerString(display)) {
            if (const auto dpi = xft_dpi(resources)) {
                factor = std::clamp(std::round(*dpi / 96.0 * 4.0) / 4.0, 1.0, 4.0);
            }
        }
        XCloseDisplay(display);
        return factor;
    }();
    return scale;
}

std::unique_ptr<Window> open_window(WindowSpec spec, Drive drive, std::string& error) {
    if (drive == Drive::own_thread) {
        auto window = std::make_unique<ThreadDrivenWindow>();
        if (!window->start(std::move(spec), error)) return nullptr;
        return window;
    }
    auto window = std::make_unique<X11Window>(std::move(spec), error);
    if (!window->ok()) return nullptr;
    return std::make_unique<HostDrivenWindow>(std::move(window));
}

}  // namespace corvellink::plugin::editor::platform
