// Claims and requests through a running receive thread: Hold, Release, Rename, Reassign and
// Ask from scripted senders on 127.0.0.1.

#include "clock_end/claims.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvellink/clock_end/status.hpp"
#include "rx_rig.hpp"
#include "status_probe.hpp"

namespace corvellink::clock_end {
namespace {

using test::Peer;
using test::rig_config;
using test::RxRig;

// Scripted Peers send control messages to an RxRig, and the tests compare the reply with what the
// receive thread leaves in the claim, the Status slots and the Dev counters. A reply can arrive
// before the counters and events are up to date, so tests call sync() or wait for the event before
// they read those. Time-outs are reached by moving the host clock. Most of the tables build a new
// rig for each case, since a claim and its last request sequence would otherwise carry over.
constexpr std::uint64_t one_s = 1'000'000'000;

// The text form that Status is expected to show for a holder with this peer's address.
std::string address_text(const Peer& peer) {
    return peer.endpoint().to_string();
}

TEST(Hold, GrantAnswersWithTheConfigurationAndRecordsTheHolder) {
    struct Case {
        std::uint32_t max_block;
        std::uint16_t expected;
    };
    // The reply field is 16 bits wide: larger limits are held at 65535.
    for (const Case c : {Case{8192, 8192}, Case{65535, 65535}, Case{70000, 65535}}) {
        SCOPED_TRACE(c.max_block);
        Config config = rig_config();
        config.rate = 44100;
        config.channels_out = 2;
        config.channels_in = 3;
        config.max_block = c.max_block;
        config.accept_word = 0xBEEF;
        RxRig rig(config);
        Peer sender;

        const auto answer = rig.hold(sender, 77, "Quill one");
        ASSERT_TRUE(answer);
        const auto* granted = answer->control<wire::Granted>();
        ASSERT_NE(granted, nullptr);
        EXPECT_EQ(*granted, (wire::Granted{77, 44100, 2, 3, c.expected, 0xBEEF}));
        EXPECT_EQ(answer->from, rig.target());

        const auto holder = rig.dev->claim.holder();
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->addr, sender.endpoint());
        EXPECT_EQ(holder->id, 77u);
        EXPECT_EQ(holder->name.as_str(), "Quill one");
        const auto peer = rig.status().peer();
        EXPECT_EQ(peer.name, "Quill one");
        EXPECT_EQ(peer.address, address_text(sender));
        EXPECT_EQ(rig.status().version.load(), 1u);

        // AudioRecord and reported after the answer went out.
        const auto claimed = rig.host->wait_for<Claimed>();
        ASSERT_TRUE(claimed);
        EXPECT_EQ(claimed->address, sender.endpoint());
        EXPECT_EQ(claimed->name, "Quill one");
        EXPECT_EQ(rig.dev->stats.claims.load(), 1u);
    }
}

TEST(Hold, RenewalRefreshesTheClaimWithoutResetOrEvent) {
    RxRig rig;
    Peer sender;
    ASSERT_NO_FATAL_FAILURE(rig.claim(sender, 5, "Quill"));
    rig.status().late.store(9);
    rig.dev->stream_tag.store(stream_tag_present | 5);

    // Two seconds of a three-second time-out pass; the renewal starts them again.
    rig.host->advance(2 * one_s);
    const auto answer = rig.hold(sender, 5, "Quill");
    ASSERT_TRUE(answer && answer->control<wire::Granted>());
    rig.host->advance(2 * one_s);
    EXPECT_TRUE(rig.dev->claim.holder()) << "renewal did not refresh the claim";

    EXPECT_EQ(rig.dev->stats.claims.load(), 1u);
    EXPECT_EQ(rig.status().version.load(), 1u);
    EXPECT_EQ(rig.status().late.load(), 9u);
    EXPECT_EQ(rig.dev->stream_tag.load(), stream_tag_present | 5);
    rig.sync();
    ASSERT_TRUE(rig.host->wait_for<Claimed>());
    rig.stop();  // the last notes are taken
    EXPECT_EQ(rig.host->count_of<Claimed>(), 1u) << "a renewal is no new claim";
}

TEST(Hold, AnotherSenderIsRefusedWhileTheHolderIsAlive) {
    RxRig rig;
    Peer holder;
    Peer other;
    ASSERT_NO_FATAL_FAILURE(rig.claim(holder, 1, "Quill A"));

    // Another name, or the holder's own name from another port before a second of silence.
    for (const char* name : {"Quill B", "Quill A"}) {
        const auto answer = rig.hold(other, 2, name);
        ASSERT_TRUE(answer);
        const auto* refused = answer->control<wire::Refused>();
        ASSERT_NE(refused, nullptr) << name;
        EXPECT_EQ(*refused, (wire::Refused{2, wire::Refused::held_by_another}));
    }
    // The holder's address with another claim id is no renewal either.
    const auto same_port = rig.hold(holder, 3, "Quill B");
    ASSERT_TRUE(same_port && same_port->control<wire::Refused>());

    const auto current = rig.dev->claim.holder();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->addr, holder.endpoint());
    EXPECT_EQ(current->id, 1u);
    EXPECT_EQ(rig.status().peer().address, address_text(holder));
    EXPECT_EQ(rig.dev->stats.claims.load(), 1u);
}

