/*
 * Gives the run loop reference-counted objects to call back. RunLoopHandler supplies the interface
 * lookup and the counting once for both kinds, and the two final classes add the timer id or
 * descriptor that tells the Component which registration fired. A handler is created on the heap
 * with one reference for its creator and deletes itself when the last reference goes.
 */
#pragma once
// The objects the adapter registers on the VST3 host's run loop for an instance's timers
// and watched descriptors. Each holds a plain pointer to its Component: the Component
// unregisters and releases them before it goes.

#include <atomic>
#include <cstdint>

#include "corvellink_plugin/clap/version.hpp"
#include "corvellink_plugin/vst3/run_loop.hpp"

namespace corvellink::plugin::vst3 {

class Component;

template <class Interface>
class RunLoopHandler : public Interface {
  public:
    corvellink::vst3::Result query_interface(const char* iid, void** object) override {
        if (object == nullptr) return corvellink::vst3::invalid_argument;
        if (corvellink::vst3::uid_equals(iid, corvellink::vst3::FUnknown::uid) ||
            corvellink::vst3::uid_equals(iid, Interface::uid)) {
            *object = static_cast<Interface*>(this);
            add_ref();
            return corvellink::vst3::result_ok;
        }
        *object = nullptr;
        return corvellink::vst3::no_interface;
    }
    std::uint32_t add_ref() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint32_t release() override {
        // fetch_sub returns the value before the subtraction, so an old count of 1 gives 0 and
        // deletes. The acquire-release order makes other holders' earlier writes visible to the
        // thread that deletes.
        const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

  protected:
    explicit RunLoopHandler(Component& component) noexcept : component_(component) {}
    // Virtual, so `delete this` in the base runs the derived destructor. Being non-public here and
    // private below, it leaves release as the way to end a handler.
    virtual ~RunLoopHandler() = default;
    RunLoopHandler(const RunLoopHandler&) = delete;
    RunLoopHandler& operator=(const RunLoopHandler&) = delete;

    Component& component_;

  private:
    std::atomic<std::uint32_t> refs_{1};
};

class TimerHandler final : public RunLoopHandler<corvellink::vst3::ITimerHandler> {
  public:
    TimerHandler(Component& component, clap::Id id) noexcept : RunLoopHandler(component), id_(id) {}
    void on_timer() override;

  private:
    ~TimerHandler() override = default;
    const clap::Id id_;
};

class FdHandler final : public RunLoopHandler<corvellink::vst3::IEventHandler> {
  public:
    FdHandler(Component& component, int fd) noexcept : RunLoopHandler(component), fd_(fd) {}
    void on_fd_is_set(int fd) override;

  private:
    ~FdHandler() override = default;
    const int fd_;
};

}  // namespace corvellink::plugin::vst3
