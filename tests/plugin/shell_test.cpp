// The framework's plug-in object against a scripted host and instance: the state rules of
// the host's calls, the lock-free gate between lifecycle and process, the process call's
// buffer handling, the extensions, and when the host's extensions are asked for.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <thread>

#include "alloc_counter.hpp"
#include "corvellink_plugin/clap/ext/audio_ports.hpp"
#include "corvellink_plugin/clap/ext/audio_ports_config.hpp"
#include "corvellink_plugin/clap/ext/latency.hpp"
#include "corvellink_plugin/clap/ext/params.hpp"
#include "corvellink_plugin/clap/ext/remote_controls.hpp"
#include "corvellink_plugin/clap/ext/render.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"
#include "fakes.hpp"
#include "framework/plugin_shell.hpp"

namespace corvellink::plugin::test {
namespace {

using State = PluginShell::State;

// Drives PluginShell through the function pointers of the clap::Plugin it creates, as a host
// would, with FakeHost on one side and FakeInstance on the other. The fixture shares an
// InstanceRecord with the instance, so a test can read what reached it even after the plug-in is
// destroyed. The usual order is init, activate, start_processing and process; `start` takes the
// first three steps, and TearDown undoes those still in force. Tests turn settings on the fakes,
// such as delays, failures and thread answers, then check returned values, the shell's state and
// its count of contract violations.
const clap::PluginDescriptor test_descriptor{clap::version, "test.id", "Test", "", "", "", "",
                                             "1",           "",        nullptr};

class ShellTest : public ::testing::Test {
  protected:
    // Overwrites record, plugin and shell together. A plug-in made before must already be
    // destroyed, since its pointer is simply replaced here.
    void make(PortLayout layout) {
        record = std::make_shared<InstanceRecord>();
        // The instance moves into the shell and is out of the test's reach from here on; the
        // shared record is the remaining view of it.
        plugin = PluginShell::create(&test_descriptor, fake_host.host(),
                                     std::make_unique<FakeInstance>(record), std::move(layout));
        ASSERT_NE(plugin, nullptr);
        shell = PluginShell::from(plugin);
    }
    void SetUp() override { make({2, "stereo", "Stereo"}); }
    void TearDown() override {
        // Null after destroy() or when creation failed.
        if (plugin == nullptr) return;
        // Steps down one state at a time: stop_processing leads back to active, and the next check
        // reads that new state and deactivates.
        if (shell->state() == State::processing) plugin->stop_processing(plugin);
        if (shell->state() == State::active) plugin->deactivate(plugin);
        plugin->destroy(plugin);
    }

    // Clears both pointers so that TearDown does not destroy a second time. The record stays
    // readable.
    void destroy() {
        plugin->destroy(plugin);
        plugin = nullptr;
        shell = nullptr;
    }
    // A failed assertion in here returns from this helper, not from the test that called it.
    void start() {
        ASSERT_TRUE(plugin->init(plugin));
        ASSERT_TRUE(plugin->activate(plugin, 48000, 32, 512));
        ASSERT_TRUE(plugin->start_processing(plugin));
    }
    // The cast is unchecked, so T has to be the struct that belongs to the id. An id the plug-in
    // does not offer comes back as null.
    template <class T>
    const T* ext(const char* id) const {
        return static_cast<const T*>(plugin->get_extension(plugin, id));
    }

