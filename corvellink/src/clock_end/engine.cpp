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

Engine::Engine(std::shared_ptr<Pacer> pacer, ThreadStarter start)
    : pacer_(std::move(pacer)), start_(std::move(start)), chores_(*pacer_) {}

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
    std::shared_ptr<Engine> engine(new Engine(std::move(pacer), start));
    if (const auto error = platform::Poller::open(engine->poller_)) return thread_error(error);
    engine->rx_ = std::make_unique<RxService>(engine->poller_);

    Engine& e = *engine;
    std::error_code error = e.start_(e.threads_[0], "cvlink rx", worker_stack_bytes, [&e] {
        while (!e.quit_.load(std::memory_order_acquire))
            e.rx_->step();
    });
    if (!error) error = e.start_tick(0);
    if (!error) {
        error = e.start_(e.threads_[1], "cvlink chores", worker_stack_bytes, [&e] {
            while (!e.quit_.load(std::memory_order_acquire))
                e.chores_.step();
        });
    }
    // Dropping the engine ends and joins the threads already started.
    if (error) return thread_error(error);
    return engine;
}

std::error_code Engine::start_tick(std::size_t shard) {
    ticks_[shard] = std::make_unique<TickService>(*pacer_);
    TickService& service = *ticks_[shard];
    const std::error_code error =
        start_(threads_[2 + shard], "cvlink tick", worker_stack_bytes, [this, &service] {
            while (!quit_.load(std::memory_order_acquire))
                service.step();
        });
    if (error) ticks_[shard].reset();
    return error;
}

Engine::~Engine() {
    quit();
    for (auto& thread : threads_)
        thread.join();
}

void Engine::quit() noexcept {
    quit_.store(true, std::memory_order_release);
    if (rx_) rx_->wake();
    for (const auto& tick : ticks_)
        if (tick) tick->wake();
    chores_.wake();
}

std::size_t Engine::pick_tick_shard() {
    for (std::size_t k = 0; k < tick_shards; ++k) {
        if (!ticks_[k]) {
            // Every running service is full: another thread, unless none can start.
            if (!start_tick(k)) return k;
            break;
        }
        if (tick_members_[k] < tick_shard_members) return k;
    }
    std::size_t least = 0;
    for (std::size_t k = 1; k < tick_shards; ++k) {
        if (ticks_[k] && tick_members_[k] < tick_members_[least]) least = k;
    }
    return least;
}

bool Engine::enter(Member& member) {
    {
        std::lock_guard lock(shards_mutex_);
        member.tick_shard = pick_tick_shard();
        ++tick_members_[member.tick_shard];
    }
    const auto unshard = [&] {
        std::lock_guard lock(shards_mutex_);
        --tick_members_[member.tick_shard];
    };
    if (!rx_->add(member.rx)) {
        unshard();
        return false;
    }
    TickService& tick = *ticks_[member.tick_shard];
    if (!tick.add(member.tick)) {
        rx_->remove(member.rx);
        member.dev->unlink_wakers();
        unshard();
        return false;
    }
    if (!chores_.add(member.chores)) {
        rx_->remove(member.rx);
        tick.remove(member.tick);
        member.dev->unlink_wakers();
        unshard();
        return false;
    }
    return true;
}

void Engine::leave(Member& member) noexcept {
    member.dev->stop.store(true, std::memory_order_release);
    // Each service's part ends here, in the order the threads of a clock end were once
    // joined (rx, tick, chores): the close waits at most for a pass under way, never for a
    // service's next turn.
    rx_->finish_here(member.rx);
    ticks_[member.tick_shard]->finish_here(member.tick);
    chores_.finish_here(member.chores);
    member.dev->unlink_wakers();
    std::lock_guard lock(shards_mutex_);
    --tick_members_[member.tick_shard];
}

// ---- Services on the calling thread, for one clock end -----------------------------------

void rx_loop(std::shared_ptr<ClockEndState> dev, net::Socket socket) {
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

void tick_loop(std::shared_ptr<ClockEndState> dev, net::Socket socket) {
    tick_loop(std::move(dev), std::move(socket), system_pacer());
}

void tick_loop(std::shared_ptr<ClockEndState> dev, net::Socket socket,
               std::shared_ptr<Pacer> pacer) {
    TickService service(*pacer);
    TickEntry entry(std::move(dev), socket);
    if (!service.add(entry)) return;
    run_until_ended(service, entry, *pacer);
    service.remove(entry);
    entry.dev->unlink_wakers();
}

void chores_loop(std::shared_ptr<ClockEndState> dev, ChoresArgs args) {
    chores_loop(std::move(dev), std::move(args), system_pacer());
}

void chores_loop(std::shared_ptr<ClockEndState> dev, ChoresArgs args,
                 std::shared_ptr<Pacer> pacer) {
    ChoresService service(*pacer);
    ChoresEntry entry(std::move(dev), std::move(args));
    if (!service.add(entry)) return;
    run_until_ended(service, entry, *pacer);
    service.remove(entry);
    entry.dev->unlink_wakers();
}

}  // namespace corvellink::clock_end
