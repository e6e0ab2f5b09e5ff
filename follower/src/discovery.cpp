#include "corvellink/follower/discovery.hpp"

#include <poll.h>

#include <algorithm>
#include <array>

namespace corvellink::follower {

std::string hex_id(const wire::InstanceId& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (const std::uint8_t b : id) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Takes either letter case but exactly 32 digits, the high half of each byte first: "7f" gives 7 *
// 16 + 15 = 127.
std::optional<wire::InstanceId> parse_hex_id(std::string_view text) noexcept {
    if (text.size() != 32) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    wire::InstanceId id{};
    for (std::size_t i = 0; i < id.size(); ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return id;
}

// All or nothing: if one port cannot be opened, the sockets opened before it are dropped too, so
// listen never runs on part of the ports.
std::error_code Discovery::open(const std::vector<std::uint16_t>& ports) {
    sockets_.clear();
    for (const std::uint16_t port : ports) {
        net::Socket socket;
        if (auto error = net::open(port, socket)) {
            sockets_.clear();
            return error;
        }
        sockets_.push_back(std::move(socket));
    }
    return {};
}

// Returns whether the list gained or changed an entry. The address is that of the datagram's
// sender, the port the one the beacon itself names.
bool Discovery::take(const wire::Beacon& beacon, const net::Endpoint& from) {
    Instance instance;
    instance.id = beacon.instance;
    instance.nonce = beacon.nonce;
    instance.name = std::string(beacon.name.as_str());
    instance.rate = beacon.rate;
    instance.channels_out = beacon.channels_out;
    instance.channels_in = beacon.channels_in;
    instance.endpoint = net::Endpoint{from.address, beacon.port};
    // Endpoint and nonce together are the key, so an instance heard over two addresses has two
    // entries here; instances() merges them.
    for (auto& known : seen_) {
        if (known.endpoint == instance.endpoint && known.nonce == instance.nonce) {
            // A rename or a new id shows in the next beacon.
            const bool changed = known.id != instance.id || known.name != instance.name ||
                                 known.rate != instance.rate ||
                                 known.channels_out != instance.channels_out ||
                                 known.channels_in != instance.channels_in;
            known = instance;
            return changed;
        }
    }
    // A bounded list: beacons are not an invitation to fill memory.
    if (seen_.size() >= 4096) return false;
    seen_.push_back(std::move(instance));
    return true;
}

void Discovery::listen(std::chrono::milliseconds timeout,
                       const std::function<bool(const std::vector<Instance>&)>& done) {
    if (sockets_.empty()) return;
    const std::uint64_t deadline =
        net::now_ns() +
        static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0)) * 1000000u;
    std::array<std::uint8_t, wire::max_datagram> buffer{};
    std::vector<pollfd> fds;
    for (const auto& s : sockets_)
        fds.push_back(pollfd{s.fd(), POLLIN, 0});
    for (;;) {
        const std::uint64_t now = net::now_ns();
        if (now >= deadline) return;
        // Rounded up so that the last part of a millisecond does not become a zero wait that
        // spins: 250 µs left gives 0 + 1 = 1 ms.
        const auto wait_ms =
            static_cast<int>(std::min<std::uint64_t>((deadline - now) / 1000000u + 1, 100));
        if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            std::size_t length = 0;
            net::Endpoint from;
            // One datagram per socket and round; what is still queued makes the next poll return
            // at once.
            if (sockets_[i].receive_from(buffer, length, from)) continue;
            const auto packet = wire::decode(std::span<const std::uint8_t>(buffer.data(), length));
            if (!packet) continue;
            const auto* control = std::get_if<wire::Control>(&*packet);
            const auto* beacon = control ? std::get_if<wire::Beacon>(control) : nullptr;
            if (beacon == nullptr) continue;
            // done is asked only after a beacon that changed the list, not after repeats; an empty
            // done means listening until the deadline.
            if (take(*beacon, from) && done && done(instances())) return;
        }
    }
}

