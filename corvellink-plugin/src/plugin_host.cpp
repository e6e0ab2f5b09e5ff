/*
 * Carries a link's events from its worker threads into the log, the persisted parameters and the
 * Status that the editor reads. Each event enters through event(), which picks a branch by type;
 * the branches that must also change or collect state go to a handler. The Status is handed over
 * only after the clock end has opened, so a handler may run before it exists: it then skips the
 * Status and still updates the parameters. The audio thread's two counters are drained here by the
 * summary.
 */
#include "plugin_host.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "corvellink/net.hpp"
#include "corvellink/settings.hpp"
#include "framework/log.hpp"
#include "names.hpp"

namespace corvellink::plugin {

// The block floor of 1 is applied here as well as in Running::open, so the field keeps its rule
// whoever constructs the host. The rate is stored as given.
PluginHost::PluginHost(std::shared_ptr<LinkParams> params_in, std::string variant_name_in,
                       std::uint32_t rate_in, std::uint32_t block_in)
    : params(std::move(params_in)),
      variant_name(std::move(variant_name_in)),
      rate(rate_in),
      block(std::max<std::uint32_t>(block_in, 1)) {}

std::uint64_t PluginHost::now_ns() {
    return net::now_ns();
}

// rx and tick threads (real-time): no logging here; the chores thread reports a refusal.
bool PluginHost::promote(std::uint32_t frames) {
    // Promotion is requested for the larger of the two sizes: with a host block of 512 and 64
    // frames asked for, 512 is passed on.
    return net::promote(std::max(block, frames), rate);
}

bool PluginHost::stopping() {
    // Pairs with the release store in stop(): a worker that reads true also sees what the main
    // thread wrote before stopping.
    return stopping_.load(std::memory_order_acquire);
}

// Readers take no lock, so replacing the pointer later could race with a worker using it. A second
// call therefore returns early and leaves the first Status in place.
void PluginHost::set_status(std::shared_ptr<clock_end::Status> status) noexcept {
    if (status_set_.load(std::memory_order_relaxed)) return;  // main thread is the only writer
    status_ = std::move(status);
    status_set_.store(true, std::memory_order_release);
}

const clock_end::Status* PluginHost::status() const noexcept {
    return mutable_status();
}

// The flag must be read before status_, which may still be under assignment while the flag is
// false. The raw pointer carries no ownership; it is kept valid by this host's own share, so it
// must not outlive the host.
clock_end::Status* PluginHost::mutable_status() const noexcept {
    return status_set_.load(std::memory_order_acquire) ? status_.get() : nullptr;
}

void PluginHost::event(const clock_end::Event& event) {
    // The branch is chosen at compile time for each event type. A type added to the variant
    // without a branch here reaches the static_assert at the end and stops the build instead of
    // being silently ignored.
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, clock_end::Claimed>) {
                // The holder's name is the peer's own text: without its control characters
                // it cannot end this line or forge another.
                log_info("Corvel Link claimed by {} ({})", log_safe(e.name), e.address.to_string());
            } else if constexpr (std::is_same_v<E, clock_end::Released>) {
                log_info("Corvel Link released by {}", e.address.to_string());
            } else if constexpr (std::is_same_v<E, clock_end::SilentFreed>) {
                log_info("Corvel Link: a silent claim freed");
            } else if constexpr (std::is_same_v<E, clock_end::ClaimsRefused>) {
                log_info("Corvel Link: host block {} over {}: claims refused", e.block,
                         e.max_block);
            } else if constexpr (std::is_same_v<E, clock_end::BeaconFailed>) {
                log_info("Corvel Link: beacon not sent: {}", e.error.message());
            } else if constexpr (std::is_same_v<E, clock_end::Summary>) {
                on_summary(e);
            } else if constexpr (std::is_same_v<E, clock_end::Dropout>) {
                log_info("Corvel Link dropout: {:.1f} ms missing", e.missing_ms);
            } else if constexpr (std::is_same_v<E, clock_end::NamePushed>) {
                on_name_pushed(e);
            } else if constexpr (std::is_same_v<E, clock_end::NewId>) {
                on_new_id(e);
            } else if constexpr (std::is_same_v<E, clock_end::LatencySet>) {
                on_latency_set(e);
            } else if constexpr (std::is_same_v<E, clock_end::NoRealtime>) {
                log_info("Corvel Link: no real-time priority for its threads");
            } else if constexpr (std::is_same_v<E, clock_end::WorkerFailed>) {
                log_info("Corvel Link: link thread {} stopped: {}", e.thread, log_safe(e.what));
            } else if constexpr (std::is_same_v<E, clock_end::HostStalled>) {
                log_info("Corvel Link: the host stopped processing for {} ms", e.ms);
            } else if constexpr (std::is_same_v<E, clock_end::NotesDropped>) {
                log_info("Corvel Link: {} claim notes not logged", e.count);
            } else if constexpr (std::is_same_v<E, clock_end::LatencyRaised>) {
                // An automatic change the user did not make: the log says when and why.
                log_info("Corvel Link latency raised from {:.1f} ms to {:.1f} ms after a {} ms gap",
                         e.old_ms, e.new_ms, e.worst_gap_ms);
            } else if constexpr (std::is_same_v<E, clock_end::LatencyLowered>) {
                log_info(
                    "Corvel Link latency lowered from {:.1f} ms to {:.1f} ms: half an hour "
                    "needed at most {:.1f} ms",
                    e.old_ms, e.new_ms, e.need_ms);
            } else {
                // Targets, Arrivals: not logged.
                static_assert(std::is_same_v<E, clock_end::Targets> ||
                              std::is_same_v<E, clock_end::Arrivals>);
            }
        },
        event);
}

