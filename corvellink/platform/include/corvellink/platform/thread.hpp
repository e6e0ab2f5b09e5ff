#pragma once
// Named worker threads with a chosen stack size, on stacks the handle owns.

#include <cstddef>
#include <functional>
#include <string_view>
#include <system_error>

namespace corvellink::platform {

// Longest thread name the system keeps, in bytes.
[[nodiscard]] std::size_t thread_name_limit() noexcept;

// A joinable thread. Move-only. Destroying one that was not joined joins it.
class Thread {
  public:
    Thread() = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // Starts `body` on a new thread named `name` (cut to the limit on a character
    // boundary) with a stack of `stack_bytes`. The system's error on failure.
    [[nodiscard]] static std::error_code start(Thread& out, std::string_view name,
                                               std::size_t stack_bytes, std::function<void()> body);

    [[nodiscard]] bool joinable() const noexcept { return joinable_; }
    // Waits for the thread to end. A thread that ended abnormally is not an error here.
    // The stack stays mapped until the handle is destroyed or replaced, so that whoever
    // drops the handle, not whoever joins, pays for returning it.
    void join() noexcept;

  private:
    void release_stack() noexcept;

    unsigned long handle_ = 0;  // pthread_t on Linux
    bool joinable_ = false;
    void* stack_ = nullptr;  // the mapping, guard page included
    std::size_t stack_mapped_ = 0;
};

}  // namespace corvellink::platform
