#pragma once
// The rings an instance's links play from and stream back through, made ahead and kept from
// one link to the next. Made anew at every activation they cost the host's main thread most
// of their size in first-touch page faults (several megabytes for 16 channels), and hosts
// deactivate and activate again in the middle of a session, some on their audio thread.
// Made at instance creation for the common rates instead; an activation at a rate whose
// rings are of another size makes and keeps new ones, so only a rate change pays again.

#include <cstdint>
#include <memory>

#include "corvellink/clock_end/audio_record.hpp"

namespace corvellink::plugin {

// The rate the rings are first made for; 44.1 kHz needs rings of the same size.
inline constexpr std::uint32_t prepared_rate = 48000;

class LinkRings {
  public:
    // Main thread: the rings of `channels` (1 to 16) for prepared_rate, every page touched.
    explicit LinkRings(std::uint8_t channels);
    LinkRings(const LinkRings&) = delete;
    LinkRings& operator=(const LinkRings&) = delete;
    // The kept rings go to the releasing thread once a link has had them; those of an
    // instance that never opened one (a host's scan) are freed here, so that a scan starts
    // no thread.
    ~LinkRings();

    // Main thread, while no link of the instance runs. The record for a link at `rate`, as
    // AudioRecord::new and with_out make it for that rate: the kept one emptied when its rings
    // have the sizes `rate` needs, otherwise a new one, which is kept from then on. The
    // shares a closed link still holds are only let go of, never used again.
    [[nodiscard]] std::shared_ptr<clock_end::AudioRecord> for_rate(std::uint32_t rate);

  private:
    [[nodiscard]] std::shared_ptr<clock_end::AudioRecord> make(std::uint32_t rate) const;

    std::uint8_t channels_;
    std::shared_ptr<clock_end::AudioRecord> kept_;
    bool handed_ = false;  // for_rate was called
};

}  // namespace corvellink::plugin
