// The built plug-in module as a host sees it: loaded with dlopen, reached through its one
// exported symbol, and asked for its factory, descriptors and instances.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "clap_test_host.hpp"
#include "corvellink_plugin/clap/entry.hpp"
#include "corvellink_plugin/clap/ext/audio_ports.hpp"
#include "corvellink_plugin/clap/ext/audio_ports_config.hpp"
#include "corvellink_plugin/clap/ext/gui.hpp"
#include "corvellink_plugin/clap/ext/latency.hpp"
#include "corvellink_plugin/clap/ext/params.hpp"
#include "corvellink_plugin/clap/ext/remote_controls.hpp"
#include "corvellink_plugin/clap/ext/render.hpp"
#include "corvellink_plugin/clap/ext/state.hpp"

namespace {

namespace clap = corvellink::clap;

// The build passes the prefix in as a macro, so the ids expected here follow the build's own
// setting.
const std::string prefix = CORVELLINK_ID_PREFIX;

// What one variant must report. `channels` holds for the input and the output alike, and a null
// `port_type` means the port must carry no type at all.
struct Expected {
    const char* suffix;
    const char* name;
    std::uint32_t channels;
    const char* port_type;
    const char* config_name;
};

// Factory order.
const Expected expected[] = {
    {"-mono", "Corvel Link Mono", 1, "mono", "Mono"},
    {"", "Corvel Link Stereo", 2, "stereo", "Stereo"},
    {"-4ch", "Corvel Link 4ch", 4, nullptr, "4 inputs, 4 outputs"},
    {"-8ch", "Corvel Link 8ch", 8, nullptr, "8 inputs, 8 outputs"},
    {"-16ch", "Corvel Link 16ch", 16, nullptr, "16 inputs, 16 outputs"},
};

// Joins prefix, fixed stem and suffix. The result is a temporary, so callers that pass `c_str()`
// on keep it in a variable first.
std::string id_of(const Expected& e) {
    return prefix + ".corvellink" + e.suffix;
}

// A host that offers nothing and records every extension asked for.
using BareHost = corvellink::test::BareClapHost;

// The module is loaded and initialised once for the whole suite, and its cases share the pointers.
// A case that calls init must therefore balance it with deinit before it ends, or the next case
// starts at another depth.
class ModuleLoadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // RTLD_NOW makes an unresolved symbol fail here and not at some later call; RTLD_LOCAL
        // keeps the module's symbols from serving other libraries.
        handle = ::dlopen(CORVELLINK_CLAP_PATH, RTLD_NOW | RTLD_LOCAL);
        // A failed fatal assertion leaves this function at once, so the pointers below it stay
        // null. SetUp and TearDownTestSuite rely on that.
        ASSERT_NE(handle, nullptr) << ::dlerror();
        entry = static_cast<const clap::PluginEntry*>(::dlsym(handle, clap::entry_symbol));
        ASSERT_NE(entry, nullptr) << ::dlerror();
        // This init stays in force until TearDownTestSuite; the factory is asked for only after it
        // succeeds.
        ASSERT_TRUE(entry->init(CORVELLINK_CLAP_PATH));
        factory =
            static_cast<const clap::PluginFactory*>(entry->get_factory(clap::plugin_factory_id));
        ASSERT_NE(factory, nullptr);
    }
    static void TearDownTestSuite() {
        // deinit is code inside the module, so it must run before dlclose. The null checks cover a
        // set-up that stopped half way.
        if (entry != nullptr) entry->deinit();
        if (handle != nullptr) ::dlclose(handle);
        // The old pointers lead into an unloaded module. Clearing them lets a repeated run of the
        // suite that fails to load be skipped by SetUp and not call through stale addresses.
        handle = nullptr;
        entry = nullptr;
        factory = nullptr;
    }
    void SetUp() override {
        // The factory is the last pointer set, so when it is not null the load, the symbol lookup
        // and init have succeeded too.
        if (factory == nullptr) GTEST_SKIP() << "the module did not load";
    }

    // get_extension returns an untyped pointer and the cast checks nothing: the caller must pair
    // `T` with the matching id. A null answer stays null.
    template <class T>
    static const T* ext(const clap::Plugin* plugin, const char* id) {
        return static_cast<const T*>(plugin->get_extension(plugin, id));
    }

    static inline void* handle = nullptr;
    static inline const clap::PluginEntry* entry = nullptr;
    static inline const clap::PluginFactory* factory = nullptr;
};

