// The built bundle as a VST3 host sees it: the library inside corvellink.vst3 opened with
// dlopen, module entry, the factory, its classes and instances, driven by a strict host
// (short-read streams, NaN-filled outputs, reference counts that must balance). The CLAP
// face of the same library is reached through its own entry for the state round trips.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_block.hpp"
#include "clap_test_host.hpp"
#include "corvellink_plugin/clap/entry.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"
#include "corvellink_plugin/vst3/component.hpp"
#include "corvellink_plugin/vst3/controller.hpp"
#include "corvellink_plugin/vst3/factory.hpp"
#include "corvellink_plugin/vst3/processor.hpp"
#include "vst3_host_objects.hpp"
#include "vst3_module.hpp"
#include "vst3_ref.hpp"

namespace {

namespace abi = corvellink::vst3;
namespace clap = corvellink::clap;
using corvellink::host::HostApplication;
using corvellink::host::HostStream;
using corvellink::host::Violations;
using corvellink::vst3_host::AudioBlock;
using corvellink::vst3_host::Module;
using corvellink::vst3_host::query;
using corvellink::vst3_host::Ref;

// A row belongs to the factory class at the same index: the tests use one `i` for both. `channels`
// must equal the number of speaker bits in `arrangement`.
struct Variant {
    const char* name;
    std::int32_t channels;
    abi::SpeakerArrangement arrangement;
    // Pinned for the default id prefix "com.corvel": UUID version 5 of the CLAP id in the
    // namespace 5c0e2b7a-914d-4f36-b827-61d30fa49e52. Projects store these; they never change.
    const char* class_id;
};

// Factory order.
const Variant variants[] = {
    {"Corvel Link Mono", 1, abi::arrangement_mono, "df3a76b177c053aa856208cc4ff9e6ab"},
    {"Corvel Link Stereo", 2, abi::arrangement_stereo, "228bc9ea398d593abd6b84c55f85c6ad"},
    {"Corvel Link 4ch", 4, abi::arrangement_quad, "0c96f196982c599b80d8151d996f65a2"},
    {"Corvel Link 8ch", 8, abi::arrangement_7_1, "fc214db395805935bca0f50ba0652fde"},
    {"Corvel Link 16ch", 16, abi::arrangement_9_1_6, "162307388bad53eeaf622cfc50e665be"},
};

// Reads exactly 16 raw bytes, since a class id may hold zero bytes and has no terminator. Where
// char is signed, 0xdf without the cast would print as ffffffdf and be cut to "ff".
std::string hex(const char* bytes) {
    std::string out;
    char two[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
        out += two;
    }
    return out;
}

// `text` must end in a zero unit. Units from 0x80 up become one '?' each, so an unexpected
// character shows as a mismatch.
std::string narrow(const abi::Char16* text) {
    std::string out;
    for (; *text != 0; ++text)
        out += static_cast<char>(*text < 0x80 ? *text : '?');
    return out;
}

// Threads of this process and its open sockets: what a link opens.
std::size_t count_dir(const char* path, bool sockets_only) {
    std::size_t n = 0;
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return 0;
    while (const dirent* e = ::readdir(dir)) {
        // The entries of both directories are numbers, so this drops only "." and "..".
        if (e->d_name[0] == '.') continue;
        if (!sockets_only) {
            ++n;
            continue;
        }
        // readlink writes no terminator, so the buffer starts zeroed and keeps its last byte free.
        // A longer target is cut at 63 characters, which is enough because only the first 7 are
        // compared.
        char target[64] = {};
        const std::string link = std::string(path) + "/" + e->d_name;
        const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
        // A socket's link reads like "socket:[12345]". The descriptor that opendir holds is listed
        // too, but links to a directory and is not counted.
        if (len > 0 && std::strncmp(target, "socket:", 7) == 0) ++n;
    }
    ::closedir(dir);
    return n;
}
std::size_t threads() {
    return count_dir("/proc/self/task", false);
}
std::size_t sockets() {
    return count_dir("/proc/self/fd", true);
}
// Threads named as a link's workers are ("cvlink ...").
std::size_t link_threads() {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // rfind from position 0 can only match at the start, so this is a prefix test. A thread
        // that ended since the listing gives no name and is not counted.
        if (std::getline(comm, name) && name.rfind("cvlink", 0) == 0) ++n;
    }
    return n;
}

