// The editor view of the built bundle inside a host window of a private X server: the
// view opens the editor in the host's slot, its timers and X descriptor run on the host's
// run loop (or on the editor's own thread when the frame offers none), the name field takes
// the X input focus and gives it back, and attach/remove cycles leave nothing behind.

#include "corvellink_plugin/vst3/view.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "corvellink_host/gui_host.hpp"
#include "corvellink_plugin/vst3/component.hpp"
#include "corvellink_plugin/vst3/controller.hpp"
#include "descriptors.hpp"
#include "editor_layout.hpp"
#include "vst3_host_objects.hpp"
#include "vst3_module.hpp"
#include "vst3_ref.hpp"
#include "x_probe.hpp"
#include "x_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace abi = corvellink::vst3;
using corvellink::editor_test::Probe;
using corvellink::host::ParentWindow;
using corvellink::host::PlugFrame;
using corvellink::host::RunLoop;
using corvellink::host::Violations;
using corvellink::vst3_host::Module;
using corvellink::vst3_host::query;
using corvellink::vst3_host::Ref;
using corvellink::vst3_host::serve;

using corvellink::editor_test::empty_x;
using corvellink::editor_test::empty_y;
using corvellink::editor_test::height;
using corvellink::editor_test::name_x;
using corvellink::editor_test::name_y;
using corvellink::editor_test::width;

// One module is opened for the whole suite, and each test gets its own component with the
// controller queried from it. Both references go back in TearDown, before the suite gives up the
// module they came from.
class Vst3View : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Without an X server the module stays null, so SetUp has to stop a test before it reaches
        // the factory.
        if (!corvellink::editor_test::start_x_server()) return;
        std::string error;
        module = Module::open(CORVELLINK_VST3_BUNDLE, error);
        ASSERT_TRUE(module) << error;
    }
    // Destroying the module runs module exit, so it must come after the last test has returned its
    // objects.
    static void TearDownTestSuite() { module.reset(); }

    void SetUp() override {
        CORVELLINK_NEED_X();
        // The stereo variant.
        abi::PClassInfo info{};
        ASSERT_EQ(module->factory()->get_class_info(1, &info), abi::result_ok);
        void* object = nullptr;
        ASSERT_EQ(
            module->factory()->create_instance(info.cid, abi::IComponent::uid.data(), &object),
            abi::result_ok);
        // The reference that create_instance put into object is adopted, not added to; taking
        // another one here would leave the component with a reference nobody gives back.
        component = Ref<abi::IComponent>::adopt(static_cast<abi::IComponent*>(object));
        ASSERT_EQ(component->initialize(nullptr), abi::result_ok);
        controller = query<abi::IEditController>(component.get());
        ASSERT_TRUE(controller);
    }
    void TearDown() override {
        // The controller's reference goes first, then terminate, then the component's own.
        // TearDown also runs after a SetUp that failed or skipped early, hence the check for an
        // empty component.
        controller.reset();
        if (component) {
            EXPECT_EQ(component->terminate(), abi::result_ok);
        }
        component.reset();
    }

    // The host's main loop: the window's events, and the run loop's timers and descriptors
    // (none without a run loop: the editor then drives itself).
    static void loop(ParentWindow& parent, RunLoop* run_loop, std::chrono::milliseconds duration) {
        // Each turn sleeps at least 15 ms, so 300 ms gives at most 20 turns. A turn that has begun
        // is finished, and the run may end slightly late.
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            parent.pump();
            if (run_loop != nullptr) serve(*run_loop, RunLoop::Clock::now());
            std::this_thread::sleep_for(15ms);
        }
    }

    static inline std::unique_ptr<Module> module;
    Ref<abi::IComponent> component;
    Ref<abi::IEditController> controller;
};