TEST_F(ModuleLoadTest, EntryOfVersion122ToleratesRepeatedInitAndDeinit) {
    EXPECT_EQ(entry->clap_version.major, 1u);
    EXPECT_EQ(entry->clap_version.minor, 2u);
    EXPECT_EQ(entry->clap_version.revision, 2u);
    // The suite already holds one init, so these calls nest to depth three and the two deinits
    // return to one. The module must still be up then and hand out the same factory. The second
    // call shows that a null path is accepted.
    EXPECT_TRUE(entry->init(CORVELLINK_CLAP_PATH));
    EXPECT_TRUE(entry->init(nullptr));
    entry->deinit();
    entry->deinit();
    EXPECT_EQ(entry->get_factory(clap::plugin_factory_id), factory);
}

TEST_F(ModuleLoadTest, OnlyTheExactFactoryIdIsAnswered) {
    // Near misses: text added, a trailing space, the last letter missing, the wrong case. A prefix
    // match or a comparison that ignores case would answer one of them.
    for (const char* id : {"clap.plugin-factory-x", "clap.plugin-factory ", "clap.plugin-factor",
                           "CLAP.PLUGIN-FACTORY", "clap.preset-discovery-factory/2", ""}) {
        EXPECT_EQ(entry->get_factory(id), nullptr) << id;
    }
    EXPECT_EQ(entry->get_factory(nullptr), nullptr);
}

TEST_F(ModuleLoadTest, FiveDescriptorsInFactoryOrder) {
    ASSERT_EQ(factory->get_plugin_count(factory), 5u);
    for (std::uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const clap::PluginDescriptor* d = factory->get_plugin_descriptor(factory, i);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d, factory->get_plugin_descriptor(factory, i)) << "built once";
        EXPECT_EQ(d->clap_version.major, 1u);
        EXPECT_EQ(d->clap_version.minor, 2u);
        EXPECT_EQ(d->clap_version.revision, 2u);
        EXPECT_EQ(d->id, id_of(expected[i]));
        EXPECT_STREQ(d->name, expected[i].name);
        EXPECT_STREQ(d->vendor, "Corvel");
        EXPECT_STREQ(d->url, CORVELLINK_URL);
        ASSERT_NE(d->manual_url, nullptr);
        EXPECT_STREQ(d->manual_url, "");
        ASSERT_NE(d->support_url, nullptr);
        EXPECT_STREQ(d->support_url, "");
        // The version CMake was given, through the built module.
        EXPECT_STREQ(d->version, CORVELLINK_VERSION);
        EXPECT_STREQ(d->description, "Plays what a Corvel Link follower (Quillmark) sends");
        ASSERT_NE(d->features, nullptr);
        ASSERT_NE(d->features[0], nullptr);
        EXPECT_STREQ(d->features[0], "audio-effect");
        ASSERT_NE(d->features[1], nullptr);
        EXPECT_STREQ(d->features[1], "utility");
        EXPECT_EQ(d->features[2], nullptr);
    }
    EXPECT_EQ(factory->get_plugin_descriptor(factory, 5), nullptr);
    EXPECT_EQ(factory->get_plugin_descriptor(factory, UINT32_MAX), nullptr);
}

