#pragma once
// A wait that another thread can end at once: the link's threads sleep on a word until
// their deadline or until someone changes the word and wakes them (a stop, a claim).

#include <atomic>
#include <cstdint>

namespace corvellink::platform {

// Sleeps while `word` holds `expected`, until monotonic_ns() reaches `deadline_ns` (an
// absolute deadline on the link clock). Returns at once when the word already differs.
void wait_on_until(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                   std::uint64_t deadline_ns) noexcept;

// Ends the waits of every thread sleeping on `word`. Call after changing the word; a
// thread that read the old value and has not slept yet then does not sleep at all.
void wake_all(const std::atomic<std::uint32_t>& word) noexcept;

}  // namespace corvellink::platform
