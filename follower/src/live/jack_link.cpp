#include "corvellink/follower/live/jack_link.hpp"

#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace corvellink::follower::live {
namespace {

// Enough for the longest period JACK allows plus the slowest session's wake-up, several times.
constexpr std::size_t queue_frames = 1 << 16;

}  // namespace

JackGroup::JackGroup(std::uint32_t channels_to, std::uint32_t back_count, std::size_t frames)
    : channels_back(back_count),
      to_instance(channels_to, frames),
      from_instance(std::max<std::uint32_t>(back_count, 1), frames) {}

std::unique_ptr<JackLink> JackLink::open(const std::string& name, std::string& error) {
    jack_status_t status{};
    // Never start a server: a user who has none gets told, not a surprise daemon or a hang.
    jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (client == nullptr) {
        if ((status & JackServerFailed) != 0 || (status & JackServerError) != 0) {
            error =
                "no JACK server is running: start one (e.g. \"jackd -d alsa\", or PipeWire with "
                "its JACK library, pipewire-jack) and try again";
        } else if ((status & JackNameNotUnique) != 0) {
            error = "a JACK client named \"" + name + "\" exists already (--jack-name)";
        } else {
            error = "cannot open a JACK client (status 0x" + std::to_string(status) + ")";
        }
        return nullptr;
    }
    std::unique_ptr<JackLink> link(new JackLink());
    link->client_ = client;
    link->rate_.store(jack_get_sample_rate(client), std::memory_order_release);
    link->period_.store(jack_get_buffer_size(client), std::memory_order_release);
    jack_set_process_callback(client, &JackLink::on_process, link.get());
    jack_set_sample_rate_callback(client, &JackLink::on_rate, link.get());
    jack_set_buffer_size_callback(client, &JackLink::on_period, link.get());
    jack_set_xrun_callback(client, &JackLink::on_xrun, link.get());
    jack_on_info_shutdown(
        client,
        [](jack_status_t code, const char* reason, void* self) {
            JackLink::on_shutdown(static_cast<int>(code), reason, self);
        },
        link.get());
    if (jack_activate(client) != 0) {
        error = "cannot activate the JACK client";
        return nullptr;  // the destructor closes it
    }
    return link;
}

JackLink::~JackLink() {
    if (client_ == nullptr) return;
    if (!gone_.load(std::memory_order_acquire)) (void)jack_deactivate(client_);
    (void)jack_client_close(client_);
}

std::string JackLink::client_name() const {
    return jack_get_client_name(client_);
}

std::string JackLink::gone_reason() const {
    if (!gone_.load(std::memory_order_acquire)) return {};
    return std::string(reason_.data(), strnlen(reason_.data(), reason_.size()));
}

JackGroup* JackLink::add_group(const std::string& prefix, std::uint32_t channels_to,
                               std::uint32_t channels_back, std::string& error) {
    const std::lock_guard<std::mutex> lock(calls_lock_);
    const std::size_t index = group_count_.load(std::memory_order_relaxed);
    if (index == max_groups) {
        error = "at most " + std::to_string(max_groups) + " instances share one JACK client";
        return nullptr;
    }
    auto group = std::make_unique<JackGroup>(channels_to, channels_back, queue_frames);
    const auto register_ports = [&](std::vector<jack_port_t*>& ports, std::uint32_t count,
                                    const char* kind, unsigned long flags) {
        for (std::uint32_t c = 0; c < count; ++c) {
            const std::string port_name = prefix + kind + std::to_string(c + 1);
            jack_port_t* port =
                jack_port_register(client_, port_name.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags, 0);
            if (port == nullptr) {
                error = "JACK refused the port \"" + port_name + "\"";
                return false;
            }
            ports.push_back(port);
        }
        return true;
    };
    if (!register_ports(group->in_ports, channels_to, "in_", JackPortIsInput) ||
        !register_ports(group->back_ports, channels_back, "back_", JackPortIsOutput)) {
        for (auto* port : group->in_ports)
            (void)jack_port_unregister(client_, port);
        for (auto* port : group->back_ports)
            (void)jack_port_unregister(client_, port);
        return nullptr;
    }
    JackGroup* added = group.get();
    groups_[index] = std::move(group);
    group_count_.store(index + 1, std::memory_order_release);
    return added;
}

std::string JackLink::connect(const std::string& theirs, const std::string& ours, bool into_ours) {
    const std::string full = client_name() + ":" + ours;
    const std::lock_guard<std::mutex> lock(calls_lock_);
    const int result = into_ours ? jack_connect(client_, theirs.c_str(), full.c_str())
                                 : jack_connect(client_, full.c_str(), theirs.c_str());
    if (result == 0 || result == EEXIST) return {};
    return "cannot connect " + (into_ours ? theirs + " to " + full : full + " to " + theirs) +
           " (no such port, or of the wrong direction)";
}

