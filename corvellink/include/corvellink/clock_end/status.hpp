#pragma once
// The observable state of a clock end: holder, name and id, network, how the stream is
// doing, the latency settings, the answer to the holder's last latency request, and the
// dropouts of the last hour. Shared by the clock end's threads, the plug-in and the editor.
//
// What the receive and tick threads read or write is lock-free for them and never waits:
// the holder and the instance id are records published under a sequence word (a reader
// never sees half of one; the receive thread reads the id with a bounded number of tries
// and drops the message that needed it when a writer is half-way), numeric fields are
// atomics (a reader may see a value one update old; `version` says that something
// changed), and the senders' requests (name, id, latency) go to the chores thread through
// a bounded mailbox (`requests`) that drops what finds no room. The texts that only the
// chores thread, the plug-in and the editor touch (name, network) have a mutex each, held
// only to copy or replace that one value; no operation holds two of them.

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvellink/clock_end/request_mailbox.hpp"
#include "corvellink/clock_end/status_view.hpp"
#include "corvellink/net.hpp"
#include "corvellink/seq_published.hpp"
#include "corvellink/settings.hpp"
#include "corvellink/units.hpp"
#include "corvellink/wire.hpp"

namespace corvellink::clock_end {


inline constexpr std::size_t max_dropout_history = 256;
inline constexpr std::uint64_t one_hour_ns = 3600 * ns_per_s;


// The holder as published: fixed size, so that a claim costs no allocation.
struct PeerRecord {
    bool present = false;
    wire::Name name;
    net::Endpoint address;
};


// ask_result: sequence in bits 32..63, code in bits 24..31, detail in bits 0..23.
[[nodiscard]] constexpr std::uint64_t ask_result_word(std::uint32_t sequence,
                                                      std::uint8_t code) noexcept {
    return (std::uint64_t{sequence} << 32) | (std::uint64_t{code} << 24);
}

class Status {
  public:
    Status(std::string name, std::string network, const wire::InstanceId& instance,
           std::uint32_t leeway, std::uint32_t leeway_ceiling);
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    // Claim slot's lock held (rx or tick thread, real-time): stores only.
    void set_peer(const wire::Name& name, const net::Endpoint& address) noexcept;
    void clear_peer() noexcept;
    // Any thread but the audio thread: the record never waits for a writer, the texts are
    // made on the reader's side.
    [[nodiscard]] PeerRecord peer_record() const noexcept;
    [[nodiscard]] Peer peer() const;

    // Chores thread and the plug-in's main thread; serialised by their own lock, which no
    // reader takes.
    void set_instance(const wire::InstanceId& id);
    // Any thread but the audio thread; no lock, but waits out a write under way.
    [[nodiscard]] wire::InstanceId instance() const noexcept;
    // Receive thread (real-time): never waits; none while a write is under way.
    [[nodiscard]] std::optional<wire::InstanceId> try_instance() const noexcept;
    void set_name(std::string_view text);
    [[nodiscard]] std::string name() const;
    void set_network(std::string_view text);
    [[nodiscard]] std::string network() const;

    // Names, ids and latency requests from senders: the receive thread puts, the chores
    // thread takes the newest of each kind. A fresh claim forgets the asks put before it.
    RequestMailbox requests;

    // Chores thread: appends, dropping the oldest entry beyond 256.
    void push_dropout(std::uint64_t now_ns, std::uint64_t frames);
    // Drops entries older than one hour for good; counts the rest and their longest.
    LastHour last_hour(std::uint64_t now_ns);

    // A worker thread that ended on an exception, in words for the editor ("rx: what");
    // empty while all three run. Set by the thread that ends, once; it reaches the
    // published view at once, since the chores service may be the one that ended.
    void set_failure(std::string_view text);
    [[nodiscard]] std::string failure() const;

    // Chores service, after each pass: takes this record's state as the editor shows it
    // (dropping dropouts older than an hour) and publishes it whole.
    void publish_view(std::uint64_t now_ns);
    // The editor (main thread): the last published view; a default one before the first.
    [[nodiscard]] StatusView view() const;

    std::atomic<std::uint64_t> late{0};
    std::atomic<std::uint64_t> stream_holes{0};
    std::atomic<std::uint64_t> stream_dry{0};
    std::atomic<std::uint64_t> repaired{0};
    std::atomic<std::int64_t> margin_since_claim{no_margin};
    std::atomic<std::int64_t> margin_since_report{no_margin};
    std::atomic<std::uint64_t> ask_result{0};
    std::atomic<std::uint32_t> leeway;
    std::atomic<std::uint32_t> leeway_base;
    std::atomic<std::uint32_t> leeway_ceiling;
    std::atomic<std::uint32_t> version{0};
    std::atomic<bool> no_targets{false};
    std::atomic<bool> leeway_changed{false};
    std::atomic<bool> leeway_by_holder{false};

  private:
    // Tests leave the instance record half-written, as a preempted writer would.
    friend struct StatusProbe;

    struct Dropout {
        std::uint64_t at_ns;
        std::uint64_t frames;
    };

    SeqPublished<PeerRecord> peer_;
    std::mutex instance_writer_mutex_;
    SeqPublished<wire::InstanceId> instance_;
    mutable std::mutex name_mutex_;
    std::string name_;
    mutable std::mutex network_mutex_;
    std::string network_;
    mutable std::mutex failure_mutex_;
    std::string failure_;
    mutable std::mutex view_mutex_;  // held only to copy or replace the view
    StatusView view_;
    std::mutex dropouts_mutex_;
    std::deque<Dropout> dropouts_;
};

}  // namespace corvellink::clock_end