    FakeHost fake_host;
    std::shared_ptr<InstanceRecord> record;
    const clap::Plugin* plugin = nullptr;
    PluginShell* shell = nullptr;
};

TEST_F(ShellTest, CreateRefusesWhatItCannotServe) {
    // Gives a new instance for each attempt, because create takes ownership of the one it is
    // passed. Each call below then breaks a single argument and keeps the others valid.
    auto instance = [] {
        return std::make_unique<FakeInstance>(std::make_shared<InstanceRecord>());
    };
    EXPECT_EQ(PluginShell::create(&test_descriptor, nullptr, instance(), {2, nullptr, "x"}),
              nullptr);
    EXPECT_EQ(PluginShell::create(nullptr, fake_host.host(), instance(), {2, nullptr, "x"}),
              nullptr);
    EXPECT_EQ(PluginShell::create(&test_descriptor, fake_host.host(), nullptr, {2, nullptr, "x"}),
              nullptr);
    // Channel counts 0 and 17 lie just outside the accepted range; the layout cases further down
    // include both of its ends, 1 and 16.
    EXPECT_EQ(
        PluginShell::create(&test_descriptor, fake_host.host(), instance(), {0, nullptr, "x"}),
        nullptr);
    EXPECT_EQ(
        PluginShell::create(&test_descriptor, fake_host.host(), instance(), {17, nullptr, "x"}),
        nullptr);
    EXPECT_EQ(PluginShell::from(nullptr), nullptr);
    // Compares addresses: the plug-in points at the descriptor it was given, so that descriptor
    // has to outlive it.
    EXPECT_EQ(plugin->desc, &test_descriptor);
}

// The host's extensions may not be asked for while the plug-in is created; init allows it but
// asks nothing (a scanning host gets no queries), and the first activation fetches them, once.
TEST_F(ShellTest, HostExtensionsAreFetchedOnceAndNeverBeforeInit) {
    EXPECT_TRUE(fake_host.queries().empty());
    ASSERT_TRUE(plugin->init(plugin));
    EXPECT_TRUE(fake_host.queries().empty());
    (void)plugin->get_extension(plugin, clap::ext_audio_ports);
    EXPECT_TRUE(fake_host.queries().empty());

    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    const auto after_activate = fake_host.queries();
    for (const char* id :
         {clap::ext_thread_check, clap::ext_log, clap::ext_latency, clap::ext_state, clap::ext_gui,
          clap::ext_timer_support, clap::ext_posix_fd_support}) {
        EXPECT_EQ(std::count(after_activate.begin(), after_activate.end(), id), 1) << id;
    }
    plugin->deactivate(plugin);
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    // Comparing the total also catches a repeated query for an id that the list above does not
    // name.
    EXPECT_EQ(fake_host.queries().size(), after_activate.size());
    EXPECT_NE(shell->host().thread_check(), nullptr);
    EXPECT_NE(shell->host().log(), nullptr);
    // The fake was asked for this extension and does not offer it, which reads as null and did not
    // stop the activation.
    EXPECT_EQ(shell->host().gui(), nullptr);
    shell->host().mark_dirty();
    EXPECT_EQ(fake_host.dirty_marks(), 1);
}

TEST_F(ShellTest, WithoutThreadCheckEveryThreadIsAcceptable) {
    // Set before the activation, since that is when the host is asked for its extensions.
    fake_host.offer_thread_check = false;
    ASSERT_TRUE(plugin->init(plugin));
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    EXPECT_EQ(shell->host().thread_check(), nullptr);
    // Both answers are yes for the very same thread: with nobody to ask, no call can be refused as
    // coming from the wrong one.
    EXPECT_TRUE(shell->host().is_main_thread());
    EXPECT_TRUE(shell->host().is_audio_thread());
    EXPECT_EQ(shell->contract_violations(), 0u);
}

TEST_F(ShellTest, LifecycleFollowsTheHostsCalls) {
    EXPECT_FALSE(plugin->activate(plugin, 48000, 1, 256)) << "activate before init";
    EXPECT_TRUE(record->initialized.empty());
    EXPECT_FALSE(plugin->start_processing(plugin));

    ASSERT_TRUE(plugin->init(plugin));
    EXPECT_EQ(shell->state(), State::initialized);
    // The two calls made too early have been counted already, so later checks compare with this
    // figure and not with zero.
    const auto violations_before = shell->contract_violations();

    // The fractional rate shows that the sample rate reaches the instance without being rounded to
    // a whole number.
    ASSERT_TRUE(plugin->activate(plugin, 44100.5, 16, 1024));
    EXPECT_EQ(shell->state(), State::active);
    ASSERT_EQ(record->initialized.size(), 1u);
    EXPECT_EQ(record->initialized[0].sample_rate, 44100.5);
    EXPECT_EQ(record->initialized[0].min_frames, 16u);
    EXPECT_EQ(record->initialized[0].max_frames, 1024u);
    EXPECT_EQ(record->initialized[0].mode, ProcessMode::realtime);

    EXPECT_TRUE(plugin->start_processing(plugin));
    EXPECT_EQ(shell->state(), State::processing);
    plugin->stop_processing(plugin);
    EXPECT_EQ(shell->state(), State::active);
    EXPECT_TRUE(plugin->start_processing(plugin));
    EXPECT_EQ(shell->contract_violations(), violations_before);

    // Deactivating without stop_processing first is allowed.
    plugin->deactivate(plugin);
    EXPECT_EQ(shell->state(), State::initialized);
    // One stop for the whole test: the earlier stop_processing left the instance open, and
    // deactivate is what closed it.
    EXPECT_EQ(record->stops.load(), 1);
    EXPECT_EQ(shell->contract_violations(), violations_before);
    ASSERT_TRUE(shell->last_config().has_value()) << "kept for a later state load";
    EXPECT_EQ(shell->last_config()->max_frames, 1024u);
}

TEST_F(ShellTest, CallsInTheWrongStateAreRefusedAndCounted) {
    ASSERT_TRUE(plugin->init(plugin));
    EXPECT_TRUE(plugin->init(plugin)) << "a second init is harmless";
    EXPECT_EQ(shell->state(), State::initialized);

    // Three calls that need an activation. Those without a return value can be judged only by the
    // unchanged state, the stop count and the violation count at the end.
    plugin->deactivate(plugin);
    EXPECT_EQ(record->stops.load(), 0);
    EXPECT_FALSE(plugin->start_processing(plugin));
    plugin->stop_processing(plugin);
    EXPECT_EQ(shell->state(), State::initialized);

    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    EXPECT_FALSE(plugin->activate(plugin, 96000, 1, 256)) << "activate while active";
    EXPECT_EQ(record->initialized.size(), 1u);
    plugin->stop_processing(plugin);
    EXPECT_EQ(shell->state(), State::active);
    EXPECT_TRUE(plugin->start_processing(plugin));
    EXPECT_TRUE(plugin->start_processing(plugin)) << "already processing";
    EXPECT_EQ(shell->state(), State::processing);
    // The seven are the second init; deactivate, start_processing and stop_processing while merely
    // initialised; activate and stop_processing while active; and the second start_processing. The
    // repeated init and start_processing return true all the same, because the state they ask for
    // already holds.
    EXPECT_EQ(shell->contract_violations(), 7u);
}

TEST_F(ShellTest, DestroyWhileActiveClosesTheInstanceFirst) {
    start();
    destroy();
    // Destroying from the processing state needs no deactivate from the host: the shell stops the
    // instance once and then frees it.
    EXPECT_EQ(record->stops.load(), 1);
    EXPECT_EQ(record->destroyed.load(), 1);
}

TEST_F(ShellTest, DestroyInAnyEarlierStateReleasesTheInstance) {
    destroy();  // never initialised
    EXPECT_EQ(record->destroyed.load(), 1);
    // An instance that was never activated has nothing to close, so it is freed without a stop.
    EXPECT_EQ(record->stops.load(), 0);
    // Brings a fresh record along, so the count of 1 below belongs to this second instance alone.
    make({1, "mono", "Mono"});
    ASSERT_TRUE(plugin->init(plugin));
    destroy();
    EXPECT_EQ(record->destroyed.load(), 1);
    EXPECT_EQ(record->stops.load(), 0);
}

TEST_F(ShellTest, RenderModeTakesEffectAtTheNextActivation) {
    const auto* render = ext<clap::PluginRender>(clap::ext_render);
    ASSERT_NE(render, nullptr);
    EXPECT_FALSE(render->has_hard_realtime_requirement(plugin));
    ASSERT_TRUE(plugin->init(plugin));
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));

