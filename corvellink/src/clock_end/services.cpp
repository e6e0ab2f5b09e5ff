#include "clock_end/services.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "corvellink/platform/clock.hpp"
#include "corvellink/platform/wake.hpp"
#include "corvellink/units.hpp"

namespace corvellink::clock_end {

namespace {

// The receive service's wait ends at the latest after this, to look at every clock end's
// stop even when nobody woke it.
constexpr std::uint64_t rx_backstop_ns = ns_per_s;
// After a receive error that retrying at once would only repeat, that socket is left out
// of the wait this long; the others are served meanwhile.
constexpr std::uint64_t error_pause_ns = ns_per_ms;
// Batches one socket may take per wake-up before the next socket's turn.
constexpr std::size_t batches_per_turn = 4;
constexpr std::size_t batch_datagrams = 16;

// The tick service's longest wait: no clock end is held, or none is open.
constexpr std::uint64_t tick_backstop_ns = ns_per_s;
// A clock end without a holder has nothing to time: its second-long wait may end this
// much early, so that idle clock ends share the service's wake-ups.
constexpr std::uint64_t idle_early_ns = 50 * ns_per_ms;

constexpr std::uint64_t chores_every_ns = 100 * ns_per_ms;
// Chores are not timed to the block: each clock end's may run this much early, so that
// they share wake-ups.
constexpr std::uint64_t chores_early_ns = 20 * ns_per_ms;

constexpr std::uint32_t ended_mark = 1;

// The read ended with would-block or a timeout, or a reset from an ICMP error for an
// earlier send: none of these is worth a pause.
bool retry_at_once(std::error_code error) noexcept {
    return error == std::errc::operation_would_block ||
           error == std::errc::resource_unavailable_try_again || error == std::errc::timed_out ||
           error == std::errc::interrupted || error == std::errc::connection_reset;
}

std::uint64_t key_of(const Entry& entry) noexcept {
    return (std::uint64_t{entry.generation} << 32) | entry.slot;
}

bool stopped(const ClockEndState& dev) noexcept {
    return dev.stop.load(std::memory_order_acquire) || dev.host->stopping();
}

// [rt: one system call at most]
void mark_ended(Entry& entry) noexcept {
    entry.ended.store(ended_mark, std::memory_order_release);
    platform::wake_all(entry.ended);
}

// Runs one clock end's work on a service. An exception would otherwise end the process
// through terminate, or the service for every clock end; here it ends only that clock
// end's part in the service, visibly. False when it threw.
template <class Body>
bool guarded(ClockEndState& dev, std::string_view thread, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const std::exception& e) {
        report_failure(dev, thread, e.what());
    } catch (...) {
        report_failure(dev, thread, "unknown exception");
    }
    return false;
}

}  // namespace

// What ended the work is logged and shown in the status rather than lost. Any failure here
// is swallowed: there is nobody left to tell.
void report_failure(ClockEndState& dev, std::string_view thread, std::string_view what) noexcept {
    try {
        std::string text(thread);
        text += ": ";
        text += what;
        dev.status->set_failure(text);
        dev.host->event(WorkerFailed{std::string(thread), std::string(what)});
    } catch (...) {
    }
}

// ---- Receive -------------------------------------------------------------------------

RxService::RxService(const platform::Poller& poller)
    : poller_(poller), batch_(batch_datagrams, wire::max_datagram) {}

bool RxService::add(RxEntry& entry) {
    // A socket the poller refuses is parked from the start: the service retries it. Until
    // the slot is published the service drops the socket's events, and sees them again.
    const bool added = roster_.add(entry, [&] {
        if (poller_.add(entry.socket.fd(), key_of(entry))) entry.parked = true;
    });
    if (!added) return false;
    entry.dev->link_waker(0, this);
    look_.store(true, std::memory_order_release);
    wake();
    return true;
}

void RxService::remove(RxEntry& entry) {
    poller_.remove(entry.socket.fd());
    roster_.remove(entry);
}

void RxService::finish_here(RxEntry& entry) {
    // After remove the service never reads the entry again, and what its last pass wrote
    // is visible here.
    remove(entry);
    if (entry.ended.load(std::memory_order_acquire) == 0) {
        entry.parked = false;
        mark_ended(entry);
    }
}

// [rx rt, sends; waits in the poller]
void RxService::step() {
    std::uint64_t deadline = platform::monotonic_ns() + rx_backstop_ns;
    if (next_retry_ns_ != 0) deadline = std::min(deadline, next_retry_ns_);
    const std::size_t ready = poller_.wait(keys_, deadline);

    roster_.begin_pass();
    const std::uint64_t now = platform::monotonic_ns();
    bool look = ready == 0 || (next_retry_ns_ != 0 && now >= next_retry_ns_) ||
                look_.exchange(false, std::memory_order_acq_rel);
    for (std::size_t i = 0; i < ready; ++i) {
        const std::uint64_t key = keys_[i];
        if (key == platform::poller_wake_key) {
            look = true;
            continue;
        }
        const auto slot = static_cast<std::uint32_t>(key & 0xFFFFFFFFU);
        if (slot >= roster_.extent()) continue;
        RxEntry* entry = roster_.at(slot);
        // A key of an entry removed since the wait began, or of its slot's earlier owner.
        if (entry == nullptr || key_of(*entry) != key) continue;
        serve(*entry, now);
    }
    if (look) look_at_all(now);
    roster_.end_pass();
}

