#pragma once
// One channel buffer as the strict host hands it to a plug-in, whatever the format: guard
// samples on both sides of the capacity, the block filled before each call (the signal, or a
// mark that tells an unwritten output sample apart from anything the plug-in wrote) and
// fenced beyond it, and the checks after the call of what the plug-in did to it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvellink_host/hosted_instance.hpp"
#include "corvellink_host/violations.hpp"

namespace corvellink::host {

class GuardedChannel {
  public:
    // Main thread: room for `capacity` samples (at least one) between two guards, all fenced.
    void allocate(std::size_t capacity);

    [[nodiscard]] float* data() noexcept { return storage_.data() + guard_frames; }
    [[nodiscard]] const float* data() const noexcept { return storage_.data() + guard_frames; }

    // --- audio thread: no locks, no allocation ---------------------------------------------

    // Before the call: the first `frames` samples of `source` (silence where it is null),
    // fences up to the capacity.
    void hold(std::uint32_t frames, const float* source) noexcept;
    // Before the call: the block marked unwritten, fences up to the capacity.
    void mark_unwritten(std::uint32_t frames) noexcept;

    // After the call, for an output: records a sample left unwritten or not finite, and
    // a write before the buffer or past the block (`past_block`, a string literal, says so
    // in the format's own words); raises `peak`. True when the block is all zeros.
    bool check_output(std::uint32_t channel, std::uint32_t frames, const char* past_block,
                      Violations& violations, float& peak) const noexcept;
    // After the call, for an input that held `source` (silence where null): records a write
    // into the block or outside it.
    void check_input(std::uint32_t channel, std::uint32_t frames, const float* source,
                     Violations& violations) const noexcept;

  private:
    [[nodiscard]] std::size_t capacity() const noexcept {
        return storage_.size() - 2 * std::size_t{guard_frames};
    }
    void fence_after(std::uint32_t frames) noexcept;

    std::vector<float> storage_;  // guard, capacity, guard
};

}  // namespace corvellink::host