    EXPECT_TRUE(render->set(plugin, clap::render_offline));
    // Neither 7 nor -1 is a mode. The offline request made before them still takes effect below,
    // so a refused value leaves the pending one as it was.
    EXPECT_FALSE(render->set(plugin, 7));
    EXPECT_FALSE(render->set(plugin, -1));
    EXPECT_EQ(record->initialized.size(), 1u) << "nothing happens until the next activation";
    plugin->deactivate(plugin);
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    EXPECT_EQ(record->initialized.back().mode, ProcessMode::offline);

    EXPECT_TRUE(render->set(plugin, clap::render_realtime));
    plugin->deactivate(plugin);
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    EXPECT_EQ(record->initialized.back().mode, ProcessMode::realtime);
}

TEST_F(ShellTest, InstanceFailuresBecomeTheAbisFailureValues) {
    ASSERT_TRUE(plugin->init(plugin));
    // Makes the fake's lifecycle calls throw. The shell has to turn that into a failure value,
    // because the host calls through plain function pointers and expects no exception.
    record->throw_in_lifecycle = true;
    EXPECT_FALSE(plugin->activate(plugin, 48000, 1, 256));
    EXPECT_EQ(shell->state(), State::initialized);
    // A failed activation leaves no configuration behind that a later state load could reopen the
    // instance with.
    EXPECT_FALSE(shell->last_config().has_value());

    const auto* state = ext<clap::PluginState>(clap::ext_state);
    // Accepts whatever it is offered, so a failing save cannot be the stream's doing.
    clap::OutputStream sink{nullptr, [](const clap::OutputStream*, const void*, std::uint64_t n) {
                                return static_cast<std::int64_t>(n);
                            }};
    // Reports each read as full but leaves the buffer untouched, and never signals an end.
    clap::InputStream source{nullptr, [](const clap::InputStream*, void*, std::uint64_t n) {
                                 return static_cast<std::int64_t>(n);
                             }};
    EXPECT_FALSE(state->save(plugin, &sink));
    EXPECT_FALSE(state->load(plugin, &source));

    // Off for one activation, so that the next failure strikes in deactivate, which has no return
    // value to report it with.
    record->throw_in_lifecycle = false;
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    record->throw_in_lifecycle = true;
    plugin->deactivate(plugin);  // the failure is swallowed; the instance counts as closed
    EXPECT_EQ(shell->state(), State::initialized);
    record->throw_in_lifecycle = false;
}

// --- extensions ---------------------------------------------------------------------------

struct LayoutCase {
    std::uint32_t channels;
    // Null where a layout has no named type, as with 4 and 16 channels; the port and the
    // configuration must then report null as well.
    const char* port_type;
    const char* config_name;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.config_name;
}

class ShellLayoutTest : public ShellTest, public ::testing::WithParamInterface<LayoutCase> {
  protected:
    // Replaces ShellTest's SetUp instead of adding to it, so a single plug-in is made; TearDown
    // and the helpers are inherited.
    void SetUp() override {
        make({GetParam().channels, GetParam().port_type, GetParam().config_name});
    }
};

