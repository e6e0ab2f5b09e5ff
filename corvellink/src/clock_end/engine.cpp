#include "clock_end/engine.hpp"

#include <mutex>
#include <utility>

#include "clock_end/loops.hpp"
#include "corvellink/clock_end/clock_end.hpp"
#include "corvellink/platform/clock.hpp"
#include "corvellink/platform/wake.hpp"
#include "corvellink/units.hpp"

namespace corvellink::clock_end {

namespace {

// Waits until the service has run its last work for `entry`. The service wakes the word;
// the deadline only bounds each sleep, so a lost wake-up costs a moment, not the close.
void wait_ended(const Entry& entry) noexcept {
    while (entry.ended.load(std::memory_order_acquire) == 0) {
        platform::wait_on_until(entry.ended, 0, platform::monotonic_ns() + 10 * ns_per_ms);
    }
}

// A service's passes and waits on the calling thread until `entry` has ended: the pass that
// ends it is not followed by a wait.
template <class Service>
void run_until_ended(Service& service, const Entry& entry, Pacer& pacer) {
    while (true) {
        const std::uint32_t seen = service.word().load(std::memory_order_acquire);
        const std::uint64_t next = service.pass();
        if (entry.ended.load(std::memory_order_acquire) != 0) return;
        pacer.wait_until(service.word(), seen, next);
    }
}

std::string thread_error(const std::error_code& error) {
    return "Corvel Link thread: " + error.message();
}

std::mutex shared_mutex;
std::weak_ptr<Engine> shared_engine;  // under shared_mutex

}  // namespace

Engine::Engine(std::shared_ptr<Pacer> pacer)
    : pacer_(std::move(pacer)), tick_(*pacer_), chores_(*pacer_) {}

EngineResult Engine::shared() {
    std::lock_guard lock(shared_mutex);
    if (std::shared_ptr<Engine> running = shared_engine.lock()) return running;
    EngineResult started = start(system_pacer(), &platform::Thread::start);
    if (const auto* engine = std::get_if<std::shared_ptr<Engine>>(&started)) {
        shared_engine = *engine;
    }
    return started;
}

EngineResult Engine::start(std::shared_ptr<Pacer> pacer, const ThreadStarter& start) {
    std::shared_ptr<Engine> engine(new Engine(std::move(pacer)));
    if (const auto error = platform::Poller::open(engine->poller_)) return thread_error(error);
    engine->rx_ = std::make_unique<RxService>(engine->poller_);

    Engine& e = *engine;
    std::error_code error = start(e.threads_[0], "cvlink rx", worker_stack_bytes, [&e] {
        while (!e.quit_.load(std::memory_order_acquire))
            e.rx_->step();
    });
    if (!error) {
        error = start(e.threads_[1], "cvlink tick", worker_stack_bytes, [&e] {
            while (!e.quit_.load(std::memory_order_acquire))
                e.tick_.step();
        });
    }
    if (!error) {
        error = start(e.threads_[2], "cvlink chores", worker_stack_bytes, [&e] {
            while (!e.quit_.load(std::memory_order_acquire))
                e.chores_.step();
        });
    }
    // Dropping the engine ends and joins the threads already started.
    if (error) return thread_error(error);
    return engine;
}

Engine::~Engine() {
    quit();
    for (auto& thread : threads_)
        thread.join();
}

void Engine::quit() noexcept {
    quit_.store(true, std::memory_order_release);
    if (rx_) rx_->wake();
    tick_.wake();
    chores_.wake();
}

bool Engine::enter(Member& member) {
    if (!rx_->add(member.rx)) return false;
    if (!tick_.add(member.tick)) {
        rx_->remove(member.rx);
        member.dev->unlink_wakers();
        return false;
    }
    if (!chores_.add(member.chores)) {
        rx_->remove(member.rx);
        tick_.remove(member.tick);
        member.dev->unlink_wakers();
        return false;
    }
    return true;
}

void Engine::leave(Member& member) noexcept {
    member.dev->stop.store(true, std::memory_order_release);
    member.dev->wake();
    // In the order the threads of a clock end were once joined: rx, tick, chores.
    wait_ended(member.rx);
    rx_->remove(member.rx);
    wait_ended(member.tick);
    tick_.remove(member.tick);
    wait_ended(member.chores);
    chores_.remove(member.chores);
    member.dev->unlink_wakers();
}

// ---- Services on the calling thread, for one clock end -----------------------------------

void rx_loop(std::shared_ptr<Dev> dev, net::Socket socket) {
    platform::Poller poller;
    if (const auto error = platform::Poller::open(poller)) {
        report_failure(*dev, "rx", error.message());
        return;
    }
    RxService service(poller);
    RxEntry entry(std::move(dev), socket);
    if (!service.add(entry)) return;
    while (entry.ended.load(std::memory_order_acquire) == 0)
        service.step();
    service.remove(entry);
    entry.dev->unlink_wakers();
}

void tick_loop(std::shared_ptr<Dev> dev, net::Socket socket) {
    tick_loop(std::move(dev), std::move(socket), system_pacer());
}

void tick_loop(std::shared_ptr<Dev> dev, net::Socket socket, std::shared_ptr<Pacer> pacer) {
    TickService service(*pacer);
    TickEntry entry(std::move(dev), socket);
    if (!service.add(entry)) return;
    run_until_ended(service, entry, *pacer);
    service.remove(entry);
    entry.dev->unlink_wakers();
}

void chores_loop(std::shared_ptr<Dev> dev, ChoresArgs args) {
    chores_loop(std::move(dev), std::move(args), system_pacer());
}

void chores_loop(std::shared_ptr<Dev> dev, ChoresArgs args, std::shared_ptr<Pacer> pacer) {
    ChoresService service(*pacer);
    ChoresEntry entry(std::move(dev), std::move(args));
    if (!service.add(entry)) return;
    run_until_ended(service, entry, *pacer);
    service.remove(entry);
    entry.dev->unlink_wakers();
}

}  // namespace corvellink::clock_end
