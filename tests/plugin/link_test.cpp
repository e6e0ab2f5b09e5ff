// The instance through the Instance interface: opening, keeping, refreshing and closing
// its link, the instance id's repair, state loads that re-initialise, silence without a
// link, and a process call that neither locks nor allocates.

#include "link.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "alloc_counter.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "names.hpp"
#include "peer.hpp"
#include "releaser.hpp"
#include "starved_child.hpp"

namespace corvellink::plugin::test {
namespace {

// Tests pick variants by their place in the table: index 1 has two channels and index 4 has
// sixteen. Reordering the table changes what they test.
const Variant& stereo = variants[1];

BufferConfig activation(double rate, std::uint32_t block,
                        ProcessMode mode = ProcessMode::realtime) {
    return BufferConfig{rate, 1, block, mode};
}

// Host buffers for one block: N channels filled with a non-zero input.
class Block {
  public:
    // The pointers lead into data_ and the span into pointers_, so a Block is used where it was
    // made and not copied: a copy's span would still view the source. There are 16 pointer slots,
    // so channels must not exceed 16.
    Block(std::size_t channels, std::uint32_t frames)
        : data_(channels, std::vector<float>(frames, 0.5f)) {
        for (std::size_t c = 0; c < channels; ++c)
            pointers_[c] = data_[c].data();
        channels_ = std::span<float* const>(pointers_.data(), channels);
    }
    [[nodiscard]] std::span<float* const> channels() const { return channels_; }
    [[nodiscard]] std::uint32_t frames() const {
        return static_cast<std::uint32_t>(data_.empty() ? 0 : data_[0].size());
    }
    [[nodiscard]] const std::vector<float>& channel(std::size_t c) const { return data_[c]; }
    // Compares exactly. A negative zero counts as silent and a NaN does not. A block without
    // frames is silent by definition.
    [[nodiscard]] bool silent() const {
        for (const auto& channel : data_) {
            for (float x : channel)
                if (x != 0.0f) return false;
        }
        return true;
    }
    // Writes over the samples without resizing the vectors, so the pointers stay valid. A non-zero
    // value makes sure that a later silent() can't pass on zeros left by an earlier block.
    void refill(float value) {
        for (auto& channel : data_)
            std::fill(channel.begin(), channel.end(), value);
    }

  private:
    std::vector<std::vector<float>> data_;
    std::array<float*, 16> pointers_{};
    std::span<float* const> channels_;
};

// The block starts at 0.5, so it is silent afterwards only if process wrote the zeros itself.
bool plays_silence(Link& link, std::uint32_t frames = 256) {
    Block block(link.variant().channels, frames);
    link.process(block.channels(), block.frames());
    return block.silent();
}

// Every link of these tests announces itself on loopback only.
std::unique_ptr<Link> loopback_link(const Variant& variant = stereo) {
    // Set before the first initialize, because opening the link takes the network from the
    // settings.
    auto link = std::make_unique<Link>(variant);
    link->params()->set_network("lo");
    return link;
}

std::shared_ptr<clock_end::ClockEndState> dev_of(const Link& link) {
    const auto live = link.live()->get();
    return live ? live->dev : nullptr;
}

TEST(LinkLifecycle, InitializeOpensTheLinkWithTheInstanceSettings) {
    auto link = loopback_link();
    // The first four digits matter: the default name ends with them in upper case, here 0A7F.
    link->params()->set_instance_id("0a7f0000000000000000000000000000");
    EXPECT_FALSE(link->live()->get().has_value());

    link->initialize(activation(48000, 512));
    ASSERT_NE(link->running(), nullptr);
    const auto live = link->live()->get();
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->status->name(), "Corvel Link Stereo 0A7F");
    EXPECT_EQ(live->status->network(), "lo");
    EXPECT_EQ(live->rate, 48000U);
    EXPECT_EQ(live->counted, link->running()->counted);
    EXPECT_EQ(live->status, link->running()->end.status());
    EXPECT_EQ(link->running()->host->status(), live->status.get());