TEST(Hold, SameSenderRestartedAfterASecondOfSilenceClaimsAfresh) {
    RxRig rig;
    Peer before_restart;
    Peer after_restart;  // same IP address, new port
    ASSERT_NO_FATAL_FAILURE(rig.claim(before_restart, 10, "Quill"));
    rig.status().late.store(4);

    auto early = rig.hold(after_restart, 11, "Quill");
    ASSERT_TRUE(early && early->control<wire::Refused>());

    rig.host->advance(one_s);
    // Another name from the same IP address is still somebody else.
    auto stranger = rig.hold(after_restart, 11, "Quill 2");
    ASSERT_TRUE(stranger && stranger->control<wire::Refused>());

    auto fresh = rig.hold(after_restart, 11, "Quill");
    ASSERT_TRUE(fresh && fresh->control<wire::Granted>());
    rig.sync();  // the claim is counted after its answer
    const auto holder = rig.dev->claim.holder();
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->addr, after_restart.endpoint());
    EXPECT_EQ(holder->id, 11u);
    EXPECT_EQ(rig.dev->stats.claims.load(), 2u);
    EXPECT_EQ(rig.status().late.load(), 0u) << "a fresh claim resets the stream counters";
    EXPECT_EQ(rig.status().peer().address, address_text(after_restart));
    EXPECT_TRUE(rig.host->wait_for<Claimed>(2));
}