// The callback is a plain function pointer and cannot capture, so the vector travels through
// `ctx`. Every chunk is taken whole, so the result is exactly what the plug-in wrote.
std::vector<std::uint8_t> clap_save(const clap::Plugin* plugin) {
    const auto* state =
        static_cast<const clap::PluginState*>(plugin->get_extension(plugin, clap::ext_state));
    std::vector<std::uint8_t> bytes;
    const clap::OutputStream out{
        &bytes,
        [](const clap::OutputStream* s, const void* buffer, std::uint64_t size) -> std::int64_t {
            auto* v = static_cast<std::vector<std::uint8_t>*>(s->ctx);
            const auto* b = static_cast<const std::uint8_t*>(buffer);
            v->insert(v->end(), b, b + size);
            return static_cast<std::int64_t>(size);
        }};
    EXPECT_TRUE(state->save(plugin, &out));
    return bytes;
}

bool clap_load(const clap::Plugin* plugin, const std::vector<std::uint8_t>& bytes) {
    const auto* state =
        static_cast<const clap::PluginState*>(plugin->get_extension(plugin, clap::ext_state));
    struct Cursor {
        const std::vector<std::uint8_t>* bytes;
        std::size_t pos;
    } cursor{&bytes, 0};
    const clap::InputStream in{
        &cursor, [](const clap::InputStream* s, void* buffer, std::uint64_t size) -> std::int64_t {
            auto* c = static_cast<Cursor*>(s->ctx);
            // Hands out at most 5 bytes a call, so a loader that expects one read to fill its
            // buffer fails: a request for 8 bytes gets 5, and the other 3 must be asked for again.
            // At the end n is 0, the end of the stream.
            const std::size_t n = std::min<std::size_t>({size, 5, c->bytes->size() - c->pos});
            std::memcpy(buffer, c->bytes->data() + c->pos, n);
            c->pos += n;
            return static_cast<std::int64_t>(n);
        }};
    return state->load(plugin, &in);
}

// Opens the bundle once for the whole suite. The tests share the module and its factory, so each
// must release its instances and leave the module entered for the next.
class Vst3ModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string error;
        // release() hands ownership to the raw static pointer, which TearDownTestSuite deletes.
        module = Module::open(CORVELLINK_VST3_BUNDLE, error).release();
        ASSERT_NE(module, nullptr) << error;
    }
    static void TearDownTestSuite() {
        // GoogleTest runs this even after SetUpTestSuite failed, and then there is no module to
        // exit.
        if (module == nullptr) return;
        EXPECT_TRUE(module->exit());
        delete module;
        module = nullptr;
    }

    static abi::IPluginFactory3* factory() { return module->factory(); }

    // Reads the id from the factory instead of `variants`, so the tests that create instances also
    // work with another id prefix.
    static abi::Uid class_id(std::int32_t index) {
        abi::PClassInfo info{};
        EXPECT_EQ(factory()->get_class_info(index, &info), abi::result_ok);
        abi::Uid id{};
        std::memcpy(id.data(), info.cid, id.size());
        return id;
    }

    // create_instance hands over one reference, and adopt takes it without adding another. On
    // failure the Ref is empty.
    template <class T = abi::IComponent>
    static Ref<T> create(std::int32_t index) {
        const abi::Uid cid = class_id(index);
        void* object = nullptr;
        if (factory()->create_instance(cid.data(), T::uid.data(), &object) != abi::result_ok) {
            return {};
        }
        return Ref<T>::adopt(static_cast<T*>(object));
    }

    // Goes through the exported entry of the library that the VST3 tests have open, so both faces
    // run the same code. Callers must check for null.
    static const clap::PluginFactory* clap_factory() {
        const auto* entry =
            static_cast<const clap::PluginEntry*>(module->symbol(clap::entry_symbol));
        return entry != nullptr ? static_cast<const clap::PluginFactory*>(
                                      entry->get_factory(clap::plugin_factory_id))
                                : nullptr;
    }

    static Module* module;
};
Module* Vst3ModuleTest::module = nullptr;