// Everything down to the init near the end is asked of a plug-in that has merely been created, so
// ports and configurations must be readable that early.
TEST_P(ShellLayoutTest, PortsAndTheirOneConfiguration) {
    const LayoutCase& c = GetParam();
    const auto* ports = ext<clap::PluginAudioPorts>(clap::ext_audio_ports);
    ASSERT_NE(ports, nullptr);
    for (bool is_input : {true, false}) {
        SCOPED_TRACE(is_input ? "input" : "output");
        EXPECT_EQ(ports->count(plugin, is_input), 1u);
        clap::AudioPortInfo info;
        // A non-zero pattern exposes any field the shell does not write. In zeroed memory, a
        // forgotten null port type would look correct.
        std::memset(&info, 0xA5, sizeof info);
        ASSERT_TRUE(ports->get(plugin, 0, is_input, &info));
        EXPECT_STREQ(info.name, is_input ? "Input" : "Output");
        EXPECT_EQ(info.channel_count, c.channels);
        EXPECT_EQ(info.flags, clap::audio_port_is_main);
        if (c.port_type == nullptr) {
            EXPECT_EQ(info.port_type, nullptr);
        } else {
            ASSERT_NE(info.port_type, nullptr);
            EXPECT_STREQ(info.port_type, c.port_type);
        }
        clap::AudioPortInfo other{};
        ASSERT_TRUE(ports->get(plugin, 0, !is_input, &other));
        // Input and output name each other as partners, and the loop checks both directions. This
        // pairing is what tells a host that it may pass one buffer for both.
        EXPECT_EQ(info.in_place_pair, other.id);
        EXPECT_NE(info.in_place_pair, clap::invalid_id);
        // With one port on each side, index 1 is already out of range. A null target is refused
        // even for the valid index.
        EXPECT_FALSE(ports->get(plugin, 1, is_input, &info));
        EXPECT_FALSE(ports->get(plugin, 0, is_input, nullptr));
    }

    const auto* configs = ext<clap::PluginAudioPortsConfig>(clap::ext_audio_ports_config);
    ASSERT_NE(configs, nullptr);
    ASSERT_EQ(configs->count(plugin), 1u);
    clap::AudioPortsConfig config;
    std::memset(&config, 0xA5, sizeof config);
    ASSERT_TRUE(configs->get(plugin, 0, &config));
    EXPECT_EQ(config.id, 0u);
    EXPECT_STREQ(config.name, c.config_name);
    EXPECT_EQ(config.input_port_count, 1u);
    EXPECT_EQ(config.output_port_count, 1u);
    EXPECT_TRUE(config.has_main_input);
    EXPECT_TRUE(config.has_main_output);
    EXPECT_EQ(config.main_input_channel_count, c.channels);
    EXPECT_EQ(config.main_output_channel_count, c.channels);
    // Compares pointers, unlike the EXPECT_STREQ on the port above: the configuration hands on the
    // layout's own string, so that string has to outlive the plug-in.
    EXPECT_EQ(config.main_input_port_type, c.port_type);
    EXPECT_EQ(config.main_output_port_type, c.port_type);
    EXPECT_FALSE(configs->get(plugin, 1, &config));
    // Initialised but not active is the state in which CLAP lets a host select a configuration.
    ASSERT_TRUE(plugin->init(plugin));
    EXPECT_TRUE(configs->select(plugin, 0));
    EXPECT_FALSE(configs->select(plugin, 1));
}

// The two smaller layouts carry a port type and the two larger ones none, so both branches of the
// port type check run.
INSTANTIATE_TEST_SUITE_P(ShellLayouts, ShellLayoutTest,
                         ::testing::Values(LayoutCase{1, "mono", "Mono"},
                                           LayoutCase{2, "stereo", "Stereo"},
                                           LayoutCase{4, nullptr, "4 inputs, 4 outputs"},
                                           LayoutCase{16, nullptr, "16 inputs, 16 outputs"}));

TEST_F(ShellTest, FixedAnswersOfTheOtherExtensions) {
    ASSERT_TRUE(plugin->init(plugin));
    const auto* latency = ext<clap::PluginLatency>(clap::ext_latency);
    const auto* tail = ext<clap::PluginTail>(clap::ext_tail);
    const auto* params = ext<clap::PluginParams>(clap::ext_params);
    const auto* remote = ext<clap::PluginRemoteControls>(clap::ext_remote_controls);
    ASSERT_TRUE(latency && tail && params && remote);
    // The compat id leads to the same struct, so a host that asks by either id gets the same
    // functions.
    EXPECT_EQ(plugin->get_extension(plugin, clap::ext_remote_controls_compat), remote);
    EXPECT_NE(ext<clap::PluginState>(clap::ext_state), nullptr);
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    EXPECT_EQ(latency->get(plugin), 0u);
    EXPECT_EQ(tail->get(plugin), 0u);
    EXPECT_EQ(params->count(plugin), 0u);
    clap::ParamInfo info{};
    double value = 1;
    char text[16] = "untouched";
    // With a count of zero even index 0 is out of range, so these queries have to answer false.
    EXPECT_FALSE(params->get_info(plugin, 0, &info));
    EXPECT_FALSE(params->get_value(plugin, 0, &value));
    EXPECT_FALSE(params->value_to_text(plugin, 0, 0.5, text, sizeof text));
    EXPECT_FALSE(params->text_to_value(plugin, 0, "1", &value));
    // There are no parameters to change, so null event lists have to be accepted; the check is
    // that the call returns.
    params->flush(plugin, nullptr, nullptr);
    EXPECT_EQ(remote->count(plugin), 0u);
    clap::RemoteControlsPage page{};
    EXPECT_FALSE(remote->get(plugin, 0, &page));

    // The editor and the host services that drive it are offered.
    for (const char* offered :
         {clap::ext_gui, clap::ext_timer_support, clap::ext_posix_fd_support}) {
        EXPECT_NE(plugin->get_extension(plugin, offered), nullptr) << offered;
    }
    // Mostly near misses: a trailing space, a shortened id, other letter case, the empty string.
    // Ids must match in full, and a prefix or case-blind comparison would let some of these
    // through.
    for (const char* absent : {"clap.note-ports", "clap.audio-ports ", "clap.audio-port", "",
                               "CLAP.STATE", "clap.gui ", "clap.timer"}) {
        EXPECT_EQ(plugin->get_extension(plugin, absent), nullptr) << absent;
    }
    EXPECT_EQ(plugin->get_extension(plugin, nullptr), nullptr);
    plugin->on_main_thread(plugin);
}

