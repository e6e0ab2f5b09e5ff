#pragma once
// What the editor sees of an instance's open link, and the slot it lives in.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "corvellink/clock_end/audio_record.hpp"
#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/clock_end/status.hpp"

namespace corvellink::plugin {

struct Live {
    std::shared_ptr<clock_end::Status> status;
    std::shared_ptr<clock_end::AudioRecord> counted;
    std::shared_ptr<clock_end::ClockEndState> dev;
    std::uint32_t rate = 0;
};

// Shared by the instance (main thread) and the editor's thread. The mutex is held only to
// copy or replace the content, never while a link opens or closes. Empty: no link is open.
class LiveSlot {
  public:
    [[nodiscard]] std::optional<Live> get() const {
        std::lock_guard lock(mutex_);
        return live_;
    }
    void set(std::optional<Live> next) {
        {
            std::lock_guard lock(mutex_);
            std::swap(live_, next);
        }
        // The previous content (and its shares) is released here, outside the lock.
    }

  private:
    mutable std::mutex mutex_;
    std::optional<Live> live_;
};

}  // namespace corvellink::plugin