// Names are compared with the table, vendor and version with the CLAP descriptor at the same
// index, so both factories must keep one order.
TEST_F(Vst3ModuleTest, FactoryListsTheFiveVariantsFromTheClapDescriptors) {
    abi::PFactoryInfo fi{};
    ASSERT_EQ(factory()->get_factory_info(&fi), abi::result_ok);
    EXPECT_STREQ(fi.vendor, "Corvel");
    EXPECT_STREQ(fi.url, CORVELLINK_URL);
    EXPECT_EQ(fi.flags & abi::factory_flag_unicode, abi::factory_flag_unicode);

    const clap::PluginFactory* cf = clap_factory();
    ASSERT_NE(cf, nullptr);
    ASSERT_EQ(factory()->count_classes(), 5);
    for (std::int32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(variants[i].name);
        const clap::PluginDescriptor* d =
            cf->get_plugin_descriptor(cf, static_cast<std::uint32_t>(i));
        abi::PClassInfo info{};
        abi::PClassInfo2 info2{};
        abi::PClassInfoW infow{};
        ASSERT_EQ(factory()->get_class_info(i, &info), abi::result_ok);
        ASSERT_EQ(factory()->get_class_info2(i, &info2), abi::result_ok);
        ASSERT_EQ(factory()->get_class_info_unicode(i, &infow), abi::result_ok);
        EXPECT_STREQ(info.name, variants[i].name);
        EXPECT_STREQ(info.category, "Audio Module Class");
        EXPECT_EQ(info.cardinality, abi::many_instances);
        EXPECT_STREQ(info2.sub_categories, "Fx|Tools");
        EXPECT_STREQ(info2.vendor, d->vendor);
        EXPECT_STREQ(info2.version, d->version);
        EXPECT_EQ(narrow(infow.name), variants[i].name);
        EXPECT_EQ(narrow(infow.vendor), d->vendor);
        EXPECT_EQ(narrow(infow.version), d->version);
        // The ids are raw bytes that may contain zeros, hence memcmp and not a string comparison.
        EXPECT_EQ(std::memcmp(info.cid, info2.cid, 16), 0);
        EXPECT_EQ(std::memcmp(info.cid, infow.cid, 16), 0);
        // Compares each id with those before it, which covers all 10 pairs of the five classes.
        for (std::int32_t j = 0; j < i; ++j)
            EXPECT_NE(class_id(i), class_id(j));
    }
    abi::PClassInfo beyond{};
    // 5 is the first index past the end; -1 checks the lower bound of the signed index.
    EXPECT_EQ(factory()->get_class_info(5, &beyond), abi::result_false);
    EXPECT_EQ(factory()->get_class_info(-1, &beyond), abi::result_false);
}

TEST_F(Vst3ModuleTest, ClassIdsArePinned) {
    // A class id is derived from the CLAP id, prefix included, so the pinned values hold for the
    // default prefix only.
    if (std::string(CORVELLINK_ID_PREFIX) != "com.corvel") GTEST_SKIP() << "another id prefix";
    for (std::int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(hex(class_id(i).data()), variants[i].class_id) << variants[i].name;
    }
}

TEST_F(Vst3ModuleTest, UnknownClassesAndInterfacesGiveNothing) {
    abi::Uid unknown = class_id(1);
    // Flips the lowest bit of the last byte: a comparison that stops before byte 15 would still
    // find the class.
    unknown[15] = static_cast<char>(unknown[15] ^ 1);
    // The non-null start value shows that a refused create_instance itself sets the pointer to
    // null.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory()->create_instance(unknown.data(), abi::IComponent::uid.data(), &object),
              abi::no_interface);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void*>(1);
    // Here the class exists and only the interface is wrong.
    EXPECT_EQ(factory()->create_instance(class_id(1).data(), abi::IPlugView::uid.data(), &object),
              abi::no_interface);
    EXPECT_EQ(object, nullptr);
    EXPECT_FALSE(query<abi::IComponent>(factory()));
    EXPECT_TRUE(query<abi::IPluginFactory2>(factory()));
}

