#pragma once
// The host's side of the VST3 conversation, strict and observable: a byte stream that
// moves only a few bytes per call, the frame with its run loop, the component handler and
// the host application. Every object is owned by its test (it starts with the test's one
// reference and is never freed by release), so a test can check at the end that the
// plug-in gave back every reference it took.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "corvellink_plugin/vst3/controller.hpp"
#include "corvellink_plugin/vst3/host_application.hpp"
#include "corvellink_plugin/vst3/run_loop.hpp"
#include "corvellink_plugin/vst3/stream.hpp"
#include "corvellink_plugin/vst3/view.hpp"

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

// A memory stream that moves at most `chunk` bytes per read or write, and can be told to
// fail once `fail_after` bytes were written.
class MemoryStream final : public HostObject<abi::IBStream> {
  public:
    explicit MemoryStream(std::vector<std::uint8_t> bytes = {}, std::int32_t chunk = 3)
        : bytes_(std::move(bytes)), chunk_(chunk) {}

    abi::Result read(void* buffer, std::int32_t size, std::int32_t* done) override;
    abi::Result write(void* buffer, std::int32_t size, std::int32_t* done) override;
    abi::Result seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) override;
    abi::Result tell(std::int64_t* pos) override;

    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    [[nodiscard]] std::size_t calls() const noexcept { return calls_; }
    std::size_t fail_after = SIZE_MAX;

  private:
    std::vector<std::uint8_t> bytes_;
    std::int32_t chunk_;
    std::size_t pos_ = 0;
    std::size_t calls_ = 0;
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

class HostApplication final : public HostObject<abi::IHostApplication> {
  public:
    abi::Result get_name(abi::Char16* string128) override;
    abi::Result create_instance(char*, char*, void** object) override {
        if (object != nullptr) *object = nullptr;
        return abi::no_interface;
    }
};

// A view's frame; with `offer_run_loop` it also answers the run loop, which keeps (and
// holds a reference to) what the plug-in registers until it is unregistered.
class Frame final : public HostObject<abi::IPlugFrame, abi::IRunLoop> {
  public:
    explicit Frame(bool offer_run_loop) : offer_run_loop_(offer_run_loop) {}
    ~Frame();

    abi::Result query_interface(const char* iid, void** object) override {
        if (!offer_run_loop_ && abi::uid_equals(iid, abi::IRunLoop::uid)) {
            if (object != nullptr) *object = nullptr;
            return abi::no_interface;
        }
        return HostObject::query_interface(iid, object);
    }

    abi::Result resize_view(abi::IPlugView*, abi::ViewRect*) override { return abi::result_false; }

    abi::Result register_event_handler(abi::IEventHandler* handler, int fd) override;
    abi::Result unregister_event_handler(abi::IEventHandler* handler) override;
    abi::Result register_timer(abi::ITimerHandler* handler, std::uint64_t ms) override;
    abi::Result unregister_timer(abi::ITimerHandler* handler) override;

    // Calls every registered timer once, and the handler of every registered descriptor
    // that is readable now.
    void run_once();

    struct Timer {
        abi::ITimerHandler* handler;
        std::uint64_t ms;
    };
    struct Watch {
        abi::IEventHandler* handler;
        int fd;
    };
    std::vector<Timer> timers;
    std::vector<Watch> watches;

  private:
    bool offer_run_loop_;
};

}  // namespace corvellink::vst3_host
