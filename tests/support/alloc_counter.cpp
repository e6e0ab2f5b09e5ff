/*
 * Replaces the global operator new and delete with versions over malloc and free that tally
 * allocations per thread. Both allocate helpers raise one running counter while a CountAllocations
 * scope is open, and a scope reports the growth since its start.
 */
#include "alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
// Per-thread, so allocations of other threads (gtest, sanitizer runtimes) never count.
thread_local std::size_t allocations = 0;
thread_local bool counting = false;

void* allocate(std::size_t size) {
    if (counting) ++allocations;
    // malloc(0) may return null, which would be mistaken for failure and throw.
    if (size == 0) size = 1;
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    if (counting) ++allocations;
    const auto a = static_cast<std::size_t>(align);
    // aligned_alloc may demand a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 =
    // 128.
    const std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // An exception leaving a noexcept function would terminate the program, so failure becomes
    // null.
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocate_aligned(size, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace corvellink::test {

// The counter is never reset, so an inner scope's allocations count in the outer one too.
CountAllocations::CountAllocations() noexcept : start_(allocations), outer_active_(counting) {
    counting = true;
}

// Restoring the saved flag keeps an enclosing scope counting.
CountAllocations::~CountAllocations() { counting = outer_active_; }

// Call on the constructing thread, since the counter is thread-local.
std::size_t CountAllocations::count() const noexcept { return allocations - start_; }

}  // namespace corvellink::test