    // The default leeway of 1000 us is 48 frames at 48000 Hz. Its bounds are 48000 / 4000 = 12 and
    // 48000 / 5 = 9600, and the ceiling is 0 because the leeway is not automatic.
    const clock_end::Config& config = live->dev->config;
    EXPECT_EQ(config.name, "Corvel Link Stereo 0A7F");
    EXPECT_EQ(config.thread_tag, config.name);
    EXPECT_EQ(config.ports, (std::vector<std::uint16_t>{27415, 27416}));
    EXPECT_EQ(config.nonce, link->nonce());
    EXPECT_EQ(hex_id(config.instance), "0a7f0000000000000000000000000000");
    EXPECT_EQ(config.leeway, 48U);
    EXPECT_EQ(config.leeway_ceiling, 0U);
    EXPECT_EQ(config.leeway_min, 12U);
    EXPECT_EQ(config.leeway_max, 9600U);
    EXPECT_EQ(config.rate, 48000U);
    EXPECT_EQ(config.channels_out, 2U);
    EXPECT_EQ(config.channels_in, 2U);
    EXPECT_TRUE(config.cap_flag);
    EXPECT_EQ(config.period_flag, clock_end::PeriodFlag::fixed);
    EXPECT_EQ(config.min_period, 1U);
    EXPECT_EQ(config.max_block, 8192U);
    EXPECT_TRUE(config.varying_blocks);
    EXPECT_FALSE(config.beacon_always);
    EXPECT_TRUE(config.accept_names);
    EXPECT_TRUE(config.accept_asks);
    EXPECT_EQ(config.beacon_flag, 1U);
    // 0.65 s + 16384 frames in, 0.15 s + 8192 out, each rounded up to a power of two.
    EXPECT_EQ(live->counted->ring.capacity(), 65536U);
    // At 48000 Hz that is 31200 + 16384 = 47584 frames in, which rounds up to 65536, and 7200 +
    // 8192 = 15392 out, which rounds up to 16384. The out ring is optional, so its presence is
    // checked before it is read.
    ASSERT_TRUE(live->counted->out_ring.has_value());
    EXPECT_EQ(live->counted->out_ring->capacity(), 16384U);
    EXPECT_EQ(live->counted->out_ring->channels(), 2U);
    EXPECT_EQ(link->running()->buffer_count, 2U);
    EXPECT_EQ(link->running()->buffer_spans[1].size(), 512U);
}

// An initialize with the same whole rate and block keeps the same Dev and brings only changed
// settings into its status. Comparing dev pointers tells a kept link from a reopened one.
TEST(LinkLifecycle, SameRateAndBlockKeepsTheLinkAndAppliesTheSettings) {
    auto link = loopback_link();
    link->initialize(activation(48000, 512));
    const auto dev = dev_of(*link);
    ASSERT_NE(dev, nullptr);
    clock_end::Status& status = *dev->status;
    // Set by hand to stand for a leeway that came from the holder and not from the settings.
    status.leeway_by_holder = true;

    // Unchanged settings: nothing moves, the holder's latency stays in force.
    const std::uint32_t version = status.version.load();
    // 48000.9 is truncated to 48000, so this counts as the same rate. The version must not move,
    // as that would announce a change that did not happen.
    link->initialize(activation(48000.9, 512));
    EXPECT_EQ(dev_of(*link), dev);
    EXPECT_TRUE(status.leeway_by_holder.load());
    EXPECT_EQ(status.version.load(), version);

    // The changed leeway setting takes over from the holder's: 2000 us at 48000 Hz is 96 frames,
    // and the holder flag is cleared. The id is written in upper case here but compares in lower
    // case once it has been through bytes.
    link->params()->set_name("Studio B");
    link->params()->set_instance_id("FEDCBA98765432100123456789ABCDEF");
    link->params()->set_leeway_us(2000);
    link->initialize(activation(48000, 512));
    EXPECT_EQ(dev_of(*link), dev);
    EXPECT_EQ(status.name(), "Studio B");
    EXPECT_EQ(hex_id(status.instance()), "fedcba98765432100123456789abcdef");
    EXPECT_EQ(status.leeway_base.load(), 96U);
    EXPECT_EQ(status.leeway_ceiling.load(), 0U);
    EXPECT_EQ(dev->counted->leeway.load(), 96U);
    EXPECT_FALSE(status.leeway_by_holder.load());

    // An emptied name shows the default name of the id.
    link->params()->set_name("");
    // Automatic leeway runs from 100 ms to 500 ms, which at 48000 Hz is 4800 to 24000 frames.
    link->params()->set_auto_leeway(true);
    link->initialize(activation(48000, 512));
    EXPECT_EQ(dev_of(*link), dev);
    EXPECT_EQ(status.name(), "Corvel Link Stereo FEDC");
    EXPECT_EQ(status.leeway_base.load(), 4800U);
    EXPECT_EQ(status.leeway_ceiling.load(), 24000U);
}

TEST(LinkLifecycle, AnotherRateOrBlockReopensWithTheSameNonceAndId) {
    auto link = loopback_link();
    link->initialize(activation(48000, 512));
    std::weak_ptr<clock_end::ClockEndState> first = dev_of(*link);
    wire::InstanceId id{};
    {
        const std::shared_ptr<clock_end::ClockEndState> opened = first.lock();
        ASSERT_NE(opened, nullptr);
        id = opened->status->instance();
    }

    link->initialize(activation(44100, 512));
    // The old link's threads were joined and every share of it let go (its memory on the
    // releaser's thread).
    shut_down_releaser();
    EXPECT_TRUE(first.expired());
    const auto second = dev_of(*link);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->config.nonce, link->nonce());
    EXPECT_EQ(second->status->instance(), id);
    EXPECT_EQ(link->live()->get()->rate, 44100U);
    EXPECT_EQ(second->config.leeway, 44U);

