#pragma once
// A receive thread under test: a hand-built ClockEndState, its socket on 127.0.0.1 and rx_loop on a
// thread of its own, plus a probe peer that tells when everything sent so far was handled.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "clock_end/loops.hpp"
#include "corvellink/clock_end/audio_record.hpp"
#include "corvellink/clock_end/clock_end_state.hpp"
#include "corvellink/clock_end/config.hpp"
#include "corvellink/net.hpp"
#include "corvellink/wire.hpp"
#include "peer.hpp"
#include "rig_config.hpp"
#include "test_host.hpp"

namespace corvellink::test {

class RxRig {
  public:
    explicit RxRig(clock_end::Config config = rig_config(), std::uint8_t channels = 2,
                   std::size_t ring_frames = 65536)
        : host(std::make_shared<TestHost>()),
          counted(std::make_shared<clock_end::AudioRecord>(channels, ring_frames)) {
        net::Socket socket;
        if (net::open(0, socket) || socket.set_read_timeout_ms(100) || socket.local_port(port_)) {
            throw std::runtime_error("rx rig socket");
        }
        config.ports = {probe.port()};
        dev = std::make_shared<clock_end::ClockEndState>(std::move(config), host, counted, port_);
        rx_ = std::thread(clock_end::rx_loop, dev, std::move(socket));
        // The chores thread's part in claims: what the receive thread notes becomes events.
        notes_ = std::thread([this] {
            while (!host->stopping()) {
                clock_end::report_notes(*dev);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            clock_end::report_notes(*dev);
        });
    }
    ~RxRig() { stop(); }
    RxRig(const RxRig&) = delete;
    RxRig& operator=(const RxRig&) = delete;

    // The stop is seen at once: the wake-up ends the receive wait, as a close does.
    void stop() {
        host->request_stop();
        dev->wake();
        join();
    }
    // Waits for the threads after a stop that nobody woke them for.
    void join() {
        if (rx_.joinable()) rx_.join();
        if (notes_.joinable()) notes_.join();
    }

    [[nodiscard]] net::Endpoint target() const { return {net::loopback, port_}; }
    [[nodiscard]] clock_end::Status& status() const { return *dev->status; }

    // Sends a Hold and returns its answer (Granted or Refused with this claim id).
    std::optional<Received> hold(Peer& peer, std::uint32_t claim, std::string_view name,
                                 std::uint8_t mode = 1) {
        return hold(peer, wire::Hold{claim, mode, wire::Name(name), 0, 0});
    }
    std::optional<Received> hold(Peer& peer, const wire::Hold& message) {
        peer.send(wire::Control{message}, target());
        return peer.receive_until([&](const Received& r) {
            if (const auto* g = r.control<wire::Granted>()) return g->claim == message.claim;
            if (const auto* f = r.control<wire::Refused>()) return f->claim == message.claim;
            return false;
        });
    }
    // Claims and expects the grant.
    void claim(Peer& peer, std::uint32_t id, std::string_view name) {
        const auto answer = hold(peer, id, name);
        ASSERT_TRUE(answer && answer->control<wire::Granted>()) << "claim " << id << " refused";
    }

    // Returns once the receive thread has handled everything sent to it before: datagrams
    // from one host's sockets reach the receiving socket in the order they were sent, and a
    // Hold in mode 0 is refused without changing anything.
    void sync() {
        const std::uint32_t id = 0x5E000000U + sync_id_++;
        const auto answer = hold(probe, id, "probe", 0);
        ASSERT_TRUE(answer && answer->control<wire::Refused>()) << "receive thread not answering";
    }

    void send_audio(Peer& peer, std::uint32_t claim, std::uint64_t first_frame,
                    std::span<const float> samples, std::uint16_t flags = 0,
                    std::uint8_t channels = 2) {
        const auto frames = static_cast<std::uint16_t>(samples.size() / channels);
        peer.send_audio(next_header(claim, first_frame, frames, flags, channels), samples,
                        target());
    }
    void send_silence(Peer& peer, std::uint32_t claim, std::uint64_t first_frame,
                      std::uint16_t frames, std::uint8_t channels = 2) {
        peer.send_audio(next_header(claim, first_frame, frames, wire::flag_silence, channels), {},
                        target());
    }

    std::shared_ptr<TestHost> host;
    std::shared_ptr<clock_end::AudioRecord> counted;
    std::shared_ptr<clock_end::ClockEndState> dev;
    Peer probe;

  private:
    wire::DataHeader next_header(std::uint32_t claim, std::uint64_t first_frame,
                                 std::uint16_t frames, std::uint16_t flags, std::uint8_t channels) {
        wire::DataHeader header;
        header.kind = wire::DataKind::audio;
        header.channels = channels;
        header.claim = claim;
        header.sequence = sequence_++;
        header.first_frame = first_frame;
        header.frames = frames;
        header.flags = flags;
        return header;
    }

    std::uint16_t port_ = 0;
    std::uint32_t sync_id_ = 0;
    std::uint32_t sequence_ = 0;
    std::thread rx_;
    std::thread notes_;
};

// Interleaved stereo samples whose values say which frame and channel they are.
inline std::vector<float> frame_pattern(std::uint64_t first_frame, std::size_t frames,
                                        std::size_t channels = 2) {
    std::vector<float> samples(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            samples[f * channels + c] =
                static_cast<float>(first_frame + f) * 0.001f + static_cast<float>(c) * 0.25f;
        }
    }
    return samples;
}

}  // namespace corvellink::test
