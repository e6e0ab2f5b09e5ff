#include <bit>
#include <cstdint>
#include <exception>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "clock_end/leeway.hpp"
#include "clock_end/loops.hpp"
#include "clock_end/open_with.hpp"
#include "corvellink/clock_end/clock_end.hpp"
#include "corvellink/net.hpp"
#include "corvellink/settings.hpp"

namespace corvellink::clock_end {

namespace {

// The receive thread's read ends on a datagram or when ClockEnd shuts the socket for
// reading; the timeout is only a backstop for a stop that comes another way.
constexpr unsigned read_timeout_ms = 1000;

std::string socket_error(const std::error_code& error) {
    return "Corvel Link socket: " + error.message();
}

// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string cut_on_character(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U)
        --end;
    text.resize(end);
    return text;
}

// SipHash-1-3 of one 64-bit word.
class SipHash13 {
  public:
    SipHash13(std::uint64_t k0, std::uint64_t k1) noexcept
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    std::uint64_t hash(std::uint64_t word) noexcept {
        compress(word);
        compress(std::uint64_t{8} << 56);  // the length byte of an 8-byte message
        v2_ ^= 0xff;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

  private:
    void compress(std::uint64_t m) noexcept {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }
    void round() noexcept {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }

    std::uint64_t v0_, v1_, v2_, v3_;
};

struct NonceKeys {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    bool seeded = false;
};

void seed(NonceKeys& keys) {
    try {
        std::random_device source;
        const auto word = [&source] {
            return (std::uint64_t{source()} << 32) | std::uint64_t{source()};
        };
        keys.k0 = word();
        keys.k1 = word();
    } catch (...) {
        // No random source: the keys still differ per thread and per moment, which keeps
        // nonces distinct; they are identifiers, not secrets.
        keys.k0 = net::now_ns();
        keys.k1 = std::bit_cast<std::uintptr_t>(&keys) ^ 0x9e3779b97f4a7c15ULL;
    }
    keys.seeded = true;
}

// The thread ends; what ended it is logged and shown in the status rather than lost. Any
// failure here is swallowed: there is nobody left to tell.
void report_failure(Dev& dev, std::string_view thread, std::string_view what) noexcept {
    try {
        std::string text(thread);
        text += ": ";
        text += what;
        dev.status->set_failure(text);
        dev.host->event(WorkerFailed{std::string(thread), std::string(what)});
    } catch (...) {
    }
}

// Runs a worker's body. An exception would otherwise end the process through terminate;
// here it ends only the link, visibly.
template <class Body>
void guarded(Dev& dev, std::string_view thread, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        report_failure(dev, thread, e.what());
    } catch (...) {
        report_failure(dev, thread, "unknown exception");
    }
}

}  // namespace

// Keyed SipHash-1-3 of the clock, with 128 bits of per-thread key from the system's random
// source and the first key word stepped on every call.
std::uint64_t nonce() {
    thread_local NonceKeys keys;
    if (!keys.seeded) seed(keys);
    ++keys.k0;
    return SipHash13(keys.k0, keys.k1).hash(net::now_ns());
}

std::string thread_name(std::string_view short_name, std::string_view tag) {
    std::string name = "cvlink ";
    name.append(short_name);
    name.push_back(' ');
    name.append(tag);
    return cut_on_character(std::move(name), platform::thread_name_limit());
}