// --- state --------------------------------------------------------------------------------

// A host stream that moves at most `chunk` bytes per call.
struct ChunkedStreams {
    std::vector<std::uint8_t> bytes;
    // Used by `in` alone, while `out` appends at the end, so saved bytes can be loaded from the
    // same object without rewinding.
    std::size_t pos = 0;
    std::uint64_t chunk = 1;
    // The context is this object's own address, and a copy would still point at the original, so
    // the object has to be used where it was built.
    clap::OutputStream out{
        this,
        [](const clap::OutputStream* s, const void* data, std::uint64_t size) -> std::int64_t {
            auto& me = *static_cast<ChunkedStreams*>(s->ctx);
            // Taking fewer bytes than offered is a short write, after which the shell has to carry
            // on with the remainder.
            const auto n = std::min(size, me.chunk);
            const auto* p = static_cast<const std::uint8_t*>(data);
            me.bytes.insert(me.bytes.end(), p, p + n);
            return static_cast<std::int64_t>(n);
        }};
    clap::InputStream in{
        this, [](const clap::InputStream* s, void* data, std::uint64_t size) -> std::int64_t {
            auto& me = *static_cast<ChunkedStreams*>(s->ctx);
            // Once pos reaches the end this is 0, which CLAP takes as the end of the stream.
            const auto n = std::min<std::uint64_t>({size, me.chunk, me.bytes.size() - me.pos});
            std::memcpy(data, me.bytes.data() + me.pos, n);
            me.pos += n;
            return static_cast<std::int64_t>(n);
        }};
};

TEST_F(ShellTest, StateTravelsThroughShortReadsAndWrites) {
    ASSERT_TRUE(plugin->init(plugin));
    const auto* state = ext<clap::PluginState>(clap::ext_state);
    ASSERT_NE(state, nullptr);
    for (std::uint64_t chunk : {1u, 2u, 4u, 1000u}) {
        SCOPED_TRACE(chunk);
        // A new object for each size keeps the bytes and the read position of one round out of the
        // next.
        ChunkedStreams streams;
        streams.chunk = chunk;
        ASSERT_TRUE(state->save(plugin, &streams.out));
        // The stream holds exactly the instance's bytes, with no header or length added by the
        // shell.
        EXPECT_EQ(streams.bytes, record->to_save);
        ASSERT_TRUE(state->load(plugin, &streams.in));
        EXPECT_EQ(record->loaded, record->to_save);
    }
    ChunkedStreams truncated;
    // Three bytes and then the end of the stream, which load has to report as a failure.
    truncated.bytes = {1, 2, 3};
    EXPECT_FALSE(state->load(plugin, &truncated.in));
    EXPECT_FALSE(state->load(plugin, nullptr));
    EXPECT_FALSE(state->save(plugin, nullptr));
}

// --- process ------------------------------------------------------------------------------

// One host block: output buffers with a guard after the block's frames, input buffers (or
// none), and the Process the host passes.
struct Block {
    // Extra frames behind each output channel's block; a write that runs over changes them, and
    // guards_intact then returns false.
    static constexpr std::uint32_t guard = 4;
    static constexpr float guard_value = 12345.0f;