void PluginHost::on_summary(const clock_end::Summary& summary) {
    // While the log does not take information records the counters are left to grow, so
    // the next admitted summary covers the whole time since the last one.
    if (!logger()->should_log(spdlog::level::info)) return;
    // Reading and zeroing in one step keeps a call that arrives in between from being lost. The
    // two counters are taken separately, so one process call may show its gap in this summary and
    // its count in the next.
    const std::uint64_t host_calls = calls.exchange(0, std::memory_order_relaxed);
    // Nanoseconds to whole microseconds, rounded down: 1,999 ns is reported as 1 us.
    const std::uint64_t gap_us = gap_max_ns.exchange(0, std::memory_order_relaxed) / 1000;
    log_info(
        "Corvel Link 10 s: {} ticks, lag max {} us, late {}, holes {}; host {} calls, gap max "
        "{} us",
        summary.ticks, summary.lag_max_us, summary.late, summary.holes_frames, host_calls, gap_us);
}

void PluginHost::on_name_pushed(const clock_end::NamePushed& pushed) {
    std::string clean = clean_name(pushed.name);
    log_info("Corvel Link renamed: {}", clean);
    if (clock_end::Status* status = mutable_status()) {
        // An empty name is shown as the default but persisted as empty below. That empty value is
        // what later tells on_new_id that the shown name follows the id.
        status->set_name(clean.empty() ? default_name(variant_name, status->instance()) : clean);
    }
    // Kept last, since the move gives up the text that the log line and the Status still need.
    params->set_name(std::move(clean));
}

void PluginHost::on_new_id(const clock_end::NewId& given) {
    std::string hex = hex_id(given.id);
    log_info("Corvel Link given a new id: {}", hex);
    params->set_instance_id(std::move(hex));
    // Only an instance without a name of its own is renamed. Its default is built from the id just
    // given, not from the Status: with "Corvel Link Stereo" and an id starting 1B C4 it becomes
    // "Corvel Link Stereo 1BC4".
    if (params->name().empty()) {
        if (clock_end::Status* status = mutable_status()) {
            status->set_name(default_name(variant_name, given.id));
        }
    }
}

void PluginHost::on_latency_set(const clock_end::LatencySet& set) {
    // A nonzero ceiling means automatic leeway.
    params->set_auto_leeway(set.ceiling != 0);
    // With a ceiling, the stored fixed leeway is left untouched, so the automatic setting does not
    // overwrite it. Without one, the given leeway is converted at this link's rate before it is
    // stored.
    if (set.ceiling == 0) params->set_leeway_us(settings::leeway_us(set.leeway, rate));
    log_info("Corvel Link latency set by its holder");
}

}  // namespace corvellink::plugin