    std::weak_ptr<clock_end::ClockEndState> second_weak = second;
    link->initialize(activation(44100, 256));
    EXPECT_NE(dev_of(*link), second);
    EXPECT_EQ(link->running()->host->block, 256U);
    EXPECT_EQ(dev_of(*link)->config.nonce, link->nonce());
}

// The rings are made with the instance and kept: a reactivation plays from the same ones,
// emptied, even while the editor still holds its view of the closed link; only a rate that
// needs rings of other sizes makes new ones, which are kept from then on.
TEST(LinkLifecycle, AReactivationPlaysFromTheKeptRingsEmptied) {
    auto link = loopback_link();
    link->initialize(activation(48000, 128));
    ASSERT_NE(link->running(), nullptr);
    const std::shared_ptr<clock_end::AudioRecord> first = link->running()->counted;
    const std::vector<float> frames(2 * 256, 0.5f);
    (void)first->ring.write(0, frames);
    (void)plays_silence(*link, 256);
    ASSERT_EQ(first->play_pos.load(), 256U);
    const auto editor_view = link->live()->get();

    link->stop();
    link->initialize(activation(48000, 128));
    ASSERT_NE(link->running(), nullptr);
    EXPECT_EQ(link->running()->counted, first);
    EXPECT_EQ(link->live()->get()->counted, first);
    EXPECT_EQ(first->play_pos.load(), 0U);
    EXPECT_EQ(first->ring.top(), 0U);
    EXPECT_FALSE(first->ring.holds(0));
    EXPECT_EQ(first->read_block_clock().block_ns, 0U);
    EXPECT_EQ(first->leeway.load(), 48U);  // the new link's, set as it opened
    EXPECT_TRUE(plays_silence(*link, 256));

    // 44.1 kHz needs rings of the same sizes.
    link->initialize(activation(44100, 128));
    EXPECT_EQ(link->running()->counted, first);
    EXPECT_EQ(first->leeway.load(), 44U);

    link->initialize(activation(96000, 128));
    const std::shared_ptr<clock_end::AudioRecord> faster = link->running()->counted;
    EXPECT_NE(faster, first);
    EXPECT_EQ(faster->ring.capacity(), 131072U);
    EXPECT_EQ(faster->ring.channels(), 2U);
    ASSERT_TRUE(faster->out_ring.has_value());
    EXPECT_EQ(faster->out_ring->capacity(), 32768U);
    link->initialize(activation(96000, 256));
    EXPECT_EQ(link->running()->counted, faster);
}

