#pragma once
// When a live direction's lock is worth a log line: once per lock, the first time its
// figures show one. A re-lock starts over only once the direction has itself started again
// (its re-lock count moved), not when the session first sees JACK's change: until the
// stream's next audio reaches the direction, the old lock still stands in its figures, and
// would be told as the new one.

#include <cstdint>

#include "corvellink/follower/live/live_figures.hpp"

namespace corvellink::follower::live {

class LockNotice {
  public:
    // Session thread: true when `f` shows a lock not told yet.
    [[nodiscard]] bool due(const LiveFigures& f) noexcept {
        if (f.relocks != relocks_) {
            relocks_ = f.relocks;
            told_ = false;
        }
        if (told_ || !f.lock_s) return false;
        told_ = true;
        return true;
    }

  private:
    bool told_ = false;
    std::uint64_t relocks_ = 0;
};

}  // namespace corvellink::follower::live