    // Outputs start as NaN, so a frame left unwritten fails any comparison with a number.
    // in_channels distinguishes three cases: -1 passes no input port, 0 a port without channels,
    // and a positive number a port with that many. The Process and the buffers point into this
    // object's own members, so a Block must not be copied or moved.
    Block(std::uint32_t out_channels, int in_channels, bool in_place, std::uint32_t frames)
        : out(out_channels, std::vector<float>(frames + guard, std::nanf(""))),
          in(in_channels > 0 ? static_cast<std::size_t>(in_channels) : 0,
             std::vector<float>(frames + guard)) {
        for (auto& channel : out)
            std::fill(channel.begin() + frames, channel.end(), guard_value);
        for (std::size_t c = 0; c < in.size(); ++c) {
            for (std::uint32_t i = 0; i < frames; ++i)
                in[c][i] = input(c, i);
        }
        if (in_place) {
            // Puts the input samples where the NaNs were, since the input pointers set up below
            // lead into the output buffers. Input channels beyond the outputs keep a buffer of
            // their own.
            for (std::size_t c = 0; c < std::min(in.size(), out.size()); ++c) {
                std::copy(in[c].begin(), in[c].begin() + frames, out[c].begin());
            }
        }
        // Pointers are taken once the vectors have their final size; resizing a channel later
        // would leave them dangling.
        for (auto& channel : out)
            out_ptrs.push_back(channel.data());
        for (std::size_t c = 0; c < in.size(); ++c) {
            in_ptrs.push_back(in_place && c < out.size() ? out[c].data() : in[c].data());
        }
        out_buf.data32 = out_ptrs.data();
        out_buf.channel_count = out_channels;
        in_buf.data32 = in_ptrs.data();
        in_buf.channel_count = static_cast<std::uint32_t>(in_ptrs.size());
        process.frames_count = frames;
        process.audio_outputs = &out_buf;
        process.audio_outputs_count = 1;
        // Otherwise the input pointer and count stay null and zero from the value initialisation
        // of `process`.
        if (in_channels >= 0) {
            process.audio_inputs = &in_buf;
            process.audio_inputs_count = 1;
        }
    }
    // Channel 1, frame 10 gives 10 + 5 = 15. Multiples of one half at this size are exact in a
    // float, so the values carry no rounding.
    static float input(std::size_t channel, std::uint32_t frame) {
        return static_cast<float>(channel) * 10.0f + static_cast<float>(frame) * 0.5f;
    }
    [[nodiscard]] bool guards_intact() const {
        for (const auto& channel : out) {
            for (std::size_t i = channel.size() - guard; i < channel.size(); ++i) {
                if (channel[i] != guard_value) return false;
            }
        }
        return true;
    }

    std::vector<std::vector<float>> out, in;
    std::vector<float*> out_ptrs, in_ptrs;
    clap::AudioBuffer out_buf{}, in_buf{};
    clap::Process process{};
};

struct ProcessCase {
    const char* name;
    std::uint32_t out_channels;  // the host's output port
    int in_channels;             // the host's input port; -1: no input port at all
    bool in_place;
    std::uint32_t frames;
    std::size_t expect_channels;  // what the instance is handed
};

void PrintTo(const ProcessCase& c, std::ostream* os) {
    *os << c.name;
}

// Keeps ShellTest's SetUp, so each case meets the same stereo shell and just the host's buffers
// vary.
class ShellProcessTest : public ShellTest, public ::testing::WithParamInterface<ProcessCase> {};

TEST_P(ShellProcessTest, InputReachesTheInstanceAndOnlyTheBlockIsWritten) {
    const ProcessCase& c = GetParam();
    start();
    Block block(c.out_channels, c.in_channels, c.in_place, c.frames);
    {
        // The Block allocates its vectors before this scope opens, so the count covers the process
        // call and not the test's own preparations.
        corvellink::test::CountAllocations allocations;
        EXPECT_EQ(plugin->process(plugin, &block.process), clap::process_continue_if_not_quiet);
        EXPECT_EQ(allocations.count(), 0u);
    }
    EXPECT_EQ(record->processed.load(), 1);
    EXPECT_EQ(record->last_frames.load(), c.frames);
    EXPECT_EQ(record->last_channels.load(), c.expect_channels);
    // Compares the channels the instance was handed; with more_host_channels the third output is
    // therefore left out.
    for (std::size_t ch = 0; ch < c.expect_channels; ++ch) {
        for (std::uint32_t i = 0; i < c.frames; ++i) {
            const bool has_input =
                c.in_channels > 0 && ch < static_cast<std::size_t>(c.in_channels);
            // The instance adds its mark times the channel number, counted from 1, to the input.
            // In fewer_input_channels the second channel has no input and yields 0 plus twice the
            // mark.
            const float expected = (has_input ? Block::input(ch, i) : 0.0f) +
                                   FakeInstance::mark * static_cast<float>(ch + 1);
            ASSERT_EQ(block.out[ch][i], expected) << "channel " << ch << " frame " << i;
        }
    }
    EXPECT_TRUE(block.guards_intact()) << "nothing past frames_count is written";
}

// The expected channel count is the smaller of the host's outputs and the layout's two: 1 for
// fewer_output_channels, 2 for more_host_channels. The lambda turns the case names into test
// names, so they must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ShellBuffers, ShellProcessTest,
    ::testing::Values(ProcessCase{"separate", 2, 2, false, 64, 2},
                      ProcessCase{"in_place", 2, 2, true, 64, 2},
                      ProcessCase{"no_input_port", 2, -1, false, 32, 2},
                      ProcessCase{"input_without_channels", 2, 0, false, 32, 2},
                      ProcessCase{"fewer_input_channels", 2, 1, false, 32, 2},
                      ProcessCase{"fewer_output_channels", 1, 2, false, 32, 1},
                      ProcessCase{"more_host_channels", 3, 3, false, 32, 2},
                      ProcessCase{"zero_frames", 2, 2, false, 0, 2},
                      ProcessCase{"one_frame", 2, 2, false, 1, 2}),
    [](const ::testing::TestParamInfo<ProcessCase>& param) { return param.param.name; });