// Hosts tell whether two interfaces belong to one object by asking both for FUnknown and comparing
// the pointers, so every interface must lead to the same one.
TEST_F(Vst3ModuleTest, InstanceAnswersItsInterfacesWithOneIdentity) {
    auto c = create(1);
    ASSERT_TRUE(c);
    struct Case {
        const char* name;
        const abi::Uid& uid;
        bool answered;
    };
    const abi::Uid unknown = abi::make_uid(0x12345678, 0x9ABCDEF0, 0x12345678, 0x9ABCDEF0);
    const Case cases[] = {
        {"FUnknown", abi::FUnknown::uid, true},
        {"IPluginBase", abi::IPluginBase::uid, true},
        {"IComponent", abi::IComponent::uid, true},
        {"IAudioProcessor", abi::IAudioProcessor::uid, true},
        {"IEditController", abi::IEditController::uid, true},
        {"IProcessContextRequirements", abi::IProcessContextRequirements::uid, true},
        {"IPlugView", abi::IPlugView::uid, false},
        {"IBStream", abi::IBStream::uid, false},
        {"IPluginFactory", abi::IPluginFactory::uid, false},
        {"unknown", unknown, false},
    };
    // This query takes a reference of its own, held until the last release of the test.
    void* identity = nullptr;
    ASSERT_EQ(c->query_interface(abi::FUnknown::uid.data(), &identity), abi::result_ok);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        void* found = reinterpret_cast<void*>(1);
        const abi::Result r = c->query_interface(k.uid.data(), &found);
        EXPECT_EQ(r == abi::result_ok, k.answered);
        if (!k.answered) {
            EXPECT_EQ(r, abi::no_interface);
            EXPECT_EQ(found, nullptr);
            continue;
        }
        // Each interface begins with the FUnknown slots, so the returned pointer can be used as an
        // FUnknown whichever interface was asked for.
        auto* unknown_side = static_cast<abi::FUnknown*>(found);
        // Every interface leads back to the same FUnknown.
        void* back = nullptr;
        ASSERT_EQ(unknown_side->query_interface(abi::FUnknown::uid.data(), &back), abi::result_ok);
        EXPECT_EQ(back, identity);
        // Both successful queries added a reference; giving them back keeps the exact counts after
        // the loop valid.
        static_cast<abi::FUnknown*>(back)->release();
        unknown_side->release();
    }
    // Held now by `c` and `identity`: add_ref and release count on one object.
    auto* base = static_cast<abi::FUnknown*>(identity);
    // Two references and this one make 3. The first release undoes it, the second gives up
    // `identity`, and `c` keeps the last. A reference leaked in the loop would raise all three
    // numbers.
    EXPECT_EQ(base->add_ref(), 3U);
    EXPECT_EQ(base->release(), 2U);
    EXPECT_EQ(base->release(), 1U);
}

// Calls slot `slot` of `object`'s table the way a host compiled elsewhere would.
template <class R, class... Args>
R call_slot(void* object, std::size_t slot, Args... args) {
    // The first word of the object is the pointer to its function table.
    void** table = *static_cast<void***>(object);
    // The signature is built from the deduced argument types, with no conversion to the real
    // parameter types. Callers must pass exact types, such as abi::TBool{0}; a plain 0 would go as
    // an int.
    R (*fn)(void*, Args...) = nullptr;
    // The table is read as void pointers; copying the bytes avoids a cast from object to function
    // pointer.
    std::memcpy(&fn, &table[slot], sizeof fn);
    return fn(object, args...);
}

// Slots count from 0: FUnknown takes 0 to 2, and a derived interface goes on after its base.
// Inserting or reordering a virtual method shifts these numbers and breaks compiled hosts, while
// ordinary C++ calls in the other tests would still pass.
TEST_F(Vst3ModuleTest, SlotsSitWhereHostsCallThem) {
    // FUnknown 1/2, IPluginFactory 4, IPluginFactory3 9.
    void* f = factory();
    EXPECT_EQ(call_slot<std::int32_t>(f, 4), 5);
    EXPECT_EQ(call_slot<abi::Result>(f, 9, static_cast<abi::FUnknown*>(nullptr)), abi::result_ok);
    // The total depends on who else holds the factory, so only the step of one between add_ref and
    // release is checked.
    const std::uint32_t refs = call_slot<std::uint32_t>(f, 1);
    EXPECT_EQ(call_slot<std::uint32_t>(f, 2), refs - 1);

    auto c = create(2);
    auto p = query<abi::IAudioProcessor>(c.get());
    auto e = query<abi::IEditController>(c.get());
    auto r = query<abi::IProcessContextRequirements>(c.get());
    // IComponent: 5 controller class id, 7 bus count, 11 set active.
    char cid[16] = {};
    // The component is its own edit controller, so there is no separate controller class to name.
    EXPECT_EQ(call_slot<abi::Result>(c.get(), 5, static_cast<char*>(cid)), abi::result_false);
    EXPECT_EQ(call_slot<std::int32_t>(c.get(), 7, abi::media_audio, abi::direction_output), 1);
    EXPECT_EQ(call_slot<std::int32_t>(c.get(), 7, abi::media_event, abi::direction_input), 0);
    EXPECT_EQ(call_slot<abi::Result>(c.get(), 11, abi::TBool{0}), abi::result_ok);
    // IAudioProcessor: 5 sample size, 6 latency, 10 tail.
    EXPECT_EQ(call_slot<abi::Result>(p.get(), 5, abi::sample_64), abi::result_false);
    EXPECT_EQ(call_slot<abi::Result>(p.get(), 5, abi::sample_32), abi::result_ok);
    EXPECT_EQ(call_slot<std::uint32_t>(p.get(), 6), 0U);
    EXPECT_EQ(call_slot<std::uint32_t>(p.get(), 10), 0U);
    // IEditController: 8 parameter count, 17 create view.
    EXPECT_EQ(call_slot<std::int32_t>(e.get(), 8), 0);
    EXPECT_EQ(call_slot<abi::IPlugView*>(e.get(), 17, "no such view"), nullptr);
    // IProcessContextRequirements: 3.
    EXPECT_EQ(call_slot<std::uint32_t>(r.get(), 3), 0U);
}

