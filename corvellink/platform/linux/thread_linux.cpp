// Named worker threads on Linux, on pthreads so the stack size can be chosen.

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "corvellink/platform/thread.hpp"

namespace corvellink::platform {

static_assert(std::is_same_v<pthread_t, unsigned long>,
              "Thread keeps the pthread_t in an unsigned long");

namespace {

// The kernel keeps 16 bytes of a thread's name, the terminating zero included.
constexpr std::size_t name_limit = 15;

struct Start {
    std::function<void()> body;
    std::string name;
};

// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string cut_name(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U)
        --end;
    return std::string(text.substr(0, end));
}

extern "C" void* run_thread(void* raw) {
    const std::unique_ptr<Start> start(static_cast<Start*>(raw));
    // Named here too, so the body never runs under the creator's name.
    static_cast<void>(pthread_setname_np(pthread_self(), start->name.c_str()));
    // Nothing may unwind out of a thread: an escaping exception would end the process.
    // The thread just ends; its owner still joins it.
    try {
        start->body();
    } catch (...) {
    }
    return nullptr;
}

std::size_t stack_size_for(std::size_t requested) {
    const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    std::size_t size = requested < least ? least : requested;
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) {
        const auto p = static_cast<std::size_t>(page);
        size = (size + p - 1) / p * p;
    }
    return size;
}

}  // namespace

std::size_t thread_name_limit() noexcept {
    return name_limit;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        handle_ = std::exchange(other.handle_, 0);
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

Thread::~Thread() {
    join();
}

std::error_code Thread::start(Thread& out, std::string_view name, std::size_t stack_bytes,
                              std::function<void()> body) {
    auto start = std::make_unique<Start>(Start{std::move(body), cut_name(name, name_limit)});
    // Kept here: once the thread runs, it owns (and frees) the start record.
    const std::string thread_name = start->name;

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return {rc, std::system_category()};
    rc = pthread_attr_setstacksize(&attr, stack_size_for(stack_bytes));
    pthread_t handle{};
    if (rc == 0) {
        rc = pthread_create(&handle, &attr, run_thread, start.get());
        if (rc == 0) static_cast<void>(start.release());
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) return {rc, std::system_category()};

    // Named from here as well, so the name is in place when start returns; a thread that
    // already ended has nothing left to name.
    static_cast<void>(pthread_setname_np(handle, thread_name.c_str()));

    out = Thread();
    out.handle_ = handle;
    out.joinable_ = true;
    return {};
}

void Thread::join() noexcept {
    if (!joinable_) return;
    static_cast<void>(pthread_join(handle_, nullptr));
    joinable_ = false;
    handle_ = 0;
}

}  // namespace corvellink::platform
