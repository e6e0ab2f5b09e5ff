/*
 * Presents one CLAP instance to a VST3 host as a single object that is component, audio processor
 * and edit controller at once. create builds the instance and accepts it only with one input and
 * one output of equal width. setup_processing stores the settings, set_active applies them and
 * publishes ready_, and process then hands the host's buffers to the instance in pieces. The
 * atomics ready_, clap_processing_ and audio_thread_ are what the main and audio threads share.
 * deactivate undoes activation and is also reached from terminate and the destructor.
 */
#include "vst3/component.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "vst3/clap_host.hpp"
#include "vst3/run_loop_handlers.hpp"
#include "vst3/text.hpp"
#include "vst3/view.hpp"

namespace corvellink::plugin::vst3 {
namespace {

using abi::result_false;
using abi::result_ok;

// Default speaker arrangements by channel count; any other of the same count is accepted.
abi::SpeakerArrangement default_arrangement(std::uint32_t channels) noexcept {
    switch (channels) {
        case 1:
            return abi::arrangement_mono;
        case 2:
            return abi::arrangement_stereo;
        case 4:
            return abi::arrangement_quad;
        case 8:
            return abi::arrangement_7_1;
        case 16:
            return abi::arrangement_9_1_6;
        default:
            // An arrangement has one bit per speaker, so the lowest bits stand in for a count
            // without a named layout: 6 channels give 0x3F. From 64 on the shift would be
            // undefined, hence all bits set.
            return channels >= 64 ? ~abi::SpeakerArrangement{0}
                                  : (abi::SpeakerArrangement{1} << channels) - 1;
    }
}

bool is_main_audio_bus(abi::MediaType type, std::int32_t index) noexcept {
    return type == abi::media_audio && index == 0;
}

// Audio thread: marks the calling thread as the audio thread for the host's thread check
// while it is inside the call.
class AudioCall {
  public:
    // Must stay in scope for the whole call into the instance. The destructor clears the slot and
    // does not restore an earlier value, so two of these must not be nested on the same slot.
    explicit AudioCall(std::atomic<std::thread::id>& slot) noexcept : slot_(slot) {
        slot_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~AudioCall() { slot_.store(std::thread::id{}, std::memory_order_relaxed); }
    AudioCall(const AudioCall&) = delete;
    AudioCall& operator=(const AudioCall&) = delete;

  private:
    std::atomic<std::thread::id>& slot_;
};

// Audio thread: no lock, no allocation.
void clear(float* const* channels, std::int32_t count, std::int32_t frames) noexcept {
    // Both the array and single channel pointers may be null; such channels are skipped.
    if (channels == nullptr) return;
    for (std::int32_t c = 0; c < count; ++c) {
        if (channels[c] != nullptr) std::fill_n(channels[c], frames, 0.0f);
    }
}

void clear(double* const* channels, std::int32_t count, std::int32_t frames) noexcept {
    if (channels == nullptr) return;
    for (std::int32_t c = 0; c < count; ++c) {
        if (channels[c] != nullptr) std::fill_n(channels[c], frames, 0.0);
    }
}

// Audio thread: a flag for each channel that holds nothing but zeros.
std::uint64_t silent_channels(const abi::AudioBusBuffers& bus, std::int32_t frames) noexcept {
    std::uint64_t flags = 0;
    // The flags have 64 bits, so channels beyond the 64th are not reported.
    const std::int32_t count = std::min(bus.num_channels, 64);
    for (std::int32_t c = 0; c < count; ++c) {
        const float* channel = bus.channels32[c];
        // A missing channel counts as silent. With channels 0 and 2 silent out of three, the
        // result is binary 101, or 5.
        if (channel == nullptr ||
            std::all_of(channel, channel + frames, [](float s) { return s == 0.0f; })) {
            flags |= std::uint64_t{1} << c;
        }
    }
    return flags;
}

// Lets the instance read and write a VST3 stream through CLAP's callbacks. ctx holds the borrowed
// IBStream, so the wrapper must not outlive the host's call.
struct StreamIo {
    static std::int64_t read(const clap::InputStream* stream, void* buffer,
                             std::uint64_t size) noexcept {
        auto* source = static_cast<abi::IBStream*>(stream->ctx);
        // CLAP sizes have 64 bits, VST3's are signed 32-bit. A larger request is cut to the
        // maximum and the returned count tells the caller how far it got.
        const auto asked = static_cast<std::int32_t>(
            std::min<std::uint64_t>(size, std::numeric_limits<std::int32_t>::max()));
        std::int32_t done = 0;
        // The host's count is checked before it is passed on: one that is negative or above the
        // request would send the instance past its buffer. A count of 0 goes through as the end of
        // the stream.
        if (source->read(buffer, asked, &done) != result_ok || done < 0 || done > asked) return -1;
        return done;
    }
    static std::int64_t write(const clap::OutputStream* stream, const void* buffer,
                              std::uint64_t size) noexcept {
        auto* sink = static_cast<abi::IBStream*>(stream->ctx);
        const auto offered = static_cast<std::int32_t>(
            std::min<std::uint64_t>(size, std::numeric_limits<std::int32_t>::max()));
        std::int32_t done = 0;
        // The stream's write takes a non-const buffer but only reads it.
        if (sink->write(const_cast<void*>(buffer), offered, &done) != result_ok || done < 0 ||
            done > offered) {
            return -1;
        }
        return done;
    }
};

// The instance gets an empty list instead of a null pointer, so it can query events without a
// test. These lists have static storage because process_ keeps their addresses between calls.
constexpr clap::InputEvents no_input_events{
    nullptr, [](const clap::InputEvents*) noexcept -> std::uint32_t { return 0; },
    [](const clap::InputEvents*, std::uint32_t) noexcept -> const clap::EventHeader* {
        return nullptr;
    }};
// Every pushed event is refused, which tells the instance that it was not taken.
constexpr clap::OutputEvents no_output_events{
    nullptr, [](const clap::OutputEvents*, const clap::EventHeader*) noexcept { return false; }};

}  // namespace

Component::Component(const clap::PluginDescriptor& descriptor) noexcept {
    // Only the host record is filled here. plugin_ stays null until create has an initialised
    // instance, and the destructor relies on that.
    host_ = clap_host_for(this, descriptor);
}

Component* Component::create(const clap::PluginFactory& factory,
                             const clap::PluginDescriptor& descriptor) noexcept {
    if (descriptor.id == nullptr || factory.create_plugin == nullptr) return nullptr;
    Component* self = nullptr;
    try {
        self = new Component(descriptor);
    } catch (...) {
        return nullptr;
    }
    // The instance keeps the address of host_, which is why the Component must exist first and
    // outlive the instance.
    const clap::Plugin* plugin = factory.create_plugin(&factory, &self->host_, descriptor.id);
    if (plugin == nullptr) {
        self->release();
        return nullptr;
    }
    if (!plugin->init(plugin)) {
        // plugin_ is not set yet, so the destructor will not destroy the instance; it has to
        // happen here.
        plugin->destroy(plugin);
        self->release();
        return nullptr;
    }
    // From here on the destructor owns the instance, and later failures need only release().
    self->plugin_ = plugin;
    const auto ext = [plugin](const char* id) { return plugin->get_extension(plugin, id); };
    // Extensions are asked for after init has succeeded. One that is absent is stored as null, and
    // the methods built on it then answer with a refusal or 0.
    self->ports_ = static_cast<const clap::PluginAudioPorts*>(ext(clap::ext_audio_ports));
    self->state_ = static_cast<const clap::PluginState*>(ext(clap::ext_state));
    self->render_ = static_cast<const clap::PluginRender*>(ext(clap::ext_render));
    self->latency_ = static_cast<const clap::PluginLatency*>(ext(clap::ext_latency));
    self->tail_ = static_cast<const clap::PluginTail*>(ext(clap::ext_tail));
    self->gui_ = static_cast<const clap::PluginGui*>(ext(clap::ext_gui));
    self->timer_ext_ = static_cast<const clap::PluginTimerSupport*>(ext(clap::ext_timer_support));
    self->fd_ext_ = static_cast<const clap::PluginPosixFdSupport*>(ext(clap::ext_posix_fd_support));

    // The buses are the instance's ports: one main input and one main output, same width.
    clap::AudioPortInfo in{};
    clap::AudioPortInfo out{};
    // The tests run from left to right, so a port is only read once its count is known to be 1.
    // The upper limit keeps channels_ within the pointer arrays that run_clap_process fills.
    const bool shaped =
        self->ports_ != nullptr && self->ports_->count(plugin, true) == 1 &&
        self->ports_->count(plugin, false) == 1 && self->ports_->get(plugin, 0, true, &in) &&
        self->ports_->get(plugin, 0, false, &out) && in.channel_count == out.channel_count &&
        in.channel_count >= 1 && in.channel_count <= max_channels;
    if (!shaped) {
        self->release();
        return nullptr;
    }
    self->channels_ = in.channel_count;
    copy_text(self->input_name_, in.name);
    copy_text(self->output_name_, out.name);
    self->input_arrangement_ = default_arrangement(self->channels_);
    // Both sides start with the same layout because their widths are equal.
    self->output_arrangement_ = self->input_arrangement_;
    return self;
}

Component::~Component() {
    if (plugin_ != nullptr) {
        // The instance must be inactive before it is destroyed. plugin_ is null here if create
        // failed early.
        deactivate();
        plugin_->destroy(plugin_);
    }
    // Comes after destroy, since the instance may still unregister its timers and descriptors
    // while it shuts down. What is left is dropped while run_loop_ is still held.
    drop_run_loop_registrations();
    if (run_loop_ != nullptr) run_loop_->release();
    if (handler_ != nullptr) handler_->release();
}

// --- FUnknown ----------------------------------------------------------------------------

abi::Result Component::query_interface(const char* iid, void** object) {
    if (object == nullptr) return abi::invalid_argument;
    void* found = nullptr;
    if (abi::uid_equals(iid, abi::FUnknown::uid) || abi::uid_equals(iid, abi::IPluginBase::uid) ||
        abi::uid_equals(iid, abi::IComponent::uid)) {
        // Each interface base has its own address within the object, so the cast decides which one
        // the host gets. FUnknown goes through IComponent every time, which keeps the object's
        // identity the same for every query.
        found = static_cast<abi::IComponent*>(this);
    } else if (abi::uid_equals(iid, abi::IAudioProcessor::uid)) {
        found = static_cast<abi::IAudioProcessor*>(this);
    } else if (abi::uid_equals(iid, abi::IEditController::uid)) {
        found = static_cast<abi::IEditController*>(this);
    } else if (abi::uid_equals(iid, abi::IProcessContextRequirements::uid)) {
        found = static_cast<abi::IProcessContextRequirements*>(this);
    }
    *object = found;
    // The caller's pointer has already been set to null at this point, and no reference is added.
    if (found == nullptr) return abi::no_interface;
    add_ref();
    return result_ok;
}

std::uint32_t Component::add_ref() {
    // Relaxed is enough for counting up, as the caller already holds a reference.
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t Component::release() {
    // Release makes this thread's writes visible to whichever thread drops the last reference, and
    // acquire lets that thread see them before it deletes the object.
    const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

// --- IPluginBase -------------------------------------------------------------------------

abi::Result Component::initialize(abi::FUnknown*) {
    // A host may initialise the object once as component and once as controller.
    ++initialized_;
    // Delivers a callback the instance asked for during its init, when plugin_ was still null.
    run_callback();
    return result_ok;
}

abi::Result Component::terminate() {
    // A terminate without a matching initialize is refused, so the count cannot fall below zero.
    if (initialized_ == 0) return result_false;
    // After two initialize calls the first terminate only lowers the count to 1; the second
    // reaches 0 and shuts down.
    if (--initialized_ == 0) {
        deactivate();
        if (handler_ != nullptr) {
            handler_->release();
            // With the pointer cleared, a later latency change no longer reaches the host.
            handler_ = nullptr;
        }
    }
    return result_ok;
}

// --- IComponent --------------------------------------------------------------------------

abi::Result Component::get_controller_class_id(char*) {
    return result_false;  // this object is its own controller
}

abi::Result Component::set_io_mode(std::int32_t) {
    return result_ok;
}

std::int32_t Component::get_bus_count(abi::MediaType type, abi::BusDirection dir) {
    const bool known_dir = dir == abi::direction_input || dir == abi::direction_output;
    // One bus per direction for audio and none for other media, events included.
    return type == abi::media_audio && known_dir ? 1 : 0;
}

abi::Result Component::get_bus_info(abi::MediaType type, abi::BusDirection dir, std::int32_t index,
                                    abi::BusInfo& info) {
    if (!is_main_audio_bus(type, index) ||
        (dir != abi::direction_input && dir != abi::direction_output)) {
        return abi::invalid_argument;
    }
    // Clears what the host passed in, so fields not set below do not keep old values.
    info = abi::BusInfo{};
    info.media_type = abi::media_audio;
    info.direction = dir;
    info.channel_count = static_cast<std::int32_t>(channels_);
    copy_text(info.name, dir == abi::direction_input ? input_name_ : output_name_);
    info.bus_type = abi::bus_main;
    info.flags = abi::bus_default_active;
    return result_ok;
}

abi::Result Component::get_routing_info(abi::RoutingInfo&, abi::RoutingInfo&) {
    return result_false;
}

abi::Result Component::activate_bus(abi::MediaType type, abi::BusDirection dir, std::int32_t index,
                                    abi::TBool) {
    // The two buses are always on; the call is accepted for them and refused for others.
    const bool known_dir = dir == abi::direction_input || dir == abi::direction_output;
    return is_main_audio_bus(type, index) && known_dir ? result_ok : result_false;
}

abi::Result Component::set_active(abi::TBool state) {
    run_callback();
    if (state == 0) {
        deactivate();
        return result_ok;
    }
    // A repeated activation must not rebuild process_, which the audio thread may be using.
    if (active_) return result_ok;
    // The render mode is set while the instance is inactive, so it is in place when activate runs.
    if (render_ != nullptr) {
        (void)render_->set(plugin_, setup_.process_mode == abi::mode_offline
                                        ? clap::render_offline
                                        : clap::render_realtime);
    }
    // setup_processing accepts only sizes of at least 1. run_clap_process relies on that: with a
    // largest piece of 0 its loop would not advance.
    max_block_ = static_cast<std::uint32_t>(setup_.max_samples_per_block);
    // The smallest block is given as 1, since the last piece of a split block can be that short.
    if (!plugin_->activate(plugin_, setup_.sample_rate, 1, max_block_)) return result_false;

    in_channels_.fill(nullptr);
    out_channels_.fill(nullptr);
    // The buffers point at the member arrays, whose entries run_clap_process rewrites for each
    // piece. The null is the 64-bit data, which is not used.
    in_buffer_ = clap::AudioBuffer{in_channels_.data(), nullptr, channels_, 0, 0};
    out_buffer_ = clap::AudioBuffer{out_channels_.data(), nullptr, channels_, 0, 0};
    process_ = clap::Process{};
    process_.steady_time = 0;
    process_.audio_inputs = &in_buffer_;
    process_.audio_outputs = &out_buffer_;
    process_.audio_inputs_count = 1;
    process_.audio_outputs_count = 1;
    // Set once per activation; process only changes the frame count, the steady time, the output
    // width and the channel pointers.
    process_.in_events = &no_input_events;
    process_.out_events = &no_output_events;
    active_ = true;
    // Stored last and with release, so an audio thread that reads true with acquire also sees the
    // finished process_ and max_block_.
    ready_.store(true, std::memory_order_release);
    return result_ok;
}

void Component::deactivate() noexcept {
    // Makes repeated calls harmless, as terminate, set_active and the destructor may follow one
    // another.
    if (!active_) return;
    // Lowered first, so a process call that begins after this writes silence instead of entering
    // the instance.
    ready_.store(false, std::memory_order_release);
    if (clap_processing_.load(std::memory_order_acquire)) {
        // The host has stopped calling process before it deactivates, so this thread may
        // stand in for the audio thread to end processing.
        const AudioCall call(audio_thread_);
        plugin_->stop_processing(plugin_);
        clap_processing_.store(false, std::memory_order_release);
    }
    // The AudioCall has ended with its block, so the instance sees this call as coming from the
    // main thread, as CLAP requires for deactivate.
    plugin_->deactivate(plugin_);
    active_ = false;
}

abi::Result Component::set_component_state_of(abi::IBStream* state) {
    if (state == nullptr) return abi::invalid_argument;
    if (state_ == nullptr) return result_false;
    // A pending main-thread callback is delivered before the state is touched.
    run_callback();
    // The stream lives on this stack frame, so the instance can use it only during load.
    const clap::InputStream stream{state, &StreamIo::read};
    return state_->load(plugin_, &stream) ? result_ok : result_false;
}

abi::Result Component::get_component_state_of(abi::IBStream* state) {
    if (state == nullptr) return abi::invalid_argument;
    if (state_ == nullptr) return result_false;
    run_callback();
    const clap::OutputStream stream{state, &StreamIo::write};
    return state_->save(plugin_, &stream) ? result_ok : result_false;
}

// --- IAudioProcessor ---------------------------------------------------------------------

abi::Result Component::set_bus_arrangements(abi::SpeakerArrangement* inputs,
                                            std::int32_t input_count,
                                            abi::SpeakerArrangement* outputs,
                                            std::int32_t output_count) {
    if (input_count != 1 || output_count != 1 || inputs == nullptr || outputs == nullptr) {
        return result_false;
    }
    // Any layout with the right number of speakers fits: for 2 channels, any value with exactly
    // two bits set.
    const auto fits = [this](abi::SpeakerArrangement a) {
        return static_cast<std::uint32_t>(std::popcount(a)) == channels_;
    };
    // Both sides are checked before either is stored, so a refusal leaves the previous pair
    // intact. The layouts are only kept to be reported back; the instance is not told.
    if (!fits(inputs[0]) || !fits(outputs[0])) return result_false;
    input_arrangement_ = inputs[0];
    output_arrangement_ = outputs[0];
    return result_ok;
}

abi::Result Component::get_bus_arrangement(abi::BusDirection dir, std::int32_t index,
                                           abi::SpeakerArrangement& arrangement) {
    if (index != 0) return result_false;
    if (dir == abi::direction_input) {
        arrangement = input_arrangement_;
    } else if (dir == abi::direction_output) {
        arrangement = output_arrangement_;
    } else {
        return result_false;
    }
    return result_ok;
}

abi::Result Component::can_process_sample_size(std::int32_t symbolic_size) {
    return symbolic_size == abi::sample_32 ? result_ok : result_false;
}

std::uint32_t Component::get_latency_samples() {
    return latency_ != nullptr ? latency_->get(plugin_) : 0;
}

abi::Result Component::setup_processing(abi::ProcessSetup& setup) {
    // The test for a finite rate is needed because NaN would pass the comparison with zero.
    if (setup.symbolic_sample_size != abi::sample_32 || setup.max_samples_per_block < 1 ||
        !std::isfinite(setup.sample_rate) || setup.sample_rate <= 0.0) {
        return result_false;
    }
    // Takes effect at the next activation, like the instance's own render mode.
    setup_ = setup;
    return result_ok;
}

abi::Result Component::set_processing(abi::TBool state) {
    // Starting and stopping are audio-thread calls in CLAP, so the caller is marked as such
    // whichever thread the host uses.
    const AudioCall call(audio_thread_);
    const bool running = clap_processing_.load(std::memory_order_acquire);
    if (state != 0) {
        // Starting needs an activated instance. Stopping is accepted in any state and does nothing
        // if processing is not running.
        if (!ready_.load(std::memory_order_acquire)) return result_false;
        // The flag is set only if the start succeeds. Otherwise process tries again on its next
        // call.
        if (!running && plugin_->start_processing(plugin_)) {
            clap_processing_.store(true, std::memory_order_release);
        }
    } else if (running) {
        plugin_->stop_processing(plugin_);
        clap_processing_.store(false, std::memory_order_release);
    }
    return result_ok;
}

// Audio thread: no lock, no allocation, no system call.
abi::Result Component::process(abi::ProcessData& data) {
    const AudioCall call(audio_thread_);
    if (data.num_outputs < 1 || data.outputs == nullptr) return result_ok;
    abi::AudioBusBuffers& out = data.outputs[0];
    const std::int32_t frames = data.num_samples;
    // A call without frames or output channels has nothing to render and counts as success.
    if (frames <= 0 || out.channels32 == nullptr || out.num_channels <= 0) return result_ok;
    if (data.symbolic_sample_size != abi::sample_32) {
        // Never agreed to; whatever the host reads back is at least silence.
        clear(out.channels64, out.num_channels, frames);
        // Marks all channels as silent: 2 channels give binary 11. A shift by 64 would be
        // undefined, so that width is handled apart.
        out.silence_flags =
            out.num_channels >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << out.num_channels) - 1;
        return result_false;
    }
    // Not active, or about to be deactivated: the host still gets defined output. The acquire
    // pairs with the release in set_active.
    if (!ready_.load(std::memory_order_acquire)) {
        clear(out.channels32, out.num_channels, frames);
    } else {
        // A host that never calls set_processing still gets processing.
        if (!clap_processing_.load(std::memory_order_relaxed) &&
            plugin_->start_processing(plugin_)) {
            clap_processing_.store(true, std::memory_order_relaxed);
        }
        // The input bus may be missing; run_clap_process then presents null channel pointers.
        const abi::AudioBusBuffers* in =
            data.num_inputs >= 1 && data.inputs != nullptr ? data.inputs : nullptr;
        run_clap_process(out, in, static_cast<std::uint32_t>(frames));
        // Channels the instance does not have are silent.
        for (std::int32_t c = static_cast<std::int32_t>(channels_); c < out.num_channels; ++c) {
            if (out.channels32[c] != nullptr) std::fill_n(out.channels32[c], frames, 0.0f);
        }
    }
    // Measured on the finished output, after the extra channels have been filled, so the flags
    // match what the host reads.
    out.silence_flags = silent_channels(out, frames);
    return result_ok;
}

// Audio thread: no lock, no allocation, no system call.
void Component::run_clap_process(abi::AudioBusBuffers& out, const abi::AudioBusBuffers* in,
                                 std::uint32_t frames) noexcept {
    // The host may offer more or fewer channels than the instance has; only those both sides have
    // are connected.
    const std::uint32_t used = std::min(static_cast<std::uint32_t>(out.num_channels), channels_);
    const std::uint32_t in_count =
        in != nullptr && in->channels32 != nullptr && in->num_channels > 0
            ? std::min(static_cast<std::uint32_t>(in->num_channels), channels_)
            : 0;
    // The output width is narrowed to the connected channels, while the input keeps its full width
    // and marks absent channels with null.
    out_buffer_.channel_count = used;
    // Blocks longer than the activation's largest go through in pieces of that size.
    for (std::uint32_t done = 0; done < frames;) {
        // With a largest block of 512, 1000 frames run as 512 and then 488, the second piece
        // starting at offset 512.
        const std::uint32_t piece = std::min(frames - done, max_block_);
        // Goes over all channels_ entries, not just the connected ones, so no pointer from an
        // earlier block remains.
        for (std::uint32_t c = 0; c < channels_; ++c) {
            float* o = c < used ? out.channels32[c] : nullptr;
            float* i = c < in_count ? in->channels32[c] : nullptr;
            out_channels_[c] = o != nullptr ? o + done : nullptr;
            in_channels_[c] = i != nullptr ? i + done : nullptr;
        }
        process_.frames_count = piece;
        (void)plugin_->process(plugin_, &process_);
        // Counts frames across pieces and blocks alike, starting from 0 at each activation.
        process_.steady_time += piece;
        done += piece;
    }
}

std::uint32_t Component::get_tail_samples() {
    return tail_ != nullptr ? tail_->get(plugin_) : 0;
}

// --- IEditController ---------------------------------------------------------------------

abi::Result Component::set_component_state(abi::IBStream*) {
    return result_ok;  // the controller mirrors nothing of the component's state
}

std::int32_t Component::get_parameter_count() {
    // No parameters are offered, so the host has no valid ids. The parameter methods below refuse,
    // pass the value through or return 0.
    return 0;
}

abi::Result Component::get_parameter_info(std::int32_t, abi::ParameterInfo&) {
    return result_false;
}

abi::Result Component::get_param_string_by_value(abi::ParamId, abi::ParamValue, abi::Char16*) {
    return result_false;
}

abi::Result Component::get_param_value_by_string(abi::ParamId, abi::Char16*, abi::ParamValue&) {
    return result_false;
}

abi::ParamValue Component::normalized_param_to_plain(abi::ParamId, abi::ParamValue normalized) {
    return normalized;
}

abi::ParamValue Component::plain_param_to_normalized(abi::ParamId, abi::ParamValue plain) {
    return plain;
}

abi::ParamValue Component::get_param_normalized(abi::ParamId) {
    return 0.0;
}

abi::Result Component::set_param_normalized(abi::ParamId, abi::ParamValue) {
    return result_false;
}

abi::Result Component::set_component_handler(abi::IComponentHandler* handler) {
    // Setting the same handler again changes no reference counts.
    if (handler == handler_) return result_ok;
    // The new handler is held before the old one is let go, and the old pointer is not used after
    // its release.
    if (handler != nullptr) handler->add_ref();
    if (handler_ != nullptr) handler_->release();
    handler_ = handler;
    return result_ok;
}

abi::IPlugView* Component::create_view(abi::IdString name) {
    // One editor at a time: while view_ is set, further requests get null, as do other view names
    // and instances without a GUI.
    if (name == nullptr || std::strcmp(name, abi::view_type_editor) != 0 || gui_ == nullptr ||
        view_ != nullptr) {
        return nullptr;
    }
    View* view = View::create(*this);
    // view_ only remembers the open view and adds no reference here; view_gone resets it. If
    // View::create returns null, a later request may try again.
    view_ = view;
    return view;
}

// --- IProcessContextRequirements ---------------------------------------------------------

std::uint32_t Component::get_process_context_requirements() {
    return 0;  // the instance reads nothing of the host's transport
}

// --- the view and the run loop -----------------------------------------------------------

void Component::view_gone(const View* view) noexcept {
    // Only the remembered view clears the slot, so a late notice from another one leaves the
    // current view in place.
    if (view_ == view) view_ = nullptr;
}

void Component::set_run_loop(abi::IRunLoop* run_loop) noexcept {
    if (run_loop == run_loop_) return;
    // Must come before the pointer changes, since the handlers are registered with the old run
    // loop. They are not carried over to the new one, where the instance has to register again.
    drop_run_loop_registrations();
    if (run_loop != nullptr) run_loop->add_ref();
    if (run_loop_ != nullptr) run_loop_->release();
    run_loop_ = run_loop;
}

void Component::drop_run_loop_registrations() noexcept {
    for (const TimerEntry& t : timers_) {
        // Does not go through unregister_timer, which would erase from timers_ during this loop.
        // The run loop lets go first, then our reference is released; without a run loop only the
        // release remains.
        if (run_loop_ != nullptr) (void)run_loop_->unregister_timer(t.handler);
        t.handler->release();
    }
    timers_.clear();
    for (const FdEntry& f : fds_) {
        if (run_loop_ != nullptr) (void)run_loop_->unregister_event_handler(f.handler);
        f.handler->release();
    }
    fds_.clear();
}

}  // namespace corvellink::plugin::vst3
