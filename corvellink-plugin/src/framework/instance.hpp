#pragma once
// What the framework asks of a plug-in instance, free of the C ABI. The framework answers
// the host's calls, enforces the standard's thread and state rules, and forwards to this
// interface; the instance never sees a host pointer or an ABI struct.

#include <cstdint>
#include <memory>
#include <span>

#include "framework/view.hpp"

namespace corvellink::plugin {

enum class ProcessMode { realtime, offline };

struct BufferConfig {
    double sample_rate = 0;
    std::uint32_t min_frames = 0;
    std::uint32_t max_frames = 0;
    ProcessMode mode = ProcessMode::realtime;
};

// The host's state stream, read or written completely: the framework loops over the
// host's short reads and writes.
class StateReader {
  public:
    virtual ~StateReader() = default;
    // Fills `out` completely; false on error or end of stream.
    [[nodiscard]] virtual bool read_exact(std::span<std::uint8_t> out) = 0;
};

class StateWriter {
  public:
    virtual ~StateWriter() = default;
    // Writes all of `bytes`; false when the host's stream fails.
    [[nodiscard]] virtual bool write_all(std::span<const std::uint8_t> bytes) = 0;
};

class Instance {
  public:
    virtual ~Instance() = default;

    // Main thread; never while processing. Activation (and re-initialisation after a
    // state load): open, keep or close the link.
    virtual void initialize(const BufferConfig& config) = 0;
    // Main thread; never while processing. Deactivation: close the link.
    virtual void stop() = 0;
    // Audio thread.
    virtual void reset() noexcept = 0;

    // Audio thread: no locks, no allocation, no system call beyond the clock.
    // `channels` are the instance's in-place channel buffers of `frames` frames: on entry
    // the host's input, on return the output. N of them, or fewer when the host's port has
    // fewer channels (never more); `frames` may be 0.
    virtual void process(std::span<float* const> channels, std::uint32_t frames) noexcept = 0;

    // Main thread.
    [[nodiscard]] virtual bool save_state(StateWriter& out) = 0;
    [[nodiscard]] virtual bool load_state(StateReader& in) = 0;
    // Main thread. Whether the next load_state may replace or stop what process() works on,
    // so that the process call must be kept out while it runs. An instance whose load only
    // refreshes settings that process() reads lock-free says no: keeping the process call out
    // would play a block of silence and shift everything after it by a block.
    [[nodiscard]] virtual bool load_may_reopen() const noexcept { return true; }

    // Main thread. The instance's editor, asked for once when the host first creates the
    // GUI and kept as long as the instance; null: the instance has none.
    [[nodiscard]] virtual std::shared_ptr<View> make_editor() { return nullptr; }
    // Any time, also before the editor is made. The editor's size in logical points,
    // fixed: the proportion the resize hints name. An instance without an editor names a
    // square, never a zero a host could divide by.
    [[nodiscard]] virtual ViewSize view_size() const noexcept { return {1, 1}; }
};

}  // namespace corvellink::plugin