TEST_F(Vst3ModuleTest, BusesAndArrangementsFollowTheVariant) {
    for (std::int32_t i = 0; i < 5; ++i) {
        const Variant& v = variants[i];
        SCOPED_TRACE(v.name);
        auto c = create(i);
        auto p = query<abi::IAudioProcessor>(c.get());
        ASSERT_TRUE(p);
        EXPECT_EQ(c->get_bus_count(abi::media_audio, abi::direction_input), 1);
        EXPECT_EQ(c->get_bus_count(abi::media_audio, abi::direction_output), 1);
        EXPECT_EQ(c->get_bus_count(abi::media_event, abi::direction_input), 0);
        EXPECT_EQ(c->get_bus_count(abi::media_event, abi::direction_output), 0);
        for (const abi::BusDirection dir : {abi::direction_input, abi::direction_output}) {
            abi::BusInfo bus{};
            ASSERT_EQ(c->get_bus_info(abi::media_audio, dir, 0, bus), abi::result_ok);
            EXPECT_EQ(bus.channel_count, v.channels);
            EXPECT_EQ(narrow(bus.name), dir == abi::direction_input ? "Input" : "Output");
            EXPECT_EQ(bus.bus_type, abi::bus_main);
            EXPECT_EQ(bus.flags & abi::bus_default_active, abi::bus_default_active);
            abi::SpeakerArrangement a = 0;
            ASSERT_EQ(p->get_bus_arrangement(dir, 0, a), abi::result_ok);
            EXPECT_EQ(a, v.arrangement);
            // With one bus per direction, index 1 is already out of range. Which error comes back
            // is left open.
            EXPECT_NE(c->get_bus_info(abi::media_audio, dir, 1, bus), abi::result_ok);
        }

        // Any arrangement with the variant's channel count is taken, others refused.
        const abi::SpeakerArrangement other = v.arrangement << 20;  // same count, other speakers
        struct Case {
            abi::SpeakerArrangement in;
            abi::SpeakerArrangement out;
            std::int32_t buses;
            abi::Result expected;
        };
        // Sets more bits than the variant has channels: stereo 0b11 becomes 0b110 | 0b11 | 1 =
        // 0b111, three speakers for two channels.
        const abi::SpeakerArrangement wider = (v.arrangement << 1) | v.arrangement | 1;
        // The order matters: the second row is the last one accepted, and the refusals after it
        // must leave its arrangement in place for the check below.
        const Case cases[] = {
            {v.arrangement, v.arrangement, 1, abi::result_ok},
            {other, other, 1, abi::result_ok},
            {v.arrangement, wider, 1, abi::result_false},
            {0, 0, 1, abi::result_false},
            {v.arrangement, v.arrangement, 2, abi::result_false},
            {v.arrangement, v.arrangement, 0, abi::result_false},
        };
        for (const Case& k : cases) {
            // Two entries each, so that the row claiming two buses points at memory that exists.
            abi::SpeakerArrangement ins[2] = {k.in, k.in};
            abi::SpeakerArrangement outs[2] = {k.out, k.out};
            EXPECT_EQ(p->set_bus_arrangements(ins, k.buses, outs, k.buses), k.expected)
                << std::hex << k.in << " " << k.out << " x" << k.buses;
        }
        abi::SpeakerArrangement now = 0;
        ASSERT_EQ(p->get_bus_arrangement(abi::direction_output, 0, now), abi::result_ok);
        EXPECT_EQ(now, other) << "the last accepted arrangement stays";
    }
}

