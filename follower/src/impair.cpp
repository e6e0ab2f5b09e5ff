/*
 * Rehearses a bad network: a text spec is parsed and checked, and a queue then loses, duplicates,
 * delays and reorders datagrams as the spec says. Each offered datagram first passes the loss
 * model, then gets a due time and a slot for its bytes; polling hands out the earliest one due.
 * Time comes in only as the caller's now_ns, and every random choice comes from one seeded
 * generator, so the same calls with the same seed give the same losses and delays. Draws are
 * skipped for features that are off, so the order of draws is part of that behaviour.
 */
#include "corvellink/follower/impair.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

namespace corvellink::follower {

namespace {

constexpr std::uint64_t ns_per_s = 1'000'000'000;
// Longer than any buffer on the link; a longer hold only tests the bound on memory.
constexpr std::uint64_t max_delay_ns = 60 * ns_per_s;
constexpr std::uint64_t max_stall_period_ns = 3600 * ns_per_s;
// The error text in field() spells this limit out, so the two change together.
constexpr double max_burst = 10000;
// A slot keeps its buffer for the next datagram unless it grew past a jumbo frame, so the
// buffers of slots not in use never add up to more than this many bytes each.
constexpr std::size_t kept_capacity = 9216;

std::string quoted(std::string_view s) {
    return "'" + std::string(s) + "'";
}

// A plain decimal number, not negative, finite; the rest of the text is left in rest.
std::optional<double> number(std::string_view text, std::string_view& rest) {
    double value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    // from_chars also reads "inf" and "nan", hence the finite check. It reads a minus sign too, so
    // callers test for negatives themselves. An exponent is not taken: "5e3" leaves "e3" in rest,
    // which then fails as a unit.
    if (ec != std::errc{} || !std::isfinite(value)) return std::nullopt;
    rest = text.substr(static_cast<std::size_t>(ptr - text.data()));
    return value;
}

bool negative(std::string_view text) {
    return !text.empty() && text.front() == '-';
}

// Stores a fraction, "5%" as 0.05, and writes out only on success. The sign is required: a bare
// "5" is refused.
bool percent(std::string_view key, std::string_view text, double& out, std::string& error) {
    std::string_view rest;
    const auto value = number(text, rest);
    if (negative(text)) {
        error = std::string(key) + ": " + quoted(text) + " is negative";
        return false;
    }
    if (!value || rest != "%") {
        error = std::string(key) + ": " + quoted(text) + " is not a percentage such as 5%";
        return false;
    }
    if (*value > 100) {
        error = std::string(key) + ": " + quoted(text) + " is above 100%";
        return false;
    }
    out = *value / 100;
    return true;
}

bool duration(std::string_view key, std::string_view text, std::uint64_t most, std::uint64_t& out,
              std::string& error) {
    if (negative(text)) {
        error = std::string(key) + ": " + quoted(text) + " is negative";
        return false;
    }
    std::string_view unit;
    const auto value = number(text, unit);
    double scale = 0;
    if (unit == "ns") {
        scale = 1;
    } else if (unit == "us") {
        scale = 1e3;
    } else if (unit == "ms") {
        scale = 1e6;
    } else if (unit == "s") {
        scale = 1e9;
    }
    if (!value || scale == 0) {
        error = std::string(key) + ": " + quoted(text) + " is not a time such as 5ms";
        return false;
    }
    const double ns = std::round(*value * scale);
    // Compared as a double before the cast, because converting a double too large for the integer
    // type is undefined. "1.5ms" becomes 1.5 * 1e6 = 1500000 ns.
    if (ns > static_cast<double>(most)) {
        error = std::string(key) + ": " + quoted(text) + " is longer than " +
                std::to_string(most / ns_per_s) + " s";
        return false;
    }
    out = static_cast<std::uint64_t>(ns);
    return true;
}

// Checks each field on its own; whether loss and burst fit together is left to parse_impairment,
// since either may come first.
bool field(ImpairSpec& spec, std::string_view key, std::string_view value, std::string& error) {
    if (key == "loss") return percent(key, value, spec.loss, error);
    if (key == "dup") return percent(key, value, spec.dup, error);
    if (key == "reorder") return duration(key, value, max_delay_ns, spec.reorder_ns, error);
    if (key == "jitter") return duration(key, value, max_delay_ns, spec.jitter_ns, error);
    if (key == "seed") {
        const auto* end = value.data() + value.size();
        const auto [ptr, ec] = std::from_chars(value.data(), end, spec.seed);
        if (ec != std::errc{} || ptr != end) {
            error = "seed: " + quoted(value) + " is not a whole number from 0 to 2^64-1";
            return false;
        }
        return true;
    }
    if (key == "burst") {
        std::string_view rest;
        const auto n = number(value, rest);
        if (!n || !rest.empty() || *n < 1 || *n > max_burst) {
            error = "burst: " + quoted(value) + " is not a mean burst length from 1 to 10000";
            return false;
        }
        spec.burst = *n;
        return true;
    }
    if (key == "stall") {
        const auto slash = value.find('/');
        if (slash == std::string_view::npos) {
            error = "stall: " + quoted(value) + " is not a stall and its period such as 200ms/30s";
            return false;
        }
        if (!duration(key, value.substr(0, slash), max_stall_period_ns, spec.stall_ns, error) ||
            !duration(key, value.substr(slash + 1), max_stall_period_ns, spec.stall_period_ns,
                      error)) {
            return false;
        }
        // A stall as long as its period would never let anything out, and a longer one would make
        // the subtraction in in_stall wrap.
        if (spec.stall_ns == 0 || spec.stall_ns >= spec.stall_period_ns) {
            error = "stall: " + quoted(value) + " must stall for some time shorter than its period";
            return false;
        }
        return true;
    }
    error = "unknown field " + quoted(key) + " (loss, dup, burst, reorder, jitter, stall, seed)";
    return false;
}

// The good state's chance to turn bad so that the bad state's share is the loss rate.
std::optional<double> enter_bad(double loss, double burst) {
    // The bad share of a two-state chain is enter / (enter + leave); setting it to loss and
    // solving gives the formula below. For loss 0.03 and burst 4, leave is 0.25 and enter 0.0075 /
    // 0.97, about 0.0077. For loss 0.6 and burst 1, enter would be 1.5, which no chance can be. A
    // loss of 1 is answered first, as it would divide by zero.
    const double leave = 1 / burst;
    if (loss >= 1) return 1.0;
    const double enter = loss * leave / (1 - loss);
    if (enter > 1) return std::nullopt;
    return enter;
}

// Spreads the bits of its input, so that seeds that differ by one start the generator from
// unrelated values.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

std::optional<ImpairSpec> parse_impairment(std::string_view text, std::string& error) {
    ImpairSpec spec;
    std::vector<std::string_view> seen;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) {
            error = "empty field (two commas, or one at an end)";
            return std::nullopt;
        }
        // After a trailing comma the rest is empty, just as after the last field, so the loop
        // would end without noticing it.
        if (comma != std::string_view::npos && text.empty()) {
            error = "empty field (two commas, or one at an end)";
            return std::nullopt;
        }
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            error = quoted(item) + " is not key=value";
            return std::nullopt;
        }
        const auto key = item.substr(0, eq);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            error = std::string(key) + ": given twice";
            return std::nullopt;
        }
        seen.push_back(key);
        if (!field(spec, key, item.substr(eq + 1), error)) return std::nullopt;
    }
    // Checked after the loop, when both values are known. A burst of 2 allows at most 100 * 2 / 3,
    // about 66.7%.
    if (spec.burst && !enter_bad(spec.loss, *spec.burst)) {
        error = "burst: losses in bursts of " + std::to_string(*spec.burst) +
                " on average cannot make up more than " +
                std::to_string(100 * *spec.burst / (*spec.burst + 1)) + "% of datagrams";
        return std::nullopt;
    }
    error.clear();
    return spec;
}