std::error_code listen_all(const std::vector<std::uint16_t>& ports,
                           std::chrono::nanoseconds duration, const std::atomic<bool>& stop,
                           std::vector<Instance>& heard) {
    Discovery discovery;
    if (const auto error = discovery.open(ports)) return error;
    const auto span = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    const std::uint64_t deadline = net::now_ns() + span;
    // Slices of at most 100 ms let a raised stop flag end the wait soon.
    while (!stop.load() && net::now_ns() < deadline) {
        const std::uint64_t left_ms = (deadline - net::now_ns()) / 1'000'000 + 1;
        discovery.listen(std::chrono::milliseconds(std::min<std::uint64_t>(left_ms, 100)));
    }
    discovery.close();
    heard = discovery.instances();
    return {};
}

std::vector<Instance> Discovery::instances() const {
    std::vector<Instance> out;
    for (const auto& instance : seen_) {
        auto same = std::find_if(out.begin(), out.end(), [&](const Instance& o) {
            return o.id == instance.id && o.nonce == instance.nonce;
        });
        // The first entry heard for an id and nonce stays, unless it is not loopback and a
        // loopback one turns up later.
        if (same == out.end()) {
            out.push_back(instance);
        } else if (!same->endpoint.address.is_loopback() &&
                   instance.endpoint.address.is_loopback()) {
            *same = instance;
        }
    }
    std::sort(out.begin(), out.end(), [](const Instance& a, const Instance& b) {
        if (a.name != b.name) return a.name < b.name;
        if (a.id != b.id) return a.id < b.id;
        return a.endpoint < b.endpoint;
    });
    return out;
}

namespace {

// ASCII letters only: names are UTF-8, and folding their other letters would need tables.
char fold(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_folded(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return fold(x) == fold(y); });
}

bool contains_folded(std::string_view text, std::string_view part) noexcept {
    if (part.empty()) return false;
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [](char x, char y) { return fold(x) == fold(y); }) != text.end();
}

bool is_hex(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (fold(c) >= 'a' && fold(c) <= 'f');
    });
}

// Without control characters: names come off the network.
std::string shown_name(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

// Rule `rule` of pick(): whether it names `instance`.
bool fits(int rule, const Instance& instance, std::string_view selector,
          const std::optional<wire::InstanceId>& whole_id, bool hex) {
    switch (rule) {
        case 0:
            return whole_id && instance.id == *whole_id;
        case 1:
            return instance.name == selector;
        case 2:
            return same_folded(instance.name, selector);
        default:
            return contains_folded(instance.name, selector) ||
                   (hex && same_folded(hex_id(instance.id).substr(0, selector.size()), selector));
    }
}

}  // namespace

Pick pick(const std::vector<Instance>& instances, std::string_view selector) {
    const auto whole_id = parse_hex_id(selector);
    const bool hex = is_hex(selector) && selector.size() <= 32;
    Pick out;
    for (int rule = 0; rule < 4; ++rule) {
        for (const auto& instance : instances) {
            if (fits(rule, instance, selector, whole_id, hex)) out.candidates.push_back(instance);
        }
        if (out.candidates.empty()) continue;
        if (out.candidates.size() == 1) {
            out.instance = out.candidates.front();
            out.candidates.clear();
            return out;
        }
        out.ambiguous = true;
        const wire::InstanceId& first = out.candidates.front().id;
        out.shared_id = std::all_of(out.candidates.begin(), out.candidates.end(),
                                    [&](const Instance& i) { return i.id == first; });
        return out;
    }
    return out;
}

std::size_t places_of(const std::vector<Instance>& instances, const wire::InstanceId& id) {
    std::vector<net::Endpoint> places;
    for (const auto& instance : instances) {
        if (instance.id == id &&
            std::find(places.begin(), places.end(), instance.endpoint) == places.end()) {
            places.push_back(instance.endpoint);
        }
    }
    return places.size();
}

std::string candidate_line(const Instance& instance) {
    return "  \"" + shown_name(instance.name) + "\"  " + hex_id(instance.id) + "  " +
           instance.endpoint.to_string();
}

std::string list_line(const Instance& instance) {
    // Names come off the network: no control characters in our output.
    const std::string name = shown_name(instance.name);
    return name + '\t' + hex_id(instance.id) + '\t' + std::to_string(instance.rate) + '\t' +
           std::to_string(instance.channels_out) + '\t' + instance.endpoint.address.to_string() +
           '\t' + std::to_string(instance.endpoint.port);
}

}  // namespace corvellink::follower