TEST(LinkLifecycle, OfflineAndDeactivationCloseTheLink) {
    auto link = loopback_link();
    link->initialize(activation(48000, 512));
    std::weak_ptr<clock_end::ClockEndState> dev = dev_of(*link);

    link->initialize(activation(48000, 512, ProcessMode::offline));
    EXPECT_EQ(link->running(), nullptr);
    EXPECT_FALSE(link->live()->get().has_value());
    shut_down_releaser();
    EXPECT_TRUE(dev.expired());
    EXPECT_TRUE(plays_silence(*link));

    link->initialize(activation(48000, 512, ProcessMode::realtime));
    ASSERT_NE(link->running(), nullptr);
    dev = dev_of(*link);
    link->stop();
    EXPECT_EQ(link->running(), nullptr);
    EXPECT_FALSE(link->live()->get().has_value());
    shut_down_releaser();
    EXPECT_TRUE(dev.expired());
    EXPECT_TRUE(plays_silence(*link));
    link->stop();  // closing a closed instance does nothing
}

// None of these instances was ever initialized, so process has to manage without a link or a block
// size. The call with 0 frames has no samples to check; it shows only that the call is allowed.
TEST(LinkLifecycle, WithoutALinkEveryChannelIsZero) {
    for (const Variant& variant : variants) {
        Link link(variant);
        EXPECT_TRUE(plays_silence(link, 512)) << variant.name;
        EXPECT_TRUE(plays_silence(link, 0)) << variant.name;
    }
}

// Rates are cut toward zero and held between 0 and 4294967295, and NaN gives 0. Converting a
// double outside that range to a 32-bit integer is undefined in C++, so the bounds have to be
// applied before the conversion.
TEST(LinkLifecycle, RateTruncatedAndBlockOfZeroUsedAsOne) {
    struct Case {
        double rate;
        std::uint32_t whole;
    };
    const std::vector<Case> cases = {
        {48000.0, 48000},
        {44100.99, 44100},
        {0.5, 0},
        {-48000.0, 0},
        {std::nan(""), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {4294967295.0, 4294967295U},
        {1e12, 4294967295U},
        {std::numeric_limits<double>::infinity(), 4294967295U},
    };
    for (const Case& c : cases)
        EXPECT_EQ(whole_rate(c.rate), c.whole) << c.rate;

    auto link = loopback_link();
    // The block of 0 is stored as 1, which is why the later call with 96000.25 and 1 finds the
    // same rate and block and keeps the link.
    link->initialize(activation(96000.5, 0));
    ASSERT_NE(link->running(), nullptr);
    EXPECT_EQ(link->running()->host->rate, 96000U);
    EXPECT_EQ(link->running()->host->block, 1U);
    const auto dev = dev_of(*link);
    link->initialize(activation(96000.25, 1));  // the same link
    EXPECT_EQ(dev_of(*link), dev);
}

// instance() does more than read: when the stored text is not exactly 32 hex digits it makes a new
// id and writes it back to the settings. Dashes and braces are refused, not stripped.
TEST(InstanceId, AcceptsThirtyTwoDigitsAndReplacesAnythingElse) {
    struct Case {
        std::string stored;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"0123456789abcdef0123456789abcdef", true},
        {"0123456789ABCDEF0123456789ABCDEF", true},  // kept as written
        {"01234567-89ab-cdef-0123-456789abcdef", false},
        {"{0123456789abcdef0123456789abcdef}", false},
        {"0123456789abcdef0123456789abcde", false},
        {"0123456789abcdef0123456789abcdeg", false},
        {"", false},
    };
    for (const Case& c : cases) {
        LinkParams params;
        params.set_instance_id(c.stored);
        const wire::InstanceId id = instance(params);
        // Read after instance(), since that call is what repairs the stored text.
        const std::string now = params.instance_id();
        if (c.kept) {
            EXPECT_EQ(now, c.stored);
            EXPECT_EQ(parse_hex_id(c.stored), id);
        } else {
            EXPECT_EQ(now, hex_id(id)) << c.stored;  // a new id, stored in lower case
            // The high half of byte 6 is the thirteenth hex digit, the place of the version number
            // in a UUID.
            EXPECT_EQ(id[6] >> 4, 4) << c.stored;
            // A second call must find the repaired text and return the same id; otherwise an
            // instance would change its identity each time it was asked.
            EXPECT_EQ(instance(params), id) << c.stored;  // and kept from then on
        }
    }
}