TEST(Hold, SilentHolderIsReplacedOnceItsTimeOutHasPassed) {
    struct Case {
        std::uint32_t leeway;  // frames at 48 kHz
        std::uint64_t alive_for_ns;
        std::uint64_t expired_after_ns;
    };
    // Under 20 ms of leeway a holder lasts 3 s of silence, from 20 ms on 10 s.
    for (const Case c : {Case{959, 2'900'000'000, 3 * one_s}, Case{960, 9 * one_s, 10 * one_s}}) {
        SCOPED_TRACE(c.leeway);
        Config config = rig_config();
        config.leeway = c.leeway;
        RxRig rig(config);
        Peer holder;
        Peer other;
        ASSERT_NO_FATAL_FAILURE(rig.claim(holder, 1, "Quill A"));
        // A stream was running: the replaced claim's gap is closed.
        rig.send_silence(holder, 1, 0, 480);
        rig.sync();
        ASSERT_NE(rig.dev->gap_start.load(), 0u);

        rig.host->advance(c.alive_for_ns);
        auto refused = rig.hold(other, 2, "Quill B");
        ASSERT_TRUE(refused && refused->control<wire::Refused>());

        rig.host->advance(c.expired_after_ns - c.alive_for_ns);
        auto granted = rig.hold(other, 2, "Quill B");
        ASSERT_TRUE(granted && granted->control<wire::Granted>());
        EXPECT_EQ(rig.dev->claim.holder()->addr, other.endpoint());
        EXPECT_EQ(rig.dev->gap_start.load(), 0u);
        EXPECT_GE(rig.dev->stats.gap_max.load(), c.expired_after_ns);
        EXPECT_EQ(rig.dev->stats.gaps_1s.load(), 1u);
    }
}

TEST(Hold, IncompatibleRequestsAreRefusedWithReason3AndChangeNothing) {
    struct Case {
        const char* what;
        std::uint8_t mode;
        std::uint32_t host_block;  // 0: the host has not processed
        bool granted;
    };
    const Case cases[] = {
        {"mode 2", 2, 0, false},
        {"mode 0", 0, 0, false},
        {"block above max_block", 1, 8193, false},
        {"block at max_block", 1, 8192, true},
        {"mode 1, no block yet", 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RxRig rig;
        Peer sender;
        if (c.host_block != 0) {
            rig.counted->write_block_clock(BlockClock{0, rig.host->now_ns(), c.host_block});
        }
        const auto answer = rig.hold(sender, 3, "Quill", c.mode);
        ASSERT_TRUE(answer);
        if (c.granted) {
            EXPECT_NE(answer->control<wire::Granted>(), nullptr);
            continue;
        }
        const auto* refused = answer->control<wire::Refused>();
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(*refused, (wire::Refused{3, wire::Refused::not_compatible}));
        EXPECT_FALSE(rig.dev->claim.holder());
        EXPECT_EQ(rig.dev->stats.claims.load(), 0u);
        EXPECT_EQ(rig.status().version.load(), 0u);
        EXPECT_EQ(rig.status().peer().address, "");
    }
}

// The request is wrong on both counts: someone else holds the claim and mode 2 is not supported.
// The reason given must be the holder, which fixes the order of the two checks.
TEST(Hold, ContentionIsDecidedBeforeCompatibility) {
    RxRig rig;
    Peer holder;
    Peer other;
    ASSERT_NO_FATAL_FAILURE(rig.claim(holder, 1, "Quill A"));
    const auto answer = rig.hold(other, 2, "Quill B", 2);
    ASSERT_TRUE(answer && answer->control<wire::Refused>());
    EXPECT_EQ(answer->control<wire::Refused>()->reason, wire::Refused::held_by_another);
}

TEST(Hold, FreshClaimStartsWithACleanStreamAndStatus) {
    RxRig rig;
    Peer sender;
    Status& status = rig.status();
    rig.dev->stream_tag.store(stream_tag_present | 9);
    rig.dev->arrival_pos.store(12345);
    rig.dev->gap_start.store(777);  // a left-over measurement with nobody holding
    rig.counted->count_from.store(100);
    rig.counted->total_from.store(50);
    status.late.store(1);
    status.stream_holes.store(2);
    status.stream_dry.store(3);
    status.repaired.store(4);
    status.margin_since_claim.store(-5);
    status.margin_since_report.store(-6);
    status.ask_result.store(ask_result_word(8, 2));
    ASSERT_TRUE(status.requests.put_ask(PendingAsk{8, settings::Ask{480, 0, false}}));

    ASSERT_NO_FATAL_FAILURE(rig.claim(sender, 1, ""));

    EXPECT_EQ(rig.dev->stream_tag.load(), 0u);
    EXPECT_EQ(rig.dev->arrival_pos.load(), 0u);
    EXPECT_EQ(rig.dev->gap_start.load(), 0u);
    EXPECT_EQ(rig.dev->stats.gap_max.load(), 0u) << "no holder before: nothing to close";
    EXPECT_EQ(rig.counted->count_from.load(), unset);
    EXPECT_EQ(rig.counted->total_from.load(), unset);
    EXPECT_EQ(status.late.load(), 0u);
    EXPECT_EQ(status.stream_holes.load(), 0u);
    EXPECT_EQ(status.stream_dry.load(), 0u);
    EXPECT_EQ(status.repaired.load(), 0u);
    EXPECT_EQ(status.margin_since_claim.load(), no_margin);
    EXPECT_EQ(status.margin_since_report.load(), no_margin);
    EXPECT_EQ(status.ask_result.load(), 0u);
    EXPECT_EQ(status.version.load(), 1u);
    EXPECT_FALSE(status.requests.take_ask()) << "the previous holder's request must not be applied";
    EXPECT_EQ(status.peer().name, "Unnamed");
}

// The messages are altered as raw bytes after encoding, so that names can be sent which wire::Name
// need not be able to hold.
TEST(Hold, NamesFromTheNetworkAreStoredOnlyAsValidText) {
    RxRig rig;
    Peer sender;
    wire::Bytes bytes;
    wire::Control{wire::Hold{1, 1, wire::Name{}, 0, 0}}.encode(bytes);
    // Offset of the name field in the encoded message. It has to follow the wire layout if that
    // ever changes.
    constexpr std::size_t name_at = 16;

    // Invalid UTF-8, and a byte after the terminating zero: no answer, nothing stored.
    for (const std::vector<std::uint8_t>& raw :
         {std::vector<std::uint8_t>{'Q', 0xC3, 0x28}, std::vector<std::uint8_t>{'Q', 0, 'x'},
          std::vector<std::uint8_t>{0xED, 0xA0, 0x80}}) {
        wire::Bytes bad = bytes;
        std::copy(raw.begin(), raw.end(), bad.begin() + name_at);
        sender.send(bad, rig.target());
    }
    // Without this, the silence checked next could simply mean that the messages had not been read
    // yet.
    rig.sync();
    EXPECT_FALSE(sender.receive(std::chrono::milliseconds(50)));
    EXPECT_FALSE(rig.dev->claim.holder());

    // A name that fills all 64 bytes (no terminating zero) is kept whole.
    wire::Bytes full = bytes;
    // Fills the field to its last byte, so the reader has to stop at 64 by length and not look for
    // a zero.
    std::fill(full.begin() + name_at, full.begin() + name_at + 64, std::uint8_t{'n'});
    sender.send(full, rig.target());
    ASSERT_TRUE(sender.receive_control<wire::Granted>());
    EXPECT_EQ(rig.status().peer().name, std::string(64, 'n'));
    const auto claimed = rig.host->wait_for<Claimed>();
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->name, std::string(64, 'n'));
}

TEST(Release, OnlyTheHolderEndsItsClaim) {
    RxRig rig;
    Peer holder;
    Peer other;
    ASSERT_NO_FATAL_FAILURE(rig.claim(holder, 4, "Quill"));
    rig.send_silence(holder, 4, 0, 480);

    other.send(wire::Control{wire::Release{4}}, rig.target());   // another port
    holder.send(wire::Control{wire::Release{5}}, rig.target());  // another claim id
    rig.sync();
    ASSERT_TRUE(rig.dev->claim.holder());
    EXPECT_EQ(rig.dev->stats.releases.load(), 0u);

    holder.send(wire::Control{wire::Release{4}}, rig.target());
    const auto released = rig.host->wait_for<Released>();
    ASSERT_TRUE(released);
    EXPECT_EQ(released->address, holder.endpoint());
    EXPECT_FALSE(rig.dev->claim.holder());
    EXPECT_EQ(rig.dev->stats.releases.load(), 1u);
    EXPECT_EQ(rig.status().peer().address, "");
    EXPECT_EQ(rig.counted->count_from.load(), unset);
    EXPECT_FALSE(holder.receive(std::chrono::milliseconds(50))) << "a release is not answered";
    EXPECT_EQ(rig.host->count_of<Released>(), 1u);
}

TEST(Release, ClaimedAndReleasedAreRaisedForTheFirstThreePerPeriod) {
    RxRig rig;
    Peer sender;
    auto cycle = [&](std::uint32_t id) {
        ASSERT_NO_FATAL_FAILURE(rig.claim(sender, id, "Quill"));
        sender.send(wire::Control{wire::Release{id}}, rig.target());
        rig.sync();
        ASSERT_FALSE(rig.dev->claim.holder());
    };
    for (std::uint32_t id = 1; id <= 4; ++id)
        ASSERT_NO_FATAL_FAILURE(cycle(id));
    EXPECT_EQ(rig.dev->stats.claims.load(), 4u);
    EXPECT_EQ(rig.dev->stats.releases.load(), 4u);
    // The chores thread logs what the receive thread noted.
    ASSERT_TRUE(rig.host->wait_for<Released>(3));
    EXPECT_EQ(rig.host->count_of<Claimed>(), 3u);
    EXPECT_EQ(rig.host->count_of<Released>(), 3u);

    // The chores thread starts a new period by taking the counters.
    rig.dev->stats.claims.exchange(0);
    rig.dev->stats.releases.exchange(0);
    ASSERT_NO_FATAL_FAILURE(cycle(5));
    ASSERT_TRUE(rig.host->wait_for<Released>(4));
    EXPECT_EQ(rig.host->count_of<Claimed>(), 4u);
    EXPECT_EQ(rig.host->count_of<Released>(), 4u);
}

TEST(Names, RenameAndReassignFillTheSlotsForThisInstanceOnly) {
    wire::InstanceId other_instance = test::rig_instance;
    other_instance[0] ^= 0xFF;
    wire::InstanceId new_instance = test::rig_instance;
    new_instance[15] ^= 0x0F;

    struct Case {
        const char* what;
        bool accept_names;
        wire::Control message;
        bool name_taken;
        bool id_taken;
    };
    const Case cases[] = {
        {"rename", 1, wire::Rename{test::rig_instance, wire::Name("Stage left")}, true, false},
        {"rename for another instance", 1, wire::Rename{other_instance, wire::Name("X")}, false,
         false},
        {"reassign", 1, wire::Reassign{test::rig_instance, new_instance}, false, true},
        {"reassign for another instance", 1, wire::Reassign{other_instance, new_instance}, false,
         false},
        {"reassign to the same id", 1, wire::Reassign{test::rig_instance, test::rig_instance},
         false, false},
        {"rename, names not accepted", 0,
         wire::Rename{test::rig_instance, wire::Name("Stage left")}, false, false},
        {"reassign, names not accepted", false, wire::Reassign{test::rig_instance, new_instance},
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config config = rig_config();
        config.accept_names = c.accept_names;
        RxRig rig(config);
        Peer sender;  // no claim needed: any sender may name an instance
        sender.send(c.message, rig.target());
        rig.sync();
        const auto name = rig.status().requests.take_name();
        const auto id = rig.status().requests.take_id();
        EXPECT_EQ(name.has_value(), c.name_taken);
        EXPECT_EQ(id.has_value(), c.id_taken);
        if (name) {
            EXPECT_EQ(name->as_str(), "Stage left");
        }
        if (id) {
            EXPECT_EQ(*id, new_instance);
        }
        EXPECT_FALSE(sender.receive(std::chrono::milliseconds(20)));
    }
}

// The receive thread never waits for a writer of the instance id (the chores or the main
// thread, of lower priority, preempted half-way): it drops the message, counts it, and takes
// the sender's next copy once the id is whole again.
TEST(Names, AHalfWrittenIdDropsTheRequestUntilItsNextCopy) {
    wire::InstanceId new_instance = test::rig_instance;
    new_instance[15] ^= 0x0F;
    const wire::Control messages[] = {
        wire::Rename{test::rig_instance, wire::Name("Stage left")},
        wire::Reassign{test::rig_instance, new_instance},
    };
    for (const wire::Control& message : messages) {
        SCOPED_TRACE(std::holds_alternative<wire::Rename>(message) ? "rename" : "reassign");
        RxRig rig;
        RequestMailbox& requests = rig.status().requests;
        SeqPublished<wire::InstanceId>& record = StatusProbe::instance(rig.status());
        Peer sender;

        SeqPublishedProbe::begin_write(record);
        sender.send(message, rig.target());
        rig.sync();  // would time out if the receive thread waited for the write
        EXPECT_FALSE(requests.take_name());
        EXPECT_FALSE(requests.take_id());
        EXPECT_EQ(requests.dropped(), 1U);

        SeqPublishedProbe::end_write(record, test::rig_instance);
        sender.send(message, rig.target());
        rig.sync();
        const bool rename = std::holds_alternative<wire::Rename>(message);
        EXPECT_EQ(requests.take_name().has_value(), rename);
        EXPECT_EQ(requests.take_id().has_value(), !rename);
        EXPECT_EQ(requests.dropped(), 1U);
    }
}

// One latency request and what it should leave behind.
struct AskStep {
    std::uint32_t sequence;
    std::uint32_t leeway = 480;
    std::uint16_t option = 0;
    std::uint16_t flags = 0;
    // Taken means left in the slot for later, rejected means answered at once with code, and
    // ignored means that no trace is left.
    enum { taken, rejected, ignored } outcome = taken;
    // Read for rejected steps only.
    std::uint8_t code = 0;
};

// The steps of one case share a rig and a claim, so each is judged against the sequences that came
// before it.
struct AskCase {
    const char* what;
    PeriodFlag period_flag;
    bool cap_flag;
    std::vector<AskStep> steps;
};

TEST(Ask, RequestsAreOrderedCheckedAndLeftForTheChoresThread) {
    constexpr std::uint16_t automatic = wire::Ask::flag_auto;
    const std::vector<AskCase> cases = {
        {"serial-number order",
         PeriodFlag::fixed,
         true,
         {
             {7},
             {5, 480, 0, 0, AskStep::ignored},
             {0, 480, 0, 0, AskStep::ignored},
             {7, 480, 0, 0, AskStep::ignored},
             {7 + (1U << 30)},  // exactly 2^30 ahead is newer
             {7 + (1U << 30) + (1U << 30) + 1, 480, 0, 0, AskStep::ignored},  // beyond
             {7 + (2U << 30)},
             {7 + (3U << 30)},
             {4294967295U},
             {5},  // wraps past 2^32
             {0, 480, 0, 0, AskStep::ignored},
         }},
        {"leeway range",
         PeriodFlag::fixed,
         true,
         {
             {1, 9600},
             {2, 9601, 0, 0, AskStep::rejected, 2},
             {3, 11, 0, 0, AskStep::rejected, 2},
             {3, 12, 0, 0, AskStep::ignored},  // a rejected sequence counts as the last one
             {4, 12},
         }},
        {"option without tick periods",
         PeriodFlag::fixed,
         true,
         {{1, 480, 1, 0, AskStep::rejected, 6}, {2, 480, 1, automatic, AskStep::rejected, 6}}},
        {"option with tick periods",
         PeriodFlag::periods,
         true,
         {{1, 480, 1}, {2, 0, 3, automatic}}},
        {"automatic",
         PeriodFlag::fixed,
         true,
         {{1, 0, 0, automatic}, {2, 99999, 0, automatic}}},  // no range check
        {"automatic not allowed",
         PeriodFlag::fixed,
         false,
         {{1, 0, 0, automatic, AskStep::rejected, 6}, {2, 480}}},
        {"requests switched off",
         PeriodFlag::ignore_asks,
         true,
         {{1, 480, 0, 0, AskStep::ignored}}},
    };

    for (const AskCase& c : cases) {
        SCOPED_TRACE(c.what);
        Config config = rig_config();
        config.period_flag = c.period_flag;
        config.cap_flag = c.cap_flag;
        RxRig rig(config);
        Peer holder;
        ASSERT_NO_FATAL_FAILURE(rig.claim(holder, 21, "Quill"));
        Status& status = rig.status();
        for (const AskStep& step : c.steps) {
            SCOPED_TRACE(step.sequence);
            const std::uint64_t result_before = status.ask_result.load();
            const std::uint32_t version_before = status.version.load();
            holder.send(
                wire::Control{wire::Ask{21, step.sequence, step.leeway, step.option, step.flags}},
                rig.target());
            rig.sync();
            const auto pending = status.requests.take_ask();
            switch (step.outcome) {
                case AskStep::taken:
                    ASSERT_TRUE(pending);
                    EXPECT_EQ(pending->sequence, step.sequence);
                    EXPECT_EQ(pending->request,
                              (settings::Ask{step.leeway, step.option, step.flags != 0}));
                    EXPECT_EQ(status.ask_result.load(), result_before);
                    EXPECT_EQ(status.version.load(), version_before);
                    break;
                case AskStep::rejected:
                    EXPECT_FALSE(pending);
                    EXPECT_EQ(status.ask_result.load(), ask_result_word(step.sequence, step.code));
                    EXPECT_EQ(status.version.load(), version_before + 1);
                    break;
                case AskStep::ignored:
                    EXPECT_FALSE(pending);
                    EXPECT_EQ(status.ask_result.load(), result_before);
                    EXPECT_EQ(status.version.load(), version_before);
                    break;
            }
        }
    }
}

TEST(Ask, OnlyTheHolderIsHeardAndANewClaimForgetsTheLastSequence) {
    RxRig rig;
    Peer holder;
    Peer other;
    ASSERT_NO_FATAL_FAILURE(rig.claim(holder, 1, "Quill"));
    Status& status = rig.status();

    other.send(wire::Control{wire::Ask{1, 50, 480, 0, 0}}, rig.target());   // not the holder
    holder.send(wire::Control{wire::Ask{2, 50, 480, 0, 0}}, rig.target());  // wrong claim id
    holder.send(wire::Control{wire::Ask{1, 9, 9601, 0, 0}}, rig.target());  // rejected: 9
    rig.sync();
    EXPECT_FALSE(status.requests.take_ask());
    EXPECT_EQ(status.ask_result.load(), ask_result_word(9, 2));

    // The same holder claims afresh with another id: sequence 3 is not "older than 9" any more.
    holder.send(wire::Control{wire::Release{1}}, rig.target());
    ASSERT_NO_FATAL_FAILURE(rig.claim(holder, 2, "Quill"));
    holder.send(wire::Control{wire::Ask{2, 3, 480, 0, 0}}, rig.target());
    rig.sync();
    const auto pending = status.requests.take_ask();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->sequence, 3u);
}

// A full mailbox drops the request, not the holder's next copy of it: the last sequence
// stays where it was, and nothing is answered for the dropped one.
TEST(Ask, AFullMailboxDropsTheRequestAndTakesItsNextCopy) {
    constexpr auto share = static_cast<std::uint32_t>(RequestMailbox::per_kind);
    RxRig rig;
    Peer holder;
    ASSERT_NO_FATAL_FAILURE(rig.claim(holder, 4, "Quill"));
    Status& status = rig.status();
    const std::uint32_t version = status.version.load();
    for (std::uint32_t sequence = 1; sequence <= share + 1; ++sequence)
        holder.send(wire::Control{wire::Ask{4, sequence, 480, 0, 0}}, rig.target());
    rig.sync();
    EXPECT_EQ(status.requests.dropped(), 1U);
    EXPECT_EQ(status.requests.take_ask()->sequence, share) << "the newest that found room";
    EXPECT_EQ(status.ask_result.load(), 0U);
    EXPECT_EQ(status.version.load(), version);

    holder.send(wire::Control{wire::Ask{4, share + 1, 480, 0, 0}}, rig.target());
    rig.sync();
    const auto again = status.requests.take_ask();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sequence, share + 1);
}

// Checks the comparison by itself: equal is not newer, 5 is 6 steps after 4294967295, and the
// reach ends at 2^30 inclusive, so 7 + 2^30 is newer than 7 and 8 + 2^30 is not.
TEST(Ask, SerialNumberOrder) {
    EXPECT_TRUE(is_newer_sequence(8, 7));
    EXPECT_FALSE(is_newer_sequence(7, 7));
    EXPECT_FALSE(is_newer_sequence(5, 7));
    EXPECT_TRUE(is_newer_sequence(5, 4294967295U));
    EXPECT_TRUE(is_newer_sequence(7 + (1U << 30), 7));
    EXPECT_FALSE(is_newer_sequence(8 + (1U << 30), 7));
}

}  // namespace
}  // namespace corvellink::clock_end
