// The VST3 adapter over a scripted CLAP library: how VST3 calls become CLAP calls (buffers,
// activation, processing, state, editor and its run loop), the ids it derives, and the
// parts of its own it needs (SHA-1, UTF-16).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "alloc_counter.hpp"
#include "audio_block.hpp"
#include "corvellink_plugin/clap/ext/host_support.hpp"
#include "corvellink_plugin/clap/ext/latency.hpp"
#include "corvellink_plugin/clap/ext/render.hpp"
#include "corvellink_plugin/vst3/component.hpp"
#include "corvellink_plugin/vst3/controller.hpp"
#include "corvellink_plugin/vst3/processor.hpp"
#include "corvellink_plugin/vst3/view.hpp"
#include "fake_clap.hpp"
#include "vst3/class_id.hpp"
#include "vst3/factory.hpp"
#include "vst3/module.hpp"
#include "vst3/text.hpp"
#include "vst3_host_objects.hpp"
#include "vst3_ref.hpp"

namespace {

namespace abi = corvellink::vst3;
namespace adapter = corvellink::plugin::vst3;
using namespace std::chrono_literals;
namespace host = corvellink::host;
using corvellink::vst3_host::AudioBlock;
using corvellink::vst3_host::ComponentHandler;
using corvellink::vst3_host::query;
using corvellink::vst3_host::Ref;
using corvellink::vst3_host::serve;
using corvellink::vst3_test::fake_entry;
using corvellink::vst3_test::fake_record;

// Two lower-case digits a byte, the form of the digests below: 0xda, 0x39 gives "da39". `two`
// holds both digits and the terminator.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// Padding adds one byte and an 8-byte length, so 55 bytes are the most that fit one 64-byte block
// (55 + 1 + 8 = 64). The million bytes fill exactly 15625 blocks, which leaves the padding a block
// of its own.
TEST(Sha1, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // 56 bytes: the padding needs a second block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        const adapter::Sha1Digest d = adapter::sha1(c.input);
        // The message shows at most 20 characters of the input, so a failure of the longest case
        // stays readable.
        EXPECT_EQ(hex(d.data(), d.size()), c.digest) << c.input.substr(0, 20);
    }
    // Fed in pieces, the same digest.
    adapter::Sha1 pieces;
    // Neither these 32 bytes nor the 24 that follow fill a block, so the digest comes out right
    // only if the first piece is kept until the second arrives.
    pieces.update("abcdbcdecdefdefgefghfghighijhijk");
    pieces.update("ijkljklmklmnlmnomnopnopq");
    const adapter::Sha1Digest d = pieces.finish();
    EXPECT_EQ(hex(d.data(), d.size()), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

// Hosts find a saved plug-in again by its class id, so the id must depend on the CLAP id alone:
// the same text gives the same id, another text another one.
TEST(ClassId, NameBasedVersion5Uuid) {
    const abi::Uid a = adapter::class_id("com.corvel.corvellink");
    const abi::Uid b = adapter::class_id("com.corvel.corvellink-mono");
    EXPECT_EQ(a, adapter::class_id("com.corvel.corvellink"));
    EXPECT_NE(a, b);
    for (const abi::Uid& id : {a, b}) {
        // The version is the high half of byte 6 and the variant the top two bits of byte 8: 0x5a
        // >> 4 is 5, and 0xa3 & 0xc0 is 0x80. The casts keep a byte of 0x80 or more from turning
        // negative.
        EXPECT_EQ(static_cast<unsigned char>(id[6]) >> 4, 5U);
        EXPECT_EQ(static_cast<unsigned char>(id[8]) & 0xC0U, 0x80U);
    }
}

// Valid text must convert exactly, and in each malformed case the bad bytes must become a single
// U+FFFD, with the letters around them kept. Null counts as empty text.
TEST(Text, Utf8ToUtf16) {
    struct Case {
        const char* utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"Corvel Link 4ch", u"Corvel Link 4ch"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x8E\xB5", u"\U0001F3B5"},  // outside the basic plane: a surrogate pair
        {"a\xFF"
         "b",
         u"a\uFFFD"
         "b"},                        // an invalid byte
        {"\xC3", u"\uFFFD"},          // cut short
        {"\xC0\xAF", u"\uFFFD"},      // an overlong form
        {"\xED\xA0\x80", u"\uFFFD"},  // an encoded surrogate
        {nullptr, u""},
    };
    for (const Case& c : cases) {
        abi::Char16 field[16];
        // The filler makes it visible if copy_text leaves the terminator or the last unit
        // unwritten; both must be null even after a text of one letter.
        std::fill(std::begin(field), std::end(field), u'#');
        adapter::copy_text(field, c.utf8);
        EXPECT_EQ(std::u16string(field), c.utf16) << (c.utf8 != nullptr ? c.utf8 : "null");
        EXPECT_EQ(field[15], u'\0');
    }
    // A pair that does not fit whole is left out rather than cut in half.
    abi::Char16 small[3];
    // Three units hold two and the terminator: 'a' takes one, and the pair would need two where
    // one is left.
    adapter::copy_text(small, "a\xF0\x9F\x8E\xB5");
    EXPECT_EQ(std::u16string(small), u"a");
    char narrow[4];
    // The char form cuts in the same way: four bytes hold "abc" and the terminator.
    adapter::copy_text(narrow, "abcdef");
    EXPECT_STREQ(narrow, "abc");
}

// The module entered once for the whole binary, as a host does.
class AdapterTest : public ::testing::Test {
  protected:
    // Holds one module entry for as long as the suite runs. A test that gives this entry up has to
    // take it again before it ends.
    static void SetUpTestSuite() { ASSERT_TRUE(adapter::module_entry(fake_entry(), "/fake")); }
    static void TearDownTestSuite() { EXPECT_TRUE(adapter::module_exit(fake_entry())); }
    void SetUp() override {
        // adopt takes over the reference that module_factory() hands out, so the Ref releases it
        // without adding one of its own.
        factory_ = Ref<abi::IPluginFactory>::adopt(adapter::module_factory(fake_entry(), "/fake"));
        ASSERT_TRUE(factory_);
        // The record is shared by the whole binary. It is cleared last, so that fetching the
        // factory does not show in a test's counts.
        fake_record().reset_counts();
    }

    // Makes an instance through the factory, by the class id derived from the CLAP id, as a host
    // would. The result is empty when the factory refuses, so callers that expect success have to
    // check it.
    Ref<abi::IComponent> create(const char* clap_id) {
        const abi::Uid cid = adapter::class_id(clap_id);
        void* object = nullptr;
        if (factory_->create_instance(cid.data(), abi::IComponent::uid.data(), &object) !=
            abi::result_ok) {
            return {};
        }
        return Ref<abi::IComponent>::adopt(static_cast<abi::IComponent*>(object));
    }

    // Set up, activated and processing.
    static void start(abi::IComponent* c, abi::IAudioProcessor* p, std::int32_t max_block,
                      double rate = 48000.0, std::int32_t mode = abi::mode_realtime) {
        abi::ProcessSetup setup{mode, abi::sample_32, max_block, rate};
        // VST3 wants this order: set up while inactive, then activate, then start processing. A
        // failed ASSERT leaves this helper but not the calling test, which goes on with whatever
        // state was reached.
        ASSERT_EQ(p->setup_processing(setup), abi::result_ok);
        ASSERT_EQ(c->set_active(1), abi::result_ok);
        ASSERT_EQ(p->set_processing(1), abi::result_ok);
    }

    Ref<abi::IPluginFactory> factory_;
};

// Works with differences from the counts read at the start, because the suite's own entry has
// already initialised the CLAP entry once.
TEST_F(AdapterTest, ModuleEntryAndExitAreCounted) {
    auto& r = fake_record();
    const int inits = r.inits;
    const int deinits = r.deinits;
    const std::uint32_t entered = adapter::module_entries();
    ASSERT_TRUE(adapter::module_entry(fake_entry(), "/fake"));
    EXPECT_EQ(adapter::module_entries(), entered + 1);
    EXPECT_EQ(r.inits, inits) << "the CLAP entry is initialised once";
    ASSERT_TRUE(adapter::module_exit(fake_entry()));
    EXPECT_EQ(r.deinits, deinits) << "an exit that is not the last ends nothing";

    // The suite's own entry is the last: its exit ends the CLAP entry; one more is refused.
    ASSERT_TRUE(adapter::module_exit(fake_entry()));
    EXPECT_EQ(r.deinits, deinits + 1);
    EXPECT_FALSE(adapter::module_exit(fake_entry()));
    // Takes the suite's entry again, so that later tests and the suite's final exit still find one
    // open.
    ASSERT_TRUE(adapter::module_entry(fake_entry(), "/fake"));
    EXPECT_EQ(r.inits, inits + 1);
}

TEST_F(AdapterTest, ClassesComeFromTheClapDescriptors) {
    auto f3 = query<abi::IPluginFactory3>(factory_.get());
    ASSERT_TRUE(f3);
    // One more than the five compared below, which must come first and in this order, at indexes 0
    // to 4.
    ASSERT_EQ(f3->count_classes(), 6);
    const char* ids[] = {"test.fake-1", "test.fake-2", "test.fake-4", "test.fake-8",
                         "test.fake-16"};
    const char* names[] = {"Fake 1", "Fake 2", "Fake 4", "Fake 8", "Fake 16"};
    for (std::int32_t i = 0; i < 5; ++i) {
        abi::PClassInfo2 info{};
        ASSERT_EQ(f3->get_class_info2(i, &info), abi::result_ok);
        const abi::Uid cid = adapter::class_id(ids[i]);
        // A cid is 16 raw bytes without a terminator and may contain zeros, so it is compared as
        // memory and not as a string.
        EXPECT_EQ(std::memcmp(info.cid, cid.data(), 16), 0);
        EXPECT_STREQ(info.name, names[i]);
        EXPECT_STREQ(info.vendor, "Fake Vendor");
        EXPECT_STREQ(info.version, "1.2.3");
        EXPECT_STREQ(info.category, "Audio Module Class");
        EXPECT_STREQ(info.sub_categories, "Fx|Tools");
    }
    abi::PFactoryInfo fi{};
    ASSERT_EQ(f3->get_factory_info(&fi), abi::result_ok);
    EXPECT_STREQ(fi.vendor, "Fake Vendor");
    EXPECT_STREQ(fi.url, "https://fake.invalid");
}

TEST_F(AdapterTest, PortsOfOtherShapesAreRefused) {
    const abi::Uid cid = adapter::class_id("test.fake-bad");
    // Starts as a non-null value, so the check for null below holds only if the refusal itself
    // clears the pointer.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_NE(factory_->create_instance(cid.data(), abi::IComponent::uid.data(), &object),
              abi::result_ok);
    EXPECT_EQ(object, nullptr);
    // One instance is made even though the call fails: the refusal comes after its creation, and
    // the adapter then has to destroy it.
    EXPECT_EQ(fake_record().created, 1);
    EXPECT_EQ(fake_record().destroyed, 1) << "the refused instance is destroyed";
}

TEST_F(AdapterTest, BuffersMapInPlaceAndLongBlocksGoInPieces) {
    for (const std::int32_t width : {1, 2, 4, 8, 16}) {
        SCOPED_TRACE(width);
        // Cleared for each width, because the frame total and the largest piece would otherwise
        // carry over from the width before.
        fake_record().reset_counts();
        auto c = create(("test.fake-" + std::to_string(width)).c_str());
        ASSERT_TRUE(c);
        auto p = query<abi::IAudioProcessor>(c.get());
        start(c.get(), p.get(), 64);
        EXPECT_EQ(fake_record().max_frames, 64U);
        EXPECT_EQ(fake_record().rate, 48000.0);

        AudioBlock block(width, 200);
        // A silent input: channel c carries c, so only channel 0 is silent.
        ASSERT_EQ(p->process(block.prepare(200)), abi::result_ok);
        ASSERT_TRUE(block.outputs_finite(200));
        for (std::int32_t ch = 0; ch < width; ++ch) {
            // Sample 199 is in the last, short piece, at its index 7 (199 - 192). It is right only
            // if the channel pointers moved on by the length of the pieces before it.
            EXPECT_EQ(block.output(static_cast<std::size_t>(ch))[199], static_cast<float>(ch));
        }
        // One bit a channel, bit 0 for channel 0. The flags describe the whole block of 200,
        // although the instance saw it in pieces.
        EXPECT_EQ(block.silence_flags(), 1U);
        // With at most 64 frames a call, 200 go in as 64 + 64 + 64 + 8: the largest piece is 64,
        // and the pieces add up to 200 with none lost or repeated.
        EXPECT_EQ(fake_record().largest_piece.load(), 64U);
        EXPECT_EQ(fake_record().frames.load(), 200U);

        // The host's input reaches the instance.
        ASSERT_EQ(p->process(block.prepare(200, 0.5f)), abi::result_ok);
        EXPECT_EQ(block.output(0)[0], 0.5f);
        EXPECT_EQ(block.output(0)[199], 0.5f);
        // Channel 0 now carries 0.5, so the bit set by the previous block must not stay.
        EXPECT_EQ(block.silence_flags(), 0U);

        EXPECT_EQ(p->set_processing(0), abi::result_ok);
        EXPECT_EQ(c->set_active(0), abi::result_ok);
    }
}

// Whatever the host leaves out, process() must answer result_ok for 32-bit data and leave no
// output sample unwritten that it can reach.
TEST_F(AdapterTest, ProcessEdgeCasesLeaveNoUnwrittenOutput) {
    auto c = create("test.fake-2");
    auto p = query<abi::IAudioProcessor>(c.get());
    AudioBlock block(2, 32);

    // Before activation: silence, every flag set, the instance not called.
    ASSERT_EQ(p->process(block.prepare(32, 0.25f)), abi::result_ok);
    EXPECT_TRUE(block.outputs_finite(32));
    // Both channels are silent, so bits 0 and 1 are set: 0b11 is 3.
    EXPECT_EQ(block.silence_flags(), 3U);
    EXPECT_EQ(fake_record().frames.load(), 0U);

    start(c.get(), p.get(), 32);
    // Each case spoils one field of a well-formed block. Missing samples or outputs keep the
    // instance from being called, whereas a missing input or context does not.
    struct Case {
        const char* what;
        void (*spoil)(abi::ProcessData&);
        bool instance_runs;
    };
    const Case cases[] = {
        {"no samples", [](abi::ProcessData& d) { d.num_samples = 0; }, false},
        {"no output buses", [](abi::ProcessData& d) { d.num_outputs = 0; }, false},
        {"null outputs", [](abi::ProcessData& d) { d.outputs = nullptr; }, false},
        {"null channel list", [](abi::ProcessData& d) { d.outputs[0].channels32 = nullptr; },
         false},
        {"no inputs", [](abi::ProcessData& d) { d.num_inputs = 0; }, true},
        {"null inputs", [](abi::ProcessData& d) { d.inputs = nullptr; }, true},
        {"null input channels", [](abi::ProcessData& d) { d.inputs[0].channels32 = nullptr; },
         true},
        {"null context", [](abi::ProcessData& d) { d.process_context = nullptr; }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The frame count is how the test sees whether the instance ran, so it goes back to zero
        // before each case.
        fake_record().frames.store(0);
        // A new block for each case, as spoil writes into the block's own structures and the
        // damage would otherwise reach the next case.
        AudioBlock fresh(2, 32);
        abi::ProcessData& d = fresh.prepare(32);
        k.spoil(d);
        EXPECT_EQ(p->process(d), abi::result_ok);
        EXPECT_EQ(fake_record().frames.load() > 0, k.instance_runs);
        // In the other cases there are no samples or no output the adapter could reach, so there
        // is nothing to check in the buffers.
        if (k.instance_runs) {
            EXPECT_TRUE(fresh.outputs_finite(32));
            // Over a silent input channel 1 carries 1, so any other value would mean that
            // something else was taken for input.
            EXPECT_EQ(fresh.output(1)[31], 1.0f) << "the input counts as silence";
        }
    }

    // More output channels than the instance has: the rest is silent.
    AudioBlock wide(2, 16, 3);
    ASSERT_EQ(p->process(wide.prepare(16)), abi::result_ok);
    EXPECT_TRUE(wide.outputs_finite(16));
    // Channel 0 carries zeros, channel 1 carries 1, and channel 2 lies beyond the instance's two
    // and is filled with zeros: bits 0 and 2.
    EXPECT_EQ(wide.silence_flags(), 0b101U);

    // 64-bit buffers were never agreed to: zeros, and the call is refused.
    std::vector<double> d0(16, std::nan("")), d1(16, std::nan(""));
    double* doubles[] = {d0.data(), d1.data()};
    abi::AudioBusBuffers out64{};
    out64.num_channels = 2;
    out64.channels64 = doubles;
    abi::ProcessData data64{};
    data64.symbolic_sample_size = abi::sample_64;
    data64.num_samples = 16;
    data64.num_outputs = 1;
    data64.outputs = &out64;
    EXPECT_EQ(p->process(data64), abi::result_false);
    // Both buffers began as NaN, which equals nothing, so these checks pass only if zeros were
    // really written. A refused call still must not leave the host with stale samples.
    EXPECT_EQ(d0[15], 0.0);
    EXPECT_EQ(d1[0], 0.0);
    EXPECT_EQ(out64.silence_flags, 3U);
}

TEST_F(AdapterTest, ActivationCarriesRateBlockAndMode) {
    auto c = create("test.fake-4");
    auto p = query<abi::IAudioProcessor>(c.get());
    auto& r = fake_record();

    abi::ProcessSetup wrong{abi::mode_realtime, abi::sample_64, 512, 48000.0};
    // The setup differs from an acceptable one in its sample size alone, so the refusal must agree
    // with what can_process_sample_size() answers next.
    EXPECT_EQ(p->setup_processing(wrong), abi::result_false);
    EXPECT_EQ(p->can_process_sample_size(abi::sample_64), abi::result_false);
    EXPECT_EQ(p->can_process_sample_size(abi::sample_32), abi::result_ok);

    // Neither a block size rounded to a power of two nor a rate cut to a whole number would pass
    // the checks that follow.
    start(c.get(), p.get(), 333, 44100.5, abi::mode_offline);
    EXPECT_EQ(r.render_mode, corvellink::clap::render_offline);
    EXPECT_EQ(r.rate, 44100.5);
    EXPECT_EQ(r.max_frames, 333U);
    EXPECT_EQ(r.starts, 1);
    // Deactivating while processing ends processing first.
    EXPECT_EQ(c->set_active(0), abi::result_ok);
    EXPECT_EQ(r.stops, 1);
    EXPECT_EQ(r.deactivations, 1);

    // CLAP's render extension knows realtime and offline, so prefetch has to land on one of them.
    // The component is inactive here, which is when a new setup is allowed, and the mode must not
    // stay offline from the last activation.
    abi::ProcessSetup realtime{abi::mode_prefetch, abi::sample_32, 128, 96000.0};
    ASSERT_EQ(p->setup_processing(realtime), abi::result_ok);
    ASSERT_EQ(c->set_active(1), abi::result_ok);
    EXPECT_EQ(r.render_mode, corvellink::clap::render_realtime);
    // A host that never calls set_processing still gets the instance processing.
    AudioBlock block(4, 8);
    ASSERT_EQ(p->process(block.prepare(8)), abi::result_ok);
    // Nobody called set_processing after this activation, so the second start came from process()
    // itself.
    EXPECT_EQ(r.starts, 2);
    EXPECT_FALSE(r.process_inactive.load());
    EXPECT_EQ(c->set_active(0), abi::result_ok);
    // A start made by process() is paired as well: two starts, two stops.
    EXPECT_EQ(r.stops, 2);
}

TEST_F(AdapterTest, ProcessFromAnotherThreadIsTheAudioThreadAndAllocatesNothing) {
    auto c = create("test.fake-16");
    auto p = query<abi::IAudioProcessor>(c.get());
    start(c.get(), p.get(), 256);
    AudioBlock block(16, 1024);
    // Begins at a value that fails the check, so a thread that never stored its count cannot pass.
    std::size_t allocations = 99;
    std::thread audio([&] {
        (void)p->process(block.prepare(256));  // warm
        // Prepared before the counter exists, so the block's own setup is not counted. With a
        // limit of 256, each of the 50 calls covers four pieces.
        block.prepare(1024);
        corvellink::test::CountAllocations count;
        for (int i = 0; i < 50; ++i)
            (void)p->process(block.data);
        allocations = count.count();
    });
    // `allocations` is a plain variable written by the other thread, so it may be read only after
    // the join.
    audio.join();
    EXPECT_EQ(allocations, 0U);
    EXPECT_TRUE(fake_record().audio_thread_seen_as_audio.load());
    EXPECT_FALSE(fake_record().audio_thread_seen_as_main.load());

    // Outside the audio calls this thread is the main thread.
    const corvellink::clap::Host* host = corvellink::vst3_test::fake_last_host();
    const auto* check = static_cast<const corvellink::clap::HostThreadCheck*>(
        host->get_extension(host, corvellink::clap::ext_thread_check));
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(check->is_main_thread(host));
    EXPECT_FALSE(check->is_audio_thread(host));
}

TEST_F(AdapterTest, StateGoesThroughShortReadsAndWrites) {
    auto c = create("test.fake-2");
    auto& r = fake_record();
    host::Violations violations;
    host::HostStream out(violations, 3);
    ASSERT_EQ(c->get_state(&out), abi::result_ok);
    EXPECT_EQ(out.bytes(), r.state);
    // Several calls for one state show that it went out in pieces, and the comparison above shows
    // that the pieces joined up without a gap.
    EXPECT_GE(out.calls(), 4U);

    // A copy, so that the comparison after loading does not depend on what set_state does to the
    // record.
    const std::vector<std::uint8_t> state = r.state;
    host::HostStream in(violations, state, 2);
    ASSERT_EQ(c->set_state(&in), abi::result_ok);
    EXPECT_EQ(r.loaded, state);
    // Loading must go on to the end of the stream and not take the first short read for all there
    // is.
    EXPECT_EQ(in.position(), state.size());

    const std::vector<std::uint8_t> three{0, 1, 2};
    host::HostStream corrupt(violations, three, 2);
    // The instance does not accept these three bytes, and its refusal must reach the host as
    // result_false.
    EXPECT_EQ(c->set_state(&corrupt), abi::result_false);
    host::HostStream failing(violations, 3, 5);
    // A stream that fails while the state is written must not be reported as a saved state.
    EXPECT_EQ(c->get_state(&failing), abi::result_false);
    EXPECT_EQ(c->set_state(nullptr), abi::invalid_argument);

    // The controller has no state of its own.
    auto e = query<abi::IEditController>(c.get());
    host::HostStream empty(violations);
    EXPECT_EQ(e->get_state(&empty), abi::result_ok);
    EXPECT_TRUE(empty.bytes().empty());
    // `in` is already at its end, so both calls have to succeed without finding any bytes to read.
    EXPECT_EQ(e->set_state(&in), abi::result_ok);
    EXPECT_EQ(e->set_component_state(&in), abi::result_ok);
    // Each stream must be back at the test's own single reference, after the failed calls as well
    // as the successful ones.
    for (host::HostStream* s : {&out, &in, &corrupt, &failing, &empty}) {
        EXPECT_EQ(s->refs().count(), 1U);
        EXPECT_FALSE(s->misused());
    }
    EXPECT_TRUE(violations.empty()) << violations.describe();
}

TEST_F(AdapterTest, LatencyChangeRestartsTheComponentAndHostObjectsAreGivenBack) {
    host::Violations violations;
    host::HostApplication app(violations);
    ComponentHandler handler;
    {
        auto c = create("test.fake-1");
        auto e = query<abi::IEditController>(c.get());
        ASSERT_EQ(c->initialize(&app), abi::result_ok);
        ASSERT_EQ(e->set_component_handler(&handler), abi::result_ok);
        const corvellink::clap::Host* host = corvellink::vst3_test::fake_last_host();
        const auto* latency = static_cast<const corvellink::clap::HostLatency*>(
            host->get_extension(host, corvellink::clap::ext_latency));
        ASSERT_NE(latency, nullptr);
        // Called through the CLAP host record, the way an instance reports a new latency; the
        // adapter has to turn it into a VST3 restart.
        latency->changed(host);
        EXPECT_EQ(handler.restarts, std::vector<std::int32_t>{abi::restart_latency_changed});

        // A request for the main thread is served at the next main-thread call.
        host->request_callback(host);
        // CLAP allows this request from any thread, so the adapter may only note it. Running it at
        // once could put main-thread work on the caller's thread.
        EXPECT_EQ(fake_record().main_thread_callbacks, 0);
        (void)c->set_active(0);
        // set_active(0) is a main-thread call, so it delivers the pending request although the
        // component was not active.
        EXPECT_EQ(fake_record().main_thread_callbacks, 1);
        EXPECT_EQ(c->terminate(), abi::result_ok);
        EXPECT_EQ(handler.refs(), 1U) << "terminate gives the handler back";
    }
    // Counted after the component has gone with the inner scope, so a reference it had kept would
    // show here as 2.
    EXPECT_EQ(app.refs().count(), 1U);
    EXPECT_EQ(handler.over_released(), 0U);
    EXPECT_TRUE(violations.empty()) << violations.describe();
}

TEST_F(AdapterTest, LifecycleCyclesAndTheLastReleaseFrees) {
    auto& r = fake_record();
    auto c = create("test.fake-8");
    auto p = query<abi::IAudioProcessor>(c.get());
    auto e = query<abi::IEditController>(c.get());
    for (int cycle = 0; cycle < 3; ++cycle) {
        // Initialised as component and again as controller, ended twice.
        ASSERT_EQ(c->initialize(nullptr), abi::result_ok);
        // Both interfaces belong to one object, so the calls add up: two initialises allow two
        // terminates, and the first of those must not end the object for the other interface.
        ASSERT_EQ(e->initialize(nullptr), abi::result_ok);
        start(c.get(), p.get(), 64);
        AudioBlock block(8, 64);
        ASSERT_EQ(p->process(block.prepare(64)), abi::result_ok);
        ASSERT_EQ(p->set_processing(0), abi::result_ok);
        ASSERT_EQ(c->set_active(0), abi::result_ok);
        ASSERT_EQ(e->terminate(), abi::result_ok);
        ASSERT_EQ(c->terminate(), abi::result_ok);
    }
    // Each cycle made two initialises and two terminates, so none is left to match this one.
    EXPECT_EQ(c->terminate(), abi::result_false) << "one terminate too many";
    // One activation for each of the three cycles, although initialize ran six times.
    EXPECT_EQ(r.activations, 3);
    EXPECT_EQ(r.deactivations, 3);
    EXPECT_EQ(r.starts, 3);
    EXPECT_EQ(r.stops, 3);

    // Terminating an active object deactivates it.
    ASSERT_EQ(c->initialize(nullptr), abi::result_ok);
    start(c.get(), p.get(), 64);
    ASSERT_EQ(c->terminate(), abi::result_ok);
    // Three from the cycles and one made by terminate itself.
    EXPECT_EQ(r.deactivations, 4);

    p.reset();
    e.reset();
    // p and e were references to the same object as c, so the instance has to stay alive until c
    // lets go too.
    EXPECT_EQ(r.destroyed, 0);
    c.reset();
    EXPECT_EQ(r.destroyed, 1);
}

TEST_F(AdapterTest, ViewRunsTheEditorOnTheHostRunLoop) {
    auto c = create("test.fake-2");
    auto e = query<abi::IEditController>(c.get());
    auto& r = fake_record();
    EXPECT_EQ(e->create_view("other"), nullptr);
    host::Violations violations;
    host::RunLoop run_loop(violations);
    host::PlugFrame frame(violations, &run_loop);
    // A turn of the loop after every timer's time has come.
    const auto run_once = [&] { serve(run_loop, host::RunLoop::Clock::now() + 1h); };
    {
        auto view = Ref<abi::IPlugView>::adopt(e->create_view(abi::view_type_editor));
        ASSERT_TRUE(view);
        // Asked while the first view is still held. Another is granted once that one has been
        // released, as happens further down.
        EXPECT_EQ(e->create_view(abi::view_type_editor), nullptr) << "one view at a time";
        EXPECT_EQ(view->is_platform_type_supported(abi::platform_x11_embed), abi::result_ok);
        EXPECT_EQ(view->is_platform_type_supported("HWND"), abi::result_false);
        abi::ViewRect size{};
        ASSERT_EQ(view->get_size(&size), abi::result_ok);
        EXPECT_EQ(size.right - size.left, 380);
        EXPECT_EQ(size.bottom - size.top, 244);
        auto scale = query<abi::IPlugViewContentScaleSupport>(view.get());
        ASSERT_TRUE(scale);
        ASSERT_EQ(scale->set_content_scale_factor(2.0f), abi::result_ok);
        ASSERT_EQ(view->get_size(&size), abi::result_ok);
        // The size is given in scaled pixels: 380 * 2.0 = 760.
        EXPECT_EQ(size.right, 760);

        // The same view is attached twice, since removed() must leave it fit for another window.
        // The editor's counts run on and are compared with cycle + 1, while the timer and
        // descriptor calls are reset in each cycle.
        for (int cycle = 0; cycle < 2; ++cycle) {
            // The frame comes before attached(), because the run loop is reached through it and
            // the editor registers its timer and descriptor while it is being attached.
            ASSERT_EQ(view->set_frame(&frame), abi::result_ok);
            // On X11 the pointer argument carries the window's id as a number and is not an
            // address.
            ASSERT_EQ(view->attached(reinterpret_cast<void*>(std::uintptr_t{0x2a0001}),
                                     abi::platform_x11_embed),
                      abi::result_ok);
            EXPECT_EQ(r.parent, 0x2a0001U);
            EXPECT_EQ(r.shown, cycle + 1);
            ASSERT_TRUE(r.timer_granted);
            ASSERT_TRUE(r.fd_granted);
            EXPECT_EQ(run_loop.timer_count(), 1U);
            EXPECT_EQ(run_loop.fds().size(), 1U);
            run_once();
            // The turn is served as if an hour had passed, so the timer is due without any
            // sleeping, and it still fires once and not once for each period in that hour.
            EXPECT_EQ(r.timer_calls, 1);
            EXPECT_EQ(r.fd_calls, 0) << "nothing to read yet";
            const char byte = 1;
            // One byte makes the editor's descriptor readable, so the next turn must call it once.
            ASSERT_EQ(::write(r.fd_write, &byte, 1), 1);
            run_once();
            EXPECT_EQ(r.fd_calls, 1);
            r.timer_calls = 0;
            r.fd_calls = 0;

            ASSERT_EQ(view->removed(), abi::result_ok);
            EXPECT_EQ(r.hidden, cycle + 1);
            EXPECT_EQ(r.gui_destroyed, cycle + 1);
            // Checked while the frame is still set: removed() itself must take the timer and the
            // descriptor off the loop, without waiting for set_frame(nullptr).
            EXPECT_EQ(run_loop.registrations(), 0U);
            ASSERT_EQ(view->set_frame(nullptr), abi::result_ok);
            // The view is still alive at this point, so it is the cleared frame, and not the
            // view's end, that gives the references back.
            EXPECT_EQ(frame.refs().count(), 1U);
            EXPECT_EQ(run_loop.refs().count(), 1U);
        }
    }

    // Without a run loop the editor gets no timer and drives itself.
    host::PlugFrame bare(violations, nullptr);
    auto view = Ref<abi::IPlugView>::adopt(e->create_view(abi::view_type_editor));
    ASSERT_TRUE(view);
    ASSERT_EQ(view->set_frame(&bare), abi::result_ok);
    ASSERT_EQ(view->attached(reinterpret_cast<void*>(std::uintptr_t{7}), abi::platform_x11_embed),
              abi::result_ok);
    // Attaching succeeded all the same: a missing run loop denies the timer but does not fail the
    // view.
    EXPECT_FALSE(r.timer_granted);
    // Released without removed: the editor still goes, and with it the frame's reference.
    const int destroyed = r.gui_destroyed;
    view.reset();
    EXPECT_EQ(r.gui_destroyed, destroyed + 1);
    // Neither removed() nor set_frame(nullptr) was called, so the last release alone has to give
    // the frame back.
    EXPECT_EQ(bare.refs().count(), 1U);
    EXPECT_TRUE(violations.empty()) << violations.describe();
}

}  // namespace
