// The framework's "clap.gui" against a scripted view and a host with timers and fd watches:
// what reaches the view and its window, who drives the window, and that the host lets go of
// its timer and fd before the window goes. No windowing system is needed.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "clap_test_host.hpp"
#include "corvellink_plugin/clap/ext/gui.hpp"
#include "corvellink_plugin/clap/ext/host_support.hpp"
#include "framework/instance.hpp"
#include "framework/plugin_shell.hpp"
#include "framework/view.hpp"

namespace corvellink::plugin::test {
namespace {

const clap::PluginDescriptor gui_descriptor{clap::version, "test.gui", "Gui",  "", "", "", "",
                                            "1",           "",         nullptr};

// Everything the host, the view and its windows were asked, in order.
using Events = std::vector<std::string>;

// What the scripted view does and was told.
struct ViewScript {
    Events* events = nullptr;
    ViewSize pixels{400, 300};
    int window_fd = 17;
    bool refuse_open = false;
    bool throw_in_open = false;
    ViewParent last_parent;
    ViewDrive last_drive = ViewDrive::host;
    float last_scale = 0;
    int views_made = 0;
};

class ScriptedWindow final : public ViewWindow {
  public:
    explicit ScriptedWindow(ViewScript& script) : script_(script) {}
    ~ScriptedWindow() override { script_.events->push_back("window closed"); }
    ScriptedWindow(const ScriptedWindow&) = delete;
    ScriptedWindow& operator=(const ScriptedWindow&) = delete;

    void show() override { script_.events->push_back("show"); }
    void hide() override { script_.events->push_back("hide"); }
    [[nodiscard]] int fd() const noexcept override { return script_.window_fd; }
    void on_timer() override { script_.events->push_back("window timer"); }
    void on_fd() override { script_.events->push_back("window fd"); }

  private:
    ViewScript& script_;
};

class ScriptedView final : public View {
  public:
    explicit ScriptedView(ViewScript& script) : script_(script) {}

    bool set_scale_factor(float factor) override {
        script_.last_scale = factor;
        return factor > 0;
    }
    [[nodiscard]] ViewSize pixel_size() const override { return script_.pixels; }
    [[nodiscard]] std::unique_ptr<ViewWindow> open(ViewParent parent, ViewDrive drive,
                                                   std::string& error) override {
        script_.last_parent = parent;
        script_.last_drive = drive;
        if (script_.throw_in_open) throw std::runtime_error("scripted open failure");
        if (script_.refuse_open) {
            error = "scripted refusal";
            return nullptr;
        }
        script_.events->push_back("window opened");
        return std::make_unique<ScriptedWindow>(script_);
    }

  private:
    ViewScript& script_;
};

// An instance that does nothing but hand out its view, or none.
class ViewInstance final : public Instance {
  public:
    ViewInstance(ViewScript& script, bool has_view, ViewSize size)
        : script_(script), has_view_(has_view), size_(size) {}

    void initialize(const BufferConfig&) override {}
    void stop() override {}
    void reset() noexcept override {}
    void process(std::span<float* const>, std::uint32_t) noexcept override {}
    bool save_state(StateWriter&) override { return true; }
    bool load_state(StateReader&) override { return true; }
    std::shared_ptr<View> make_editor() override {
        if (!has_view_) return nullptr;
        ++script_.views_made;
        return std::make_shared<ScriptedView>(script_);
    }
    [[nodiscard]] ViewSize view_size() const noexcept override { return size_; }

  private:
    ViewScript& script_;
    bool has_view_;
    ViewSize size_;
};

// A host whose timer and fd services record every call, offered as the test says.
class TimerHost {
  public:
    TimerHost(Events& events, bool offer_timer, bool offer_fd)
        : events_(events),
          offer_timer_(offer_timer),
          offer_fd_(offer_fd),
          host_(corvellink::test::clap_host_record(this, "timer host", "tests", &extension)) {}
    TimerHost(const TimerHost&) = delete;
    TimerHost& operator=(const TimerHost&) = delete;

    [[nodiscard]] const clap::Host* host() const { return &host_; }
    static constexpr clap::Id timer_id = 7;

  private:
    static TimerHost& self(const clap::Host* h) { return *static_cast<TimerHost*>(h->host_data); }
    static const void* extension(const clap::Host* h, const char* id) {
        if (std::strcmp(id, clap::ext_timer_support) == 0 && self(h).offer_timer_) return &timers;
        if (std::strcmp(id, clap::ext_posix_fd_support) == 0 && self(h).offer_fd_) return &fds;
        return nullptr;
    }

