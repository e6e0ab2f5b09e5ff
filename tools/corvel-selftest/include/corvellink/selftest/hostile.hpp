#pragma once
// A hostile peer: datagrams no sender should send at an instance's receiving port, made from a
// seed so that a run can be repeated, and a paced flood of them from several source ports.
// The end-to-end tests and bench/hostile_peer.cpp share it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::selftest {

// What a hostile datagram is made to look like.
enum class Hostile : std::uint8_t {
    garbage,        // random bytes, with or without the magic and version in front
    misshapen,      // every kind well formed but cut, stretched or of another version
    spoofed_claim,  // Hold, Release and Ask from a stranger, with what it can guess
    foreign_audio,  // valid audio from a stranger, every sample foreign_sample
    oversized,      // longer than a receiver takes, up to the largest UDP payload
};
inline constexpr std::size_t hostile_kinds = 5;
[[nodiscard]] const char* hostile_name(Hostile kind) noexcept;

// The sample of every foreign audio datagram: loud and never in the test signal, so that a
// single one played shows in the recording.
inline constexpr float foreign_sample = 0.75f;
// The longest datagram IPv4 can carry.
inline constexpr std::size_t largest_udp_payload = 65507;

// What a stranger on the same machine knows or can guess: the instance's channel count and
// id from its beacons, and the name followers use unless told otherwise.
struct HostileTarget {
    std::uint8_t channels = 2;
    wire::InstanceId instance{};
    std::string holder_name = "corvel-follow";
};

// Shares of each kind, in the order of Hostile; need not add up to anything.
using HostileWeights = std::array<unsigned, hostile_kinds>;
inline constexpr HostileWeights default_hostile_weights{30, 25, 25, 18, 2};

// An endless, deterministic sequence of hostile datagrams: the same seed, target and weights
// give the same datagrams in the same order (frame hints aside).
class HostileSource {
  public:
    explicit HostileSource(std::uint64_t seed, const HostileTarget& target = {},
                           const HostileWeights& weights = default_hostile_weights);

    // The next datagram, valid until the next call. Foreign audio carries frame numbers
    // within two seconds of `frame_hint`, where a guess of the instance's clock puts them.
    [[nodiscard]] std::span<const std::uint8_t> next(std::uint64_t frame_hint, Hostile& kind);

    // Every datagram the source draws from, by kind (foreign audio with frame hint 0).
    [[nodiscard]] const std::vector<wire::Bytes>& pool(Hostile kind) const noexcept {
        return pools_[static_cast<std::size_t>(kind)];
    }

  private:
    std::mt19937_64 random_;
    std::discrete_distribution<std::size_t> pick_kind_;
    std::array<std::vector<wire::Bytes>, hostile_kinds> pools_;
    wire::Bytes stamped_;
};

// A fixed list of malformed datagrams: garbage, every kind cut, stretched and of another
// version, audio from a stranger, claims and requests that must be refused or ignored.
[[nodiscard]] std::vector<wire::Bytes> malformed_datagrams();

// The address and port of the first holder a host's log names ("Corvel Link claimed by NAME
// (a.b.c.d:port)"), which a peer on the path could see as well; nothing when there is none.
[[nodiscard]] std::optional<net::Endpoint> holder_in_log(const std::string& log);

struct FloodSpec {
    double rate = 100000;  // datagrams a second, over all threads
    double seconds = 10;
    unsigned threads = 2;    // each sends its share, paced every millisecond
    unsigned ports = 4;      // source ports per thread, taken in turn
    std::uint64_t seed = 1;  // thread t draws from seed + t
    // The flood threads' nice value: below 0 (which needs CAP_SYS_NICE; otherwise they stay
    // at 0) keeps the rate on a machine whose other work would slow a peer that is elsewhere.
    int nice = 0;
    HostileTarget target;
    HostileWeights weights = default_hostile_weights;
    // The holder's address and port: this share of the spoofed claims and foreign audio is
    // sent as if from there (raw IPv4, which needs CAP_NET_RAW), so that only the claim id
    // tells it from the holder's own. None: every datagram leaves from the flood's ports.
    std::optional<net::Endpoint> as_holder;
    double as_holder_share = 0.25;
    // A guess of the instance's current frame number, for foreign audio; called by every
    // thread about once a millisecond. None: frame 0.
    std::function<std::uint64_t()> frame_hint;
};

struct FloodResult {
    std::uint64_t sent = 0;    // datagrams the system took
    std::uint64_t failed = 0;  // sends it refused
    std::array<std::uint64_t, hostile_kinds> sent_by_kind{};
    double seconds = 0;                 // from the first send to the last thread's end
    std::uint64_t granted = 0;          // Granted answers that reached the flood's ports
    std::uint64_t refused = 0;          // Refused answers
    std::uint64_t answers = 0;          // any datagram that came back
    std::uint64_t sent_as_holder = 0;   // of `sent`, from the holder's address and port
    std::string as_holder_unavailable;  // why none could be, when one was asked for
    bool nice_refused = false;          // the nice value asked for was not granted

    [[nodiscard]] double rate() const noexcept {
        return seconds > 0 ? static_cast<double>(sent) / seconds : 0;
    }
};

// Floods `to` at the rate, for the time and with the mix that `spec` asks for, and returns
// what went out and what came back. Throws std::runtime_error when a socket cannot be opened.
[[nodiscard]] FloodResult flood(const net::Endpoint& to, const FloodSpec& spec);

}  // namespace corvellink::selftest