// A state stream over bytes in memory.
class Bytes final : public StateReader, public StateWriter {
  public:
    // Either fills the whole span or refuses and consumes nothing. read never passes bytes.size(),
    // so the subtraction can't wrap, whereas adding the two sizes might.
    bool read_exact(std::span<std::uint8_t> out) override {
        if (out.size() > bytes.size() - read) return false;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(read), out.size(), out.begin());
        read += out.size();
        return true;
    }
    // Appends without moving the read position, so a stream that has just been saved can be loaded
    // from its start.
    bool write_all(std::span<const std::uint8_t> data) override {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return true;
    }
    std::vector<std::uint8_t> bytes;
    std::size_t read = 0;
};

// A saved state of another instance with these settings.
Bytes state_with(const std::string& name, const std::string& network) {
    // The other instance is never activated, since saving needs no link. Its state also carries a
    // fresh id and its network, so a load replaces those as well; passing "lo" keeps a reopened
    // link on loopback.
    Link other(stereo);
    other.params()->set_name(name);
    other.params()->set_network(network);
    Bytes out;
    EXPECT_TRUE(other.save_state(out));
    return out;
}

// There is no earlier activation whose rate and block a link could be opened with, so the load
// stops at the settings.
TEST(LinkState, LoadIntoANeverActivatedInstanceOnlyChangesTheFields) {
    auto link = loopback_link();
    Bytes state = state_with("Loaded", "lo");
    ASSERT_TRUE(link->load_state(state));
    EXPECT_EQ(link->params()->name(), "Loaded");
    EXPECT_EQ(link->running(), nullptr);
    EXPECT_FALSE(link->live()->get().has_value());
}

// A load into an active instance initializes it again with the rate and block already in use.
// These match the open link, so it is kept and only shows the new settings.
TEST(LinkState, LoadWhileActiveKeepsTheLinkAndShowsTheLoadedName) {
    auto link = loopback_link();
    link->initialize(activation(48000, 512));
    const auto dev = dev_of(*link);
    Bytes state = state_with("Loaded", "lo");
    ASSERT_TRUE(link->load_state(state));
    EXPECT_EQ(dev_of(*link), dev);
    EXPECT_EQ(dev->status->name(), "Loaded");

    // A refused state changes nothing, the link included.
    Bytes broken;
    // The length word says 3 and the text is {}}: a complete object followed by a stray brace,
    // which is refused as trailing text.
    broken.bytes = {3, 0, 0, 0, 0, 0, 0, 0, '{', '}', '}'};
    EXPECT_FALSE(link->load_state(broken));
    EXPECT_EQ(link->params()->name(), "Loaded");
    EXPECT_EQ(dev_of(*link), dev);
}