std::optional<ImpairSpec> parse_impairment(std::string_view text) {
    std::string error;
    return parse_impairment(text, error);
}

void to_json(nlohmann::json& j, const ImpairStats& s) {
    j = nlohmann::json{{"offered", s.offered},
                       {"dropped_independent", s.dropped_independent},
                       {"dropped_burst", s.dropped_burst},
                       {"bursts", s.bursts},
                       {"dropped_full", s.dropped_full},
                       {"duplicated", s.duplicated},
                       {"reordered", s.reordered},
                       {"delayed", s.delayed},
                       {"stalled", s.stalled},
                       {"delivered", s.delivered},
                       {"max_held", s.max_held},
                       {"max_held_bytes", s.max_held_bytes}};
}

namespace {

// Earliest due first; among equals, the one offered first.
struct Later {
    // The standard heap keeps its greatest element in front, so "greater" here means later.
    template <class H>
    bool operator()(const H& a, const H& b) const noexcept {
        return a.due_ns != b.due_ns ? a.due_ns > b.due_ns : a.order > b.order;
    }
};

}  // namespace

// The direction is mixed into the seed, so both directions can share one spec and still lose
// different datagrams.
Impairment::Impairment(const ImpairSpec& spec, Direction direction, ImpairLimits limits)
    : spec_(spec),
      limits_(limits),
      random_(splitmix(spec.seed ^ splitmix(static_cast<std::uint64_t>(direction) + 1))) {
    // The queue's own arrays are allocated once, so that offering and polling on a sending
    // thread allocate nothing once each slot has held a datagram.
    heap_.reserve(limits_.max_packets);
    slots_.reserve(limits_.max_packets);
    free_slots_.reserve(limits_.max_packets);
    if (spec_.burst) {
        // A spec that did not come through the parser may ask for the impossible; the
        // nearest possible model loses in every good datagram's turn.
        enter_bad_ = enter_bad(spec_.loss, *spec_.burst).value_or(1.0);
        // With a loss of 1 the bad state is entered at the first datagram and must never be left,
        // or some datagrams would get through.
        leave_bad_ = spec_.loss >= 1 ? 0.0 : 1 / *spec_.burst;
    }
}

