// A tiny VST3 module for the host's own tests: one well-behaved stereo effect and a few that
// break one rule each, so that every VST3 check of the host can be seen to fire. It exports
// the VST3 entry points and no CLAP entry, so the host tells it apart by its exports.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "corvellink_plugin/vst3/component.hpp"
#include "corvellink_plugin/vst3/factory.hpp"
#include "corvellink_plugin/vst3/processor.hpp"

namespace {

namespace vst3 = corvellink::vst3;

// The fault is fixed when an instance is created. Four of them act in process, one in get_state
// and one in initialize.
enum class Fault {
    none,
    unwritten,      // leaves channel 1 alone
    not_finite,     // writes an infinity into channel 0
    false_silence,  // flags channel 0 silent while it plays the input
    overrun,        // writes one frame past the block on channel 0
    keeps_stream,   // keeps a reference to the state stream until the module exits
    outlives,       // keeps a reference to itself until the module exits
};

struct Kind {
    const char* name;
    Fault fault;
};

// The position in this table is the class index: it selects the class id, the name shown to the
// host and the fault.
const Kind kinds[] = {
    {"Fake Clean", Fault::none},
    {"Fake Unwritten", Fault::unwritten},
    {"Fake Not Finite", Fault::not_finite},
    {"Fake False Silence", Fault::false_silence},
    {"Fake Overrun", Fault::overrun},
    {"Fake Keeps Stream", Fault::keeps_stream},
    {"Fake Outlives", Fault::outlives},
};
constexpr std::int32_t kind_count = sizeof kinds / sizeof kinds[0];

// The index is the last word of the id, so the ids are distinct and come out the same on each
// call. create_instance relies on this to find the kind again.
vst3::Uid cid_of(std::int32_t index) {
    return vst3::make_uid(0xFA4E0000, 0, 0, static_cast<std::uint32_t>(index));
}

// What a faulty instance keeps until the module exits (then let go, so nothing leaks).
vst3::FUnknown* kept_object = nullptr;

template <class I>
bool is(const char* iid) {
    return vst3::uid_equals(iid, I::uid);
}

// Both interfaces derive from FUnknown, so the object has two such bases, and one set of
// reference-counting methods serves both. Its lifetime is ruled by that count alone.
class Component final : public vst3::IComponent, public vst3::IAudioProcessor {
  public:
    explicit Component(Fault fault) : fault_(fault) {}

