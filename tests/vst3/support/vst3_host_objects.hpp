#pragma once
// What the tests add to the host library's VST3 objects (corvellink_host/vst3_objects.hpp),
// whose streams, run loop, frame and application context they use: a component handler
// that keeps every restart asked for, and one turn of a host's loop over a run loop.
// A test's own object starts with the test's one reference and is never freed by release,
// so a test can check at the end that the plug-in gave back every reference it took.

#include <atomic>
#include <cstdint>
#include <vector>

#include "corvellink_host/vst3_objects.hpp"
#include "corvellink_plugin/vst3/controller.hpp"

namespace corvellink::vst3_host {

namespace abi = corvellink::vst3;

// Answers FUnknown and each of `Interfaces` and counts references.
template <class First, class... Rest>
class HostObject : public First, public Rest... {
  public:
    abi::Result query_interface(const char* iid, void** object) override {
        if (object == nullptr) return abi::invalid_argument;
        *object = nullptr;
        if (abi::uid_equals(iid, abi::FUnknown::uid) || abi::uid_equals(iid, First::uid)) {
            *object = static_cast<First*>(this);
        } else {
            (void)((abi::uid_equals(iid, Rest::uid) ? (*object = static_cast<Rest*>(this), true)
                                                    : false) ||
                   ...);
        }
        if (*object == nullptr) return abi::no_interface;
        add_ref();
        return abi::result_ok;
    }
    std::uint32_t add_ref() override { return ++refs_; }
    std::uint32_t release() override {
        if (refs_ <= 1) {
            // Only the test may give up the last reference: a plug-in that does released
            // one it never held.
            ++over_released_;
            return refs_;
        }
        return --refs_;
    }

    // 1 when the plug-in holds no reference.
    [[nodiscard]] std::uint32_t refs() const noexcept { return refs_; }
    [[nodiscard]] std::uint32_t over_released() const noexcept { return over_released_; }

  protected:
    HostObject() = default;
    ~HostObject() = default;

  private:
    std::atomic<std::uint32_t> refs_{1};
    std::atomic<std::uint32_t> over_released_{0};
};

class ComponentHandler final : public HostObject<abi::IComponentHandler> {
  public:
    abi::Result begin_edit(abi::ParamId) override { return abi::result_ok; }
    abi::Result perform_edit(abi::ParamId, abi::ParamValue) override { return abi::result_ok; }
    abi::Result end_edit(abi::ParamId) override { return abi::result_ok; }
    abi::Result restart_component(std::int32_t flags) override {
        restarts.push_back(flags);
        return abi::result_ok;
    }
    std::vector<std::int32_t> restarts;
};

// One turn of a host's loop over `loop` at `now`: the handlers of the watched descriptors
// that are readable, then the timers due.
void serve(host::RunLoop& loop, host::RunLoop::Clock::time_point now);

}  // namespace corvellink::vst3_host