// The top 53 bits scaled to [0, 1). It never reaches 1, so a loss of 1 drops every datagram in
// lose().
double Impairment::uniform() {
    return static_cast<double>(random_() >> 11) * 0x1.0p-53;
}

std::uint64_t Impairment::uniform_upto(std::uint64_t n) {
    if (n == 0) return 0;
    // Both ends are included: for n = 3 a draw of 0.99 gives 3.96, cut to 3. Rounding with a large
    // n could reach n + 1, hence the min.
    const auto v = static_cast<std::uint64_t>(uniform() * (static_cast<double>(n) + 1));
    return std::min(v, n);
}

bool Impairment::lose() {
    if (spec_.loss <= 0) return false;
    if (!spec_.burst) {
        if (uniform() >= spec_.loss) return false;
        ++stats_.dropped_independent;
        return true;
    }
    // The state moves first and then decides this datagram's fate. With a leave chance of 0.25 a
    // burst lasts 4 datagrams on average, and the datagram that ends it gets through.
    if (bad_) {
        bad_ = uniform() >= leave_bad_;
    } else if (uniform() < enter_bad_) {
        bad_ = true;
        ++stats_.bursts;
    }
    if (bad_) ++stats_.dropped_burst;
    return bad_;
}

bool Impairment::in_stall(std::uint64_t t) const noexcept {
    if (spec_.stall_period_ns == 0 || !epoch_ns_ || t < *epoch_ns_) return false;
    // The stall is the tail of each period, counted from the first offer: with 200ms/30s it runs
    // from 29.8 s to 30 s.
    const auto phase = (t - *epoch_ns_) % spec_.stall_period_ns;
    return phase >= spec_.stall_period_ns - spec_.stall_ns;
}