TEST_F(ModuleLoadTest, EachVariantAnswersItsLayout) {
    for (std::uint32_t i = 0; i < 5; ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        BareHost host;
        const std::string id = id_of(e);
        // Creation goes by id while the descriptor is fetched by index, so the comparison below
        // also proves that both ways of naming a variant agree.
        const clap::Plugin* plugin = factory->create_plugin(factory, &host.host, id.c_str());
        ASSERT_NE(plugin, nullptr);
        EXPECT_EQ(plugin->desc, factory->get_plugin_descriptor(factory, i));
        ASSERT_TRUE(plugin->init(plugin));
        // The host records its queries, so an empty list shows that neither create_plugin nor init
        // asked for one.
        EXPECT_TRUE(host.queries.empty()) << "no host extension is asked for before activation";

        const auto* ports = ext<clap::PluginAudioPorts>(plugin, clap::ext_audio_ports);
        ASSERT_NE(ports, nullptr);
        for (bool is_input : {true, false}) {
            ASSERT_EQ(ports->count(plugin, is_input), 1u);
            // Zeroed first, so a field that `get` leaves unset reads as null or 0 and not as
            // whatever was on the stack.
            clap::AudioPortInfo info{};
            ASSERT_TRUE(ports->get(plugin, 0, is_input, &info));
            EXPECT_STREQ(info.name, is_input ? "Input" : "Output");
            EXPECT_EQ(info.channel_count, e.channels);
            // Only the main-port bit is tested; other flags may be set without failing the case.
            EXPECT_EQ(info.flags & clap::audio_port_is_main, clap::audio_port_is_main);
            if (e.port_type == nullptr) {
                EXPECT_EQ(info.port_type, nullptr);
            } else {
                EXPECT_STREQ(info.port_type, e.port_type);
            }
        }
        const auto* configs =
            ext<clap::PluginAudioPortsConfig>(plugin, clap::ext_audio_ports_config);
        ASSERT_NE(configs, nullptr);
        ASSERT_EQ(configs->count(plugin), 1u);
        clap::AudioPortsConfig config{};
        ASSERT_TRUE(configs->get(plugin, 0, &config));
        EXPECT_EQ(config.id, 0u);
        EXPECT_STREQ(config.name, e.config_name);
        EXPECT_EQ(config.main_input_channel_count, e.channels);
        EXPECT_EQ(config.main_output_channel_count, e.channels);

        const auto* latency = ext<clap::PluginLatency>(plugin, clap::ext_latency);
        const auto* tail = ext<clap::PluginTail>(plugin, clap::ext_tail);
        const auto* params = ext<clap::PluginParams>(plugin, clap::ext_params);
        const auto* remote = ext<clap::PluginRemoteControls>(plugin, clap::ext_remote_controls);
        // These four are called through below, so a null one must end the case here.
        ASSERT_TRUE(latency && tail && params && remote);
        EXPECT_EQ(latency->get(plugin), 0u);
        EXPECT_EQ(tail->get(plugin), 0u);
        EXPECT_EQ(params->count(plugin), 0u);
        EXPECT_EQ(remote->count(plugin), 0u);
        // The compat id must lead to the very same table as the current one, not to a second copy.
        EXPECT_EQ(plugin->get_extension(plugin, clap::ext_remote_controls_compat), remote);
        EXPECT_NE(plugin->get_extension(plugin, clap::ext_state), nullptr);
        EXPECT_NE(plugin->get_extension(plugin, clap::ext_render), nullptr);
        EXPECT_NE(plugin->get_extension(plugin, clap::ext_gui), nullptr);
        EXPECT_EQ(plugin->get_extension(plugin, "clap.note-ports"), nullptr);
        plugin->destroy(plugin);
        // Checked again after destroy, so queries made by the extension calls or during teardown
        // count as well.
        EXPECT_TRUE(host.queries.empty());
    }
}

TEST_F(ModuleLoadTest, UnknownIdsAndHostsCreateNothing) {
    BareHost host;
    const std::string stereo = id_of(expected[1]);
    std::string upper = stereo;
    // The cast to unsigned char matters: toupper is undefined for a negative char.
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Each id is one small change away from the stereo id: longer, in the wrong case or one
    // character short. Only a comparison of the whole id refuses them all.
    for (const std::string& id : {stereo + "x", stereo + "-2ch", stereo + " ", upper,
                                  stereo.substr(0, stereo.size() - 1), std::string()}) {
        EXPECT_EQ(factory->create_plugin(factory, &host.host, id.c_str()), nullptr) << id;
    }
    EXPECT_EQ(factory->create_plugin(factory, &host.host, nullptr), nullptr);
    EXPECT_EQ(factory->create_plugin(factory, nullptr, stereo.c_str()), nullptr);
    BareHost old_host;
    // A host that reports major version 0 must be refused even though the id is valid.
    old_host.host.clap_version = {0, 9, 0};
    EXPECT_EQ(factory->create_plugin(factory, &old_host.host, stereo.c_str()), nullptr);
    EXPECT_TRUE(host.queries.empty());
}