TEST_F(ShellTest, ProcessOutsideActivationPlaysSilence) {
    // Processed before init, while `after` follows a deactivate. Both start out as NaN, so the
    // zeros found below must have been written by the shell.
    Block before(2, 2, false, 16);
    EXPECT_EQ(plugin->process(plugin, &before.process), clap::process_continue_if_not_quiet);
    ASSERT_TRUE(plugin->init(plugin));
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    plugin->deactivate(plugin);
    Block after(2, 2, false, 16);
    EXPECT_EQ(plugin->process(plugin, &after.process), clap::process_continue_if_not_quiet);
    for (const Block* b : {&before, &after}) {
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::uint32_t i = 0; i < 16; ++i)
                ASSERT_EQ(b->out[c][i], 0.0f);
        }
        EXPECT_TRUE(b->guards_intact());
    }
    EXPECT_EQ(record->processed.load(), 0);
}

TEST_F(ShellTest, BrokenProcessArgumentsDoNoHarm) {
    start();
    // Even with nothing to work on, the answer is the one a good block gets, so the host is not
    // told of an error.
    EXPECT_EQ(plugin->process(plugin, nullptr), clap::process_continue_if_not_quiet);
    EXPECT_EQ(plugin->process(nullptr, nullptr), clap::process_continue_if_not_quiet);

    Block no_outputs(2, 2, false, 16);
    // This block and the next two each break a different link on the way to the output samples:
    // the port pointer, the port count and the channel array.
    no_outputs.process.audio_outputs = nullptr;
    EXPECT_EQ(plugin->process(plugin, &no_outputs.process), clap::process_continue_if_not_quiet);
    Block no_output_count(2, 2, false, 16);
    no_output_count.process.audio_outputs_count = 0;
    EXPECT_EQ(plugin->process(plugin, &no_output_count.process),
              clap::process_continue_if_not_quiet);
    Block no_data(2, 2, false, 16);
    no_data.out_buf.data32 = nullptr;
    EXPECT_EQ(plugin->process(plugin, &no_data.process), clap::process_continue_if_not_quiet);
    Block no_input_data(2, 2, false, 16);
    // The outputs are still usable here, so unlike the three blocks before it this one does reach
    // the instance.
    no_input_data.in_buf.data32 = nullptr;
    EXPECT_EQ(plugin->process(plugin, &no_input_data.process), clap::process_continue_if_not_quiet);
    EXPECT_EQ(record->processed.load(), 1) << "only the block with usable outputs is processed";
    EXPECT_EQ(no_input_data.out[1][3], FakeInstance::mark * 2) << "missing input reads as silence";

    // A null channel among the outputs: the others get silence, the instance is skipped.
    Block hole(2, 2, false, 16);
    // The output buffer points into out_ptrs, so this changes what the host passes even though the
    // Block is already built.
    hole.out_ptrs[0] = nullptr;
    EXPECT_EQ(plugin->process(plugin, &hole.process), clap::process_continue_if_not_quiet);
    EXPECT_EQ(record->processed.load(), 1);
    for (std::uint32_t i = 0; i < 16; ++i)
        ASSERT_EQ(hole.out[1][i], 0.0f);
    EXPECT_TRUE(hole.guards_intact());
}

TEST_F(ShellTest, ResetIsForwardedOnlyWhileActive) {
    // Neither here nor right after init is there an open instance to reset, so both calls end in
    // the shell.
    plugin->reset(plugin);
    ASSERT_TRUE(plugin->init(plugin));
    plugin->reset(plugin);
    EXPECT_EQ(record->resets.load(), 0);
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    plugin->reset(plugin);
    EXPECT_EQ(record->resets.load(), 1);
}

// The audio thread runs blocks without pause while the main thread loads states and
// re-activates: the instance must never see a process call during a lifecycle call, and
// every block must come back either processed or silent.
TEST_F(ShellTest, GateKeepsProcessOutOfLifecycleCalls) {
    start();
    // Stretches the lifecycle calls to 200 µs, which gives the unpaused audio thread time to run
    // into them.
    record->lifecycle_delay = std::chrono::microseconds(200);
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<int> bad_blocks{0};
    std::thread audio([&] {
        Block block(2, 2, false, 64);
        while (!stop.load()) {
            // Refilled before each call: a block that comes back untouched is NaN, unequal to both
            // accepted values, and so counts as bad.
            std::fill_n(block.out[0].data(), 64, std::nanf(""));
            (void)plugin->process(plugin, &block.process);
            // One sample stands for the block: 0 means silence, and an input of 10 * 0.5 = 5 plus
            // the mark means processed.
            const float v = block.out[0][10];
            if (v != 0.0f && v != Block::input(0, 10) + FakeInstance::mark) bad_blocks.fetch_add(1);
            blocks.fetch_add(1);
        }
    });
    const auto* state = ext<clap::PluginState>(clap::ext_state);
    for (int round = 0; round < 100; ++round) {
        ChunkedStreams streams;
        streams.bytes = record->to_save;
        streams.chunk = 4;
        ASSERT_TRUE(state->load(plugin, &streams.in));
        // Ten of the hundred rounds also close and reopen the instance, so the gate is tried
        // against deactivate and activate as well as against loads.
        if (round % 10 == 0) {
            plugin->deactivate(plugin);
            ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
            ASSERT_TRUE(plugin->start_processing(plugin));
        }
    }
    stop = true;
    audio.join();
    // Shows that the audio thread ran at all; without that the two zeros below would prove
    // nothing.
    EXPECT_GT(blocks.load(), 0);
    EXPECT_EQ(bad_blocks.load(), 0);
    EXPECT_EQ(record->overlaps.load(), 0);
}