TEST_F(Vst3ModuleTest, ProcessAcrossRatesAndBlockSizesWritesOnlyFiniteSilence) {
    struct Case {
        double rate;
        std::int32_t max_block;
    };
    const Case cases[] = {{1000.0, 16},    {22050.0, 512},  {44100.5, 333},
                          {48000.0, 1024}, {88200.0, 4096}, {192000.0, 8192},
                          {384000.0, 64},  {768000.0, 128}, {12345.678, 100}};
    auto c = create(1);
    auto p = query<abi::IAudioProcessor>(c.get());
    ASSERT_EQ(c->initialize(nullptr), abi::result_ok);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rate);
        abi::ProcessSetup setup{abi::mode_realtime, abi::sample_32, k.max_block, k.rate};
        // The host's order is setup while inactive, then activate, then start processing, and the
        // reverse on the way out. One instance goes through all the cases, so anything sized for
        // an earlier rate or block must be renewed.
        ASSERT_EQ(p->setup_processing(setup), abi::result_ok);
        ASSERT_EQ(c->set_active(1), abi::result_ok);
        ASSERT_EQ(p->set_processing(1), abi::result_ok);
        AudioBlock block(2, k.max_block);
        // For a maximum of 16 this runs 1, 2, 6, 15 and 16 frames, as 16 / 3 + 1 is 6.
        for (const std::int32_t frames :
             {1, 2, k.max_block / 3 + 1, k.max_block - 1, k.max_block}) {
            // Matters for a maximum of 1, where k.max_block - 1 is 0.
            if (frames < 1) continue;
            // An input of 0.5 is not silence, so a plug-in that copied its input to the output
            // would fail the checks below.
            abi::ProcessData& d = block.prepare(frames, 0.5f);
            // A host may give no process context, so process must manage without one.
            d.process_context = nullptr;
            ASSERT_EQ(p->process(d), abi::result_ok);
            ASSERT_TRUE(block.outputs_finite(frames)) << frames;
            // Nobody sends: the output is silence, and flagged as such.
            EXPECT_EQ(block.output(0)[static_cast<std::size_t>(frames - 1)], 0.0f);
            // One bit per channel: bits 0 and 1 for stereo make 3. prepare left another value
            // there, so this one must come from process.
            EXPECT_EQ(block.silence_flags(), 3U);
        }
        abi::ProcessData& empty = block.prepare(0);
        EXPECT_EQ(p->process(empty), abi::result_ok);
        // The record still counts one output bus but has no pointer to it. `block` is built anew
        // for the next case, so the change ends here.
        empty.outputs = nullptr;
        empty.num_samples = 16;
        EXPECT_EQ(p->process(empty), abi::result_ok);
        ASSERT_EQ(p->set_processing(0), abi::result_ok);
        ASSERT_EQ(c->set_active(0), abi::result_ok);
    }
    ASSERT_EQ(c->terminate(), abi::result_ok);
}

TEST_F(Vst3ModuleTest, StateLoadsInEitherFaceWithTheSameBytes) {
    const clap::PluginFactory* cf = clap_factory();
    ASSERT_NE(cf, nullptr);
    corvellink::test::BareClapHost host;  // the CLAP face of the same library
    const clap::PluginDescriptor* d = cf->get_plugin_descriptor(cf, 1);
    const clap::Plugin* clap_a = cf->create_plugin(cf, &host.host, d->id);
    const clap::Plugin* clap_b = cf->create_plugin(cf, &host.host, d->id);
    ASSERT_TRUE(clap_a != nullptr && clap_b != nullptr);
    ASSERT_TRUE(clap_a->init(clap_a) && clap_b->init(clap_b));

    auto v = create(1);
    ASSERT_EQ(v->initialize(nullptr), abi::result_ok);

    // CLAP -> VST3: the VST3 face saves what it loaded, byte for byte. Each instance goes
    // before its state is loaded elsewhere: a live instance's id stays its own.
    const std::vector<std::uint8_t> from_clap = clap_save(clap_a);
    ASSERT_GT(from_clap.size(), 8U);
    clap_a->destroy(clap_a);
    Violations violations;
    HostStream in(violations, from_clap, 3);
    ASSERT_EQ(v->set_state(&in), abi::result_ok);
    EXPECT_EQ(in.position(), from_clap.size());
    HostStream out(violations, 4);
    ASSERT_EQ(v->get_state(&out), abi::result_ok);
    EXPECT_EQ(out.bytes(), from_clap);

    // VST3 -> CLAP: a fresh VST3 instance's state loads into the CLAP face unchanged.
    auto fresh = create(1);
    HostStream saved(violations, 5);
    ASSERT_EQ(fresh->get_state(&saved), abi::result_ok);
    ASSERT_NE(saved.bytes(), from_clap) << "two instances draw different ids";
    fresh.reset();
    ASSERT_TRUE(clap_load(clap_b, saved.bytes()));
    EXPECT_EQ(clap_save(clap_b), saved.bytes());

    clap_b->destroy(clap_b);
    ASSERT_EQ(v->terminate(), abi::result_ok);
    EXPECT_EQ(in.refs().count() + out.refs().count() + saved.refs().count(), 3U);
    EXPECT_TRUE(violations.empty()) << violations.describe();
}

