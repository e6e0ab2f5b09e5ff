#pragma once
// Counts calls of the global operator new made by the current thread while a
// CountAllocations scope is alive. Used to prove that warm real-time paths do not allocate.

#include <cstddef>

namespace corvellink::test {

class CountAllocations {
public:
    CountAllocations() noexcept;
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;

    // Allocations on this thread since the scope began.
    [[nodiscard]] std::size_t count() const noexcept;

private:
    std::size_t start_;
    bool outer_active_;
};

}  // namespace corvellink::test