// Both instances come from the same id and host and nothing is set on either, so their saved
// states can differ only in what each made for itself.
TEST_F(ModuleLoadTest, TwoInstancesOfOneVariantSaveDifferentIdentities) {
    BareHost host;
    const std::string id = id_of(expected[1]);
    const clap::Plugin* a = factory->create_plugin(factory, &host.host, id.c_str());
    const clap::Plugin* b = factory->create_plugin(factory, &host.host, id.c_str());
    ASSERT_TRUE(a && b);
    ASSERT_NE(a, b);
    ASSERT_TRUE(a->init(a) && b->init(b));
    auto save = [](const clap::Plugin* p) {
        std::string bytes;
        // The write callback is a plain function pointer, so its lambda can capture nothing; the
        // string reaches it through the stream's `ctx`.
        clap::OutputStream out{
            &bytes,
            [](const clap::OutputStream* s, const void* data, std::uint64_t size) -> std::int64_t {
                // Takes the whole block and reports all of it as written, so partial writes are
                // not exercised here.
                static_cast<std::string*>(s->ctx)->append(static_cast<const char*>(data), size);
                return static_cast<std::int64_t>(size);
            }};
        const auto* state =
            static_cast<const clap::PluginState*>(p->get_extension(p, clap::ext_state));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value, which this
        // lambda cannot do. The null test comes first and keeps `save` from being called through a
        // null table.
        EXPECT_TRUE(state != nullptr && state->save(p, &out));
        return bytes;
    };
    const std::string saved_a = save(a);
    // Without this, an empty first state beside a filled second one would pass as different.
    EXPECT_FALSE(saved_a.empty());
    EXPECT_NE(saved_a, save(b));
    a->destroy(a);
    b->destroy(b);
}

// Whether this process holds a descriptor open on `path`.
bool file_is_open(const std::filesystem::path& path) {
    // On Linux each entry here is a symbolic link to what the descriptor has open.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A link that cannot be read gives an empty path and no exception, so it does not match.
        // The comparison is textual: `path` must be absolute and spelled as the kernel reports it.
        if (std::filesystem::read_symlink(fd.path(), error) == path) return true;
    }
    return false;
}

// The entry's init and deinit come in balanced pairs, possibly nested: the first init installs
// the log (with CORVELLINK_LOG set, its file is open) and the terminate handler, the deinit that
// balances the last init takes both down, and a later init installs them again. A deinit
// without an init undoes nothing and leaves nothing owed.
TEST(ModuleEntryTest, TheDeinitBalancingTheLastInitUndoesIt) {
    // The process id keeps parallel test runs from sharing a log file.
    const std::filesystem::path log = std::filesystem::temp_directory_path() /
                                      ("corvellink_entry_test_" + std::to_string(::getpid()));
    std::filesystem::remove(log);
    ::setenv("CORVELLINK_LOG", log.c_str(), 1);
    // Taken before the module is loaded, so any handler that differs from it later was installed
    // in between.
    const std::terminate_handler host_handler = std::get_terminate();
    void* handle = ::dlopen(CORVELLINK_CLAP_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    const auto* entry = static_cast<const clap::PluginEntry*>(::dlsym(handle, clap::entry_symbol));
    ASSERT_NE(entry, nullptr);

    struct Step {
        bool init;  // else deinit
        bool installed_after;
    };
    // The depth runs 0, 1, 2, 1, 0, 0, 1, 0. Step 3 drops from 2 to 1 and must keep everything
    // installed; step 5 is one deinit too many. If that were counted as -1, the init in step 6
    // would only reach 0 and install nothing.
    const Step steps[] = {{false, false}, {true, true},   {true, true}, {false, true},
                          {false, false}, {false, false}, {true, true}, {false, false}};
    int number = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message()
                     << "step " << number++ << (step.init ? " init" : " deinit"));
        if (step.init) {
            ASSERT_TRUE(entry->init(CORVELLINK_CLAP_PATH));
        } else {
            entry->deinit();
        }
        // Handler and log file are checked after every step, so neither can be installed or taken
        // down without the other.
        EXPECT_EQ(std::get_terminate() != host_handler, step.installed_after);
        EXPECT_EQ(file_is_open(log), step.installed_after);
    }
    ::unsetenv("CORVELLINK_LOG");
    EXPECT_EQ(::dlclose(handle), 0);
    std::filesystem::remove(log);
}

// After the module is unloaded, the process's terminate handler must not point into it.
TEST(ModuleUnloadTest, TerminateHandlerIsHandedBack) {
    const std::terminate_handler before = std::get_terminate();
    void* handle = ::dlopen(CORVELLINK_CLAP_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    const auto* entry = static_cast<const clap::PluginEntry*>(::dlsym(handle, clap::entry_symbol));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->init(CORVELLINK_CLAP_PATH));
    entry->deinit();
    ASSERT_EQ(::dlclose(handle), 0);
    // RTLD_NOLOAD loads nothing and gives a handle only if the module is still resident, which it
    // can be after dlclose when something else holds it. The handler is compared only once the
    // module is really gone.
    const bool still_loaded = ::dlopen(CORVELLINK_CLAP_PATH, RTLD_NOW | RTLD_NOLOAD) != nullptr;
    if (!still_loaded) {
        EXPECT_EQ(std::get_terminate(), before);
    }
}

}  // namespace
