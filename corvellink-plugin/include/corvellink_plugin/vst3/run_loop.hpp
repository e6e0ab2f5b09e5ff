#pragma once
// The Linux host's event loop, which drives the editor's timers and its window system
// connection's descriptor on the host's UI thread.

#include <cstdint>

#include "corvellink_plugin/vst3/base.hpp"

namespace corvellink::vst3 {

class ITimerHandler : public FUnknown {
  public:
    static constexpr Uid uid = make_uid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);

    virtual void on_timer() = 0;  // 3

  protected:
    ~ITimerHandler() = default;
};

class IEventHandler : public FUnknown {
  public:
    static constexpr Uid uid = make_uid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);

    virtual void on_fd_is_set(int fd) = 0;  // 3

  protected:
    ~IEventHandler() = default;
};

class IRunLoop : public FUnknown {
  public:
    static constexpr Uid uid = make_uid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);

    virtual Result register_event_handler(IEventHandler* handler, int fd) = 0;    // 3
    virtual Result unregister_event_handler(IEventHandler* handler) = 0;          // 4
    virtual Result register_timer(ITimerHandler* handler, std::uint64_t ms) = 0;  // 5
    virtual Result unregister_timer(ITimerHandler* handler) = 0;                  // 6

  protected:
    ~IRunLoop() = default;
};

}  // namespace corvellink::vst3
