#pragma once
// A thread of the plug-in's own that frees what closed links leave behind. Returning a link's
// rings and buffers to the system unmaps their memory, and an unmap waits until every core
// has dropped its view of it: on a virtual machine that is most of a millisecond each, a few
// per link, on the host's main thread in the middle of a deactivation. The main thread stops
// and joins a link's workers and closes its sockets itself (a reactivation binds the same
// port at once) and hands the rest to this thread.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "corvellink/platform/thread.hpp"

namespace corvellink::plugin {

class Releaser {
  public:
    Releaser() = default;
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;
    // Frees what is still queued and ends the thread.
    ~Releaser();

    // Main thread. `what` is destroyed on the releaser's thread, which starts with the first
    // release after construction or shut_down; destroyed here when no thread can be started.
    // `what` must need nothing that its owner frees after this call.
    void release(std::shared_ptr<const void> what) noexcept;

    // Main thread: frees everything queued, on the releaser's thread, and joins it. The
    // library's last deinit calls it, so no thread of ours runs when the host unloads us.
    void shut_down() noexcept;

  private:
    void run();

    std::mutex mutex_;  // guards queue_ and stopping_
    std::condition_variable wake_;
    std::vector<std::shared_ptr<const void>> queue_;
    bool stopping_ = false;
    platform::Thread thread_;  // main thread only
};

// The process's releaser; after its destruction at exit, release() frees at once.
void release(std::shared_ptr<const void> what) noexcept;
void shut_down_releaser() noexcept;

}  // namespace corvellink::plugin
