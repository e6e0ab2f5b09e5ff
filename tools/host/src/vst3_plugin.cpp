/*
 * Drives one VST3 plug-in instance through its life: creation, activation, processing blocks,
 * state transfer and teardown. The constructor obtains the component, processor and optional
 * controller and reads the channel counts of the main buses; activate sizes the buffers for those
 * counts, start_processing opens the way for process_block, and output shows the last block's
 * result. Control calls belong on the main thread, while starting, stopping and processing belong
 * on the audio thread. Calls on the wrong thread and plug-in misbehaviour are recorded as
 * violations and the call goes on, whereas host calls in the wrong state throw or, in
 * process_block, are recorded and dropped.
 */
#include "corvellink_host/vst3_plugin.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "corvellink_host/state_json.hpp"
#include "corvellink_host/vst3_editor.hpp"

namespace corvellink::host {
namespace {

// The part of the transport and timing block the host fills: where the block is on the
// host's sample clock and when. The layout is the ABI's; the fields beyond stay zero.
struct Timing {
    std::uint32_t state;
    double sample_rate;
    std::int64_t project_time_samples;
    std::int64_t system_time_ns;
    std::int64_t continuous_time_samples;
    unsigned char unused[72];
};
// process_block copies a Timing byte for byte into the plug-in's context, so size and offsets must
// agree with the ABI struct. The double after the 32-bit state starts at 8 because of alignment;
// the named fields end at 40, and 72 unused bytes bring the total to 112.
static_assert(sizeof(Timing) == sizeof(vst3::ProcessContext) &&
              offsetof(Timing, sample_rate) == 8 && offsetof(Timing, project_time_samples) == 16 &&
              offsetof(Timing, system_time_ns) == 24 &&
              offsetof(Timing, continuous_time_samples) == 32);
constexpr std::uint32_t timing_system_time_valid = 1U << 8;
constexpr std::uint32_t timing_continuous_time_valid = 1U << 17;

// Upper bound on the channel count believed from a plug-in; main_bus_channels treats a larger
// count as no bus, so it cannot drive the allocations in activate.
constexpr std::uint32_t max_bus_channels = 256;

// Asks an object for another of its interfaces and gives null when it has none. A successful
// answer carries its own reference, which release_instance later gives back with release.
template <class I>
I* query(vst3::FUnknown* object) {
    void* answer = nullptr;
    if (object->query_interface(I::uid.data(), &answer) != vst3::result_ok) return nullptr;
    return static_cast<I*>(answer);
}

}  // namespace

// Maps a channel count to one fixed speaker layout. Counts outside the list, such as 6, give 0, an
// arrangement that names no speakers, and activate still passes that to the plug-in.
vst3::SpeakerArrangement arrangement_for(std::uint32_t channels) noexcept {
    switch (channels) {
        case 1:
            return vst3::arrangement_mono;
        case 2:
            return vst3::arrangement_stereo;
        case 4:
            return vst3::arrangement_quad;
        case 8:
            return vst3::arrangement_7_1;
        case 16:
            return vst3::arrangement_9_1_6;
        default:
            return 0;
    }
}

// Builds the instance in the order VST3 expects: create, initialize, then ask for the other
// interfaces and the buses. A destructor does not run for a constructor that throws, so the
// failure paths after creation call release_instance themselves.
Vst3Plugin::Vst3Plugin(Vst3Module& module, const Vst3Class& cls, HostOptions options)
    : lasting_(module.violations()),
      options_(options),
      main_(std::this_thread::get_id()),
      handler_(std::make_unique<ComponentHandler>(lasting_)) {
    void* object = nullptr;
    const vst3::Result made =
        module.factory().create_instance(cls.cid.data(), vst3::IComponent::uid.data(), &object);
    if (made != vst3::result_ok || object == nullptr) {
        throw HostError("the plug-in " + cls.name + " was not made");
    }
    component_ = static_cast<vst3::IComponent*>(object);
    // On refusal initialized_ is not yet set, so release_instance drops the reference without
    // calling terminate on a component that never initialized.
    if (component_->initialize(&module.host_application()) != vst3::result_ok) {
        release_instance();
        throw HostError("the plug-in " + cls.name + " refused initialize");
    }
    initialized_ = true;
    processor_ = query<vst3::IAudioProcessor>(component_);
    if (processor_ == nullptr) {
        release_instance();
        throw HostError("the plug-in " + cls.name + " has no audio processor");
    }
    // The controller is looked for on the component object itself. Having none is accepted, and
    // later uses of controller_ test for null.
    controller_ = query<vst3::IEditController>(component_);
    if (controller_ != nullptr && options_.offer_extensions &&
        controller_->set_component_handler(handler_.get()) != vst3::result_ok) {
        violations_.record("the controller refused the host's component handler");
    }
    in_.count = main_bus_channels(vst3::direction_input);
    out_.count = main_bus_channels(vst3::direction_output);
}

// Unwinds in the reverse order of start-up: processing off, component inactive, references
// released. The handler is retired last, because the controller may hold it until release_instance
// has detached it.
Vst3Plugin::~Vst3Plugin() {
    check_main("the instance released off the main thread");
    if (processing_.load()) (void)processor_->set_processing(0);
    processing_.store(false);
    if (active_.load()) {
        (void)component_->set_active(0);
        active_.store(false);
    }
    release_instance();
    retire(handler_, lasting_, "the plug-in kept a reference to the host's component handler");
}

// Serves both the destructor and a constructor that failed halfway, so it tests what exists before
// undoing it. The controller and processor references go first; otherwise the count from the
// component's final release could not reach 0. Findings go to lasting_, which comes from the
// module, not to this object's violations_.
void Vst3Plugin::release_instance() noexcept {
    if (controller_ != nullptr) {
        if (options_.offer_extensions) (void)controller_->set_component_handler(nullptr);
        controller_->release();
        controller_ = nullptr;
    }
    if (processor_ != nullptr) {
        processor_->release();
        processor_ = nullptr;
    }
    if (component_ == nullptr) return;
    if (initialized_ && component_->terminate() != vst3::result_ok) {
        lasting_.record("terminate failed");
    }
    initialized_ = false;
    // The host's reference is the last one: the instance must go with it.
    if (component_->release() != 0) {
        lasting_.record("the plug-in object outlived the host's last reference");
    }
    component_ = nullptr;
}

// Records a call from a thread other than the one that constructed the instance, but does not stop
// it.
void Vst3Plugin::check_main(const char* breach) noexcept {
    if (std::this_thread::get_id() != main_) violations_.record(breach);
}

// Returns the channel count of the first audio bus in one direction, or 0 when there is no bus,
// its info is refused or the count is outside 0 to 256. A first bus of another type is recorded
// but still used.
std::uint32_t Vst3Plugin::main_bus_channels(vst3::BusDirection direction) {
    const std::int32_t count = component_->get_bus_count(vst3::media_audio, direction);
    if (count <= 0) return 0;
    vst3::BusInfo info{};
    if (component_->get_bus_info(vst3::media_audio, direction, 0, info) != vst3::result_ok) {
        violations_.record("bus info refused for a bus below the count");
        return 0;
    }
    if (info.bus_type != vst3::bus_main)
        violations_.record("the first audio bus is not a main bus");
    if (info.channel_count < 0 ||
        static_cast<std::uint32_t>(info.channel_count) > max_bus_channels) {
        violations_.record("an audio bus with a channel count out of range", "channels",
                           static_cast<std::uint64_t>(info.channel_count));
        return 0;
    }
    // A bus that is not active by default must be switched on before it carries audio. A refusal
    // is recorded and the channel count still stands.
    if ((info.flags & vst3::bus_default_active) == 0 &&
        component_->activate_bus(vst3::media_audio, direction, 0, 1) != vst3::result_ok) {
        violations_.record("the main bus refused activation");
    }
    return static_cast<std::uint32_t>(info.channel_count);
}

// Builds the three levels the ABI wants: sample memory, an array of channel pointers, and the bus
// struct pointing at that array. Both vectors get their final size first, since a later resize
// could move them and leave the struct's pointer dangling.
void Vst3Plugin::allocate(Bus& bus, std::size_t capacity) {
    bus.channels.resize(bus.count);
    bus.pointers.resize(bus.count);
    for (std::uint32_t c = 0; c < bus.count; ++c) {
        bus.channels[c].allocate(capacity);
        bus.pointers[c] = bus.channels[c].data();
    }
    bus.buffers = vst3::AudioBusBuffers{};
    bus.buffers.num_channels = static_cast<std::int32_t>(bus.count);
    bus.buffers.channels32 = bus.pointers.empty() ? nullptr : bus.pointers.data();
}

// Returns false when the plug-in refuses 32-bit samples, the setup or activation, and active_ then
// stays false so a new attempt is allowed. Setup has to precede set_active, because VST3 takes it
// only while the component is inactive.
bool Vst3Plugin::activate(double sample_rate, std::uint32_t min_frames, std::uint32_t max_frames,
                          BufferMode mode) {
    (void)min_frames;
    check_main("activate called off the main thread");
    // The check comes before allocate, which would otherwise replace buffers the audio thread may
    // be using.
    if (active_.load()) throw std::logic_error("activate while active");
    rate_ = sample_rate;
    max_frames_ = max_frames;
    // A maximum of 0 still allocates one frame per channel.
    const std::size_t capacity = std::max<std::uint32_t>(max_frames, 1);
    allocate(in_, capacity);
    allocate(out_, capacity);
    // In-place needs equal, nonzero channel counts. Asking for it with 1 input and 2 outputs falls
    // back to separate buffers.
    mode_ = mode == BufferMode::in_place && in_.count == out_.count && in_.count > 0
                ? BufferMode::in_place
                : BufferMode::separate;
    // Both buses now list the same sample memory. This must follow allocate, which points the
    // input bus at its own channels again on each activation.
    if (mode_ == BufferMode::in_place) in_.buffers.channels32 = out_.pointers.data();
    last_frames_ = 0;
    position_ = 0;
    calls_.store(0);

    vst3::SpeakerArrangement ins[1] = {arrangement_for(in_.count)};
    vst3::SpeakerArrangement outs[1] = {arrangement_for(out_.count)};
    // A direction without channels is announced as zero buses, matching the counts process_block
    // passes. A refusal is only recorded, since the arrangement was derived from the plug-in's own
    // counts.
    if (processor_->set_bus_arrangements(ins, in_.count > 0 ? 1 : 0, outs,
                                         out_.count > 0 ? 1 : 0) != vst3::result_ok) {
        violations_.record("the plug-in refused the arrangement of its own buses");
    }
    if (processor_->can_process_sample_size(vst3::sample_32) != vst3::result_ok) return false;
    // The frame count is capped before the cast because the ABI field is signed.
    vst3::ProcessSetup setup{
        process_mode_, vst3::sample_32,
        static_cast<std::int32_t>(std::min<std::uint32_t>(max_frames, INT32_MAX)), sample_rate};
    if (processor_->setup_processing(setup) != vst3::result_ok) return false;
    if (component_->set_active(1) != vst3::result_ok) return false;
    active_.store(true);
    return true;
}

// Leaves active_ false even when the plug-in reports failure, so a later activate is not blocked.
void Vst3Plugin::deactivate() {
    check_main("deactivate called off the main thread");
    if (!active_.load()) throw std::logic_error("deactivate while not active");
    if (processing_.load()) {
        // The audio thread has ended; the host stops processing before the component goes.
        (void)processor_->set_processing(0);
        processing_.store(false);
    }
    if (component_->set_active(0) != vst3::result_ok) violations_.record("setActive(false) failed");
    active_.store(false);
}

// Only stores the mode. The plug-in learns of it through the setup in activate and again in the
// data of each block, so it has to be set before activate for the two to agree.
bool Vst3Plugin::render_offline() {
    check_main("render mode set off the main thread");
    process_mode_ = vst3::mode_offline;
    return true;
}

// Gives no value when the plug-in reports failure, even if it wrote part of its state. The bytes
// are taken from the stream before retire receives it.
std::optional<std::vector<std::uint8_t>> Vst3Plugin::save_state(std::uint64_t fail_after) {
    check_main("state save called off the main thread");
    auto stream = std::make_unique<HostStream>(lasting_, state_write_cap, fail_after);
    const vst3::Result result = component_->get_state(stream.get());
    if (stream->misused()) violations_.record("the state stream was misused during save");
    std::optional<std::vector<std::uint8_t>> bytes;
    if (result == vst3::result_ok) bytes = stream->bytes();
    retire(stream, lasting_, "the plug-in kept a reference to a state stream");
    return bytes;
}

// The return value is the component's answer alone; a controller that refuses the state is
// recorded but does not make the load fail.
bool Vst3Plugin::load_state(std::span<const std::uint8_t> bytes, std::uint64_t fail_after) {
    check_main("state load called off the main thread");
    auto stream = std::make_unique<HostStream>(lasting_, bytes, state_read_cap, fail_after);
    const bool ok = component_->set_state(stream.get()) == vst3::result_ok;
    if (stream->misused()) violations_.record("the state stream was misused during load");
    retire(stream, lasting_, "the plug-in kept a reference to a state stream");
    // The controller gets a fresh stream over the same bytes, because the component's reading has
    // moved the first one. fail_after applies to the first stream only.
    if (ok && controller_ != nullptr) {
        // The controller hears the component's state the way a host with two objects tells it.
        auto again = std::make_unique<HostStream>(lasting_, bytes, state_read_cap);
        if (controller_->set_component_state(again.get()) != vst3::result_ok) {
            violations_.record("the controller refused the component's state");
        }
        if (again->misused()) violations_.record("the state stream was misused during load");
        retire(again, lasting_, "the plug-in kept a reference to a state stream");
    }
    return ok;
}

std::unique_ptr<HostedEditor> Vst3Plugin::make_editor() {
    return std::make_unique<Vst3Editor>(*this);
}

// processing_ becomes true only if the plug-in accepts, so after a refusal process_block drops
// blocks and stop_processing throws.
bool Vst3Plugin::start_processing() {
    if (!HostContext::is_audio_thread()) {
        violations_.record("setProcessing called off the audio thread");
    }
    if (!active_.load()) throw std::logic_error("start_processing while not active");
    if (processing_.load()) throw std::logic_error("start_processing while processing");
    const bool ok = processor_->set_processing(1) == vst3::result_ok;
    processing_.store(ok);
    return ok;
}

void Vst3Plugin::stop_processing() {
    if (!HostContext::is_audio_thread()) {
        violations_.record("setProcessing called off the audio thread");
    }
    if (!processing_.load()) throw std::logic_error("stop_processing while not processing");
    (void)processor_->set_processing(0);
    processing_.store(false);
}

// Audio thread: no locks, no allocation.
void Vst3Plugin::fill_inputs(std::span<const float* const> input, std::uint32_t frames) noexcept {
    // Bus channels beyond the supplied input read as null: with mono input on a stereo bus,
    // channel 1 has no source.
    const auto source = [&](std::uint32_t c) -> const float* {
        return c < input.size() ? input[c] : nullptr;
    };
    const bool shared = mode_ == BufferMode::in_place;
    std::uint64_t silent = 0;
    for (std::uint32_t c = 0; c < out_.count; ++c) {
        // In place, the output memory is also what the plug-in reads, so it gets the input here.
        // Otherwise it is marked unwritten for check_outputs to examine after the call.
        if (shared) {
            out_.channels[c].hold(frames, source(c));
        } else {
            out_.channels[c].mark_unwritten(frames);
        }
    }
    for (std::uint32_t c = 0; c < in_.count; ++c) {
        const float* from = source(c);
        bool quiet = true;
        for (std::uint32_t f = 0; f < frames && from != nullptr; ++f)
            quiet = quiet && from[f] == 0.0f;
        // One bit per silent channel, with a missing source counting as silent: a loud channel 0
        // and a missing channel 1 give binary 10. The flags have 64 bits, and shifting by 64 or
        // more would be undefined.
        if (quiet && c < 64) silent |= std::uint64_t{1} << c;
        if (!shared) in_.channels[c].hold(frames, from);
    }
    in_.buffers.silence_flags = silent;
    // Cleared so that the flags check_outputs sees were set by the plug-in during this block.
    out_.buffers.silence_flags = 0;
}

// Audio thread: no locks, no allocation.
void Vst3Plugin::process_block(std::span<const float* const> input, std::uint32_t frames) noexcept {
    // Runs one block: fill the inputs, describe time and buses, call the plug-in, then check what
    // it did to the memory. A block dropped by the two guards below leaves the position and the
    // call count untouched.
    if (!HostContext::is_audio_thread()) violations_.record("process called off the audio thread");
    if (!processing_.load()) {
        violations_.record("host fault: process while not processing");
        return;
    }
    // The channel buffers were allocated for max_frames_, so a longer block would run past them.
    if (frames > max_frames_) {
        violations_.record("host fault: a block longer than the activated maximum", "frames",
                           frames, "max", max_frames_);
        return;
    }
    fill_inputs(input, frames);
    Timing timing{};
    timing.state = timing_system_time_valid | timing_continuous_time_valid;
    timing.sample_rate = rate_;
    // The position of the block's first frame. After activation, blocks of 512 frames carry 0,
    // 512, 1024.
    timing.project_time_samples = position_;
    timing.continuous_time_samples = position_;
    timing.system_time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
    std::memcpy(context_.bytes, &timing, sizeof timing);

    vst3::ProcessData data{};
    data.process_mode = process_mode_;
    data.symbolic_sample_size = vst3::sample_32;
    data.num_samples = static_cast<std::int32_t>(frames);
    data.num_inputs = in_.count > 0 ? 1 : 0;
    data.num_outputs = out_.count > 0 ? 1 : 0;
    data.inputs = in_.count > 0 ? &in_.buffers : nullptr;
    data.outputs = out_.count > 0 ? &out_.buffers : nullptr;
    data.process_context = &context_;
    const vst3::Result result = processor_->process(data);
    // The clock moves on even when process fails, so the next block keeps its place in time.
    position_ += frames;
    last_frames_ = frames;
    if (result != vst3::result_ok) {
        // Going through 32 bits first keeps a negative result from being sign-extended: -1 is
        // reported as 4294967295.
        violations_.record("process returned an error", "result",
                           static_cast<std::uint64_t>(static_cast<std::uint32_t>(result)));
    }
    check_outputs(frames);
    check_inputs(input, frames);
    calls_.fetch_add(1, std::memory_order_relaxed);
}

// Audio thread: no locks, no allocation.
void Vst3Plugin::check_outputs(std::uint32_t frames) noexcept {
    // The peak so far is passed by reference through the channel checks and stored once, so it
    // carries over from block to block.
    float peak = peak_.load(std::memory_order_relaxed);
    for (std::uint32_t c = 0; c < out_.count; ++c) {
        const bool silent = out_.channels[c].check_output(
            c, frames, "output written past numSamples", violations_, peak);
        if (c < 64 && (out_.buffers.silence_flags & (std::uint64_t{1} << c)) != 0 && !silent) {
            violations_.record("a silence flag marks an output channel that is not silent",
                               "channel", c);
        }
    }
    // With 2 outputs, flags of binary 100 shift down to 1 and are reported. The count must stay
    // below 64 here, because a shift by the full width is undefined.
    if (out_.count < 64 && (out_.buffers.silence_flags >> out_.count) != 0) {
        violations_.record("silence flags set for channels the bus does not have");
    }
    peak_.store(peak, std::memory_order_relaxed);
}

// Audio thread: no locks, no allocation.
void Vst3Plugin::check_inputs(std::span<const float* const> input, std::uint32_t frames) noexcept {
    // In place, the plug-in's output overwrites the input by design, so there is nothing left to
    // compare.
    if (mode_ == BufferMode::in_place) return;
    for (std::uint32_t c = 0; c < in_.count; ++c)
        in_.channels[c].check_input(c, frames, c < input.size() ? input[c] : nullptr, violations_);
}

// A view into the output buffer, not a copy: the next block or activation changes what it shows.
// It is empty for a channel out of range and before the first block after activation.
std::span<const float> Vst3Plugin::output(std::uint32_t channel) const noexcept {
    if (channel >= out_.count) return {};
    return {out_.pointers[channel], last_frames_};
}

}  // namespace corvellink::host
