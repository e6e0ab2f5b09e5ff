/*
 * Collects breaches of the plug-in rules from many threads into a fixed table of slots. record
 * counts a repeated text in its existing slot or claims a new one, and sets the slot's ready flag
 * last; list reads only slots whose flag is up. contains and describe work on the copies that list
 * makes. Breaches that find the table full still count in the total.
 */
#include "corvellink_host/violations.hpp"

#include <cstring>

namespace corvellink::host {

// Gives, for example, "some breach (class 3) x2"; the brackets appear when at least one number has
// a name, and the count from 2 on.
std::string Violation::describe() const {
    std::string text = what != nullptr ? what : "(unnamed breach)";
    if (a_name != nullptr || b_name != nullptr) {
        text += " (";
        if (a_name != nullptr) text += std::string(a_name) + " " + std::to_string(a);
        if (a_name != nullptr && b_name != nullptr) text += ", ";
        if (b_name != nullptr) text += std::string(b_name) + " " + std::to_string(b);
        text += ")";
    }
    if (count > 1) text += " x" + std::to_string(count);
    return text;
}

// Any thread: no locks, no allocation.
void Violations::record(const char* what, const char* a_name, std::uint64_t a, const char* b_name,
                        std::uint64_t b) noexcept {
    total_.fetch_add(1, std::memory_order_acq_rel);
    // used_ goes on growing once the table is full, so it is clamped before it serves as a bound.
    const std::size_t used = std::min(used_.load(std::memory_order_acquire), capacity);
    for (std::size_t i = 0; i < used; ++i) {
        Slot& slot = slots_[i];
        // Claimed, but its writer may still be filling the plain fields, so they must not be read
        // yet.
        if (!slot.ready.load(std::memory_order_acquire)) continue;
        // The same text at another address still counts as the same breach. The slot keeps the
        // numbers of the first one.
        if (slot.what == what ||
            (slot.what != nullptr && what != nullptr && std::strcmp(slot.what, what) == 0)) {
            slot.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    // Two threads meeting a new text at once may both claim a slot: a duplicate line,
    // never a lost one.
    const std::size_t index = used_.fetch_add(1, std::memory_order_acq_rel);
    if (index >= capacity) return;
    Slot& slot = slots_[index];
    // Only the pointers are kept, so the texts must outlive this table, as string literals do.
    slot.what = what;
    slot.a_name = a_name;
    slot.a = a;
    slot.b_name = b_name;
    slot.b = b;
    slot.count.store(1, std::memory_order_relaxed);
    // The release pairs with the acquire loads in record and list: whoever sees true also sees the
    // fields written above.
    slot.ready.store(true, std::memory_order_release);
}

std::vector<Violation> Violations::list() const {
    std::vector<Violation> out;
    const std::size_t used = std::min(used_.load(std::memory_order_acquire), capacity);
    for (std::size_t i = 0; i < used; ++i) {
        const Slot& slot = slots_[i];
        if (!slot.ready.load(std::memory_order_acquire)) continue;
        out.push_back(Violation{slot.what, slot.a_name, slot.a, slot.b_name, slot.b,
                                slot.count.load(std::memory_order_relaxed)});
    }
    return out;
}

bool Violations::contains(std::string_view part) const {
    for (const Violation& v : list()) {
        if (v.what != nullptr && std::string_view(v.what).find(part) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::string Violations::describe() const {
    std::string text;
    for (const Violation& v : list())
        text += v.describe() + "\n";
    const std::uint64_t listed = [&] {
        std::uint64_t n = 0;
        for (const Violation& v : list())
            n += v.count;
        return n;
    }();
    // The difference is what found no free slot. With 40 breaches recorded and 35 of them in
    // slots, the last line speaks of 5.
    if (total() > listed) {
        text += std::to_string(total() - listed) + " further breaches not listed\n";
    }
    return text;
}

// Must not run alongside record, which could be filling a slot while it is reset. The ready flags
// have to go down too, or a slot claimed again would show its old text before the new one is
// complete.
void Violations::clear() noexcept {
    for (Slot& slot : slots_) {
        slot.ready.store(false, std::memory_order_relaxed);
        slot.count.store(0, std::memory_order_relaxed);
    }
    used_.store(0, std::memory_order_release);
    total_.store(0, std::memory_order_release);
}

}  // namespace corvellink::host
