#pragma once
// The objects a VST3 host hands to a plug-in: its application context, the handler that
// hears the controller, the state streams, and the editor's frame and run loop.
//
// The host owns their memory. A plug-in only counts references; a count that drops to zero
// frees nothing, so a plug-in that releases once too often cannot free an object under the
// host. At the end the host drops its own reference and checks that nothing else is held
// (retire): an object still held is reported and deliberately leaked, so that the plug-in's
// late calls land in live memory.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "corvellink_host/state_streams.hpp"
#include "corvellink_host/violations.hpp"
#include "corvellink_plugin/vst3/controller.hpp"
#include "corvellink_plugin/vst3/host_application.hpp"
#include "corvellink_plugin/vst3/run_loop.hpp"
#include "corvellink_plugin/vst3/stream.hpp"
#include "corvellink_plugin/vst3/view.hpp"

namespace corvellink::host {

namespace vst3 = corvellink::vst3;

// A reference count that starts with the host's own reference. Any thread.
class HostRefCount {
  public:
    explicit HostRefCount(Violations& violations) noexcept : violations_(violations) {}
    std::uint32_t add() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint32_t drop() noexcept;
    [[nodiscard]] std::uint32_t count() const noexcept {
        return refs_.load(std::memory_order_acquire);
    }

  private:
    Violations& violations_;
    std::atomic<std::uint32_t> refs_{1};
};

// Tells the leak checker (when there is one) that `object` is left alive on purpose.
void leak_on_purpose(const void* object) noexcept;

// Drops the host's reference to `object`, frees it when nothing else holds it, and records
// `breach` (a string literal) and leaks it otherwise.
template <class T>
void retire(std::unique_ptr<T>& object, Violations& violations, const char* breach) {
    if (!object) return;
    if (object->refs().drop() != 0) {
        violations.record(breach, "references", object->refs().count());
        leak_on_purpose(object.release());
        return;
    }
    object.reset();
}

class HostApplication final : public vst3::IHostApplication {
  public:
    explicit HostApplication(Violations& violations) noexcept : refs_(violations) {}
    vst3::Result query_interface(const char* iid, void** object) override;
    std::uint32_t add_ref() override { return refs_.add(); }
    std::uint32_t release() override { return refs_.drop(); }
    vst3::Result get_name(vst3::Char16* string128) override;
    vst3::Result create_instance(char* cid, char* iid, void** object) override;
    [[nodiscard]] HostRefCount& refs() noexcept { return refs_; }

  private:
    HostRefCount refs_;
};

// Hears the controller. The plug-in has no parameters, so an edit is a breach; a restart
// request is kept for the session, which deactivates and activates again.
class ComponentHandler final : public vst3::IComponentHandler {
  public:
    explicit ComponentHandler(Violations& violations) noexcept
        : violations_(violations), refs_(violations) {}
    vst3::Result query_interface(const char* iid, void** object) override;
    std::uint32_t add_ref() override { return refs_.add(); }
    std::uint32_t release() override { return refs_.drop(); }
    vst3::Result begin_edit(vst3::ParamId param) override;
    vst3::Result perform_edit(vst3::ParamId param, vst3::ParamValue normalized) override;
    vst3::Result end_edit(vst3::ParamId param) override;
    vst3::Result restart_component(std::int32_t flags) override;
    [[nodiscard]] HostRefCount& refs() noexcept { return refs_; }
    [[nodiscard]] bool take_restart() noexcept { return restart_.exchange(false); }

  private:
    Violations& violations_;
    HostRefCount refs_;
    std::atomic<bool> restart_{false};
};

// A state stream that moves at most `cap` bytes per call and fails every call after
// `fail_after` bytes, over bytes to read or into bytes it collects. Main thread.
class HostStream final : public vst3::IBStream {
  public:
    // A stream to read `bytes` from.
    HostStream(Violations& violations, std::span<const std::uint8_t> bytes,
               std::uint64_t cap = state_read_cap, std::uint64_t fail_after = never);
    // A stream to write into.
    explicit HostStream(Violations& violations, std::uint64_t cap = state_write_cap,
                        std::uint64_t fail_after = never);

