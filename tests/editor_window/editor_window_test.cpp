// The editor window of the built plug-in, embedded the way a host embeds it: through
// "clap.gui" into a window of a private X server, driven by the host's timer and fd watch
// (or by the plug-in's own thread when the host offers neither), with scripted input.

#include <arpa/inet.h>
#include <gtest/gtest.h>
// After gtest: X11 defines macros (None, Bool) that gtest uses as names.
#include <X11/keysym.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "corvellink/wire.hpp"
#include "corvellink_host/audio_thread.hpp"
#include "corvellink_host/gui_host.hpp"
#include "corvellink_host/hosted_plugin.hpp"
#include "corvellink_host/plugin_file.hpp"
#include "corvellink_host/plugin_library.hpp"
#include "corvellink_host/signal.hpp"
#include "corvellink_host/state_json.hpp"
#include "corvellink_host/vst3_editor.hpp"
#include "descriptors.hpp"
#include "editor_layout.hpp"
#include "peer.hpp"
#include "shared_listener.hpp"
#include "x_probe.hpp"
#include "x_server.hpp"

namespace corvellink::editor_test {
namespace {

using namespace std::chrono_literals;
using host::AudioSettings;
using host::AudioThread;
using host::GuiHost;
using host::HostedPlugin;
using host::HostOptions;
using host::ParentWindow;
using host::PluginLibrary;
using host::SilenceSource;

const std::string stereo_id = std::string(CORVELLINK_ID_PREFIX) + ".corvellink";
constexpr unsigned long slot_background = 0x303030;

HostOptions quiet(bool timers = true) {
    HostOptions options;
    options.print_log = false;
    options.offer_timers = timers;
    return options;
}

// Pixels that differ from the slot's own background: the editor drew there.
std::size_t drawn(const std::vector<std::uint32_t>& pixels) {
    std::size_t n = 0;
    for (const std::uint32_t p : pixels)
        n += p != slot_background && p != 0 ? 1 : 0;
    return n;
}

std::size_t rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class EditorWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (start_x_server()) library = std::make_unique<PluginLibrary>(CORVELLINK_CLAP_PATH);
    }
    static void TearDownTestSuite() { library.reset(); }

    void SetUp() override { CORVELLINK_NEED_X(); }

    static std::unique_ptr<HostedPlugin> make(bool timers = true) {
        auto p = std::make_unique<HostedPlugin>(*library, stereo_id, quiet(timers));
        p->set_network("lo");
        return p;
    }

    // The host's main loop for `duration`.
    static void pump(ParentWindow& parent, std::vector<GuiHost*> editors,
                     std::chrono::milliseconds duration) {
        host::run_gui_loop(parent, editors, duration);
    }

    static inline std::unique_ptr<PluginLibrary> library;
};