    static const clap::HostTimerSupport timers;
    static const clap::HostPosixFdSupport fds;

    Events& events_;
    bool offer_timer_;
    bool offer_fd_;
    clap::Host host_;
};

const clap::HostTimerSupport TimerHost::timers{
    [](const clap::Host* h, std::uint32_t period_ms, clap::Id* id) {
        self(h).events_.push_back("timer registered " + std::to_string(period_ms));
        *id = timer_id;
        return true;
    },
    [](const clap::Host* h, clap::Id id) {
        self(h).events_.push_back("timer unregistered " + std::to_string(id));
        return true;
    }};
const clap::HostPosixFdSupport TimerHost::fds{
    [](const clap::Host* h, int fd, clap::PosixFdFlags flags) {
        self(h).events_.push_back("fd registered " + std::to_string(fd) + " flags " +
                                  std::to_string(flags));
        return true;
    },
    [](const clap::Host*, int, clap::PosixFdFlags) { return true; },
    [](const clap::Host* h, int fd) {
        self(h).events_.push_back("fd unregistered " + std::to_string(fd));
        return true;
    }};

struct GuiSetup {
    bool offer_timer = true;
    bool offer_fd = true;
    bool has_view = true;
    ViewSize view_size{380, 244};
};

class GuiShellTest : public ::testing::Test {
  protected:
    void make(const GuiSetup& setup) {
        script.events = &events;
        host = std::make_unique<TimerHost>(events, setup.offer_timer, setup.offer_fd);
        plugin = PluginShell::create(
            &gui_descriptor, host->host(),
            std::make_unique<ViewInstance>(script, setup.has_view, setup.view_size), {2, "s", "S"});
        ASSERT_NE(plugin, nullptr);
        ASSERT_TRUE(plugin->init(plugin));
        gui = static_cast<const clap::PluginGui*>(plugin->get_extension(plugin, clap::ext_gui));
        timer = static_cast<const clap::PluginTimerSupport*>(
            plugin->get_extension(plugin, clap::ext_timer_support));
        fd = static_cast<const clap::PluginPosixFdSupport*>(
            plugin->get_extension(plugin, clap::ext_posix_fd_support));
        ASSERT_TRUE(gui && timer && fd);
    }
    void TearDown() override {
        if (plugin != nullptr) plugin->destroy(plugin);
    }
    bool attach(std::uint64_t parent) const {
        const clap::Window window{clap::window_api_x11, {.x11 = parent}};
        return gui->set_parent(plugin, &window);
    }

