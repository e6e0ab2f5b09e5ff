#include "corvellink/follower/returned.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "corvellink/wav/wav.hpp"

namespace corvellink::follower {

ReturnedRecorder::ReturnedRecorder(const std::string& path, std::uint32_t rate,
                                   std::uint8_t channels)
    : channels_(std::max<std::uint8_t>(channels, 1)),
      window_(channels_, std::size_t{std::max<std::uint32_t>(rate, 1)} * 2) {
    writer_ = std::make_unique<wav::WavWriter>(path, rate, channels_, wav::WavFormat::float32);
    // As much as the window: frames leave it only once they are written, or spooled.
    spool_ = std::make_unique<SampleSpool>(
        window_.capacity(), channels_,
        [writer = writer_.get()](std::span<const float> samples) { writer->write(samples); });
}

ReturnedRecorder::~ReturnedRecorder() {
    try {
        close();
    } catch (const std::exception&) {
        // The file stays incomplete; close() is where the error is reported.
    }
}

std::uint64_t ReturnedRecorder::frames() const noexcept {
    // Counts gaps too and, before close(), frames still waiting in the window.
    return first_ ? std::max(written_to_, top_) - *first_ : 0;
}

void ReturnedRecorder::on_audio(const wire::Audio& audio) {
    const auto& h = audio.header;
    if (!writer_ || h.channels != channels_ || h.frames == 0) return;
    if (!first_) {
        first_ = h.first_frame;
        written_to_ = h.first_frame;
        window_.raise_floor(h.first_frame);
    }
    const std::uint64_t capacity = window_.capacity();
    const std::uint64_t end = h.first_frame + h.frames;
    // A packet that starts below written_to_ is dropped whole, even if its tail is new; end <
    // first_frame catches 64-bit wrap.
    if (h.first_frame < written_to_ || end < h.first_frame || end > written_to_ + 2 * capacity) {
        dropped_ += h.frames;  // already written, or implausibly far ahead
        return;
    }
    // Make room: frames more than one window behind the newest go to the file.
    if (end > written_to_ + capacity) flush_to(end - capacity);
    ring::Tally tally;
    if ((h.flags & wire::flag_silence) != 0) {
        tally = window_.write_silence(h.first_frame, h.frames);
    } else {
        scratch_.resize(audio.samples.size());
        audio.samples.copy_to(scratch_);
        tally = window_.write(h.first_frame, scratch_);
    }
    // With a capacity of 96000 and written_to_ at 0, a packet ending at 60000 sends frames 0 to
    // 11999 to the file.
    top_ = std::max(top_, end);
    // Keep half a window for stragglers; everything older is final.
    if (top_ > written_to_ + capacity / 2) flush_to(top_ - capacity / 2);
}

void ReturnedRecorder::flush_to(std::uint64_t end) {
    while (written_to_ < end) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - written_to_, 1024));
        zeros_.assign(n * channels_, 0.0f);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t f = written_to_ + i;
            if (window_.holds(f))
                std::copy_n(window_.frame_samples(f), channels_, &zeros_[i * channels_]);
        }
        spool_->write(zeros_);
        written_to_ += n;
        window_.raise_floor(written_to_);
    }
}

void ReturnedRecorder::close() {
    if (!writer_) return;
    try {
        flush_to(top_);
        spool_->finish();
        writer_->close();
    } catch (const wav::WavError&) {
        spool_.reset();
        writer_.reset();
        throw;
    }
    spool_.reset();
    writer_.reset();
}

}  // namespace corvellink::follower