std::uint32_t JackLink::frame_time() const noexcept {
    return jack_frame_time(client_);
}

int JackLink::on_process(std::uint32_t frames, void* self) noexcept {
    static_cast<JackLink*>(self)->process(frames);
    return 0;
}

// JACK process thread: no lock, no allocation, no system call, no logging.
void serve_period(JackGroup& group, std::uint32_t frame_time, std::uint32_t frames,
                  const float* const* in, float* const* back) noexcept {
    std::uint32_t disconnected = 0;
    for (std::size_t c = 0; c < group.to_instance.channels(); ++c)
        disconnected += in[c] == nullptr ? 1 : 0;
    const std::size_t written = group.to_instance.try_write_planar(in, frames);
    if (written < frames)
        group.capture_dropped.fetch_add(frames - written, std::memory_order_relaxed);
    const Mark captured = Mark::unpack(group.captured.load(std::memory_order_relaxed));
    group.captured.store(
        Mark{frame_time, static_cast<std::uint32_t>(captured.count + written)}.pack(),
        std::memory_order_release);
    group.disconnected.store(disconnected, std::memory_order_relaxed);

    const std::size_t channels_back = group.channels_back;
    std::size_t taken = 0;
    if (channels_back > 0) {
        taken = group.from_instance.try_read_planar(back, frames);
        for (std::size_t c = 0; c < channels_back; ++c)
            std::fill(back[c] + taken, back[c] + frames, 0.0f);
        if (taken < frames && group.back_started.load(std::memory_order_acquire))
            group.back_short.fetch_add(frames - taken, std::memory_order_relaxed);
    }
    const Mark played = Mark::unpack(group.played.load(std::memory_order_relaxed));
    group.played.store(Mark{frame_time, static_cast<std::uint32_t>(played.count + taken)}.pack(),
                       std::memory_order_release);
    group.served.store(true, std::memory_order_release);
}

// JACK process thread: no lock, no allocation, no system call, no logging.
void JackLink::process(std::uint32_t frames) noexcept {
    // The clock is read through the vDSO: no system call.
    const auto began = std::chrono::steady_clock::now();
    const std::uint32_t now = jack_last_frame_time(client_);
    const std::size_t count = group_count_.load(std::memory_order_acquire);
    for (std::size_t g = 0; g < count; ++g) {
        JackGroup& group = *groups_[g];
        // Up to 16 channels an instance: the planes stay on the stack.
        std::array<const float*, 16> in{};
        for (std::size_t c = 0; c < group.in_ports.size() && c < in.size(); ++c) {
            jack_port_t* port = group.in_ports[c];
            // An input that lost its connection plays silence, never what its buffer last held.
            if (jack_port_connected(port) > 0)
                in[c] = static_cast<const float*>(jack_port_get_buffer(port, frames));
        }
        std::array<float*, 16> back{};
        for (std::size_t c = 0; c < group.back_ports.size() && c < back.size(); ++c)
            back[c] = static_cast<float*>(jack_port_get_buffer(group.back_ports[c], frames));
        serve_period(group, now, frames, in.data(), back.data());
    }
    const auto took =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - began)
                                       .count());
    periods_.fetch_add(1, std::memory_order_relaxed);
    process_ns_.fetch_add(took, std::memory_order_relaxed);
    if (took > longest_ns_.load(std::memory_order_relaxed))
        longest_ns_.store(took, std::memory_order_relaxed);
}

JackLink::Cost JackLink::cost() const noexcept {
    return {periods_.load(std::memory_order_relaxed), process_ns_.load(std::memory_order_relaxed),
            longest_ns_.load(std::memory_order_relaxed)};
}

int JackLink::on_rate(std::uint32_t rate, void* self) noexcept {
    auto* link = static_cast<JackLink*>(self);
    if (link->rate_.exchange(rate, std::memory_order_acq_rel) != rate)
        link->changes_.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int JackLink::on_period(std::uint32_t frames, void* self) noexcept {
    auto* link = static_cast<JackLink*>(self);
    if (link->period_.exchange(frames, std::memory_order_acq_rel) != frames)
        link->changes_.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int JackLink::on_xrun(void* self) noexcept {
    static_cast<JackLink*>(self)->xruns_.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

// Called by JACK when the server goes, perhaps on its real-time thread: copies and notes.
void JackLink::on_shutdown(int /*code*/, const char* reason, void* self) noexcept {
    auto* link = static_cast<JackLink*>(self);
    if (link->gone_.load(std::memory_order_acquire)) return;
    if (reason != nullptr) {
        const std::size_t n = strnlen(reason, link->reason_.size() - 1);
        std::memcpy(link->reason_.data(), reason, n);
        link->reason_[n] = '\0';
    }
    link->gone_.store(true, std::memory_order_release);
}

}  // namespace corvellink::follower::live
