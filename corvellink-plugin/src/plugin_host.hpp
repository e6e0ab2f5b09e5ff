#pragma once
// The plug-in's side of a clock end's Host interface: the link clock, real-time promotion,
// the stop switch, and the bridge from the clock end's events to the log and to the
// persisted settings. One per open link, shared with that link's worker threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "corvellink/clock_end/host.hpp"
#include "corvellink/clock_end/status.hpp"
#include "link_params.hpp"

namespace corvellink::plugin {

class PluginHost final : public clock_end::Host {
  public:
    PluginHost(std::shared_ptr<LinkParams> params, std::string variant_name, std::uint32_t rate,
               std::uint32_t block);

    // Worker threads (any of rx, tick, chores).
    std::uint64_t now_ns() override;
    bool promote(std::uint32_t frames) override;
    bool stopping() override;
    void on_tick() override {}
    void stopped() override {}
    void event(const clock_end::Event& event) override;

    // Main thread, once, right after the clock end opened (its threads may already run).
    // Later calls are ignored: the cell never changes once set.
    void set_status(std::shared_ptr<clock_end::Status> status) noexcept;
    // Any thread: the clock end's Status, or null while it is not set yet.
    [[nodiscard]] const clock_end::Status* status() const noexcept;

    // Main thread, when the link closes: every worker leaves at its next check.
    void stop() noexcept { stopping_.store(true, std::memory_order_release); }

    const std::shared_ptr<LinkParams> params;
    const std::string variant_name;
    const std::uint32_t rate;   // whole hertz
    const std::uint32_t block;  // host block size in frames, at least 1

    // Written by the audio thread (process call), taken by exchange in the 10-second summary
    // on the chores thread. Stand-alone figures: relaxed order is enough.
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> gap_max_ns{0};

  private:
    clock_end::Status* mutable_status() const noexcept;
    void on_summary(const clock_end::Summary& summary);
    void on_name_pushed(const clock_end::NamePushed& pushed);
    void on_new_id(const clock_end::NewId& given);
    void on_latency_set(const clock_end::LatencySet& set);

    std::atomic<bool> stopping_{false};
    // One-time cell: `status_` is written before `status_set_` turns true (release) and
    // never again; readers look at it only after seeing the flag (acquire).
    std::shared_ptr<clock_end::Status> status_;
    std::atomic<bool> status_set_{false};
};

}  // namespace corvellink::plugin