// Only valid for a time in_stall() accepted, which ensures an epoch and a period that is not zero.
// Gives the start of the next period.
std::uint64_t Impairment::after_stall(std::uint64_t t) const noexcept {
    const auto phase = (t - *epoch_ns_) % spec_.stall_period_ns;
    return t - phase + spec_.stall_period_ns;
}

void Impairment::offer(std::span<const std::uint8_t> datagram, std::uint64_t now_ns) {
    ++stats_.offered;
    if (!epoch_ns_) epoch_ns_ = now_ns;
    // Lost datagrams use up a number too; poll only compares numbers, so gaps do no harm.
    const auto order = next_order_++;
    if (lose()) return;
    const bool twice = spec_.dup > 0 && uniform() < spec_.dup;
    hold(datagram, now_ns, order);
    if (twice) {
        ++stats_.duplicated;
        hold(datagram, now_ns, next_order_++);
    }
}

void Impairment::hold(std::span<const std::uint8_t> datagram, std::uint64_t now_ns,
                      std::uint64_t order) {
    // Written as a subtraction so that no sum can overflow: with 1000 bytes allowed and 800 held,
    // 300 more exceed the 200 left and are dropped.
    if (heap_.size() >= limits_.max_packets ||
        datagram.size() > limits_.max_bytes - std::min(held_bytes_, limits_.max_bytes)) {
        ++stats_.dropped_full;
        return;
    }
    // Jitter delays without reordering (a queue that drains unevenly); the reorder window
    // then lets a datagram fall behind the ones after it.
    fifo_ns_ = std::max(now_ns + uniform_upto(spec_.jitter_ns), fifo_ns_);
    // The reorder delay is not stored in fifo_ns_, so it holds back this datagram alone. Jitter
    // is: if one is due at 7 ms and the next, offered at 5 ms, draws 1 ms, its 6 ms is raised to
    // 7.
    auto due = fifo_ns_ + uniform_upto(spec_.reorder_ns);
    if (due > now_ns) ++stats_.delayed;
    // Datagrams due within one stall all get the same new time, so they come out together in the
    // order offered.
    if (in_stall(due)) {
        due = after_stall(due);
        ++stats_.stalled;
    }

    std::uint32_t slot = 0;
    if (free_slots_.empty()) {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        slot = free_slots_.back();
        free_slots_.pop_back();
    }
    slots_[slot].assign(datagram.begin(), datagram.end());
    held_bytes_ += datagram.size();
    heap_.push_back(Held{due, order, slot});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    stats_.max_held = std::max<std::uint64_t>(stats_.max_held, heap_.size());
    stats_.max_held_bytes = std::max<std::uint64_t>(stats_.max_held_bytes, held_bytes_);
}

// Hands out one datagram per call, so a caller repeats it until it returns false. The stall check
// on now_ns also holds back datagrams that fell due before the stall began.
bool Impairment::poll(std::uint64_t now_ns, std::vector<std::uint8_t>& out) {
    if (heap_.empty() || heap_.front().due_ns > now_ns || in_stall(now_ns)) return false;
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    const Held h = heap_.back();
    heap_.pop_back();
    auto& bytes = slots_[h.slot];
    out.assign(bytes.begin(), bytes.end());
    // Must come before the buffer is emptied, while its size is still known.
    held_bytes_ -= bytes.size();
    if (bytes.capacity() > kept_capacity) {
        std::vector<std::uint8_t>().swap(bytes);
    } else {
        bytes.clear();
    }
    free_slots_.push_back(h.slot);
    // top_delivered_ is one past the highest number delivered. If 0, 2, 1 come out, it stands at 3
    // when 1 arrives, and 1 counts as reordered.
    if (h.order < top_delivered_) {
        ++stats_.reordered;
    } else {
        top_delivered_ = h.order + 1;
    }
    ++stats_.delivered;
    return true;
}

// May lie in the past; during a stall poll still refuses that datagram until the stall ends.
std::optional<std::uint64_t> Impairment::next_due_ns() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front().due_ns;
}

}  // namespace corvellink::follower