// A load that only refreshes settings must not cost the stream a block: every block played
// while such loads run is processed, none silent. One that may reopen the instance still
// keeps the process call out.
TEST_F(ShellTest, LoadsThatKeepTheInstanceRunningLetProcessThrough) {
    start();
    // At 2 ms a load lasts long enough for blocks that are kept out to show up as silence.
    record->lifecycle_delay = std::chrono::microseconds(2000);
    const auto* state = ext<clap::PluginState>(clap::ext_state);
    for (const bool reopens : {false, true}) {
        SCOPED_TRACE(reopens);
        record->load_reopens = reopens;
        // The record serves both passes, and the first lets process run during a load, so the
        // second has to start from zero.
        record->overlaps = 0;
        std::atomic<bool> stop{false};
        std::atomic<int> silent{0};
        std::atomic<int> processed{0};
        std::thread audio([&] {
            Block block(2, 2, false, 64);
            while (!stop.load()) {
                (void)plugin->process(plugin, &block.process);
                if (block.out[0][10] == 0.0f) {
                    silent.fetch_add(1);
                } else {
                    processed.fetch_add(1);
                }
            }
        });
        for (int round = 0; round < 20; ++round) {
            ChunkedStreams streams;
            streams.bytes = record->to_save;
            ASSERT_TRUE(state->load(plugin, &streams.in));
            // The pause leaves room between loads, so blocks can get processed even in the pass
            // where a load keeps them out.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop = true;
        audio.join();
        EXPECT_GT(processed.load(), 0);
        if (reopens) {
            EXPECT_GT(silent.load(), 0) << "20 loads of 2 ms each, and no block kept out";
            EXPECT_EQ(record->overlaps.load(), 0);
        } else {
            // Overlaps are not checked here, because a process call running during the load is
            // just what this pass wants.
            EXPECT_EQ(silent.load(), 0);
        }
    }
}

// With a thread-check the host says which thread a call came from. Strict builds refuse
// calls from the wrong thread and tell the host's log; other builds never ask, so the same
// calls go through and nothing is logged or counted.
TEST_F(ShellTest, WrongThreadIsRefusedOnlyInStrictBuilds) {
    ASSERT_TRUE(plugin->init(plugin));
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    // Done while the thread answer is still right, so the activate below is the first call to come
    // from the wrong thread.
    plugin->deactivate(plugin);
    fake_host.main_answer = false;
    EXPECT_EQ(plugin->activate(plugin, 48000, 1, 256), !strict_clap);
    // The first activation made one entry; a second appears only where the call from the wrong
    // thread went through.
    EXPECT_EQ(record->initialized.size(), strict_clap ? 1u : 2u);
    EXPECT_EQ(fake_host.host_log().empty(), !strict_clap) << "only strict builds tell the host";
    fake_host.main_answer = true;
    // Where the wrong-thread activation went through, the shell is active and has to be taken
    // back; a strict build is still merely initialised. Both then activate from the same state.
    if (shell->state() == State::active) plugin->deactivate(plugin);
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    fake_host.audio_answer = false;
    EXPECT_EQ(plugin->start_processing(plugin), !strict_clap);
    fake_host.audio_answer = true;
    // Still active only where the start was refused, so from here both kinds of build are
    // processing.
    if (shell->state() == State::active) {
        ASSERT_TRUE(plugin->start_processing(plugin));
    }

    // A block from the wrong thread is still played (the audio thread never fails a block)
    // but strict builds count it.
    fake_host.audio_answer = false;
    // Read here because the strict refusals above may have been counted already; what matters is
    // the change this one block makes.
    const auto before = shell->contract_violations();
    Block block(2, 2, false, 8);
    (void)plugin->process(plugin, &block.process);
    EXPECT_EQ(shell->contract_violations(), before + (strict_clap ? 1u : 0u));
    fake_host.audio_answer = true;  // so that the teardown's stop_processing is accepted
}

// A call in the wrong state is refused and counted in every build; the host's log hears of
// it only in strict builds, which release packages are not.
TEST_F(ShellTest, WrongStateIsLoggedToTheHostOnlyInStrictBuilds) {
    ASSERT_TRUE(plugin->init(plugin));
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 256));
    EXPECT_FALSE(plugin->activate(plugin, 48000, 1, 256)) << "activate while active";
    EXPECT_EQ(shell->contract_violations(), 1u);
    EXPECT_EQ(fake_host.host_log().empty(), !strict_clap) << "only strict builds tell the host";
}

}  // namespace
}  // namespace corvellink::plugin::test
