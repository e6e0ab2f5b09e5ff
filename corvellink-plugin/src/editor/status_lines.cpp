#include "status_lines.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "../names.hpp"
#include "../variants.hpp"
#include "corvellink/units.hpp"

namespace corvellink::plugin::editor {
namespace {

constexpr std::string_view dot = " \u00B7 ";
constexpr std::string_view ready_text = "Ready: not claimed";

// printf rounds the exact binary value to nearest, ties to even, which is the rounding
// these texts promise.
std::string fixed(double value, int decimals) {
    char buffer[64];
    // snprintf returns the length the full text would need, not what it wrote. A value such as
    // 1e300 needs over 300 characters, so the count is capped at the 63 that fit before the
    // terminator.
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    if (n < 0) return {};
    return std::string(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// Frames to milliseconds; a rate of 0 counts as 1.
double frames_ms(std::uint64_t frames, std::uint32_t rate) {
    // For example, 480 frames at a rate of 48000 give 480 * 1000 / 48000 = 10 ms.
    return static_cast<double>(frames) * 1000.0 / static_cast<double>(std::max(rate, 1U));
}

}  // namespace

std::string version_label() {
    std::string out = "v";
    out += plugin_version;
    return out;
}

StateLine state_line(const std::optional<StateInputs>& inputs, std::uint64_t now_ns) {
    if (!inputs) return {"Not running (offline render or inactive)", dim_gray};
    if (!inputs->failure.empty()) return {"Link stopped: " + inputs->failure, alert_red};
    const clock_end::BlockClock& clock = inputs->clock;
    if (clock.block_ns == 0 || since(now_ns, clock.block_ns) > host_silent_ns)
        return {"Waiting for the host's audio", dim_gray};
    if (clock.block_frames > max_host_block) {
        return {"Host block " + std::to_string(clock.block_frames) + " over " +
                    std::to_string(max_host_block) + ": not supported",
                alert_red};
    }
    if (inputs->no_targets) return {"No network to beacon on", alert_red};
    if (!inputs->peer.name.empty() || !inputs->peer.address.empty())
        return {"Held by " + inputs->peer.name, held_green};
    return {std::string(ready_text), light_gray};
}

StateLine state_line(const std::optional<Live>& live, std::uint64_t now_ns) {
    if (!live) return state_line(std::optional<StateInputs>{}, now_ns);
    clock_end::StatusView view = live->status->view();
    StateInputs inputs;
    inputs.clock = live->counted->read_block_clock();
    inputs.no_targets = view.no_targets;
    inputs.peer = std::move(view.peer);
    inputs.failure = std::move(view.failure);
    return state_line(std::optional<StateInputs>{std::move(inputs)}, now_ns);
}

std::vector<std::string> link_lines(const LinkInputs& in) {
    std::vector<std::string> lines;
    if (in.holder.empty()) return lines;

    std::string first = "Late " + std::to_string(in.late);
    first += dot;
    // Each count is bounded by the frames played since the claim; the sum cannot wrap in
    // practice, and a wrapped figure would only be a wrong number on screen.
    first += "missing " + std::to_string(in.stream_holes + in.stream_dry);
    if (in.margin_since_claim != clock_end::no_margin) {
        first += dot;
        first += arrival_text(in.margin_since_claim);
    }
    lines.push_back(std::move(first));

    std::vector<std::string> extras;
    if (in.last_hour.count != 0) {
        extras.push_back(std::to_string(in.last_hour.count) +
                         " dropouts in the last hour (longest " +
                         fixed(frames_ms(in.last_hour.longest, in.rate), 0) + " ms)");
    }
    if (in.leeway_ceiling != 0)
        extras.push_back("Auto, now " + fixed(frames_ms(in.leeway, in.rate), 0) + " ms");
    if (in.leeway_by_holder) extras.push_back("latency set from " + in.holder);
    if (!extras.empty()) {
        std::string second;
        for (const std::string& extra : extras) {
            if (!second.empty()) second += dot;
            second += extra;
        }
        if (second[0] >= 'a' && second[0] <= 'z')
            second[0] = static_cast<char>(second[0] - 'a' + 'A');
        lines.push_back(std::move(second));
    }
    return lines;
}

std::vector<std::string> hint_lines(const StateLine& state) {
    if (state != StateLine{std::string(ready_text), light_gray}) return {};
    return {"Waiting for a sender: on the sending machine,",
            "corvel-follow --list finds this instance by name."};
}

std::string arrival_text(std::int64_t margin_us) {
    // Tenths of a millisecond, rounded away from the deadline so the words stay true.
    const bool late = margin_us < 0;
    const std::uint64_t magnitude =
        late ? 0 - static_cast<std::uint64_t>(margin_us) : static_cast<std::uint64_t>(margin_us);
    const std::uint64_t tenths =
        late ? magnitude / 100 + (magnitude % 100 != 0 ? 1 : 0) : magnitude / 100;
    const std::string ms = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
    return late ? "audio up to " + ms + " ms late" : "audio at least " + ms + " ms early";
}

std::vector<std::string> link_lines(const Live& live) {
    clock_end::StatusView view = live.status->view();
    LinkInputs in;
    in.holder = std::move(view.peer.name);
    if (in.holder.empty()) return {};
    in.late = view.late;
    in.stream_holes = view.stream_holes;
    in.stream_dry = view.stream_dry;
    in.margin_since_claim = view.margin_since_claim;
    in.last_hour = view.last_hour;
    in.leeway = view.leeway;
    in.leeway_ceiling = view.leeway_ceiling;
    in.leeway_by_holder = view.leeway_by_holder;
    in.rate = live.rate;
    return link_lines(in);
}

std::string latency_text(float ms) {
    std::string text = fixed(static_cast<double>(ms), 2);
    // The zeros go first and the point after them, in two loops. This stops at the point, so
    // "10.00" becomes "10." and then "10"; one loop removing both characters would go on to "1".
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text + " ms";
}

std::string latency_value_text(bool automatic, std::uint32_t leeway_us) {
    if (automatic) return std::string(auto_latency_text);
    return latency_text(static_cast<float>(leeway_us) / 1000.0f);
}

std::string network_entry_text(const net::Network& network) {
    std::string out = network.interface;
    out += dot;
    out += network.address.to_string();
    return out;
}

std::string network_text(std::span<const net::Network> networks, std::string_view stored) {
    // The two special values are tested before the list is searched, so "lo" reads as this
    // computer even when an interface of that name is listed.
    if (stored.empty()) return std::string(all_networks_text);
    if (stored == this_computer_value) return std::string(this_computer_text);
    const auto listed = std::find_if(networks.begin(), networks.end(),
                                     [&](const net::Network& n) { return n.interface == stored; });
    if (listed != networks.end()) return network_entry_text(*listed);
    std::string out(stored);
    out += " (not here)";
    return out;
}

std::string default_name(std::string_view variant_name, std::string_view stored_id) {
    const std::optional<wire::InstanceId> id = parse_hex_id(stored_id);
    // The plugin:: qualifier is needed: inside this namespace the plain name finds this function
    // first, and its second parameter is text rather than an id.
    return plugin::default_name(variant_name, id.value_or(wire::InstanceId{}));
}

}  // namespace corvellink::plugin::editor