TEST_F(Vst3ModuleTest, CorruptStateChangesNothing) {
    auto v = create(0);
    Violations violations;
    HostStream before_stream(violations, 7);
    ASSERT_EQ(v->get_state(&before_stream), abi::result_ok);
    // Comparing whole saves also catches a load that changes some fields before it fails.
    const std::vector<std::uint8_t> before = before_stream.bytes();

    // Builds a state as the plug-in reads it: the length in 8 bytes, lowest first, then the JSON.
    // A length of 300 gives 2c 01 and six zero bytes. It is a separate argument so that a case can
    // state a wrong one.
    const auto with_length = [](const std::string& json, std::uint64_t length) {
        std::vector<std::uint8_t> bytes(8);
        for (int i = 0; i < 8; ++i)
            bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
        bytes.insert(bytes.end(), json.begin(), json.end());
        return bytes;
    };
    // Each field value is JSON text inside a JSON string, hence the escaped quotes around the name
    // and the quoted 2000.
    const std::string good_fields =
        R"({"version":"x","params":{},"fields":{"name":"\"renamed\"","leeway_us":"2000"}})";
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // The last three cases state their true lengths of 5, 13 and 37 bytes, so only the JSON can be
    // the reason for the refusal. The first three fail on the length.
    const Case cases[] = {
        {"empty", {}},
        {"short length", {1, 0, 0}},
        {"length beyond the data", with_length(good_fields, good_fields.size() + 10)},
        {"not JSON", with_length("{nope", 5)},
        {"no fields", with_length(R"({"params":{}})", 13)},
        {"a key twice", with_length(R"({"params":{},"params":{},"fields":{}})", 37)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        HostStream corrupt(violations, k.bytes, 3);
        EXPECT_EQ(v->set_state(&corrupt), abi::result_false);
        HostStream after(violations, 7);
        ASSERT_EQ(v->get_state(&after), abi::result_ok);
        EXPECT_EQ(after.bytes(), before);
    }
    // The good state of the same shape does load: the cases above fail for their fault.
    const std::vector<std::uint8_t> good_bytes = with_length(good_fields, good_fields.size());
    HostStream good(violations, good_bytes, 3);
    EXPECT_EQ(v->set_state(&good), abi::result_ok);
    HostStream after(violations, 7);
    ASSERT_EQ(v->get_state(&after), abi::result_ok);
    EXPECT_NE(after.bytes(), before);

    HostStream failing(violations, 3, 10);
    // A save that the stream does not take whole must be reported, or the host would store a cut
    // state.
    EXPECT_EQ(v->get_state(&failing), abi::result_false);
    EXPECT_TRUE(violations.empty()) << violations.describe();
}