// [rx rt, sends]
void RxService::serve(RxEntry& entry, std::uint64_t now) {
    if (entry.ended.load(std::memory_order_relaxed) != 0 || entry.parked) return;
    if (!begin(entry)) return;
    ClockEndState& dev = *entry.dev;
    if (stopped(dev)) {
        end(entry);
        return;
    }
    const bool ok = guarded(dev, "rx", [&] {
        for (std::size_t turn = 0; turn < batches_per_turn; ++turn) {
            std::size_t taken = 0;
            if (const std::error_code error = batch_.receive(entry.socket.fd(), taken)) {
                if (!retry_at_once(error)) park(entry, now);
                return;
            }
            for (std::size_t i = 0; i < taken; ++i) {
                const net::Endpoint from{net::Ipv4{batch_.from_address(i)}, batch_.from_port(i)};
                handle_datagram(dev, entry.state, entry.socket, batch_.datagram(i), from);
            }
            if (taken < batch_datagrams) return;
        }
    });
    if (!ok) end(entry);
}

// Every entry: the first look promotes for it, a stop ends it, a parked socket whose pause
// is over goes back into the wait.
// [rx rt, promotes]
void RxService::look_at_all(std::uint64_t now) {
    next_retry_ns_ = 0;
    const std::size_t extent = roster_.extent();
    for (std::size_t i = 0; i < extent; ++i) {
        RxEntry* entry = roster_.at(i);
        if (entry == nullptr || entry->ended.load(std::memory_order_relaxed) != 0) continue;
        if (!begin(*entry)) continue;
        if (stopped(*entry->dev)) {
            end(*entry);
            continue;
        }
        if (!entry->parked) continue;
        if (now >= entry->retry_ns) {
            if (!poller_.add(entry->socket.fd(), key_of(*entry))) {
                entry->parked = false;
                continue;
            }
            entry->retry_ns = now + error_pause_ns;
        }
        if (next_retry_ns_ == 0 || entry->retry_ns < next_retry_ns_) {
            next_retry_ns_ = entry->retry_ns;
        }
    }
}

// The first time the service meets an entry it asks the entry's host for real-time
// priority, as a thread of its own once did. False when that threw: the entry has ended.
// [rx rt, promotes]
bool RxService::begin(RxEntry& entry) {
    if (entry.started) return true;
    entry.started = true;
    ClockEndState& dev = *entry.dev;
    const bool ok = guarded(dev, "rx", [&] {
        if (!dev.host->promote(dev.config.min_period)) {
            dev.stats.realtime_refused.fetch_add(1, std::memory_order_relaxed);
        }
    });
    if (!ok) end(entry);
    return ok;
}

// [rx rt: two system calls]
void RxService::end(RxEntry& entry) {
    // Out of the wait, or a socket that keeps receiving would wake the service for nothing.
    if (!entry.parked) poller_.remove(entry.socket.fd());
    entry.parked = false;
    mark_ended(entry);
}

// [rx rt: one system call]
void RxService::park(RxEntry& entry, std::uint64_t now) {
    // A descriptor that failed for good reports ready at once: left in the wait it would
    // spin the service.
    poller_.remove(entry.socket.fd());
    entry.parked = true;
    entry.retry_ns = now + error_pause_ns;
    if (next_retry_ns_ == 0 || entry.retry_ns < next_retry_ns_) next_retry_ns_ = entry.retry_ns;
}

// ---- Tick ----------------------------------------------------------------------------

bool TickService::add(TickEntry& entry) {
    if (!roster_.add(entry)) return false;
    entry.dev->link_waker(1, this);
    wake();
    return true;
}

void TickService::remove(TickEntry& entry) {
    roster_.remove(entry);
}

void TickService::finish_here(TickEntry& entry) {
    roster_.remove(entry);
    if (entry.ended.load(std::memory_order_acquire) == 0) end(entry, true);
}

// [tick rt: one system call]
void TickService::wake() noexcept {
    word_.fetch_add(1, std::memory_order_release);
    platform::wake_all(word_);
}