TEST_F(EditorWindow, GuiOffersEmbeddedX11Only) {
    auto p = make();
    const auto* gui = static_cast<const clap::PluginGui*>(p->extension(clap::ext_gui));
    ASSERT_NE(gui, nullptr);
    const clap::Plugin* plugin = p->plugin();
    EXPECT_TRUE(gui->is_api_supported(plugin, clap::window_api_x11, false));
    for (const char* api : {clap::window_api_x11, clap::window_api_wayland, clap::window_api_win32,
                            clap::window_api_cocoa}) {
        EXPECT_FALSE(gui->is_api_supported(plugin, api, true)) << api;
        EXPECT_FALSE(gui->create(plugin, api, true)) << api;
    }
    EXPECT_FALSE(gui->is_api_supported(plugin, clap::window_api_wayland, false));
    EXPECT_FALSE(gui->create(plugin, clap::window_api_wayland, false));
    const char* api = nullptr;
    bool floating = true;
    ASSERT_TRUE(gui->get_preferred_api(plugin, &api, &floating));
    EXPECT_STREQ(api, clap::window_api_x11);
    EXPECT_FALSE(floating);

    // Nothing that needs a window works before create.
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    EXPECT_FALSE(gui->get_size(plugin, &w, &h));
    EXPECT_FALSE(gui->set_scale(plugin, 2.0));
    EXPECT_FALSE(gui->adjust_size(plugin, &w, &h));

    ASSERT_TRUE(gui->create(plugin, clap::window_api_x11, false));
    EXPECT_FALSE(gui->create(plugin, clap::window_api_x11, false));  // once
    // A fixed size, said both ways: no resizing, and hints that agree (a host that is told
    // nothing here complains each time it opens the editor).
    EXPECT_FALSE(gui->can_resize(plugin));
    clap::GuiResizeHints hints{true, true, true, 0, 0};
    ASSERT_TRUE(gui->get_resize_hints(plugin, &hints));
    EXPECT_FALSE(hints.can_resize_horizontally);
    EXPECT_FALSE(hints.can_resize_vertically);
    EXPECT_FALSE(hints.preserve_aspect_ratio);
    EXPECT_EQ(hints.aspect_ratio_width, width);
    EXPECT_EQ(hints.aspect_ratio_height, height);
    EXPECT_FALSE(gui->get_resize_hints(plugin, nullptr));
    ASSERT_TRUE(gui->get_size(plugin, &w, &h));
    EXPECT_EQ(w, width);  // Xvfb names no Xft.dpi: scale 1
    EXPECT_EQ(h, height);
    for (const double bad : {0.0, -1.0, std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(gui->set_scale(plugin, bad)) << bad;
    }
    ASSERT_TRUE(gui->set_scale(plugin, 2.0));
    ASSERT_TRUE(gui->get_size(plugin, &w, &h));
    EXPECT_EQ(w, 2 * width);
    EXPECT_EQ(h, 2 * height);
    EXPECT_TRUE(gui->set_size(plugin, 2 * width, 2 * height));
    EXPECT_FALSE(gui->set_size(plugin, width, height));
    std::uint32_t aw = 100;
    std::uint32_t ah = 100;
    EXPECT_TRUE(gui->adjust_size(plugin, &aw, &ah));
    EXPECT_EQ(aw, 2 * width);
    EXPECT_EQ(ah, 2 * height);
    // What adjust_size answers, set_size takes; the scale does not change the hints.
    EXPECT_TRUE(gui->set_size(plugin, aw, ah));
    EXPECT_FALSE(gui->adjust_size(plugin, nullptr, &ah));
    hints = {true, true, true, 0, 0};
    ASSERT_TRUE(gui->get_resize_hints(plugin, &hints));
    EXPECT_FALSE(hints.can_resize_horizontally || hints.can_resize_vertically ||
                 hints.preserve_aspect_ratio);

    // A parent that does not exist is refused without harm; no timer stays behind.
    const clap::Window missing{clap::window_api_x11, {.x11 = 0x7ffffff0UL}};
    EXPECT_FALSE(gui->set_parent(plugin, &missing));
    EXPECT_TRUE(p->host().timers().empty());
    EXPECT_FALSE(gui->show(plugin));

    ParentWindow parent(2 * width, 2 * height, "scale");
    const clap::Window window{clap::window_api_x11,
                              {.x11 = static_cast<unsigned long>(parent.id())}};
    ASSERT_TRUE(gui->set_parent(plugin, &window));
    EXPECT_FALSE(gui->set_parent(plugin, &window));  // one window at a time
    EXPECT_FALSE(gui->set_scale(plugin, 1.0));       // not while open
    EXPECT_EQ(p->host().timers().size(), 1U);
    ASSERT_EQ(p->host().fds().size(), 1U);
    EXPECT_TRUE(gui->show(plugin));
    EXPECT_TRUE(gui->hide(plugin));
    gui->destroy(plugin);
    EXPECT_TRUE(p->host().timers().empty());
    EXPECT_TRUE(p->host().fds().empty());
    EXPECT_TRUE(p->violations().empty()) << p->violations().describe();
}

// Two instances, each with its editor open in one half of a parent window.
struct TwoEditors {
    TwoEditors(std::unique_ptr<HostedPlugin> first, std::unique_ptr<HostedPlugin> second,
               const char* title)
        : a(std::move(first)),
          b(std::move(second)),
          parent(2 * width, height, title),
          slots{parent.add_slot(0, 0, width, height),
                parent.add_slot(static_cast<int>(width), 0, width, height)},
          ga(*a),
          gb(*b) {}

    // Opens both; false (with the reason in `error`) when either fails.
    bool open(std::string& error) {
        return ga.open(slots[0], std::nullopt, error) && gb.open(slots[1], std::nullopt, error);
    }

    std::unique_ptr<HostedPlugin> a;
    std::unique_ptr<HostedPlugin> b;
    ParentWindow parent;
    std::uint64_t slots[2];
    GuiHost ga;
    GuiHost gb;
};

TEST_F(EditorWindow, TwoInstancesDrawAtOnce) {
    TwoEditors two(make(), make(), "two");
    auto& [a, b, parent, slots, ga, gb] = two;
    std::string error;
    ASSERT_TRUE(two.open(error)) << error;
    pump(parent, {&ga, &gb}, 600ms);

    Probe probe;
    for (const std::uint64_t slot : slots) {
        const auto pixels = probe.pixels(slot, width, height);
        ASSERT_EQ(pixels.size(), std::size_t{width} * height);
        // The panel fills the window and text sits on it.
        EXPECT_GT(drawn(pixels), pixels.size() / 2) << "slot " << slot;
    }
    EXPECT_TRUE(parent.save_png(::testing::TempDir() + "two_editors.png"));
    ga.close();
    gb.close();
    EXPECT_TRUE(a->violations().empty()) << a->violations().describe();
    EXPECT_TRUE(b->violations().empty()) << b->violations().describe();
}

// A host without timers: each editor's own thread opens its connection and draws; two of
// them take turns with Dear ImGui's one current context.
TEST_F(EditorWindow, WithoutHostTimersOwnThreadsDraw) {
    TwoEditors two(make(/*timers=*/false), make(/*timers=*/false), "own threads");
    auto& [a, b, parent, slots, ga, gb] = two;
    std::string error;
    ASSERT_TRUE(two.open(error)) << error;
    EXPECT_TRUE(a->host().timers().empty());
    EXPECT_TRUE(a->host().fds().empty());
    Probe probe;
    const std::size_t half = std::size_t{width} * height / 2;
    const auto both_drawn = [&] {
        return drawn(probe.pixels(slots[0], width, height)) > half &&
               drawn(probe.pixels(slots[1], width, height)) > half;
    };
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until && !both_drawn()) {
        parent.pump();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(both_drawn());
    ga.close();
    gb.close();
    EXPECT_EQ(probe.child_of(slots[0]), 0U);
    EXPECT_EQ(probe.child_of(slots[1]), 0U);
    EXPECT_TRUE(a->violations().empty()) << a->violations().describe();
    EXPECT_TRUE(b->violations().empty()) << b->violations().describe();
}

// Opening and closing many times leaves no memory, descriptors or windows behind.
TEST_F(EditorWindow, OpenAndCloseFiftyTimesLeavesNothingBehind) {
    auto p = make();
    ParentWindow parent(width, height, "cycles");
    Probe probe;
    const auto cycle = [&] {
        GuiHost g(*p);
        std::string error;
        ASSERT_TRUE(g.open(parent.id(), std::nullopt, error)) << error;
        pump(parent, {&g}, 80ms);  // a couple of timer ticks: drawn at least once
        g.close();
    };
    for (int i = 0; i < 3; ++i)
        cycle();  // the GL driver's and font's one-time allocations
    const std::size_t fds = test::open_descriptors();
    const std::size_t heap = ::mallinfo2().uordblks;
    const std::size_t rss = rss_bytes();
    for (int i = 0; i < 50; ++i)
        cycle();
    EXPECT_EQ(test::open_descriptors(), fds);
    const std::size_t heap_after = ::mallinfo2().uordblks;
    // One window's own memory (contexts, atlas, GL objects) is several megabytes; a leak of
    // it per cycle would show fifty times over.
    EXPECT_LT(heap_after, heap + 1024 * 1024) << "heap " << heap << " -> " << heap_after;
    // The server handles the closed connection's last requests in its own time, and the GL
    // driver's threads give their memory back as they end; on a busy machine both lag, so
    // both are waited for (a leak never shrinks).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Beside other tests the memory of each editor thread's allocator arena and of the GL
    // driver's threads has stayed resident up to 14 MB above the start; a window leaked per
    // cycle would be fifty times several megabytes (the heap check above is the exact one).
    const std::size_t rss_bound = rss + 32 * 1024 * 1024;
#else
    // The sanitizers keep freed memory aside and map shadow memory for new addresses, so
    // resident memory grows under them.
    const std::size_t rss_bound = SIZE_MAX;
#endif
    std::size_t rss_after = rss_bytes();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((probe.child_of(parent.id()) != 0 || rss_after >= rss_bound) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        rss_after = rss_bytes();
    }
    EXPECT_LT(rss_after, rss_bound) << "rss " << rss << " -> " << rss_after;
    EXPECT_EQ(probe.child_of(parent.id()), 0U) << "an editor window stayed";
    EXPECT_TRUE(p->violations().empty()) << p->violations().describe();
}

// Beacons on 127.0.0.1:27415, where the plug-in announces itself on the network "lo".
class BeaconListener {
  public:
    BeaconListener()
        : fd_(corvellink::test::bind_shared_loopback(27415, std::chrono::milliseconds(100))) {}
    ~BeaconListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    BeaconListener(const BeaconListener&) = delete;
    BeaconListener& operator=(const BeaconListener&) = delete;

    [[nodiscard]] bool bound() const { return fd_ >= 0; }

    // Waits for a beacon whose name is `name`, while `pump` keeps the host's loop going.
    template <class Pump>
    std::optional<wire::Beacon> heard_name(const std::string& name,
                                           std::chrono::milliseconds within, Pump&& pump) {
        const auto until = std::chrono::steady_clock::now() + within;
        std::vector<std::uint8_t> buffer(wire::max_datagram);
        while (std::chrono::steady_clock::now() < until) {
            pump();
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) continue;
            const auto packet = wire::decode(
                std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
            if (!packet) continue;
            const auto* control = std::get_if<wire::Control>(&*packet);
            const auto* beacon = control != nullptr ? std::get_if<wire::Beacon>(control) : nullptr;
            if (beacon != nullptr && beacon->name.as_str() == name) return *beacon;
        }
        return std::nullopt;
    }

  private:
    int fd_;
};

// The host's audio thread playing silence through `p` (activated at 48 kHz for 512-frame
// blocks) until stop().
class SilencePlayer {
  public:
    explicit SilencePlayer(host::HostedInstance& p) {
        AudioSettings settings;
        settings.rate = 48000;
        settings.blocks = {512};
        audio_.start({&p}, settings, silence_);
    }
    void stop() {
        audio_.request_stop();
        audio_.join();
    }

  private:
    SilenceSource silence_;  // before the thread, so that it outlives it
    AudioThread audio_;
};

// A host window: the editor's slot, and beside it a field of the host's own that holds the
// X input focus.
struct HostWindow {
    HostWindow(const char* title, Probe& probe)
        : parent(width + 40, height, title),
          slot(parent.add_slot(0, 0, width, height)),
          host_field(parent.add_slot(static_cast<int>(width), 0, 40, 40)) {
        probe.set_focus(host_field);
    }
    ParentWindow parent;
    std::uint64_t slot;
    std::uint64_t host_field;
};

std::string saved_field(HostedPlugin& p, const std::string& key) {
    const auto state = p.save_state();
    if (!state) return {};
    return host::state_field(*state, key).value_or("");
}

// Scripted input on a running instance: clicking the name field takes the X input focus
// from the host's focused window; the typed name (with a tab and a line feed in it) is
// stored cleaned and the link's beacons carry it; clicking elsewhere in the editor ends the
// edit and hands the focus back; choosing a latency entry changes the leeway.
TEST_F(EditorWindow, ScriptedInputRenamesAndSetsLatency) {
    BeaconListener beacons;
    ASSERT_TRUE(beacons.bound());
    auto p = make();
    ASSERT_TRUE(p->activate(48000, 1, 512));
    SilencePlayer audio(*p);

    Probe probe;
    HostWindow w("scripted", probe);
    GuiHost g(*p);
    std::string error;
    ASSERT_TRUE(g.open(w.slot, std::nullopt, error)) << error;
    const auto loop = [&](std::chrono::milliseconds d) { pump(w.parent, {&g}, d); };
    loop(300ms);
    const std::uint64_t editor = probe.child_of(w.slot);
    ASSERT_NE(editor, 0U);

    probe.click(editor, name_x, name_y);
    loop(300ms);
    EXPECT_EQ(probe.focus(), editor) << "the name field did not take the keys";
    probe.press_with_ctrl(XK_a);  // the default name, deleted: the field stays empty
    loop(100ms);
    probe.press(XK_BackSpace);
    loop(100ms);
    probe.type("Desk\tA\nB");
    loop(300ms);
    probe.click(editor, empty_x, empty_y);
    loop(300ms);
    EXPECT_EQ(probe.focus(), w.host_field) << "the keys were not handed back";

    // Tab and line feed never reach the name; the rest is stored and announced.
    EXPECT_EQ(saved_field(*p, "name"), "\"DeskAB\"");
    const auto beacon = beacons.heard_name("DeskAB", 4000ms, [&] { loop(20ms); });
    ASSERT_TRUE(beacon.has_value());

    // Escape ends an edit with the name from before it, announced again.
    probe.click(editor, name_x, name_y);  // the cursor lands after the short name
    loop(300ms);
    probe.type("zz");
    ASSERT_TRUE(beacons.heard_name("DeskABzz", 4000ms, [&] { loop(20ms); }).has_value());
    probe.press(XK_Escape);
    loop(300ms);
    EXPECT_EQ(probe.focus(), w.host_field) << "Escape did not hand the keys back";
    EXPECT_EQ(saved_field(*p, "name"), "\"DeskAB\"");
    EXPECT_TRUE(beacons.heard_name("DeskAB", 4000ms, [&] { loop(20ms); }).has_value());

    // A sender holds the link and hears the latency the list sets.
    test::Peer sender;
    sender.send(wire::Control{wire::Hold{7, 1, wire::Name("editor test"), 0, 0}},
                net::Endpoint{net::loopback, beacon->port});
    ASSERT_TRUE(sender.receive_control<wire::Granted>(3s).has_value());
    EXPECT_EQ(saved_field(*p, "leeway_us"), "1000");
    probe.click(editor, 200, 122);  // opens the latency list below its box
    loop(300ms);
    EXPECT_TRUE(w.parent.save_png(::testing::TempDir() + "latency_list.png"));
    probe.click(editor, 150, 207);  // its "1.5 ms" entry, two below the selected 1 ms
    loop(300ms);
    EXPECT_EQ(saved_field(*p, "leeway_us"), "1500");
    const auto report = sender.receive_until(
        [](const test::Received& r) {
            const auto* rep = r.control<wire::Report>();
            return rep != nullptr && rep->leeway == 72;  // 1.5 ms at 48 kHz
        },
        3s);
    EXPECT_TRUE(report.has_value()) << "no report of the new leeway";
    g.close();
    audio.stop();
    p->deactivate();
    EXPECT_TRUE(p->violations().empty()) << p->violations().describe();
}

// Editors side by side in one host window, with a small window of the host's own that holds
// the X input focus at the start (a host's text field).
class Embedded {
  public:
    Embedded(std::vector<HostedPlugin*> plugins, Probe& probe)
        : parent_(static_cast<std::uint32_t>(plugins.size()) * width + 80, height, "focus") {
        host_field = parent_.add_slot(static_cast<int>(plugins.size() * width), 0, 40, 40);
        other_field = parent_.add_slot(static_cast<int>(plugins.size() * width) + 40, 0, 40, 40);
        probe.set_focus(host_field);
        int x = 0;
        for (HostedPlugin* p : plugins) {
            const std::uint64_t slot = parent_.add_slot(x, 0, width, height);
            x += static_cast<int>(width);
            guis_.push_back(std::make_unique<GuiHost>(*p));
            std::string error;
            EXPECT_TRUE(guis_.back()->open(slot, std::nullopt, error)) << error;
            list_.push_back(guis_.back().get());
            slots_.push_back(slot);
        }
        loop(300ms);
        for (const std::uint64_t slot : slots_)
            editors.push_back(probe.child_of(slot));
    }
    void loop(std::chrono::milliseconds d) { host::run_gui_loop(parent_, list_, d); }
    void close(std::size_t i) { guis_[i]->close(); }
    // Clicks editor i at (x, y) and lets the host's loop run long enough to show it.
    void click(Probe& probe, std::size_t i, int x, int y) {
        probe.click(editors[i], x, y);
        loop(300ms);
    }

    std::uint64_t host_field = 0;
    std::uint64_t other_field = 0;
    std::vector<std::uint64_t> editors;

  private:
    ParentWindow parent_;
    std::vector<std::unique_ptr<GuiHost>> guis_;
    std::vector<GuiHost*> list_;
    std::vector<std::uint64_t> slots_;
};

// Closing the editor while a name is being typed hands the keys back first.
TEST_F(EditorWindow, ClosingWhileTypingGivesTheKeysBack) {
    auto p = make();
    Probe probe;
    Embedded e({p.get()}, probe);
    e.click(probe, 0, name_x, name_y);
    ASSERT_EQ(probe.focus(), e.editors[0]);
    e.close(0);
    EXPECT_EQ(probe.focus(), e.host_field);
}

// The user moves the focus elsewhere in the host while typing: the edit ends, and the
// host's choice stands when the editor is clicked again.
TEST_F(EditorWindow, FocusMovedByTheHostEndsTheEditAndStands) {
    auto p = make();
    Probe probe;
    Embedded e({p.get()}, probe);
    e.click(probe, 0, name_x, name_y);
    ASSERT_EQ(probe.focus(), e.editors[0]);
    probe.set_focus(e.other_field);
    e.loop(300ms);
    probe.type("zz");  // goes to the host's window, not into the name
    e.loop(200ms);
    e.click(probe, 0, empty_x, empty_y);
    EXPECT_EQ(probe.focus(), e.other_field);
    EXPECT_EQ(saved_field(*p, "name"), "\"\"");  // nothing was typed into it
}

// Taking the keys from another editor remembers nothing: the keys are not handed to a
// window that only had them for a name of its own.
TEST_F(EditorWindow, KeysTakenFromAnotherEditorAreNotHandedBack) {
    auto a = make();
    auto b = make();
    Probe probe;
    Embedded e({a.get(), b.get()}, probe);
    e.click(probe, 0, name_x, name_y);
    ASSERT_EQ(probe.focus(), e.editors[0]);
    e.click(probe, 1, name_x, name_y);
    ASSERT_EQ(probe.focus(), e.editors[1]);
    e.click(probe, 1, empty_x, empty_y);
    EXPECT_EQ(probe.focus(), e.editors[1]);
    e.close(1);
    e.close(0);
    EXPECT_NE(probe.focus(), e.editors[0]);
}

// The same editor through the VST3 face, embedded as a VST3 host embeds it: the view
// attached to the host's window, its timer and descriptor on the host's run loop (which
// alone makes it draw and follow the instance), the holder shown once a sender holds the
// link, the keys taken by the name field and handed back, and every reference given back.
TEST_F(EditorWindow, Vst3ViewDrawsShowsTheHolderAndPassesTheFocus) {
    auto file = host::PluginFile::open(CORVELLINK_VST3_BUNDLE);
    auto p = file->instantiate(file->variant_id("stereo"), quiet());
    const auto state = p->save_state();
    ASSERT_TRUE(state.has_value());
    ASSERT_TRUE(p->load_state(
        host::with_state_field(host::with_state_field(*state, "network", host::json_string("lo")),
                               "name", host::json_string("vst3 view"))));
    BeaconListener beacons;
    ASSERT_TRUE(beacons.bound());
    ASSERT_TRUE(p->activate(48000, 1, 512));
    SilencePlayer audio(*p);

    Probe probe;
    HostWindow w("vst3", probe);
    auto editor = p->make_editor();
    const auto* view = dynamic_cast<host::Vst3Editor*>(editor.get());
    ASSERT_NE(view, nullptr);
    std::string error;
    ASSERT_TRUE(editor->open(w.slot, std::nullopt, error)) << error;
    EXPECT_EQ(editor->width(), width);
    EXPECT_EQ(editor->height(), height);
    ASSERT_NE(view->run_loop(), nullptr);
    EXPECT_GT(view->run_loop()->registrations(), 0U) << "nothing on the host's run loop";
    host::HostedEditor* const list[] = {editor.get()};
    const auto loop = [&](std::chrono::milliseconds d) { host::run_gui_loop(w.parent, list, d); };
    loop(300ms);
    const std::uint64_t window = probe.child_of(w.slot);
    ASSERT_NE(window, 0U);
    const auto before = probe.pixels(w.slot, width, height);
    EXPECT_GT(drawn(before), before.size() / 2);

    const auto beacon = beacons.heard_name("vst3 view", 4000ms, [&] { loop(20ms); });
    ASSERT_TRUE(beacon.has_value());
    test::Peer sender;
    sender.send(wire::Control{wire::Hold{7, 1, wire::Name("vst3 holder"), 0, 0}},
                net::Endpoint{net::loopback, beacon->port});
    ASSERT_TRUE(sender.receive_control<wire::Granted>(3s).has_value());
    loop(500ms);
    EXPECT_NE(probe.pixels(w.slot, width, height), before) << "the holder did not show";

    probe.click(window, name_x, name_y);
    loop(300ms);
    EXPECT_EQ(probe.focus(), window) << "the name field did not take the keys";
    probe.click(window, empty_x, empty_y);
    loop(300ms);
    EXPECT_EQ(probe.focus(), w.host_field) << "the keys were not handed back";

    editor->close();
    EXPECT_EQ(probe.child_of(w.slot), 0U);
    EXPECT_EQ(view->run_loop()->registrations(), 0U);
    editor.reset();
    audio.stop();
    p->deactivate();
    EXPECT_TRUE(p->violations().empty()) << p->violations().describe();
    p.reset();
    file->close();
    EXPECT_TRUE(file->violations().empty()) << file->violations().describe();
}

}  // namespace
}  // namespace corvellink::editor_test