OpenResult open_with(Config config, std::shared_ptr<Counted> counted, std::shared_ptr<Host> host,
                     const ThreadStarter& start) {
    // Every socket is owned by a net::Socket (or, once handed over, by its thread's body),
    // so each early return closes what was opened so far.
    net::Socket rx_socket;
    if (const auto error = net::open(0, rx_socket)) return socket_error(error);
    if (const auto error = rx_socket.set_read_timeout_ms(read_timeout_ms)) {
        return error.message();
    }
    net::Socket tick_socket;
    if (const auto error = rx_socket.duplicate(tick_socket)) return error.message();
    net::Socket rx_waker;
    if (const auto error = rx_socket.duplicate(rx_waker)) return error.message();
    net::Socket chores_socket;
    if (const auto error = net::open(0, chores_socket)) return socket_error(error);
    std::uint16_t port = 0;
    if (const auto error = rx_socket.local_port(port)) return error.message();

    auto dev = std::make_shared<Dev>(std::move(config), std::move(host), std::move(counted), port);
    const std::uint64_t id = dev->config.nonce != 0 ? dev->config.nonce : nonce();

    // std::function needs copyable bodies: each socket travels in a shared holder that only
    // its thread takes it out of. A body that never runs closes its socket when dropped.
    auto rx_held = std::make_shared<net::Socket>(std::move(rx_socket));
    auto tick_held = std::make_shared<net::Socket>(std::move(tick_socket));
    auto chores_held = std::make_shared<net::Socket>(std::move(chores_socket));

    const std::string& tag = dev->config.thread_tag;
    std::array<platform::Thread, 3> threads;
    std::error_code error = start(threads[0], thread_name("rx", tag), worker_stack_bytes,
                                  [dev, held = std::move(rx_held)] {
                                      guarded(*dev, "rx", [&] { rx_loop(dev, std::move(*held)); });
                                  });
    if (!error) {
        error = start(threads[1], thread_name("tick", tag), worker_stack_bytes,
                      [dev, held = std::move(tick_held)] {
                          guarded(*dev, "tick", [&] { tick_loop(dev, std::move(*held)); });
                      });
    }
    if (!error) {
        error = start(threads[2], thread_name("chores", tag), worker_stack_bytes,
                      [dev, held = std::move(chores_held), id, port] {
                          guarded(*dev, "chores", [&] {
                              ChoresArgs args;
                              args.nonce = id;
                              args.socket = std::move(*held);
                              args.port = port;
                              chores_loop(dev, std::move(args));
                          });
                      });
    }
    if (error) {
        // Dropping the handle stops and joins the threads already started.
        { ClockEnd started(std::move(dev), std::move(threads), std::move(rx_waker)); }
        return "Corvel Link thread: " + error.message();
    }
    return ClockEnd(std::move(dev), std::move(threads), std::move(rx_waker));
}

OpenResult open(Config config, std::shared_ptr<Counted> counted, std::shared_ptr<Host> host) {
    return open_with(std::move(config), std::move(counted), std::move(host),
                     &platform::Thread::start);
}

ClockEnd::ClockEnd(std::shared_ptr<Dev> dev, std::array<platform::Thread, 3> threads,
                   net::Socket rx_waker) noexcept
    : dev_(std::move(dev)), threads_(std::move(threads)), rx_waker_(std::move(rx_waker)) {}

ClockEnd& ClockEnd::operator=(ClockEnd&& other) noexcept {
    if (this != &other) {
        // The threads of the link being replaced must end before their handles are dropped,
        // or the handles' joins would wait for threads that were never told to stop.
        stop_and_join();
        dev_ = std::move(other.dev_);
        threads_ = std::move(other.threads_);
        rx_waker_ = std::move(other.rx_waker_);
    }
    return *this;
}

ClockEnd::~ClockEnd() {
    stop_and_join();
}

void ClockEnd::stop_and_join() noexcept {
    if (dev_) dev_->stop.store(true, std::memory_order_release);
    join();
}

void ClockEnd::wake_all() noexcept {
    if (dev_) dev_->wake();
    if (rx_waker_.valid()) rx_waker_.shutdown_read();
}

void ClockEnd::set_leeway(std::uint32_t leeway, std::uint32_t ceiling) {
    if (!dev_) return;
    apply_leeway(*dev_, leeway, ceiling);
}

void set_leeway(Dev& dev, std::uint32_t leeway, std::uint32_t ceiling) {
    apply_leeway(dev, leeway, ceiling);
}

void ClockEnd::join() {
    bool running = false;
    for (const auto& thread : threads_)
        running = running || thread.joinable();
    if (running) {
        wake_all();
        for (auto& thread : threads_)
            thread.join();
    }
    // The threads closed their own sockets; the waker is the last handle on the receiving one.
    rx_waker_ = net::Socket();
}

}  // namespace corvellink::clock_end