// [tick rt, sends]
std::uint64_t TickService::pass() {
    roster_.begin_pass();
    const std::uint64_t now = pacer_.now_ns();
    std::uint64_t next = now + tick_backstop_ns;
    const std::size_t extent = roster_.extent();
    for (std::size_t i = 0; i < extent; ++i) {
        TickEntry* entry = roster_.at(i);
        if (entry == nullptr || entry->ended.load(std::memory_order_relaxed) != 0) continue;
        serve(*entry, now, next);
    }
    // Every tick of this pass has left; now the rest of each iteration.
    for (std::size_t i = 0; i < extent; ++i) {
        TickEntry* entry = roster_.at(i);
        if (entry == nullptr || !entry->follow) continue;
        entry->follow = false;
        if (!guarded(*entry->dev, "tick", [&] { entry->state.follow_up(); })) end(*entry, false);
    }
    roster_.end_pass();
    return next;
}

// [tick: waits until the earliest deadline or a wake-up]
void TickService::step() {
    // Read before the pass looks at any clock end: a wake-up after those looks ends the
    // wait that follows at once.
    const std::uint32_t seen = word_.load(std::memory_order_acquire);
    const std::uint64_t next = pass();
    pacer_.wait_until(word_, seen, next);
}

// One clock end's turn: nothing while its deadline is ahead and nobody woke it; else one
// iteration of its tick work and its next deadline.
// [tick rt, sends, promotes once]
void TickService::serve(TickEntry& entry, std::uint64_t now, std::uint64_t& next) {
    ClockEndState& dev = *entry.dev;
    if (!entry.started) {
        entry.started = true;
        if (!guarded(dev, "tick", [&] { entry.state.begin(); })) {
            end(entry, false);
            return;
        }
        entry.due_ns = now;
        entry.seen = dev.wake_word.load(std::memory_order_acquire) - 1;
    }
    if (stopped(dev)) {
        end(entry, true);
        return;
    }
    const std::uint32_t word = dev.wake_word.load(std::memory_order_acquire);
    if (word == entry.seen && now + entry.early_ns < entry.due_ns) {
        next = std::min(next, entry.due_ns);
        return;
    }
    entry.seen = word;
    Pace pace;
    std::uint64_t wait = 0;
    const bool ok = guarded(dev, "tick", [&] {
        pace = entry.state.iterate();
        wait = entry.state.wait_ns(pace);
    });
    if (!ok) {
        end(entry, false);
        return;
    }
    // A stop from now on is seen at the top of the next pass, after the follow-up.
    entry.follow = true;
    entry.due_ns = pacer_.now_ns() + wait;
    entry.early_ns = pace.held ? 0 : idle_early_ns;
    next = std::min(next, entry.due_ns);
}

// [tick rt: at exit; claim lock, sends]
void TickService::end(TickEntry& entry, bool finish) {
    if (finish) (void)guarded(*entry.dev, "tick", [&] { entry.state.finish(); });
    mark_ended(entry);
}

// ---- Chores --------------------------------------------------------------------------

bool ChoresService::add(ChoresEntry& entry) {
    if (!roster_.add(entry)) return false;
    entry.dev->link_waker(2, this);
    wake();
    return true;
}

void ChoresService::remove(ChoresEntry& entry) {
    roster_.remove(entry);
}

void ChoresService::finish_here(ChoresEntry& entry) {
    roster_.remove(entry);
    if (entry.ended.load(std::memory_order_acquire) == 0) end(entry, true);
}

void ChoresService::wake() noexcept {
    word_.fetch_add(1, std::memory_order_release);
    platform::wake_all(word_);
}

std::uint64_t ChoresService::pass() {
    roster_.begin_pass();
    const std::uint64_t now = pacer_.now_ns();
    std::uint64_t next = now + chores_every_ns;
    const std::size_t extent = roster_.extent();
    for (std::size_t i = 0; i < extent; ++i) {
        ChoresEntry* entry = roster_.at(i);
        if (entry == nullptr || entry->ended.load(std::memory_order_relaxed) != 0) continue;
        serve(*entry, now, next);
    }
    roster_.end_pass();
    return next;
}

void ChoresService::step() {
    const std::uint32_t seen = word_.load(std::memory_order_acquire);
    const std::uint64_t next = pass();
    pacer_.wait_until(word_, seen, next);
}

void ChoresService::serve(ChoresEntry& entry, std::uint64_t now, std::uint64_t& next) {
    ClockEndState& dev = *entry.dev;
    if (stopped(dev)) {
        end(entry, true);
        return;
    }
    const std::uint32_t word = dev.wake_word.load(std::memory_order_acquire);
    if (entry.started && word == entry.seen && now + chores_early_ns < entry.due_ns) {
        next = std::min(next, entry.due_ns);
        return;
    }
    entry.started = true;
    entry.seen = word;
    if (!guarded(dev, "chores", [&] { entry.state.pass(); })) {
        end(entry, false);
        return;
    }
    if (stopped(dev)) {
        end(entry, true);
        return;
    }
    entry.due_ns = now + chores_every_ns;
    next = std::min(next, entry.due_ns);
}

void ChoresService::end(ChoresEntry& entry, bool finish) {
    if (finish) (void)guarded(*entry.dev, "chores", [&] { entry.state.finish(); });
    mark_ended(entry);
}

}  // namespace corvellink::clock_end