TEST_F(Vst3ModuleTest, ScanningOpensNoLinkAndActivationDoes) {
    Violations violations;
    HostApplication app(violations);
    // ThreadSanitizer starts a thread of its own at the process's first thread start and keeps
    // it: start one here, so that the count below holds the runtime's thread already.
    std::thread([] {}).join();
    // Taken after the warm-up thread has ended. A thread or socket that appears later for another
    // reason would break the exact comparisons below.
    const std::size_t threads_before = threads();
    const std::size_t sockets_before = sockets();
    for (std::int32_t i = 0; i < 5; ++i) {
        // A scanner: create, initialise, look, terminate, release.
        auto c = create(i);
        ASSERT_TRUE(c);
        ASSERT_EQ(c->initialize(&app), abi::result_ok);
        abi::BusInfo bus{};
        (void)c->get_bus_info(abi::media_audio, abi::direction_output, 0, bus);
        auto p = query<abi::IAudioProcessor>(c.get());
        abi::ProcessSetup setup{abi::mode_realtime, abi::sample_32, 512, 48000.0};
        ASSERT_EQ(p->setup_processing(setup), abi::result_ok);
        // setup_processing is the last step before activation, so this is the latest point at
        // which a scanned instance must still have opened nothing.
        EXPECT_EQ(threads(), threads_before);
        EXPECT_EQ(sockets(), sockets_before);
        ASSERT_EQ(c->terminate(), abi::result_ok);
    }
    EXPECT_EQ(threads(), threads_before);
    EXPECT_EQ(sockets(), sockets_before);

    // The check sees a link: activation opens one, deactivation closes it.
    {
        // The inner scope releases `c` and `p` before the counts that follow it.
        auto c = create(1);
        auto p = query<abi::IAudioProcessor>(c.get());
        ASSERT_EQ(c->initialize(&app), abi::result_ok);
        abi::ProcessSetup setup{abi::mode_realtime, abi::sample_32, 512, 48000.0};
        ASSERT_EQ(p->setup_processing(setup), abi::result_ok);
        ASSERT_EQ(c->set_active(1), abi::result_ok);
        // Only growth is checked, so the number of threads and sockets that a link uses is free to
        // change.
        EXPECT_GT(threads(), threads_before);
        EXPECT_GT(sockets(), sockets_before);
        ASSERT_EQ(c->set_active(0), abi::result_ok);
        ASSERT_EQ(c->terminate(), abi::result_ok);
    }
    // The link's threads are gone; the thread that frees closed links' memory, started by
    // the first deactivation, stays until the module exits.
    EXPECT_EQ(link_threads(), 0U);
    // One more than the baseline leaves room for that freeing thread; the count by name above is
    // what rules out a worker that did not end.
    EXPECT_LE(threads(), threads_before + 1);
    EXPECT_EQ(sockets(), sockets_before);
    // Six initialize calls received `app`, five scans and one activation, and only the test's own
    // reference may be left.
    EXPECT_EQ(app.refs().count(), 1U);
    EXPECT_TRUE(violations.empty()) << violations.describe();
}

TEST_F(Vst3ModuleTest, LifecycleCyclesAndModuleEntriesRepeat) {
    auto entry = reinterpret_cast<abi::ModuleEntryFn>(module->symbol(abi::module_entry_symbol));
    auto exit = reinterpret_cast<abi::ModuleExitFn>(module->symbol(abi::module_exit_symbol));
    ASSERT_TRUE(entry != nullptr && exit != nullptr);
    // A second scanner in the same process enters and exits; the first goes on.
    ASSERT_TRUE(entry(nullptr));
    // Entries and exits must balance. The fixture's own entry is still open, so this exit must not
    // shut the module down; the instance created next shows that it did not.
    ASSERT_TRUE(exit());

    auto c = create(3);
    auto p = query<abi::IAudioProcessor>(c.get());
    // One object goes through three rounds of three activations, 9 in all, so whatever
    // deactivation or terminate frees must be built again.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(c->initialize(nullptr), abi::result_ok);
        for (int cycle = 0; cycle < 3; ++cycle) {
            // The rates are 44100, 44101 and 44102 and the third cycle is offline, so no cycle
            // repeats the setup before it.
            abi::ProcessSetup setup{cycle == 2 ? abi::mode_offline : abi::mode_realtime,
                                    abi::sample_32, 256, 44100.0 + cycle};
            ASSERT_EQ(p->setup_processing(setup), abi::result_ok);
            ASSERT_EQ(c->set_active(1), abi::result_ok);
            ASSERT_EQ(p->set_processing(1), abi::result_ok);
            // 8 channels, to match the class at index 3.
            AudioBlock block(8, 256);
            ASSERT_EQ(p->process(block.prepare(256)), abi::result_ok);
            EXPECT_TRUE(block.outputs_finite(256));
            ASSERT_EQ(p->set_processing(0), abi::result_ok);
            ASSERT_EQ(c->set_active(0), abi::result_ok);
        }
        ASSERT_EQ(c->terminate(), abi::result_ok);
    }
}

}  // namespace