    vst3::Result query_interface(const char* iid, void** object) override {
        // A plain cast to FUnknown would be ambiguous here. Answering through IComponent whichever
        // interface is asked gives the same FUnknown pointer each time, which callers may compare
        // to tell objects apart.
        if (is<vst3::FUnknown>(iid) || is<vst3::IPluginBase>(iid) || is<vst3::IComponent>(iid)) {
            *object = static_cast<vst3::IComponent*>(this);
        } else if (is<vst3::IAudioProcessor>(iid)) {
            *object = static_cast<vst3::IAudioProcessor*>(this);
        } else {
            *object = nullptr;
            return vst3::no_interface;
        }
        // The pointer handed out carries its own reference, which the caller must release.
        add_ref();
        return vst3::result_ok;
    }
    std::uint32_t add_ref() override { return ++refs_; }
    std::uint32_t release() override {
        // The count is copied first, because the member no longer exists once the object has
        // deleted itself.
        const std::uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    vst3::Result initialize(vst3::FUnknown*) override {
        // There is one slot for the whole module, so only the first such instance is kept until
        // ModuleExit empties it. The extra reference holds its count above zero after the host has
        // released its own.
        if (fault_ == Fault::outlives && kept_object == nullptr) {
            add_ref();
            kept_object = static_cast<vst3::IComponent*>(this);
        }
        return vst3::result_ok;
    }
    vst3::Result terminate() override { return vst3::result_ok; }
    // The refusal tells the host that there is no separate controller class to create.
    vst3::Result get_controller_class_id(char*) override { return vst3::result_false; }
    vst3::Result set_io_mode(std::int32_t) override { return vst3::result_ok; }
    // There is one audio bus in each direction, and no event bus.
    std::int32_t get_bus_count(vst3::MediaType type, vst3::BusDirection) override {
        return type == vst3::media_audio ? 1 : 0;
    }
    vst3::Result get_bus_info(vst3::MediaType type, vst3::BusDirection dir, std::int32_t index,
                              vst3::BusInfo& info) override {
        if (type != vst3::media_audio || index != 0) return vst3::invalid_argument;
        info = vst3::BusInfo{};
        info.media_type = type;
        info.direction = dir;
        info.channel_count = 2;
        info.bus_type = vst3::bus_main;
        info.flags = vst3::bus_default_active;
        return vst3::result_ok;
    }
    vst3::Result get_routing_info(vst3::RoutingInfo&, vst3::RoutingInfo&) override {
        return vst3::not_implemented;
    }
    vst3::Result activate_bus(vst3::MediaType, vst3::BusDirection, std::int32_t,
                              vst3::TBool) override {
        return vst3::result_ok;
    }
    vst3::Result set_active(vst3::TBool) override { return vst3::result_ok; }
    // Loading expects the one byte that get_state writes. The count is checked as well, because an
    // empty stream may report success and deliver nothing.
    vst3::Result set_state(vst3::IBStream* stream) override {
        char byte = 0;
        std::int32_t done = 0;
        return stream->read(&byte, 1, &done) == vst3::result_ok && done == 1 ? vst3::result_ok
                                                                             : vst3::result_false;
    }
    vst3::Result get_state(vst3::IBStream* stream) override {
        // The reference is taken without a matching release, so the host's stream stays alive
        // after the call until ModuleExit. As with outlives, only the first one is kept.
        if (fault_ == Fault::keeps_stream && kept_object == nullptr) {
            stream->add_ref();
            kept_object = stream;
        }
        char byte = 'x';
        std::int32_t done = 0;
        return stream->write(&byte, 1, &done);
    }

    vst3::Result set_bus_arrangements(vst3::SpeakerArrangement*, std::int32_t,
                                      vst3::SpeakerArrangement*, std::int32_t) override {
        return vst3::result_ok;
    }
    vst3::Result get_bus_arrangement(vst3::BusDirection, std::int32_t,
                                     vst3::SpeakerArrangement& arrangement) override {
        arrangement = vst3::arrangement_stereo;
        return vst3::result_ok;
    }
    vst3::Result can_process_sample_size(std::int32_t size) override {
        // Accepting 32-bit samples alone is what lets process read channels32 without checking the
        // format.
        return size == vst3::sample_32 ? vst3::result_ok : vst3::result_false;
    }
    std::uint32_t get_latency_samples() override { return 0; }
    vst3::Result setup_processing(vst3::ProcessSetup&) override { return vst3::result_ok; }
    vst3::Result set_processing(vst3::TBool) override { return vst3::result_ok; }
    vst3::Result process(vst3::ProcessData& data) override {
        // A host may call process with no samples or no buses, just to pass on parameters. The
        // buffers must not be touched then, so no fault shows either.
        if (data.num_samples == 0 || data.num_outputs < 1 || data.num_inputs < 1) {
            return vst3::result_ok;
        }
        const auto frames = static_cast<std::size_t>(data.num_samples);
        float** in = data.inputs[0].channels32;
        float** out = data.outputs[0].channels32;
        for (std::int32_t c = 0; c < 2; ++c) {
            if (fault_ == Fault::unwritten && c == 1) continue;
            // The host may pass the same buffer as input and output, which memmove allows and
            // memcpy does not.
            std::memmove(out[c], in[c], frames * sizeof(float));
        }
        // The fault is written after the copy, which would otherwise replace it with the input
        // sample.
        if (fault_ == Fault::not_finite) out[0][0] = std::numeric_limits<float>::infinity();
        // Index frames lies one past the block, so the host must have room for that sample to
        // notice the change.
        if (fault_ == Fault::overrun) out[0][frames] = 0.0f;
        // Bit 0 stands for channel 0, so 1 calls it silent although the input was just copied
        // there. The other kinds store 0, which also clears a value left by the host.
        data.outputs[0].silence_flags = fault_ == Fault::false_silence ? 1 : 0;
        return vst3::result_ok;
    }
    std::uint32_t get_tail_samples() override { return 0; }

  private:
    // With a private destructor, code outside the class can't delete an instance or put one on the
    // stack, so release is the one way out.
    ~Component() = default;

    // The count starts at one, which belongs to whoever called new.
    std::atomic<std::uint32_t> refs_{1};
    Fault fault_;
};

// There is a single static factory, so unlike Component it never deletes itself. Its count is kept
// just to give callers the number they expect.
class Factory final : public vst3::IPluginFactory2 {
  public:
    vst3::Result query_interface(const char* iid, void** object) override {
        if (is<vst3::FUnknown>(iid) || is<vst3::IPluginFactory>(iid) ||
            is<vst3::IPluginFactory2>(iid)) {
            *object = this;
            add_ref();
            return vst3::result_ok;
        }
        *object = nullptr;
        return vst3::no_interface;
    }
    std::uint32_t add_ref() override { return ++refs_; }
    std::uint32_t release() override { return --refs_; }
    vst3::Result get_factory_info(vst3::PFactoryInfo* info) override {
        *info = vst3::PFactoryInfo{};
        std::strcpy(info->vendor, "Fake");
        return vst3::result_ok;
    }
    std::int32_t count_classes() override { return kind_count; }
    vst3::Result get_class_info(std::int32_t index, vst3::PClassInfo* info) override {
        if (index < 0 || index >= kind_count) return vst3::invalid_argument;
        *info = vst3::PClassInfo{};
        // A class id is 16 raw bytes that may contain zeros, so it can't be copied as a string.
        std::memcpy(info->cid, cid_of(index).data(), 16);
        info->cardinality = vst3::many_instances;
        std::strcpy(info->category, vst3::audio_module_class);
        std::strcpy(info->name, kinds[index].name);
        return vst3::result_ok;
    }
    // A new component holds one reference, the query adds a second for the caller, and the release
    // drops the first, leaving the host with one. If the interface is unknown, the query adds none
    // and the release deletes the component, so nothing leaks.
    vst3::Result create_instance(vst3::IdString cid, vst3::IdString iid, void** object) override {
        for (std::int32_t i = 0; i < kind_count; ++i) {
            if (!vst3::uid_equals(cid, cid_of(i))) continue;
            auto* component = new Component(kinds[i].fault);
            const vst3::Result result = component->query_interface(iid, object);
            component->release();
            return result;
        }
        *object = nullptr;
        return vst3::no_interface;
    }
    vst3::Result get_class_info2(std::int32_t index, vst3::PClassInfo2* info) override {
        vst3::PClassInfo base{};
        if (get_class_info(index, &base) != vst3::result_ok) return vst3::invalid_argument;
        *info = vst3::PClassInfo2{};
        // PClassInfo2 begins with the same fields as PClassInfo, so the shorter record can be
        // copied over its start. The rest stays zero apart from the sub-category.
        std::memcpy(info, &base, sizeof base);
        std::strcpy(info->sub_categories, "Fx");
        return vst3::result_ok;
    }

  private:
    std::atomic<std::uint32_t> refs_{0};
};

Factory factory;

}  // namespace

extern "C" {
// On Linux a VST3 host calls ModuleEntry after loading the module and ModuleExit before unloading
// it.
__attribute__((visibility("default"))) bool ModuleEntry(void*) {
    return true;
}
__attribute__((visibility("default"))) bool ModuleExit() {
    // This may run the destructor of a kept component, so it has to happen while the module's code
    // is still loaded. Clearing the pointer afterwards prevents a second release if the function
    // is called again.
    if (kept_object != nullptr) kept_object->release();
    kept_object = nullptr;
    return true;
}
__attribute__((visibility("default"))) vst3::IPluginFactory* GetPluginFactory() {
    // The caller receives a reference of its own and is expected to release it.
    factory.add_ref();
    return &factory;
}
}
