#include "link_rings.hpp"

#include <new>
#include <utility>

#include "corvellink/ring.hpp"
#include "releaser.hpp"

namespace corvellink::plugin {

namespace {

bool fits(const clock_end::AudioRecord& counted, std::uint8_t channels,
          std::uint32_t rate) noexcept {
    return counted.ring.channels() == channels &&
           counted.ring.capacity() ==
               ring::Ring::capacity_for(clock_end::incoming_ring_frames(rate)) &&
           counted.out_ring && counted.out_ring->channels() == channels &&
           counted.out_ring->capacity() ==
               ring::Ring::capacity_for(clock_end::outgoing_ring_frames(rate));
}

}  // namespace

LinkRings::LinkRings(std::uint8_t channels) : channels_(channels) {
    // Without the memory now, the first activation tries again and fails as it always did.
    try {
        kept_ = make(prepared_rate);
    } catch (const std::bad_alloc&) {
    }
}

LinkRings::~LinkRings() {
    if (handed_) release(std::move(kept_));
}

std::shared_ptr<clock_end::AudioRecord> LinkRings::make(std::uint32_t rate) const {
    auto counted =
        std::make_shared<clock_end::AudioRecord>(channels_, clock_end::incoming_ring_frames(rate));
    counted->with_out(channels_, clock_end::outgoing_ring_frames(rate));
    return counted;
}

std::shared_ptr<clock_end::AudioRecord> LinkRings::for_rate(std::uint32_t rate) {
    handed_ = true;
    if (kept_ && fits(*kept_, channels_, rate)) {
        kept_->reset();
        return kept_;
    }
    // This instance's share of the old rings goes before the new ones are made.
    release(std::move(kept_));
    kept_ = make(rate);
    return kept_;
}

}  // namespace corvellink::plugin
