#pragma once
// How long a datagram had been waiting by the time the session read it. The instance sends a
// block's tick and the audio it returns one datagram right after another; the session reads
// the next only once it has handled the one before (and rendering a long block, or resampling
// what came back, takes a good part of a millisecond). A datagram read at once after the last
// one was handled was already waiting in the socket: it came with that one, and with the
// first of the run, so everything handled since that first read is time it only waited.
// Read after a longer pause, the session was waiting for it: it starts a new run.

#include <cstdint>

namespace corvellink::follower::live {

class DatagramWait {
  public:
    // Read no later than this after the last datagram was handled: it was already there.
    static constexpr std::uint64_t queued_within_ns = 50'000;

    // A datagram read at `now_ns` (a monotonic clock): how long ago the first of the run it
    // came in was read.
    [[nodiscard]] std::uint64_t read(std::uint64_t now_ns) noexcept {
        if (!handled_ || now_ns < handled_at_ || now_ns - handled_at_ > queued_within_ns)
            first_at_ = now_ns;
        return now_ns - first_at_;
    }
    // The datagram read last was handled by `now_ns`.
    void handled(std::uint64_t now_ns) noexcept {
        handled_at_ = now_ns;
        handled_ = true;
    }

  private:
    bool handled_ = false;
    std::uint64_t handled_at_ = 0;
    std::uint64_t first_at_ = 0;
};

}  // namespace corvellink::follower::live
