// Named worker threads on Linux, on pthreads so the stack size can be chosen.
//
// Each thread runs on a stack that the handle maps and unmaps itself. With stacks of the
// library's own, a thread that ends gives its stack back to the library's cache (over its
// limit, the joining thread unmaps it) and first discards the pages it used: each of these
// stops every core that runs the process to drop its view of the memory, slow on a virtual
// machine, and both landed on the host's main thread while it deactivated an instance. A
// stack the caller provides is left alone by both; it is unmapped when the handle goes,
// which a closed link does on its releasing thread.
//
// ThreadSanitizer keeps most of a megabyte of its state in each thread's static TLS, which
// the C library carves out of a provided stack without growing it: under it, the library
// sizes and owns the stacks as before.

#include <pthread.h>
#include <sys/mman.h>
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

#if defined(__SANITIZE_THREAD__)
constexpr bool own_stacks = false;
#else
constexpr bool own_stacks = true;
#endif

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

std::size_t page_size() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

std::size_t stack_size_for(std::size_t requested) {
    const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    const std::size_t size = requested < least ? least : requested;
    const std::size_t page = page_size();
    return (size + page - 1) / page * page;
}

// A stack of `size` bytes above one inaccessible guard page, so that an overflow faults
// instead of writing over whatever lies below.
struct Stack {
    void* mapping = nullptr;
    std::size_t mapped = 0;
    void* usable = nullptr;
};

int map_stack(std::size_t size, Stack& out) {
    const std::size_t guard = page_size();
    void* mapping = mmap(nullptr, size + guard, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return errno;
    if (mprotect(mapping, guard, PROT_NONE) != 0) {
        const int error = errno;
        munmap(mapping, size + guard);
        return error;
    }
    out = Stack{mapping, size + guard, static_cast<char*>(mapping) + guard};
    return 0;
}

}  // namespace

std::size_t thread_name_limit() noexcept {
    return name_limit;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)),
      joinable_(std::exchange(other.joinable_, false)),
      stack_(std::exchange(other.stack_, nullptr)),
      stack_mapped_(std::exchange(other.stack_mapped_, 0)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        release_stack();
        handle_ = std::exchange(other.handle_, 0);
        joinable_ = std::exchange(other.joinable_, false);
        stack_ = std::exchange(other.stack_, nullptr);
        stack_mapped_ = std::exchange(other.stack_mapped_, 0);
    }
    return *this;
}

Thread::~Thread() {
    join();
    release_stack();
}

// Only after the join: the thread may be running on it until then.
void Thread::release_stack() noexcept {
    if (stack_ == nullptr) return;
    munmap(stack_, stack_mapped_);
    stack_ = nullptr;
    stack_mapped_ = 0;
}

std::error_code Thread::start(Thread& out, std::string_view name, std::size_t stack_bytes,
                              std::function<void()> body) {
    auto start = std::make_unique<Start>(Start{std::move(body), cut_name(name, name_limit)});
    // Kept here: once the thread runs, it owns (and frees) the start record.
    const std::string thread_name = start->name;

    const std::size_t size = stack_size_for(stack_bytes);
    Stack stack;
    int rc = 0;
    if constexpr (own_stacks) {
        rc = map_stack(size, stack);
        if (rc != 0) return {rc, std::system_category()};
    }
    pthread_attr_t attr;
    rc = pthread_attr_init(&attr);
    if (rc != 0) {
        if (stack.mapping != nullptr) munmap(stack.mapping, stack.mapped);
        return {rc, std::system_category()};
    }
    rc = own_stacks ? pthread_attr_setstack(&attr, stack.usable, size)
                    : pthread_attr_setstacksize(&attr, size);
    pthread_t handle{};
    if (rc == 0) {
        rc = pthread_create(&handle, &attr, run_thread, start.get());
        if (rc == 0) static_cast<void>(start.release());
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        if (stack.mapping != nullptr) munmap(stack.mapping, stack.mapped);
        return {rc, std::system_category()};
    }

    // Named from here as well, so the name is in place when start returns; a thread that
    // already ended has nothing left to name.
    static_cast<void>(pthread_setname_np(handle, thread_name.c_str()));

    out = Thread();
    out.handle_ = handle;
    out.joinable_ = true;
    out.stack_ = stack.mapping;
    out.stack_mapped_ = stack.mapped;
    return {};
}

void Thread::join() noexcept {
    if (!joinable_) return;
    static_cast<void>(pthread_join(handle_, nullptr));
    joinable_ = false;
    handle_ = 0;
}

}  // namespace corvellink::platform
