#include "corvellink_host/audio_thread.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "corvellink/platform/clock.hpp"
#include "corvellink_host/host_context.hpp"
#include "corvellink_host/plugin_library.hpp"
#include "corvellink_host/realtime.hpp"

namespace corvellink::host {
namespace {

constexpr std::size_t audio_stack_bytes = std::size_t{1} << 20;
// A thread more than two blocks (and at least this) behind its deadlines starts afresh from
// now instead of rushing through the missed blocks back to back: a sound card that missed
// its periods loses that time and carries on at its own pace, and a plug-in must see that,
// not a burst that runs its play position ahead of every sender.
constexpr std::uint64_t min_resync_ns = 3'000'000;

}  // namespace

AudioThread::~AudioThread() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

void AudioThread::start(std::vector<HostedInstance*> plugins, AudioSettings settings,
                        SignalSource& source, FrameRing* out) {
    if (thread_.joinable()) throw HostError("the audio thread is already running");
    if (settings.blocks.empty()) settings.blocks.push_back(512);
    if (!(settings.rate > 0)) throw HostError("the audio thread needs a positive sample rate");
    plugins_ = std::move(plugins);
    settings_ = std::move(settings);
    source_ = &source;
    out_ = out;
    std::uint32_t channels = 0;
    for (HostedInstance* p : plugins_)
        channels = std::max(channels, p->input_channels());
    const std::uint32_t longest =
        *std::max_element(settings_.blocks.begin(), settings_.blocks.end());
    input_.assign(channels, std::vector<float>(std::max<std::uint32_t>(longest, 1), 0.0f));
    input_pointers_.clear();
    input_writers_.clear();
    for (auto& channel : input_) {
        input_pointers_.push_back(channel.data());
        input_writers_.push_back(channel.data());
    }
    failure_.clear();
    stop_.store(false);
    finished_.store(false);
    stalled_.store(false);
    realtime_.store(static_cast<int>(Realtime::pending));
    frames_done_.store(0);
    late_.store(0);
    dropped_.store(0);
    const std::error_code error =
        platform::Thread::start(thread_, "corvel-audio", audio_stack_bytes, [this] { run(); });
    if (error) throw HostError("the audio thread did not start: " + error.message());
}

void AudioThread::join() {
    if (thread_.joinable()) thread_.join();
    if (!failure_.empty()) {
        std::string failure = std::move(failure_);
        failure_.clear();
        throw HostError(failure);
    }
}

// Audio thread: no locks, no allocation, no system call beyond the clock and its wait.
void AudioThread::run() noexcept {
    AudioThreadScope scope;
    Realtime realtime = Realtime::not_asked;
    if (settings_.realtime && settings_.paced) {
        realtime = make_audio_thread_realtime() ? Realtime::granted : Realtime::refused;
    }
    realtime_.store(static_cast<int>(realtime), std::memory_order_release);
    std::vector<HostedInstance*> started;
    started.reserve(plugins_.size());
    try {
        if (settings_.start_processing) {
            for (HostedInstance* p : plugins_) {
                if (!p->start_processing()) {
                    failure_ = "the plug-in refused start_processing";
                    break;
                }
                started.push_back(p);
            }
        } else {
            started = plugins_;
        }
        if (failure_.empty()) {
            const double ns_per_frame = 1e9 / (settings_.rate * (1.0 + settings_.clock_ppm * 1e-6));
            std::uint64_t anchor = platform::monotonic_ns();
            std::uint64_t anchor_frames = 0;
            std::uint64_t done = 0;
            std::size_t next_block = 0;
            while (!stop_.load(std::memory_order_acquire)) {
                std::uint32_t frames = settings_.blocks[next_block];
                next_block = (next_block + 1) % settings_.blocks.size();
                if (settings_.frames != 0) {
                    if (done >= settings_.frames) break;
                    frames = static_cast<std::uint32_t>(
                        std::min<std::uint64_t>(frames, settings_.frames - done));
                }
                if (settings_.stall_at && done >= *settings_.stall_at &&
                    !stalled_.load(std::memory_order_relaxed)) {
                    // The host's own fault, not the plug-in's: its thread simply does not
                    // come back for a while. The deadlines below then lie in the past and the
                    // pacing starts afresh from now.
                    stalled_.store(true, std::memory_order_release);
                    platform::wait_until_ns(platform::monotonic_ns() + settings_.stall_ns);
                }
                if (settings_.paced) {
                    // Absolute deadlines from one anchor: a late block does not push the
                    // later ones back.
                    const auto deadline =
                        anchor + static_cast<std::uint64_t>(std::llround(
                                     static_cast<double>(done - anchor_frames) * ns_per_frame));
                    platform::wait_until_ns(deadline);
                    const std::uint64_t now = platform::monotonic_ns();
                    const auto block_ns =
                        static_cast<std::uint64_t>(static_cast<double>(frames) * ns_per_frame);
                    if (now > deadline + block_ns) late_.fetch_add(1, std::memory_order_relaxed);
                    if (now > deadline + std::max(2 * block_ns, min_resync_ns)) {
                        anchor = now;
                        anchor_frames = done;
                    }
                }
                if (!settings_.paced && out_ != nullptr) {
                    // Offline the output is waited for, never dropped.
                    while (out_->writable() < frames && !stop_.load(std::memory_order_acquire)) {
                        platform::wait_until_ns(platform::monotonic_ns() + 200'000);
                    }
                }
                source_->fill(std::span<float* const>(input_writers_), frames);
                const bool room = out_ == nullptr || out_->writable() >= frames;
                std::uint32_t channel = 0;
                for (HostedInstance* p : plugins_) {
                    p->process_block(input_pointers_, frames);
                    if (out_ == nullptr || !room) continue;
                    for (std::uint32_t c = 0; c < p->output_channels(); ++c) {
                        out_->put(channel++, p->output(c));
                    }
                }
                if (out_ != nullptr) {
                    if (room) {
                        out_->commit(frames);
                    } else {
                        dropped_.fetch_add(frames, std::memory_order_relaxed);
                    }
                }
                done += frames;
                frames_done_.store(done, std::memory_order_release);
            }
            if (settings_.paced && settings_.frames != 0 && done >= settings_.frames &&
                !stop_.load(std::memory_order_acquire)) {
                // The last block lasts its own duration too.
                platform::wait_until_ns(
                    anchor + static_cast<std::uint64_t>(std::llround(
                                 static_cast<double>(done - anchor_frames) * ns_per_frame)));
            }
        }
        if (settings_.stop_processing) {
            for (HostedInstance* p : started)
                p->stop_processing();
        }
    } catch (const std::exception& e) {
        try {
            failure_ = e.what();
        } catch (...) {
        }
    }
    finished_.store(true, std::memory_order_release);
}

}  // namespace corvellink::host
