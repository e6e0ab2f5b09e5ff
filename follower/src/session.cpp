#include "corvellink/follower/session.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "corvellink/follower/discovery.hpp"
#include "corvellink/follower/latency_text.hpp"
#include "corvellink/follower/live/datagram_wait.hpp"
#include "corvellink/follower/live/jack_link.hpp"
#include "corvellink/follower/live/live_capture.hpp"
#include "corvellink/follower/live/live_return.hpp"
#include "corvellink/follower/live/lock_notice.hpp"
#include "corvellink/follower/returned.hpp"
#include "corvellink/net.hpp"
#include "corvellink/settings.hpp"
#include "corvellink/units.hpp"

namespace corvellink::follower {
namespace {

// Renewals are answered at once, so they also time the round trip to the instance.
constexpr std::uint64_t renew_every = 250 * ns_per_ms;
constexpr std::uint64_t hold_retry = 250 * ns_per_ms;
constexpr std::uint64_t ask_retry = 250 * ns_per_ms;
constexpr int ask_tries = 20;
constexpr int naming_copies = 3;
constexpr std::uint64_t naming_every = 200 * ns_per_ms;
constexpr std::uint64_t status_every = 250 * ns_per_ms;
// Without ticks for this long the host is taken to have stopped processing (a stopped
// transport, a modal dialog): the longest block a clock end serves lasts 170 ms at 48 kHz.
constexpr std::uint64_t pause_after = 1000 * ns_per_ms;
constexpr std::uint64_t pause_log_every = 10'000 * ns_per_ms;
// How long the stream's start waits for the answer to a latency request.
constexpr std::uint64_t answer_wait = 2000 * ns_per_ms;
// A changed latency is told once the instance's Report explains it, or after this long
// without one that does; and not more often than every latency_log_every.
constexpr std::uint64_t latency_explain_wait = 1500 * ns_per_ms;
constexpr std::uint64_t latency_log_every = 1000 * ns_per_ms;

std::uint64_t seconds_ns(double seconds) {
    return static_cast<std::uint64_t>(std::llround(std::max(seconds, 0.0) * 1e9));
}

std::uint32_t random_claim() {
    std::random_device device;
    std::uint32_t claim = 0;
    while (claim == 0)
        claim = device();
    return claim;
}

// Waits up to `ns` for the socket to become readable; true if it did.
bool wait_readable(const net::Socket& socket, std::uint64_t ns) {
    pollfd entry{socket.fd(), POLLIN, 0};
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                           static_cast<long>(ns % 1'000'000'000)};
    return ::ppoll(&entry, 1, &timeout, nullptr) > 0 && (entry.revents & POLLIN) != 0;
}

template <class T>
const T* control_of(const wire::Packet& packet) {
    const auto* control = std::get_if<wire::Control>(&packet);
    return control ? std::get_if<T>(control) : nullptr;
}

// Every clock end beacons once a second (a little more, with its chores thread's pace):
// listened this long, every instance that a selector might also name has been heard, and so
// has a second place beaconing the same id.
constexpr std::uint64_t settle_after = 1250 * ns_per_ms;

// Why discover() found nothing it could follow, beyond nothing heard.
void tell_unpicked(const Options& o, const Pick& p, const Output& out) {
    if (!out.log || !p.ambiguous) return;
    std::string text;
    if (p.shared_id) {
        text = "the id " + hex_id(p.candidates.front().id) + " is heard from " +
               std::to_string(p.candidates.size()) + " places, so \"" + o.instance +
               "\" does not tell them apart; follow one with "
               "--to ADDR:PORT, or give it an id of its own with --to ADDR:PORT --new-id HEX:";
    } else {
        text = "several instances match \"" + o.instance +
               "\"; name one by more of its name or its id, or follow it with --to ADDR:PORT:";
    }
    for (const auto& candidate : p.candidates)
        text += "\n" + candidate_line(candidate);
    out.log(text);
}

// Finds the instance to follow by its beacons: by --to's endpoint when given (to learn
// its id), else by --instance. The listeners close as soon as it is found. `told` is set
// when the log already says why nothing was found.
std::optional<Instance> discover(const Options& o, const std::atomic<bool>& stop, const Output& out,
                                 bool& failed, bool& told) {
    Discovery discovery;
    if (const auto error = discovery.open(o.beacon_ports)) {
        if (out.log) out.log("cannot listen for beacons: " + error.message());
        failed = true;
        return std::nullopt;
    }
    const std::uint64_t started = net::now_ns();
    const std::uint64_t deadline = started + seconds_ns(o.wait_seconds);
    std::optional<Instance> found;
    if (o.to) {
        const auto match = [&](const std::vector<Instance>& instances) {
            for (const auto& instance : instances) {
                if (instance.endpoint == *o.to) found = instance;
            }
            return found.has_value();
        };
        while (!found && !stop.load() && net::now_ns() < deadline) {
            discovery.listen(std::chrono::milliseconds(100), match);
        }
        discovery.close();
        return found;
    }
    // A selector is only decided once every instance has had its beacon heard: the first
    // that fits may not be the only one.
    Pick p;
    while (!stop.load()) {
        discovery.listen(std::chrono::milliseconds(100));
        p = pick(discovery.instances(), o.instance);
        const std::uint64_t now = net::now_ns();
        if (now >= deadline || (now >= started + settle_after && (p.instance || p.ambiguous))) {
            break;
        }
    }
    discovery.close();
    if (stop.load()) return std::nullopt;
    tell_unpicked(o, p, out);
    told = p.ambiguous;
    return p.instance;
}

class Session {
  public:
    Session(const Options& o, const std::atomic<bool>& stop, const Output& out)
        : o_(o), stop_(stop), out_(out) {}

    RunResult run();

  private:
    void log(const std::string& text) const {
        if (out_.log) out_.log(text);
    }
    int finish(int code);
    void send(const wire::Control& message);
    void transmit(std::span<const std::uint8_t> bytes);
    void pass_due(std::uint64_t now);
    void receive(std::uint64_t now);
    bool claim();
    void send_requests(std::uint64_t now);
    void on_datagram(const wire::Packet& packet, std::uint64_t now);
    void show_status();
    void try_start(std::uint64_t now);
    void round_trip(std::uint64_t sample_ns);
    [[nodiscard]] bool watch_instance(std::uint64_t now);
    [[nodiscard]] std::string pause_text(std::uint64_t now) const;
    [[nodiscard]] std::uint64_t hold_back_ns() const noexcept;
    void promote(std::uint32_t period);
    [[nodiscard]] bool open_live(std::uint32_t rate);
    void connect_live(const std::vector<std::string>& theirs, const std::vector<_jack_port*>& ours,
                      const char* kind, bool into_ours);
    void watch_live(std::uint64_t now);
    [[nodiscard]] std::string live_status() const;
    void watch_latency(std::uint32_t latency, std::uint64_t now);

    const Options& o_;
    const std::atomic<bool>& stop_;
    const Output& out_;
    RunResult result_;
    Summary& s_ = result_.summary;

    net::Socket socket_;
    net::Endpoint to_;
    std::optional<wire::InstanceId> instance_id_;
    std::uint32_t claim_ = 0;
    wire::Bytes bytes_;
    std::array<std::uint8_t, wire::max_datagram> buffer_{};

    // A rehearsed bad network, each direction on its own; absent: the datagrams pass as they
    // are. What falls due is sent or handled from the loop, which wakes for it.
    std::optional<Impairment> send_stage_;
    std::optional<Impairment> receive_stage_;
    std::vector<std::uint8_t> due_;

    std::unique_ptr<Source> source_;
    std::unique_ptr<Streamer> streamer_;
    std::unique_ptr<ReturnedRecorder> recorder_;
    std::unique_ptr<TickLag> lag_;
    // The stream starts from the newest tick once none is waiting behind it (ticks that queued
    // up while the session was getting ready tell of blocks long begun) and, when a latency
    // was asked for, once the instance has answered.
    bool streaming_ = false;
    // The latency of the last tick the stream was planned by.
    std::optional<std::uint32_t> stream_latency_;
    std::optional<TickInfo> start_tick_;
    std::uint64_t start_by_ = 0;
    bool answer_given_up_ = false;

    // The round trip to the instance, smoothed; from Hold to Granted.
    std::optional<double> rtt_ns_;
    std::uint64_t hold_sent_at_ = 0;
    bool hold_answered_ = true;

    // A host that stops processing sends no ticks, but its instance still answers the claim
    // renewals; a host that died answers nothing.
    std::uint64_t tick_at_ = 0;   // the last tick, or the grant
    std::uint64_t heard_at_ = 0;  // the last datagram of this claim from the instance
    std::optional<std::uint64_t> paused_since_;
    std::uint64_t pause_logged_at_ = 0;
    std::uint32_t last_period_ = 0;
    std::uint32_t last_buffered_ = 0;

    // Requests after the grant.
    std::optional<wire::Ask> ask_;
    int ask_sent_ = 0;
    std::uint64_t ask_at_ = 0;
    bool ask_answered_ = false;
    int naming_sent_ = 0;
    std::uint64_t naming_at_ = 0;

    // Missing counts are per stream; a smaller value means a new stream began.
    std::uint64_t dry_before_ = 0;
    std::uint64_t holes_before_ = 0;
    std::uint32_t dry_now_ = 0;
    std::uint32_t holes_now_ = 0;

    // Live audio: this session's ports on the process's JACK client, what reads them into the
    // stream (owned as source_) and what plays the returned audio into them.
    live::JackGroup* jack_group_ = nullptr;
    live::LiveCapture* live_in_ = nullptr;
    std::unique_ptr<live::LiveReturn> live_back_;
    live::DatagramWait wait_;
    std::uint64_t waited_ns_ = 0;  // how long the datagram at hand waited behind others
    live::LockNotice live_in_lock_;
    live::LockNotice live_back_lock_;
    std::uint32_t jack_changes_ = 0;
    std::uint64_t jack_xruns_ = 0;
    std::uint64_t jack_xrun_logged_at_ = 0;
    // The latency last told in the log, and a change not yet told (since when).
    std::optional<std::uint32_t> latency_told_;
    std::uint64_t latency_told_at_ = 0;
    std::optional<std::uint32_t> latency_new_;
    std::uint64_t latency_new_since_ = 0;

    bool refused_ = false;
    bool done_ = false;
    bool promoted_ = false;  // the thread runs at real-time priority
};

void Session::send(const wire::Control& message) {
    message.encode(bytes_);
    transmit(bytes_);
}

std::uint64_t lost(const ImpairStats& s) {
    return s.dropped_independent + s.dropped_burst + s.dropped_full;
}

void Session::transmit(std::span<const std::uint8_t> bytes) {
    if (!send_stage_) {
        (void)socket_.send_to(bytes, to_);
        return;
    }
    const std::uint64_t before = lost(send_stage_->stats());
    send_stage_->offer(bytes, net::now_ns());
    if (lost(send_stage_->stats()) == before) return;
    // The frames the network lost, to set the resends against.
    if (const auto packet = wire::decode(bytes)) {
        if (const auto* audio = std::get_if<wire::Audio>(&*packet))
            s_.impair_frames_lost += audio->header.frames;
    }
}

// Sends and handles what the impairment stages hold that has fallen due.
void Session::pass_due(std::uint64_t now) {
    if (send_stage_) {
        while (send_stage_->poll(now, due_))
            (void)socket_.send_to(due_, to_);
    }
    if (receive_stage_) {
        while (!done_ && receive_stage_->poll(now, due_)) {
            const auto packet = wire::decode(due_);
            if (packet) on_datagram(*packet, now);
        }
    }
}

// Waits for a datagram from the instance, at most 2 ms and never past the moment something
// held by an impairment stage falls due, and handles it (or hands it to the stage).
void Session::receive(std::uint64_t now) {
    // Without impairment stages the socket's own 2 ms read timeout is the wait: one system
    // call per datagram rather than a poll and a read, which counts with a session per
    // instance waking after every host block.
    if (send_stage_ || receive_stage_) {
        std::uint64_t wait = 2 * ns_per_ms;
        for (const auto* stage : {&send_stage_, &receive_stage_}) {
            if (!*stage) continue;
            if (const auto due = (*stage)->next_due_ns())
                wait = std::min(wait, *due > now ? *due - now : 0);
        }
        if (!wait_readable(socket_, wait)) return;
    }
    std::size_t length = 0;
    net::Endpoint from;
    if (socket_.receive_from(buffer_, length, from) || from != to_) return;
    now = net::now_ns();
    const std::span<const std::uint8_t> bytes(buffer_.data(), length);
    if (receive_stage_) {
        receive_stage_->offer(bytes, now);
        return;
    }
    waited_ns_ = wait_.read(now);
    const auto packet = wire::decode(bytes);
    if (packet) on_datagram(*packet, now);
    waited_ns_ = 0;
    wait_.handled(net::now_ns());
}

int Session::finish(int code) {
    result_.exit_code = code;
    if (!o_.summary_json.empty()) {
        std::ofstream file(o_.summary_json, std::ios::trunc);
        file << summary_json(s_) << '\n';
        if (!file) {
            log("cannot write " + o_.summary_json);
            if (code == exit_ok) result_.exit_code = exit_error;
        }
    }
    return result_.exit_code;
}

// Sends Hold until Granted or Refused comes back from the instance, or the wait ends.
bool Session::claim() {
    wire::Hold hold;
    hold.claim = claim_;
    hold.mode = 1;
    hold.name = wire::Name(o_.name);
    const std::uint64_t deadline = net::now_ns() + seconds_ns(o_.wait_seconds);
    std::uint64_t sent_at = 0;
    while (!stop_.load()) {
        const std::uint64_t now = net::now_ns();
        if (now >= deadline) break;
        if (sent_at == 0 || now - sent_at >= hold_retry) {
            send(wire::Control{hold});
            sent_at = now;
        }
        std::size_t length = 0;
        net::Endpoint from;
        if (socket_.receive_from(buffer_, length, from) || from != to_) continue;
        const auto packet = wire::decode(std::span<const std::uint8_t>(buffer_.data(), length));
        if (!packet) continue;
        if (const auto* granted = control_of<wire::Granted>(*packet);
            granted && granted->claim == claim_) {
            round_trip(net::now_ns() - sent_at);
            s_.granted = true;
            s_.rate = granted->rate;
            s_.channels = granted->channels_out;
            s_.channels_in = granted->channels_in;
            return true;
        }
        if (const auto* refused = control_of<wire::Refused>(*packet);
            refused && refused->claim == claim_) {
            s_.refused_reason = refused->reason;
            refused_ = true;
            return false;
        }
    }
    return false;
}

void Session::send_requests(std::uint64_t now) {
    if (ask_ && !ask_answered_ && ask_sent_ < ask_tries &&
        (ask_sent_ == 0 || now - ask_at_ >= ask_retry)) {
        send(wire::Control{*ask_});
        ++ask_sent_;
        ask_at_ = now;
        if (ask_sent_ == ask_tries) log("latency request: no answer");
    }
    if ((o_.rename || o_.new_id) && instance_id_ && naming_sent_ < naming_copies &&
        (naming_sent_ == 0 || now - naming_at_ >= naming_every)) {
        // Neither message is answered; a few copies make up for a lost one, and copies
        // that arrive after the change are ignored (the id no longer matches).
        if (o_.rename) send(wire::Control{wire::Rename{*instance_id_, wire::Name(*o_.rename)}});
        if (o_.new_id) send(wire::Control{wire::Reassign{*instance_id_, *o_.new_id}});
        if (naming_sent_ == 0) {
            if (o_.rename) log("rename to \"" + *o_.rename + "\" sent");
            if (o_.new_id) log("new id " + hex_id(*o_.new_id) + " sent");
        }
        ++naming_sent_;
        naming_at_ = now;
    }
}

void Session::on_datagram(const wire::Packet& packet, std::uint64_t now) {
    if (const auto* tick = std::get_if<wire::Tick>(&packet)) {
        const auto& h = tick->header;
        if (h.claim != claim_) return;
        tick_at_ = now;
        heard_at_ = now;
        ++s_.ticks;
        if (s_.ticks == 1 && o_.realtime) promote(h.frames);
        if (jack_group_ && !live_back_ && s_.channels_in > 0) {
            live_back_ = std::make_unique<live::LiveReturn>(*jack_group_, *o_.jack_link, s_.rate,
                                                            h.frames);
        }
        if (!s_.latency_first) s_.latency_first = h.latency;
        s_.latency_last = h.latency;
        s_.last_position = h.first_frame;
        last_period_ = h.frames;
        last_buffered_ = h.buffered;
        const TickInfo info{h.first_frame, h.frames, h.latency};
        if (!streaming_) {
            if (!start_tick_ || info.position >= start_tick_->position) start_tick_ = info;
            return;
        }
        // Only ticks of the stream tell how late the instance's ticks come: before it, ticks
        // wait in the queue while the session gets ready (with many sessions starting at once,
        // for hundreds of milliseconds), and a burst of them would also lower the line that
        // every later tick is measured against.
        lag_->add(now, h.first_frame);
        watch_latency(h.latency, now);
        // A higher latency lengthens this tick's range at once.
        if (live_in_ && stream_latency_ && h.latency > *stream_latency_)
            live_in_->latency_rose(h.latency - *stream_latency_);
        stream_latency_ = h.latency;
        streamer_->on_tick(info, now);
        const auto end = streamer_->planner().end_frame();
        // Done once the block holding the last frame has been played.
        if (end && streamer_->planner().finished() && h.first_frame + h.frames >= *end)
            done_ = true;
        return;
    }
    if (const auto* audio = std::get_if<wire::Audio>(&packet)) {
        if (audio->header.claim != claim_) return;
        if (!s_.returned_first_frame) s_.returned_first_frame = audio->header.first_frame;
        s_.returned_heard += audio->header.frames;
        if (recorder_) recorder_->on_audio(*audio);
        if (live_back_) live_back_->on_audio(*audio, waited_ns_);
        return;
    }
    if (const auto* resend = control_of<wire::Resend>(packet)) {
        if (resend->claim == claim_) {
            heard_at_ = now;
            streamer_->on_resend(resend->from, resend->to, now, hold_back_ns());
        }
    } else if (const auto* granted = control_of<wire::Granted>(packet)) {
        if (granted->claim != claim_) return;
        heard_at_ = now;
        if (!hold_answered_) {
            hold_answered_ = true;
            round_trip(now - hold_sent_at_);
        }
    } else if (const auto* missing = control_of<wire::Missing>(packet)) {
        if (missing->claim != claim_) return;
        if (missing->dry < dry_now_ || missing->holes < holes_now_) {
            dry_before_ += dry_now_;
            holes_before_ += holes_now_;
        }
        dry_now_ = missing->dry;
        holes_now_ = missing->holes;
        s_.missing_dry = dry_before_ + dry_now_;
        s_.missing_holes = holes_before_ + holes_now_;
    } else if (const auto* report = control_of<wire::Report>(packet)) {
        if (report->claim != claim_) return;
        s_.report = *report;
        s_.late = report->late;
        if (ask_ && !ask_answered_ && report->ask_seq == ask_->sequence && report->ask_code != 0) {
            ask_answered_ = true;
            // Ticks from before the answer may still carry the old latency.
            if (!streaming_) start_tick_.reset();
            std::string text = "latency request: answer " + std::to_string(report->ask_code) +
                               " (" + std::string(answer_text(report->ask_code)) +
                               "), instance latency " + frames_text(report->leeway, s_.rate);
            if (report->allowance != 0) {
                text += ", " +
                        frames_text(std::uint64_t{report->leeway} + report->allowance, s_.rate) +
                        " with a block allowance of " + ms_text(report->allowance, s_.rate);
            }
            log(text);
        }
    } else if (const auto* release = control_of<wire::Release>(packet)) {
        if (release->claim != claim_) return;
        s_.released_by_instance = true;
        log("released by the instance");
        done_ = true;
    } else if (const auto* refused = control_of<wire::Refused>(packet)) {
        // A renewal refused: someone else took the instance after our claim lapsed.
        if (refused->claim != claim_) return;
        s_.refused_reason = refused->reason;
        refused_ = true;
        done_ = true;
    }
}

// Smoothed as TCP smooths its round trip: an eighth of each new sample.
void Session::round_trip(std::uint64_t sample_ns) {
    const auto sample = static_cast<double>(sample_ns);
    if (!rtt_ns_) {
        rtt_ns_ = sample;
    } else {
        *rtt_ns_ += (sample - *rtt_ns_) / 8;
    }
    s_.round_trip_us = *rtt_ns_ / 1000;
}

// A request for a frame sent more recently than this may have crossed its copy on the way.
// The smoothed round trip, not a bound on it: the instance asks again every 5 ms while a
// frame is missing, so a copy lost twice must go out again within about one round trip to
// land inside a few tens of milliseconds of latency. Waiting out the mean and two deviations,
// as TCP does, left about one repair per lost frame at 20 ms of latency through 10 ms of
// jitter each way, and 0.4 % of the stream unplayed; the mean costs a duplicate copy when a
// request did cross (about twice the lost frames re-sent in all at that setting). A millisecond
// more covers the instance's own wait before it asks.
std::uint64_t Session::hold_back_ns() const noexcept {
    constexpr double least = 1e6;
    constexpr double most = 50e6;
    const double rtt = rtt_ns_.value_or(0);
    return static_cast<std::uint64_t>(std::clamp(rtt + least, least, most));
}

// Tells a paused host from a lost instance; false once the instance is lost.
bool Session::watch_instance(std::uint64_t now) {
    const std::uint32_t leeway = s_.report ? s_.report->leeway : s_.latency_last.value_or(0);
    const std::uint64_t timeout = settings::claim_timeout_s(leeway, s_.rate) * ns_per_s;
    if (now - heard_at_ >= timeout) {
        log("instance lost: no ticks and no answers for " +
            std::to_string((now - heard_at_) / ns_per_s) + " s");
        return false;
    }
    if (now - tick_at_ < pause_after) {
        if (paused_since_) {
            log("host resumed after " + std::to_string((now - *paused_since_) / ns_per_ms) +
                " ms without blocks");
            paused_since_.reset();
        }
        return true;
    }
    if (!paused_since_) {
        paused_since_ = tick_at_;
        pause_logged_at_ = 0;
    }
    // Only while the instance answers is it a pause rather than silence on the way.
    if (now - heard_at_ < pause_after && now - pause_logged_at_ >= pause_log_every) {
        log(pause_text(now));
        pause_logged_at_ = now;
    }
    return true;
}

std::string Session::pause_text(std::uint64_t now) const {
    return "host paused: no blocks for " + std::to_string((now - tick_at_) / ns_per_s) +
           " s (the instance still answers)";
}

void Session::try_start(std::uint64_t now) {
    if (streaming_ || !start_tick_) return;
    if (ask_ && !ask_answered_ && !answer_given_up_) {
        if (now < start_by_) return;
        log("latency request: no answer within " + std::to_string(answer_wait / ns_per_ms) +
            " ms; starting at the instance's latency of " +
            frames_text(start_tick_->latency, s_.rate));
        answer_given_up_ = true;  // the request goes on being sent; the start waits no longer
    }
    // Something still queued may be a newer tick.
    if (wait_readable(socket_, 0)) return;
    if (receive_stage_) {
        const auto due = receive_stage_->next_due_ns();
        if (due && *due <= now) return;
    }
    streaming_ = true;
    log("streaming at a latency of " + latency_text(start_tick_->latency, s_.rate, s_.report));
    latency_told_ = start_tick_->latency;
    latency_told_at_ = now;
    stream_latency_ = start_tick_->latency;
    streamer_->on_tick(*start_tick_, now);
    start_tick_.reset();
}

// Tells a change of the latency the ticks carry (the automatic latency moved, or the host's
// blocks grew irregular): once the instance's Report explains it, which it does within a
// second, and never more often than once a second.
void Session::watch_latency(std::uint32_t latency, std::uint64_t now) {
    if (latency == latency_told_) {
        latency_new_.reset();
        return;
    }
    if (latency_new_ != latency) {
        latency_new_ = latency;
        latency_new_since_ = now;
    }
    const bool explained = s_.report && std::uint64_t{s_.report->leeway} + s_.report->allowance ==
                                            std::uint64_t{latency};
    if (!explained && now - latency_new_since_ < latency_explain_wait) return;
    if (now - latency_told_at_ < latency_log_every) return;
    log("latency now " + latency_text(latency, s_.rate, s_.report));
    latency_told_ = latency;
    latency_told_at_ = now;
    latency_new_.reset();
}

// From the first tick on the ticks drive the sending, and it keeps the host's pace best at
// real-time priority: asked for once, with the host's block as the period.
void Session::promote(std::uint32_t period) {
    promoted_ = net::promote(period, s_.rate);
    if (!promoted_) log("real-time priority refused; sending at normal priority");
}

void Session::show_status() {
    if (!out_.status) return;
    if (paused_since_) {
        out_.status(pause_text(net::now_ns()));
        return;
    }
    const auto& c = streamer_->counts();
    std::string line = "pos " + (s_.last_position ? std::to_string(*s_.last_position) : "-") +
                       "  buffered " + std::to_string(last_buffered_) + "  latency " +
                       (s_.latency_last ? frames_text(*s_.latency_last, s_.rate) : "-");
    if (s_.report && (s_.report->report_flags & wire::Report::flag_margin) != 0) {
        line += "  margin " + std::to_string(s_.report->margin) + " us";
    } else {
        line += "  margin -";
    }
    line += "  late " + (s_.report ? std::to_string(s_.report->late) : std::string("-"));
    line += "  missing " + std::to_string(s_.missing_dry + s_.missing_holes);
    line += "  resends " + std::to_string(c.resends_answered);
    if (live_in_) line += "  " + live_status();
    out_.status(line);
}

// A port name may not hold JACK's separator between client and port.
std::string port_prefix(std::string name) {
    std::replace(name.begin(), name.end(), ':', '-');
    return name + " ";
}

bool Session::open_live(std::uint32_t rate) {
    if (!o_.jack_link) {
        log("live audio needs the program's JACK client");
        return false;
    }
    live::JackLink& link = *o_.jack_link;
    std::string error;
    const std::string prefix =
        o_.jack_port_prefix
            ? port_prefix(s_.instance_name.empty() ? to_.to_string() : s_.instance_name)
            : std::string();
    jack_group_ = link.add_group(prefix, s_.channels, s_.channels_in, error);
    if (!jack_group_) {
        log(error);
        return false;
    }
    auto capture = std::make_unique<live::LiveCapture>(*jack_group_, link, rate);
    live_in_ = capture.get();
    source_ = std::move(capture);
    jack_changes_ = link.changes();
    jack_xruns_ = link.xruns();
    log("JACK: client \"" + link.client_name() + "\" at " + std::to_string(link.sample_rate()) +
        " Hz, period " + std::to_string(link.period()) + " frames; ports " + prefix + "in_1.." +
        std::to_string(s_.channels) +
        (s_.channels_in ? ", " + prefix + "back_1.." + std::to_string(s_.channels_in) : ""));
    connect_live(o_.connect_in, jack_group_->in_ports, "in", true);
    connect_live(o_.connect_out, jack_group_->back_ports, "back", false);
    return true;
}

// The i-th port given goes with the i-th of ours; fewer given than ours repeat the last.
void Session::connect_live(const std::vector<std::string>& theirs,
                           const std::vector<_jack_port*>& ours, const char* kind,
                           bool into_ours) {
    if (theirs.empty()) return;
    const std::string prefix =
        o_.jack_port_prefix
            ? port_prefix(s_.instance_name.empty() ? to_.to_string() : s_.instance_name)
            : std::string();
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const std::string& other = theirs[std::min(i, theirs.size() - 1)];
        const std::string mine = prefix + kind + "_" + std::to_string(i + 1);
        const std::string error = o_.jack_link->connect(other, mine, into_ours);
        if (!error.empty()) log(error);
    }
}

// Lock, re-lock and xruns, told as they happen.
void Session::watch_live(std::uint64_t now) {
    live::JackLink& link = *o_.jack_link;
    const auto told = [&](const live::LiveFigures& f, live::LockNotice& notice, const char* what) {
        if (!notice.due(f)) return;
        char text[200];
        std::snprintf(text, sizeof text,
                      "JACK %s locked after %.1f s: the instance's clock %+.1f ppm against JACK's, "
                      "%.0f frames (%.2f ms) added",
                      what, *f.lock_s, f.drift_per_second.empty() ? 0.0 : f.drift_per_second.back(),
                      f.latency_frames, f.latency_ms());
        log(text);
    };
    if (live_in_) told(live_in_->figures(), live_in_lock_, "input");
    if (live_back_) told(live_back_->figures(), live_back_lock_, "return");
    if (link.changes() != jack_changes_) {
        jack_changes_ = link.changes();
        log("JACK now runs at " + std::to_string(link.sample_rate()) + " Hz, period " +
            std::to_string(link.period()) + " frames: re-locking");
    }
    if (link.xruns() != jack_xruns_ && now - jack_xrun_logged_at_ >= ns_per_s) {
        jack_xruns_ = link.xruns();
        jack_xrun_logged_at_ = now;
        log("JACK xrun (" + std::to_string(jack_xruns_) + " so far)");
    }
}

std::string Session::live_status() const {
    const auto& f = live_in_->figures();
    char text[120];
    if (f.lock_s) {
        std::snprintf(text, sizeof text, "jack locked +%.2f ms %+.2f ppm lost %llu",
                      f.latency_ms(), f.drift_per_second.empty() ? 0.0 : f.drift_per_second.back(),
                      static_cast<unsigned long long>(f.frames_lost()));
    } else {
        std::snprintf(text, sizeof text, "jack locking");
    }
    return text;
}

RunResult Session::run() {
    // Where to send: --to, or the beacons of the instance named.
    if (o_.to) {
        to_ = *o_.to;
        instance_id_ = parse_hex_id(o_.instance);
    }
    if (!o_.to || ((o_.rename || o_.new_id) && !instance_id_)) {
        bool failed = false;
        bool told = false;
        const auto found = discover(o_, stop_, out_, failed, told);
        if (failed) return finish(exit_error), result_;
        if (!found) {
            if (stop_.load()) return finish(exit_ok), result_;
            if (!told) log("instance not found: " + (o_.to ? o_.to->to_string() : o_.instance));
            return finish(exit_not_found), result_;
        }
        to_ = found->endpoint;
        instance_id_ = found->id;
        s_.instance_name = found->name;
        log("instance \"" + found->name + "\" " + hex_id(found->id) + " at " + to_.to_string() +
            ", " + std::to_string(found->rate) + " Hz, " + std::to_string(found->channels_out) +
            " channels");
    }
    s_.instance_address = to_.to_string();

    if (const auto error = net::open(0, socket_)) {
        log("cannot open a socket: " + error.message());
        return finish(exit_error), result_;
    }
    (void)socket_.set_read_timeout_ms(2);
    claim_ = random_claim();
    if (!claim()) {
        if (refused_) {
            log("refused: reason " + std::to_string(*s_.refused_reason) + " (" +
                std::string(refusal_text(*s_.refused_reason)) + ")");
            return finish(exit_refused), result_;
        }
        if (stop_.load()) return finish(exit_ok), result_;
        log("instance not found: no answer from " + to_.to_string());
        return finish(exit_not_found), result_;
    }
    log("granted: " + std::to_string(s_.rate) + " Hz, " + std::to_string(s_.channels) +
        " channels out, " + std::to_string(s_.channels_in) + " back");
    const std::uint32_t rate = std::max<std::uint32_t>(s_.rate, 1);

    int code = exit_ok;
    try {
        if (o_.jack) {
            if (!open_live(rate)) {
                send(wire::Control{wire::Release{claim_}});
                return finish(exit_error), result_;
            }
        } else {
            std::string warning;
            source_ = make_source(o_.source, rate, s_.channels, &warning);
            if (!warning.empty()) log(warning);
        }
        if (!o_.record.empty()) {
            if (s_.channels_in == 0) {
                log("the instance returns no audio; nothing to record");
            } else {
                recorder_ = std::make_unique<ReturnedRecorder>(o_.record, rate, s_.channels_in);
            }
        }
    } catch (const std::exception& e) {
        log(e.what());
        send(wire::Control{wire::Release{claim_}});
        return finish(exit_error), result_;
    }
    StreamOptions so;
    so.channels = std::max<std::uint8_t>(s_.channels, 1);
    so.claim = claim_;
    so.margin = static_cast<std::uint32_t>(std::llround(o_.margin_ms * rate / 1000.0));
    // The clock end's ring holds at least 0.65 s and 16384 frames; stay well inside it.
    so.max_ahead = rate / 2 + 8192;
    so.limit = o_.seconds ? static_cast<std::uint64_t>(std::llround(*o_.seconds * rate)) : 0;
    so.history = std::size_t{so.max_ahead} * 2;
    so.twice = !to_.address.is_loopback();
    so.drop_percent = o_.drop_percent;
    so.seed = o_.seed;
    if (o_.impair_send) send_stage_.emplace(*o_.impair_send, Direction::send);
    if (o_.impair_receive) receive_stage_.emplace(*o_.impair_receive, Direction::receive);
    streamer_ = std::make_unique<Streamer>(
        so, *source_, [this](std::span<const std::uint8_t> b) { transmit(b); });
    lag_ = std::make_unique<TickLag>(rate);
    if (o_.latency_ms || o_.auto_latency) {
        wire::Ask ask;
        ask.claim = claim_;
        ask.sequence = 1;
        ask.leeway = o_.latency_ms
                         ? static_cast<std::uint32_t>(std::llround(*o_.latency_ms * rate / 1000.0))
                         : 0;
        ask.ask_flags = o_.auto_latency ? wire::Ask::flag_auto : std::uint16_t{0};
        ask_ = ask;
    }

    wire::Hold hold;
    hold.claim = claim_;
    hold.mode = 1;
    hold.name = wire::Name(o_.name);
    const std::uint64_t granted_at = net::now_ns();
    std::uint64_t renewed_at = granted_at;
    std::uint64_t status_at = 0;
    start_by_ = granted_at + answer_wait;
    tick_at_ = granted_at;
    heard_at_ = granted_at;
    try {
        while (!done_ && !stop_.load()) {
            std::uint64_t now = net::now_ns();
            if (now - renewed_at >= renew_every) {
                send(wire::Control{hold});
                renewed_at = now;
                hold_sent_at_ = now;
                hold_answered_ = false;
            }
            send_requests(now);
            if (now - status_at >= status_every) {
                show_status();
                status_at = now;
            }
            if (!watch_instance(now)) {
                code = exit_error;
                break;
            }
            if (jack_group_) {
                if (o_.jack_link->gone()) {
                    const std::string why = o_.jack_link->gone_reason();
                    log("the JACK server stopped" + (why.empty() ? "" : " (" + why + ")") +
                        ": releasing the instance");
                    code = exit_error;
                    break;
                }
                watch_live(now);
            }
            pass_due(now);
            if (done_) break;
            receive(now);
            try_start(net::now_ns());
        }
    } catch (const std::exception& e) {
        log(e.what());
        code = exit_error;
    }
    if (refused_) {
        log("refused: reason " + std::to_string(*s_.refused_reason) + " (" +
            std::string(refusal_text(*s_.refused_reason)) + ")");
        code = exit_refused;
    } else if (s_.released_by_instance && !streamer_->planner().finished()) {
        code = exit_error;
    }
    if (code == exit_ok && s_.damaged()) code = exit_damaged;
    if (!s_.released_by_instance) {
        // Twice: a lost Release would hold the instance until its claim times out. The
        // rehearsed network is over: it goes straight out.
        if (send_stage_) s_.impair_send = send_stage_->stats();
        send_stage_.reset();
        send(wire::Control{wire::Release{claim_}});
        send(wire::Control{wire::Release{claim_}});
    }
    // What follows (the lag figures sort every tick of the run; files are written) is no
    // longer timed: at real-time priority it would hold a core from the sessions beside this
    // one that still stream, and sessions end at about the same moment.
    if (promoted_) promoted_ = !net::demote();
    show_status();
    if (recorder_) {
        try {
            recorder_->close();
        } catch (const std::exception& e) {
            log(e.what());
            code = exit_error;
        }
        s_.returned_first_frame = recorder_->first_frame();
        s_.returned_frames = recorder_->frames();
        s_.returned_recorded = true;
    }
    if (live_in_) s_.live_in = live_in_->finish();
    if (live_back_) s_.live_back = live_back_->finish();
    s_.first_frame = streamer_->planner().first_frame();
    s_.stream = streamer_->counts();
    s_.tick_lag = lag_->figures();
    if (send_stage_) s_.impair_send = send_stage_->stats();
    if (receive_stage_) s_.impair_receive = receive_stage_->stats();
    log(summary_text(s_));
    finish(code);
    return result_;
}

}  // namespace

std::string_view refusal_text(std::uint8_t reason) noexcept {
    switch (reason) {
        case wire::Refused::held_by_another:
            return "held by another sender";
        case wire::Refused::not_compatible:
            return "not compatible";
        default:
            return "unknown";
    }
}

std::string_view answer_text(std::uint8_t code) noexcept {
    switch (code) {
        case wire::Report::code_applied:
            return "applied";
        case wire::Report::code_out_of_range:
            return "latency out of range";
        case wire::Report::code_too_soon:
            return "too soon after the last change";
        case wire::Report::code_not_permitted:
            return "not permitted";
        default:
            return "unknown";
    }
}

std::string Summary::late_text() const {
    return std::to_string(late) + (late_held() ? " or more" : "");
}

namespace {

std::string live_text(const char* what, const live::LiveFigures& f) {
    char text[400];
    if (f.lock_s) {
        std::snprintf(text, sizeof text,
                      "%s: locked after %.1f s, the instance's clock %+.3f ppm against JACK's "
                      "(p99 spread %.3f ppm), ",
                      what, *f.lock_s, f.drift_ppm, f.drift_spread_ppm);
    } else {
        std::snprintf(text, sizeof text, "%s: never locked, ", what);
    }
    char rest[400];
    std::snprintf(rest, sizeof rest,
                  "%.0f frames (%.2f ms) added; %llu xruns, %llu re-locks, %llu frames lost "
                  "(%llu silence put in, %llu dropped, %llu played short, %llu overflowed); "
                  "%llu put in as the link's latency rose",
                  f.latency_frames, f.latency_ms(), static_cast<unsigned long long>(f.xruns),
                  static_cast<unsigned long long>(f.relocks),
                  static_cast<unsigned long long>(f.frames_lost()),
                  static_cast<unsigned long long>(f.frames_inserted),
                  static_cast<unsigned long long>(f.frames_dropped),
                  static_cast<unsigned long long>(f.frames_short),
                  static_cast<unsigned long long>(f.frames_overflow),
                  static_cast<unsigned long long>(f.frames_latency));
    return std::string(text) + rest;
}

nlohmann::json live_json(const live::LiveFigures& f) {
    using nlohmann::json;
    json j;
    j["locked"] = f.lock_s.has_value();
    j["lock_s"] = f.lock_s ? json(*f.lock_s) : json(nullptr);
    j["drift_ppm"] = f.drift_ppm;
    j["drift_spread_ppm"] = f.drift_spread_ppm;
    j["latency_frames"] = f.latency_frames;
    j["latency_ms"] = f.latency_ms();
    j["latency_rate"] = f.latency_rate;
    j["xruns"] = f.xruns;
    j["relocks"] = f.relocks;
    j["frames_lost"] = f.frames_lost();
    j["frames_lost_after_lock"] = f.lock_s ? f.frames_lost() - f.lost_before_lock : f.frames_lost();
    j["frames_inserted"] = f.frames_inserted;
    j["frames_dropped"] = f.frames_dropped;
    j["frames_short"] = f.frames_short;
    j["frames_overflow"] = f.frames_overflow;
    j["frames_latency"] = f.frames_latency;
    j["locked_second"] = f.locked_second ? json(*f.locked_second) : json(nullptr);
    j["drift_per_second_ppm"] = f.drift_per_second;
    return j;
}

}  // namespace

std::string summary_json(const Summary& s) {
    using nlohmann::json;
    const auto opt = [](const auto& v) -> json { return v ? json(*v) : json(nullptr); };
    json j;
    j["granted"] = s.granted;
    j["refused_reason"] = s.refused_reason ? json(int{*s.refused_reason}) : json(nullptr);
    j["instance"] = s.instance_name;
    j["address"] = s.instance_address;
    j["rate"] = s.rate;
    j["channels"] = s.channels;
    j["channels_in"] = s.channels_in;
    j["first_frame"] = opt(s.first_frame);
    j["frames_sent"] = s.stream.frames_sent;
    j["frames_skipped"] = s.stream.frames_skipped;
    j["packets_sent"] = s.stream.packets_sent;
    j["packets_dropped_on_purpose"] = s.stream.packets_dropped;
    j["resend_requests"] = s.stream.resend_requests;
    j["resends_asked"] = s.stream.resends_asked;
    j["resends_answered"] = s.stream.resends_answered;
    j["resends_held_back"] = s.stream.resends_held_back;
    j["round_trip_us"] = opt(s.round_trip_us);
    j["missing_dry"] = s.missing_dry;
    j["missing_holes"] = s.missing_holes;
    j["late_frames"] = s.late;
    j["late_frames_held"] = s.late_held();  // the true count may be higher
    j["ticks"] = s.ticks;
    j["last_position"] = opt(s.last_position);
    j["tick_lag_us"] = {
        {"p50", s.tick_lag.p50_us}, {"p99", s.tick_lag.p99_us}, {"max", s.tick_lag.max_us}};
    j["tick_lag_max_at_ns"] = s.tick_lag.max_at_ns;
    j["latency_frames"] = {{"first", opt(s.latency_first)}, {"last", opt(s.latency_last)}};
    const auto ms = [&s](const std::optional<std::uint32_t>& frames) -> json {
        if (!frames || s.rate == 0) return nullptr;
        return static_cast<double>(*frames) * 1000.0 / s.rate;
    };
    j["latency_ms"] = {{"first", ms(s.latency_first)}, {"last", ms(s.latency_last)}};
    if (s.report) {
        const auto& r = *s.report;
        j["report"] = {{"claim", r.claim},
                       {"version", r.version},
                       {"leeway_base", r.leeway_base},
                       {"leeway", r.leeway},
                       {"allowance", r.allowance},
                       {"leeway_ceiling", r.leeway_ceiling},
                       {"leeway_min", r.leeway_min},
                       {"leeway_max", r.leeway_max},
                       {"min_period", r.min_period},
                       {"report_flags", r.report_flags},
                       {"ask_seq", r.ask_seq},
                       {"ask_code", r.ask_code},
                       {"ask_detail", r.ask_detail},
                       {"margin", r.margin},
                       {"late", r.late},
                       {"missed", r.missed}};
    } else {
        j["report"] = nullptr;
    }
    j["returned_first_frame"] = opt(s.returned_first_frame);
    j["returned_frames"] = s.returned_frames;
    j["returned_frames_heard"] = s.returned_heard;
    j["returned_recorded"] = s.returned_recorded;
    j["released_by_instance"] = s.released_by_instance;
    if (s.impair_send) {
        j["impair_send"] = *s.impair_send;
        j["impair_send"]["audio_frames_lost"] = s.impair_frames_lost;
    }
    if (s.impair_receive) j["impair_receive"] = *s.impair_receive;
    if (s.live_in) j["live_in"] = live_json(*s.live_in);
    if (s.live_back) j["live_back"] = live_json(*s.live_back);
    return j.dump();
}

std::string summary_text(const Summary& s) {
    const auto num = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
    char lag[128];
    std::snprintf(lag, sizeof lag, "%.0f / %.0f / %.0f us", s.tick_lag.p50_us, s.tick_lag.p99_us,
                  s.tick_lag.max_us);
    std::string out = "summary: first frame " + num(s.first_frame) + ", " +
                      std::to_string(s.stream.frames_sent) + " frames in " +
                      std::to_string(s.stream.packets_sent) + " packets (" +
                      std::to_string(s.stream.packets_dropped) + " withheld, " +
                      std::to_string(s.stream.frames_skipped) + " frames skipped)\n";
    out += "  resends: " + std::to_string(s.stream.resends_asked) + " frames asked, " +
           std::to_string(s.stream.resends_answered) + " answered, " +
           std::to_string(s.stream.resends_held_back) +
           " held back (a copy was still on its way); missing: " + std::to_string(s.missing_dry) +
           " dry, " + std::to_string(s.missing_holes) + " holes; late: " + s.late_text() + "\n";
    if (s.damaged()) {
        out += "  damaged: " + std::to_string(s.missing_dry + s.missing_holes) +
               " frames played as silence, " + s.late_text() + " came too late to be played\n";
    }
    const auto ms = [&s](const std::optional<std::uint32_t>& frames) {
        return frames ? ms_text(*frames, s.rate) : std::string("-");
    };
    out += "  ticks: " + std::to_string(s.ticks) + ", lag p50/p99/max " + lag + ", latency " +
           num(s.latency_first) + " -> " + num(s.latency_last) + " frames (" + ms(s.latency_first) +
           " -> " + ms(s.latency_last) + ")\n";
    if (s.latency_last) {
        out += "  latency: " + latency_text(*s.latency_last, s.rate, s.report) + "\n";
    }
    if (s.returned_recorded) {
        out += "  returned: " + std::to_string(s.returned_frames) + " frames from frame " +
               num(s.returned_first_frame) + ", recorded";
    } else if (s.granted && s.channels_in == 0) {
        out += "  returned: nothing (the instance returns no audio)";
    } else {
        out += "  returned: " + std::to_string(s.returned_heard) + " frames came back";
        if (s.returned_first_frame) out += " from frame " + num(s.returned_first_frame);
        out += ", not recorded (--record WAV keeps them)";
    }
    const auto impaired = [&out](const char* direction, const ImpairStats& st) {
        out += std::string("\n  impaired ") + direction + ": " + std::to_string(st.offered) +
               " datagrams, " + std::to_string(st.dropped_independent + st.dropped_burst) +
               " lost, " + std::to_string(st.duplicated) + " doubled, " +
               std::to_string(st.reordered) + " reordered, " + std::to_string(st.stalled) +
               " stalled";
    };
    if (s.impair_send) impaired("sending", *s.impair_send);
    if (s.impair_receive) impaired("receiving", *s.impair_receive);
    if (s.live_in) out += "\n  " + live_text("JACK input", *s.live_in);
    if (s.live_back) out += "\n  " + live_text("JACK return", *s.live_back);
    return out;
}

RunResult run(const Options& options, const std::atomic<bool>& stop, const Output& output) {
    Session session(options, stop, output);
    return session.run();
}

int list(const Options& options, const std::atomic<bool>& stop, const Output& output,
         const std::function<void(std::string_view)>& print) {
    std::vector<Instance> heard;
    const auto duration = std::chrono::nanoseconds(seconds_ns(options.seconds.value_or(2.0)));
    if (const auto error = listen_all(options.beacon_ports, duration, stop, heard)) {
        if (output.log) output.log("cannot listen for beacons: " + error.message());
        return exit_error;
    }
    std::vector<wire::InstanceId> shared;
    for (const auto& instance : heard) {
        const std::size_t places = places_of(heard, instance.id);
        if (places < 2) {
            print(list_line(instance));
            continue;
        }
        print(list_line(instance) + "\tsame id at " + std::to_string(places) + " places");
        if (std::find(shared.begin(), shared.end(), instance.id) == shared.end())
            shared.push_back(instance.id);
    }
    for (const auto& id : shared) {
        if (!output.log) break;
        output.log("the id " + hex_id(id) +
                   " is heard from several places: --instance with it cannot tell them apart; "
                   "follow one with --to ADDR:PORT, or give it an id of its own with --to "
                   "ADDR:PORT --new-id HEX");
    }
    return exit_ok;
}

}  // namespace corvellink::follower