    Events events;
    ViewScript script;
    std::unique_ptr<TimerHost> host;
    const clap::Plugin* plugin = nullptr;
    const clap::PluginGui* gui = nullptr;
    const clap::PluginTimerSupport* timer = nullptr;
    const clap::PluginPosixFdSupport* fd = nullptr;
};

// The hints carry the instance's size before any view exists, and so does an instance
// without a view, which offers no GUI.
TEST_F(GuiShellTest, HintsComeFromTheInstanceAndNoViewMeansNoGui) {
    struct Case {
        bool has_view;
        ViewSize view_size;
        bool created;
    };
    for (const Case c : {Case{true, {380, 244}, true}, Case{false, {16, 9}, false}}) {
        make({.has_view = c.has_view, .view_size = c.view_size});
        clap::GuiResizeHints hints{true, true, true, 0, 0};
        ASSERT_TRUE(gui->get_resize_hints(plugin, &hints));
        EXPECT_FALSE(hints.can_resize_horizontally || hints.can_resize_vertically ||
                     hints.preserve_aspect_ratio);
        EXPECT_EQ(hints.aspect_ratio_width, c.view_size.width);
        EXPECT_EQ(hints.aspect_ratio_height, c.view_size.height);
        EXPECT_EQ(script.views_made, 0) << "the hints need no view";
        EXPECT_EQ(gui->create(plugin, clap::window_api_x11, false), c.created);
        EXPECT_EQ(script.views_made, c.created ? 1 : 0);
        std::uint32_t w = 0;
        std::uint32_t h = 0;
        EXPECT_EQ(gui->get_size(plugin, &w, &h), c.created);
        EXPECT_EQ(attach(0x40), c.created);
        plugin->destroy(plugin);
        plugin = nullptr;
        script = {};
    }
}

// With the host's timer and fd: the view's size and scale, the window driven by the host,
// its timer and fd calls forwarded only when they are the window's, and on destroy the host
// lets go of both before the window closes. The view is kept for the next create.
TEST_F(GuiShellTest, HostDrivenWindowGetsTheHostsCallsAndClosesLast) {
    make({});
    ASSERT_TRUE(gui->create(plugin, clap::window_api_x11, false));
    EXPECT_TRUE(gui->set_scale(plugin, 1.5));
    EXPECT_FLOAT_EQ(script.last_scale, 1.5f);
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    ASSERT_TRUE(gui->get_size(plugin, &w, &h));
    EXPECT_EQ(w, 400u);
    EXPECT_EQ(h, 300u);
    EXPECT_TRUE(gui->set_size(plugin, 400, 300));
    EXPECT_FALSE(gui->set_size(plugin, 380, 244));
    EXPECT_FALSE(gui->show(plugin)) << "no window yet";

    ASSERT_TRUE(attach(0x1234));
    EXPECT_EQ(script.last_parent.x11, 0x1234u);
    EXPECT_EQ(script.last_drive, ViewDrive::host);
    EXPECT_FALSE(attach(0x1234)) << "one window at a time";
    EXPECT_TRUE(gui->show(plugin));
    EXPECT_TRUE(gui->hide(plugin));

    timer->on_timer(plugin, TimerHost::timer_id);
    timer->on_timer(plugin, TimerHost::timer_id + 1);
    fd->on_fd(plugin, script.window_fd, clap::posix_fd_read);
    fd->on_fd(plugin, script.window_fd, clap::posix_fd_error);
    fd->on_fd(plugin, script.window_fd, clap::posix_fd_write);
    fd->on_fd(plugin, script.window_fd + 1, clap::posix_fd_read);

    gui->destroy(plugin);
    const Events expected{"timer registered 33",
                          "window opened",
                          "fd registered 17 flags 1",
                          "show",
                          "hide",
                          "window timer",
                          "window fd",
                          "window fd",
                          "fd unregistered 17",
                          "timer unregistered 7",
                          "window closed"};
    EXPECT_EQ(events, expected);

    events.clear();
    ASSERT_TRUE(gui->create(plugin, clap::window_api_x11, false));
    EXPECT_EQ(script.views_made, 1);
    ASSERT_TRUE(attach(0x1234));
    plugin->destroy(plugin);  // the window closes with the plug-in
    plugin = nullptr;
    EXPECT_EQ(events.back(), "window closed");
}

// Who drives the window: the host's timer when there is one, the window's own thread when
// not; the fd is watched only beside the host's timer, and only when the window has one.
TEST_F(GuiShellTest, TheWindowIsDrivenByTheHostsTimerOrByItself) {
    struct Case {
        bool offer_timer;
        bool offer_fd;
        int window_fd;
        ViewDrive drive;
        Events events;
    };
    const Case cases[] = {
        {true,
         true,
         17,
         ViewDrive::host,
         {"timer registered 33", "window opened", "fd registered 17 flags 1"}},
        {true, false, 17, ViewDrive::host, {"timer registered 33", "window opened"}},
        {true, true, -1, ViewDrive::host, {"timer registered 33", "window opened"}},
        {false, true, 17, ViewDrive::own_thread, {"window opened"}},
    };
    for (const Case& c : cases) {
        make({.offer_timer = c.offer_timer, .offer_fd = c.offer_fd});
        script.window_fd = c.window_fd;
        ASSERT_TRUE(gui->create(plugin, clap::window_api_x11, false));
        ASSERT_TRUE(attach(0x99));
        EXPECT_EQ(script.last_drive, c.drive) << c.offer_timer;
        EXPECT_EQ(events, c.events) << c.offer_timer << c.offer_fd << c.window_fd;
        plugin->destroy(plugin);
        plugin = nullptr;
        events.clear();
        script = {};
    }
}

// A window the view refuses or fails to open leaves no timer behind, and a later attempt
// may succeed.
TEST_F(GuiShellTest, AFailedOpenGivesTheTimerBack) {
    for (const bool throws : {false, true}) {
        make({});
        ASSERT_TRUE(gui->create(plugin, clap::window_api_x11, false));
        script.refuse_open = !throws;
        script.throw_in_open = throws;
        EXPECT_FALSE(attach(0x55)) << throws;
        EXPECT_EQ(events, (Events{"timer registered 33", "timer unregistered 7"})) << throws;
        EXPECT_FALSE(gui->show(plugin));
        script.refuse_open = false;
        script.throw_in_open = false;
        EXPECT_TRUE(attach(0x55)) << throws;
        plugin->destroy(plugin);
        plugin = nullptr;
        events.clear();
        script = {};
    }
}

}  // namespace
}  // namespace corvellink::plugin::test
