#include "clock_end/leeway.hpp"

#include <atomic>

#include "corvellink/settings.hpp"

namespace corvellink::clock_end {

void apply_leeway(ClockEndState& dev, std::uint32_t leeway, std::uint32_t ceiling) {
    Status& status = *dev.status;
    status.leeway_base.store(leeway, std::memory_order_relaxed);
    status.leeway_ceiling.store(ceiling, std::memory_order_relaxed);
    status.leeway.store(leeway, std::memory_order_relaxed);
    status.leeway_changed.store(true, std::memory_order_release);

    AudioRecord& counted = *dev.counted;
    counted.fade_frames.store(settings::fade_frames(leeway, dev.config.rate),
                              std::memory_order_relaxed);
    counted.leeway.store(leeway, std::memory_order_relaxed);

    // Release: whoever sees the new version also sees the fields above.
    status.version.fetch_add(1, std::memory_order_release);
}

}  // namespace corvellink::clock_end