TEST_F(Vst3View, OpensInTheHostSlotAndHandsTheFocusBack) {
    // The extra 40 pixels hold a second slot to the right of the editor's, which plays the host's
    // own text field and owns the focus at the start.
    ParentWindow parent(width + 40, height, "vst3 view");
    const std::uint64_t slot = parent.add_slot(0, 0, width, height);
    const std::uint64_t host_field = parent.add_slot(static_cast<int>(width), 0, 40, 40);
    Probe probe;
    probe.set_focus(host_field);
    Violations violations;
    RunLoop run_loop(violations);
    PlugFrame frame(violations, &run_loop);

    auto view = Ref<abi::IPlugView>::adopt(controller->create_view(abi::view_type_editor));
    ASSERT_TRUE(view);
    abi::ViewRect size{};
    ASSERT_EQ(view->get_size(&size), abi::result_ok);
    EXPECT_EQ(size.right - size.left, static_cast<std::int32_t>(width));
    EXPECT_EQ(size.bottom - size.top, static_cast<std::int32_t>(height));
    // The frame goes in before attached, because it is what offers the host's run loop. The two
    // counts below are read before the loop has turned once, so the timer and the descriptor must
    // be registered within attached itself.
    ASSERT_EQ(view->set_frame(&frame), abi::result_ok);
    ASSERT_EQ(view->attached(reinterpret_cast<void*>(static_cast<std::uintptr_t>(slot)),
                             abi::platform_x11_embed),
              abi::result_ok);
    EXPECT_EQ(run_loop.timer_count(), 1U) << "the editor runs on the host's timer";
    EXPECT_EQ(run_loop.fds().size(), 1U) << "and on the host's watch of its X connection";
    loop(parent, &run_loop, 300ms);
    const std::uint64_t editor = probe.child_of(slot);
    ASSERT_NE(editor, 0U) << "no editor window in the host's slot";

    // The first click must move the focus to the editor's window and the second, on an empty spot,
    // must return it to the window that had it before, not merely drop it. The loop runs after
    // each click so that the editor can handle it.
    probe.click(editor, name_x, name_y);
    loop(parent, &run_loop, 300ms);
    EXPECT_EQ(probe.focus(), editor) << "the name field did not take the keys";
    probe.click(editor, empty_x, empty_y);
    loop(parent, &run_loop, 300ms);
    EXPECT_EQ(probe.focus(), host_field) << "the keys were not handed back";

    ASSERT_EQ(view->removed(), abi::result_ok);
    // The window is looked for only after a few more turns. A registration left at this point
    // would have the host's loop call into a view that is about to go.
    loop(parent, &run_loop, 50ms);
    EXPECT_EQ(probe.child_of(slot), 0U) << "the editor window outlived removed";
    EXPECT_EQ(run_loop.registrations(), 0U);
    ASSERT_EQ(view->set_frame(nullptr), abi::result_ok);
    view.reset();
    // The count of 1 is the test's own reference. It is checked after the frame is cleared and the
    // view released, since the view may hold the frame until then.
    EXPECT_EQ(frame.refs().count(), 1U);
    EXPECT_EQ(run_loop.refs().count(), 1U);
    EXPECT_TRUE(violations.empty()) << violations.describe();
}

TEST_F(Vst3View, AttachRemoveCyclesLeaveNothingBehind) {
    ParentWindow parent(width, height, "vst3 cycles");
    const std::uint64_t slot = parent.add_slot(0, 0, width, height);
    Probe probe;
    // Both rounds and all their cycles use the same slot, so a window left by one cycle shows in
    // the check that follows its removal.
    for (const bool offer_run_loop : {true, false}) {
        SCOPED_TRACE(offer_run_loop ? "host run loop" : "own thread");
        Violations violations;
        RunLoop run_loop(violations);
        RunLoop* offered = offer_run_loop ? &run_loop : nullptr;
        PlugFrame frame(violations, offered);
        std::size_t fds_after_first = 0;
        for (int cycle = 0; cycle < 6; ++cycle) {
            auto view = Ref<abi::IPlugView>::adopt(controller->create_view(abi::view_type_editor));
            ASSERT_TRUE(view);
            ASSERT_EQ(view->set_frame(&frame), abi::result_ok);
            ASSERT_EQ(view->attached(reinterpret_cast<void*>(static_cast<std::uintptr_t>(slot)),
                                     abi::platform_x11_embed),
                      abi::result_ok);
            loop(parent, offered, 100ms);
            EXPECT_NE(probe.child_of(slot), 0U);
            ASSERT_EQ(view->removed(), abi::result_ok);
            view.reset();
            loop(parent, offered, 20ms);
            EXPECT_EQ(probe.child_of(slot), 0U);
            // The baseline is taken after the first cycle's view is gone, so descriptors opened
            // once and kept are not taken for a leak. One lost per cycle would show as five more
            // after the sixth.
            if (cycle == 0) fds_after_first = corvellink::test::open_descriptors();
        }
        EXPECT_EQ(corvellink::test::open_descriptors(), fds_after_first)
            << "descriptors leak per cycle";
        EXPECT_EQ(frame.refs().count(), 1U);
        EXPECT_EQ(run_loop.refs().count(), 1U);
        EXPECT_EQ(run_loop.registrations(), 0U);
        EXPECT_TRUE(violations.empty()) << violations.describe();
    }
}

}  // namespace