    vst3::Result query_interface(const char* iid, void** object) override;
    std::uint32_t add_ref() override { return refs_.add(); }
    std::uint32_t release() override { return refs_.drop(); }
    vst3::Result read(void* buffer, std::int32_t size, std::int32_t* done) override;
    vst3::Result write(void* buffer, std::int32_t size, std::int32_t* done) override;
    vst3::Result seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) override;
    vst3::Result tell(std::int64_t* pos) override;

    [[nodiscard]] HostRefCount& refs() noexcept { return refs_; }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return written_; }
    [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
    [[nodiscard]] std::uint64_t calls() const noexcept { return calls_; }
    // A null buffer with a size, a negative size, a write into a reading stream or the
    // other way round.
    [[nodiscard]] bool misused() const noexcept { return misused_; }

  private:
    [[nodiscard]] std::uint64_t size() const noexcept {
        return writing_ ? written_.size() : reading_.size();
    }

    HostRefCount refs_;
    bool writing_;
    std::span<const std::uint8_t> reading_;
    std::vector<std::uint8_t> written_;
    std::uint64_t cap_;
    std::uint64_t fail_after_;
    std::uint64_t moved_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t calls_ = 0;
    bool misused_ = false;
};

// The host's event loop as the editor sees it: timers and descriptors it serves on the
// main thread. Holds a reference to each registered handler until it is unregistered.
class RunLoop final : public vst3::IRunLoop {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RunLoop(Violations& violations) noexcept
        : violations_(violations), refs_(violations), main_(std::this_thread::get_id()) {}
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    vst3::Result query_interface(const char* iid, void** object) override;
    std::uint32_t add_ref() override { return refs_.add(); }
    std::uint32_t release() override { return refs_.drop(); }
    vst3::Result register_event_handler(vst3::IEventHandler* handler, int fd) override;
    vst3::Result unregister_event_handler(vst3::IEventHandler* handler) override;
    vst3::Result register_timer(vst3::ITimerHandler* handler, std::uint64_t ms) override;
    vst3::Result unregister_timer(vst3::ITimerHandler* handler) override;
    [[nodiscard]] HostRefCount& refs() noexcept { return refs_; }

    // Main thread. Calls the timers due at `now`; when the next is due (nothing: no timer).
    std::optional<Clock::time_point> fire_timers(Clock::time_point now);
    // The descriptors watched, for poll.
    [[nodiscard]] std::vector<int> fds() const;
    // Calls the handlers watching `fd`.
    void fd_ready(int fd);
    [[nodiscard]] std::size_t registrations() const noexcept {
        return timers_.size() + handlers_.size();
    }
    [[nodiscard]] std::size_t timer_count() const noexcept { return timers_.size(); }
    // Releases every handler still registered (recorded as a breach when there are any).
    void drop_all();

  private:
    struct Timer {
        vst3::ITimerHandler* handler;
        Clock::duration period;
        Clock::time_point due;
    };
    struct Watch {
        vst3::IEventHandler* handler;
        int fd;
    };
    bool check_main() noexcept;

    Violations& violations_;
    HostRefCount refs_;
    std::thread::id main_;
    std::vector<Timer> timers_;
    std::vector<Watch> handlers_;
};

// The frame around the editor: it takes size requests and hands out the run loop.
class PlugFrame final : public vst3::IPlugFrame {
  public:
    // `run_loop` may be null: a host that offers no run loop.
    PlugFrame(Violations& violations, RunLoop* run_loop) noexcept
        : violations_(violations), refs_(violations), run_loop_(run_loop) {}
    vst3::Result query_interface(const char* iid, void** object) override;
    std::uint32_t add_ref() override { return refs_.add(); }
    std::uint32_t release() override { return refs_.drop(); }
    vst3::Result resize_view(vst3::IPlugView* view, vst3::ViewRect* size) override;
    [[nodiscard]] HostRefCount& refs() noexcept { return refs_; }
    // The last size the editor asked for.
    [[nodiscard]] std::optional<vst3::ViewRect> requested() const noexcept { return requested_; }

  private:
    Violations& violations_;
    HostRefCount refs_;
    RunLoop* run_loop_;
    std::optional<vst3::ViewRect> requested_;
};

}  // namespace corvellink::host