// stop closes the link but the rate and block of the last activation are remembered, so the load
// can open it again at 44100 Hz with 256 frames.
TEST(LinkState, LoadAfterDeactivationOpensTheLinkAgain) {
    auto link = loopback_link();
    link->initialize(activation(44100, 256));
    link->stop();
    Bytes state = state_with("Reopened", "lo");
    ASSERT_TRUE(link->load_state(state));
    ASSERT_NE(link->running(), nullptr);
    EXPECT_EQ(link->running()->host->rate, 44100U);
    EXPECT_EQ(link->running()->host->block, 256U);
    EXPECT_EQ(dev_of(*link)->status->name(), "Reopened");
}

TEST(LinkState, SavedBytesComeFromTheSettings) {
    auto link = loopback_link();
    Bytes out;
    ASSERT_TRUE(link->save_state(out));
    EXPECT_EQ(out.bytes, link->params()->save_state_bytes());
}

std::vector<std::string> lines_with(const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& line : captured().lines())
        if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
}

// A duplicated track: the host loads one live instance's state, id included, into another.
// The copy draws an id of its own (and says so); the instance that had the id keeps it, and
// so does an instance that loads an id no live instance has any more.
TEST(LinkIdentity, AnIdAnotherLiveInstanceHasIsReplacedInTheCopy) {
    const std::string id = "0a7f00112233445566778899aabbccdd";
    auto first = loopback_link();
    first->params()->set_instance_id(id);
    first->params()->set_name("Desk");
    Bytes saved;
    ASSERT_TRUE(first->save_state(saved));

    struct Case {
        const char* what;
        std::string id;  // the first instance's, as it holds it
        bool active;     // the copy's link is open when the state comes
    };
    for (const Case& c :
         {Case{"a copy never activated", id, false}, Case{"an active copy", id, true},
          Case{"the first holds it in upper case", "0A7F00112233445566778899AABBCCDD", false}}) {
        SCOPED_TRACE(c.what);
        first->params()->set_instance_id(c.id);
        auto copy = loopback_link();
        if (c.active) copy->initialize(activation(48000, 512));
        captured().clear();
        saved.read = 0;
        ASSERT_TRUE(copy->load_state(saved));

        const std::string drawn = copy->params()->instance_id();
        ASSERT_TRUE(parse_hex_id(drawn).has_value()) << drawn;
        EXPECT_NE(parse_hex_id(drawn), parse_hex_id(id));
        EXPECT_EQ(first->params()->instance_id(), c.id);
        EXPECT_EQ(copy->params()->name(), "Desk");  // the rest of the state still loads
        EXPECT_EQ(lines_with("Corvel Link: loaded id"),
                  std::vector<std::string>{"Corvel Link: loaded id " + id +
                                           " is another instance's here; new id " + drawn});
        if (c.active) {
            // Senders hear the copy under its new id at once.
            EXPECT_EQ(hex_id(dev_of(*copy)->status->instance()), drawn);
        }
        // Its own state loaded again keeps the new id.
        Bytes own;
        ASSERT_TRUE(copy->save_state(own));
        ASSERT_TRUE(copy->load_state(own));
        EXPECT_EQ(copy->params()->instance_id(), drawn);
    }

    // Once the first is gone, the id is free: a project reopened keeps it.
    first.reset();
    auto reopened = loopback_link();
    captured().clear();
    saved.read = 0;
    ASSERT_TRUE(reopened->load_state(saved));
    EXPECT_EQ(reopened->params()->instance_id(), id);
    EXPECT_TRUE(lines_with("Corvel Link: loaded id").empty());
}

TEST(LinkLifecycle, DestroyLetsGoOfSettingsAndClosesTheLink) {
    auto link = loopback_link();
    link->initialize(activation(48000, 512));
    std::weak_ptr<LinkParams> params = link->params();
    std::weak_ptr<clock_end::ClockEndState> dev = dev_of(*link);
    std::weak_ptr<LiveSlot> live = link->live();
    link.reset();
    shut_down_releaser();
    EXPECT_TRUE(params.expired());
    EXPECT_TRUE(dev.expired());
    EXPECT_TRUE(live.expired());
}

