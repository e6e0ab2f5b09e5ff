#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include "clock_end/engine.hpp"
#include "clock_end/leeway.hpp"
#include "clock_end/loops.hpp"
#include "clock_end/open_with.hpp"
#include "corvellink/clock_end/clock_end.hpp"
#include "corvellink/net.hpp"
#include "corvellink/settings.hpp"

namespace corvellink::clock_end {

namespace {

std::string socket_error(const std::error_code& error) {
    return "Corvel Link socket: " + error.message();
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

}  // namespace

// Keyed SipHash-1-3 of the clock, with 128 bits of per-thread key from the system's random
// source and the first key word stepped on every call.
std::uint64_t nonce() {
    thread_local NonceKeys keys;
    if (!keys.seeded) seed(keys);
    ++keys.k0;
    return SipHash13(keys.k0, keys.k1).hash(net::now_ns());
}

namespace {

struct Sockets {
    net::Socket rx;
    net::Socket chores;
};

// The clock end's two sockets: the receiving one and the beacon one.
std::variant<Sockets, std::string> open_sockets() {
    Sockets sockets;
    if (const auto error = net::open(0, sockets.rx)) return socket_error(error);
    if (const auto error = net::open(0, sockets.chores)) return socket_error(error);
    return sockets;
}

// Every socket is owned by a net::Socket, then by the member, so each early return closes
// what was opened so far.
OpenResult open_with_sockets(std::shared_ptr<Engine> engine, Sockets sockets, Config config,
                             std::shared_ptr<AudioRecord> counted, std::shared_ptr<Host> host) {
    std::uint16_t port = 0;
    if (const auto error = sockets.rx.local_port(port)) return error.message();

    auto dev = std::make_shared<ClockEndState>(std::move(config), std::move(host),
                                               std::move(counted), port);
    ChoresArgs args;
    args.nonce = dev->config.nonce != 0 ? dev->config.nonce : nonce();
    args.socket = std::move(sockets.chores);
    args.port = port;
    auto member = std::make_unique<Member>(dev, std::move(sockets.rx), std::move(args));
    if (!engine->enter(*member)) return std::string("Corvel Link thread: too many links open");
    return ClockEnd(std::move(dev), std::move(engine), std::move(member));
}

}  // namespace

OpenResult open_on(std::shared_ptr<Engine> engine, Config config,
                   std::shared_ptr<AudioRecord> counted, std::shared_ptr<Host> host) {
    std::variant<Sockets, std::string> sockets = open_sockets();
    if (auto* error = std::get_if<std::string>(&sockets)) return std::move(*error);
    return open_with_sockets(std::move(engine), std::move(std::get<Sockets>(sockets)),
                             std::move(config), std::move(counted), std::move(host));
}

OpenResult open(Config config, std::shared_ptr<AudioRecord> counted, std::shared_ptr<Host> host) {
    // The sockets first: a process out of descriptors learns that its socket failed.
    std::variant<Sockets, std::string> sockets = open_sockets();
    if (auto* error = std::get_if<std::string>(&sockets)) return std::move(*error);
    EngineResult engine = Engine::shared();
    if (auto* error = std::get_if<std::string>(&engine)) return std::move(*error);
    return open_with_sockets(std::move(std::get<std::shared_ptr<Engine>>(engine)),
                             std::move(std::get<Sockets>(sockets)), std::move(config),
                             std::move(counted), std::move(host));
}

ClockEnd::ClockEnd(std::shared_ptr<ClockEndState> dev) noexcept : dev_(std::move(dev)) {}

ClockEnd::ClockEnd(std::shared_ptr<ClockEndState> dev, std::shared_ptr<Engine> engine,
                   std::unique_ptr<Member> member) noexcept
    : dev_(std::move(dev)), engine_(std::move(engine)), member_(std::move(member)) {}

ClockEnd::ClockEnd(ClockEnd&&) noexcept = default;

ClockEnd& ClockEnd::operator=(ClockEnd&& other) noexcept {
    if (this != &other) {
        // The link being replaced leaves the engine before its member is dropped.
        join();
        dev_ = std::move(other.dev_);
        engine_ = std::move(other.engine_);
        member_ = std::move(other.member_);
    }
    return *this;
}

ClockEnd::~ClockEnd() {
    join();
}

void ClockEnd::set_leeway(std::uint32_t leeway, std::uint32_t ceiling) {
    if (!dev_) return;
    apply_leeway(*dev_, leeway, ceiling);
}

void set_leeway(ClockEndState& dev, std::uint32_t leeway, std::uint32_t ceiling) {
    apply_leeway(dev, leeway, ceiling);
}

void ClockEnd::join() {
    if (member_) engine_->leave(*member_);
    // The sockets close with the member; the engine ends with its last link.
    member_.reset();
    engine_.reset();
}

}  // namespace corvellink::clock_end
