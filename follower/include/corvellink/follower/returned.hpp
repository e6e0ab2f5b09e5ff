#pragma once
// The clock end's returned audio (the host's input) written to a WAV file in frame order:
// frame 0 of the file is the first returned frame number. Packets may come out of order
// or twice; a window of two seconds puts them in order before they are written, missing
// frames are written as zeros, and frames too far from the window are dropped, so a
// wild frame number can never make the file (or the memory) grow without bound. The file
// is written from a thread of the recorder's own (see SampleSpool), not the session's.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "corvellink/follower/sample_spool.hpp"
#include "corvellink/ring.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::wav {
class WavWriter;
}

namespace corvellink::follower {

class ReturnedRecorder {
  public:
    // Throws std::runtime_error when the file cannot be created.
    ReturnedRecorder(const std::string& path, std::uint32_t rate, std::uint8_t channels);
    ~ReturnedRecorder();
    ReturnedRecorder(const ReturnedRecorder&) = delete;
    ReturnedRecorder& operator=(const ReturnedRecorder&) = delete;

    // One returned audio packet (its channel count must be the recorder's).
    void on_audio(const wire::Audio& audio);
    // Writes what is still in the window and completes the file. Throws on a write error.
    void close();

    [[nodiscard]] std::optional<std::uint64_t> first_frame() const noexcept { return first_; }
    // Frames in the file (or that will be, once closed).
    [[nodiscard]] std::uint64_t frames() const noexcept;
    [[nodiscard]] std::uint64_t frames_dropped() const noexcept { return dropped_; }

  private:
    void flush_to(std::uint64_t end);

    std::unique_ptr<wav::WavWriter> writer_;
    std::unique_ptr<SampleSpool> spool_;  // into writer_; ends before it
    std::uint8_t channels_;
    ring::Ring window_;
    std::optional<std::uint64_t> first_;
    std::uint64_t written_to_ = 0;  // frames below this are in the file
    std::uint64_t top_ = 0;         // one past the highest frame received
    std::uint64_t dropped_ = 0;
    std::vector<float> scratch_;
    std::vector<float> zeros_;
};

}  // namespace corvellink::follower