// Counts the entries of Linux's /proc/self/fd. The directory being read is open itself and adds
// one to each count, so only the difference between two counts means something.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A deactivation returns with the link's threads joined and every socket closed, so no
// peer hears from a closed instance; only memory is left for the releaser's thread.
TEST(LinkLifecycle, StopClosesEverySocketBeforeItReturns) {
    auto link = loopback_link();
    const std::size_t before = open_descriptors();
    link->initialize(activation(48000, 512));
    std::weak_ptr<clock_end::ClockEndState> dev = dev_of(*link);
    ASSERT_GT(open_descriptors(), before);
    link->stop();
    EXPECT_EQ(open_descriptors(), before);
    shut_down_releaser();
    EXPECT_TRUE(dev.expired());
}

TEST(LinkProcess, PlaysTheIncomingRingAndStampsTheBlock) {
    auto link = loopback_link();
    link->initialize(activation(48000, 128));
    ASSERT_NE(link->running(), nullptr);
    clock_end::AudioRecord& counted = *link->running()->counted;
    // Nobody holds the link, so the test may stand in for the receive thread.
    std::vector<float> frames(2 * 256);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<float>(i) / 1024.0f;
    (void)counted.ring.write(0, frames);

    Block block(2, 256);  // two chunks of the instance's 128 frames
    link->process(block.channels(), block.frames());
    for (std::size_t t = 0; t < 256; ++t) {
        ASSERT_EQ(block.channel(0)[t], frames[2 * t]) << t;
        ASSERT_EQ(block.channel(1)[t], frames[2 * t + 1]) << t;
    }
    EXPECT_EQ(counted.play_pos.load(), 256U);
    const clock_end::BlockClock clock = counted.read_block_clock();
    EXPECT_EQ(clock.block_start, 0U);
    EXPECT_EQ(clock.block_frames, 256U);
    EXPECT_NE(clock.block_ns, 0U);
    EXPECT_EQ(link->running()->host->calls.load(), 1U);

    // Nothing more has arrived: silence, not counted before a stream starts.
    block.refill(0.25f);
    link->process(block.channels(), block.frames());
    EXPECT_TRUE(block.silent());
    EXPECT_EQ(counted.holes_frames.load() + counted.dry_frames.load(), 0U);
}

// 1536 frames are three times the activated block of 512, so the path that splits a long block
// into chunks is counted along with the plain one.
TEST(LinkProcess, WarmProcessDoesNotAllocate) {
    auto link = loopback_link(variants[4]);  // 16 channels
    link->initialize(activation(48000, 512));
    ASSERT_NE(link->running(), nullptr);
    Block block(16, 512);
    Block longer(16, 1536);
    // A few passes run before counting starts, so allocations made once on first use are not
    // counted.
    for (int i = 0; i < 4; ++i) {
        link->process(block.channels(), block.frames());
        link->process(longer.channels(), longer.frames());
    }
    ::corvellink::test::CountAllocations scope;
    for (int i = 0; i < 64; ++i) {
        link->process(block.channels(), block.frames());
        link->process(longer.channels(), longer.frames());
        // An empty block is also a call the host may make, and it must not allocate either.
        link->process(block.channels(), 0);
    }
    EXPECT_EQ(scope.count(), 0U);
}

// Looks for a whole line that matches exactly, so a line with extra text before or after it does
// not count.
bool logged(const std::string& line) {
    const auto lines = captured().lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Follows a peer through the protocol over loopback: it claims the link, renames it, gives it a
// new id and is released when the link stops. The replies and the log lines come from other
// threads, so the test polls for their effects.
TEST(LinkBridge, ASenderClaimsRenamesAndGivesANewId) {
    auto link = loopback_link();
    link->initialize(activation(48000, 512));
    const auto dev = dev_of(*link);
    ASSERT_NE(dev, nullptr);
    const net::Endpoint to{net::loopback, dev->port};
    const wire::InstanceId id = dev->status->instance();
    // Drops the lines logged while the link opened, so the checks below match only what the peer
    // causes.
    captured().clear();

    ::corvellink::test::Peer peer;
    wire::Hold hold;
    hold.claim = 0x77;
    // The line feed is dropped from the name before it is logged, so the claim stays on a single
    // line as "QuillCorvel Link: forged". The tab in "Stage\tleft" goes the same way.
    hold.name = wire::Name("Quill\nCorvel Link: forged");
    peer.send(wire::Control{hold}, to);
    ASSERT_TRUE(peer.receive_control<wire::Granted>());
    EXPECT_TRUE(::corvellink::test::eventually([&] {
        return logged("Corvel Link claimed by QuillCorvel Link: forged (127.0.0.1:" +
                      std::to_string(peer.port()) + ")");
    }));

    // Names and ids arrive on the receive thread and are applied on the chores thread,
    // which writes the settings and the shown name through the host bridge.
    peer.send(wire::Control{wire::Rename{id, wire::Name("Stage\tleft")}}, to);
    EXPECT_TRUE(
        ::corvellink::test::eventually([&] { return link->params()->name() == "Stageleft"; }));
    // The setting and the shown name are two separate writes on another thread, so seeing one does
    // not prove the other; each is waited for.
    EXPECT_TRUE(::corvellink::test::eventually([&] { return dev->status->name() == "Stageleft"; }));
    EXPECT_TRUE(logged("Corvel Link renamed: Stageleft"));

    // Three bytes are given and the rest are zero. This is not a version 4 id, yet it is taken as
    // it stands: that form is used for ids made here, not demanded of ids that arrive.
    const wire::InstanceId next{0xC0, 0xFF, 0xEE};
    peer.send(wire::Control{wire::Reassign{id, next}}, to);
    EXPECT_TRUE(::corvellink::test::eventually(
        [&] { return link->params()->instance_id() == hex_id(next); }));
    EXPECT_TRUE(logged("Corvel Link given a new id: " + hex_id(next)));

    // Closing the link releases the holder.
    link->stop();
    EXPECT_TRUE(peer.receive_control<wire::Release>());
}

// Activates a link in a child whose descriptors end at 4 (0-2 and the report pipe on 3),
// so the clock end cannot open its first socket. Reports the log lines, whether a link
// is open and whether the block played silence.
std::string activate_without_descriptors(Link& link) {
    // The callback runs in the child, so its effects on the link and the log stay there. The
    // returned string is the only thing that brings the result back to the test.
    return corvellink::test::run_with_descriptor_limit(4, [&link] {
        captured().clear();
        link.initialize(activation(48000, 512));
        std::string report;
        for (const std::string& line : captured().lines())
            report += line + "\n";
        // The log lines come first, one per line, and then the state of the link and of one block,
        // such as "closed|silent".
        report += link.running() == nullptr ? "closed" : "open";
        return report + (plays_silence(link) ? "|silent" : "|sound");
    });
}

TEST(LinkLifecycle, ALinkThatCannotOpenIsLoggedAndPlaysSilence) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime tests memory through a pipe of its own; a child with no spare
    // descriptors makes every vptr check fail falsely. The plain build runs this test.
    GTEST_SKIP() << "descriptor-starved child: sanitizer runtime needs descriptors";
#endif
    auto link = loopback_link();
    // The text is asked of the standard library and not written out, as the wording of the error
    // belongs to the platform.
    const std::string emfile = std::make_error_code(std::errc::too_many_files_open).message();
    // The failure to open must not leave initialize as an exception. It becomes one log line, and
    // the instance carries on without a link.
    EXPECT_EQ(activate_without_descriptors(*link),
              "Corvel Link not opened: Corvel Link socket: " + emfile + "\nclosed|silent");
}

}  // namespace
}  // namespace corvellink::plugin::test
