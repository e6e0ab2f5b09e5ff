/*
 * Takes one CLAP plug-in instance through its life and checks its behaviour on the way. The
 * constructor creates and initialises it and collects its extension tables; activate builds
 * guarded channel buffers from the port info; start_processing then lets process run blocks until
 * stop_processing or deactivate. For each block process fills the buffers, calls the plug-in and
 * inspects what it left behind. Most breaches go to violations_ and the run goes on, while a wrong
 * call order throws std::logic_error, except in process, which returns an error. Starting,
 * stopping, resetting and processing belong to the audio thread, the other plug-in calls to the
 * main thread.
 */
#include "corvellink_host/hosted_plugin.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

#include "corvellink_host/gui_host.hpp"
#include "corvellink_host/state_json.hpp"

namespace corvellink::host {
namespace {

// Empty event lists: the host sends no events and takes (and drops) any the plug-in sends.
std::uint32_t no_events_size(const clap::InputEvents*) noexcept {
    return 0;
}
const clap::EventHeader* no_events_get(const clap::InputEvents*, std::uint32_t) noexcept {
    return nullptr;
}
// True tells the plug-in that the event was taken, so it has no reason to retry or to report a
// full queue.
bool drop_event(const clap::OutputEvents*, const clap::EventHeader*) noexcept {
    return true;
}

// Neither list keeps any state, so all instances and blocks can share these two constants.
const clap::InputEvents no_input_events{nullptr, &no_events_size, &no_events_get};
const clap::OutputEvents dropped_output_events{nullptr, &drop_event};

// Whether every function the host may call through a table is present.
bool complete(const clap::PluginAudioPorts& t) {
    return t.count && t.get;
}
bool complete(const clap::PluginAudioPortsConfig& t) {
    return t.count && t.get && t.select;
}
bool complete(const clap::PluginLatency& t) {
    return t.get != nullptr;
}
bool complete(const clap::PluginTail& t) {
    return t.get != nullptr;
}
bool complete(const clap::PluginParams& t) {
    return t.count && t.get_info && t.get_value && t.value_to_text && t.text_to_value && t.flush;
}
bool complete(const clap::PluginState& t) {
    return t.save && t.load;
}
bool complete(const clap::PluginRender& t) {
    return t.has_hard_realtime_requirement && t.set;
}
bool complete(const clap::PluginRemoteControls& t) {
    return t.count && t.get;
}

}  // namespace

// Where this constructor throws, the destructor does not run, so any clean-up the plug-in needs
// has to happen before the throw.
HostedPlugin::HostedPlugin(const PluginLibrary& library, std::string_view plugin_id,
                           HostOptions options)
    : host_(violations_, options) {
    descriptor_ = library.find(plugin_id);
    if (descriptor_ == nullptr) {
        throw HostError(library.path() + " has no plug-in with the id " + std::string(plugin_id));
    }
    const clap::PluginFactory& factory = library.factory();
    // The mark is up just for the call to create_plugin, so that host callbacks made from inside
    // it are recorded. It must be down again before init, where the plug-in may use the host.
    host_.set_created(true);
    plugin_ = factory.create_plugin(&factory, host_.clap_host(), descriptor_->id);
    host_.set_created(false);
    if (plugin_ == nullptr)
        throw HostError("the plug-in " + std::string(plugin_id) + " was not made");
    // Tested before init because later code calls through these pointers without looking at them
    // again.
    if (plugin_->init == nullptr || plugin_->destroy == nullptr || plugin_->activate == nullptr ||
        plugin_->deactivate == nullptr || plugin_->start_processing == nullptr ||
        plugin_->stop_processing == nullptr || plugin_->reset == nullptr ||
        plugin_->process == nullptr || plugin_->get_extension == nullptr ||
        plugin_->on_main_thread == nullptr) {
        // Without its whole table the instance cannot even be destroyed safely.
        violations_.record("the plug-in's function table has a null function");
        throw HostError("the plug-in " + std::string(plugin_id) + " has a null function");
    }
    // A wrong descriptor is recorded but does not stop the instance from being used.
    if (plugin_->desc == nullptr || plugin_->desc->id == nullptr ||
        std::strcmp(plugin_->desc->id, descriptor_->id) != 0) {
        violations_.record("the instance's descriptor is not the one it was made from");
    }
    if (!plugin_->init(plugin_)) {
        plugin_->destroy(plugin_);
        throw HostError("the plug-in " + std::string(plugin_id) + " refused init");
    }
    // Must follow init, since CLAP forbids asking a plug-in for extensions before it.
    fetch_extensions();
}

HostedPlugin::~HostedPlugin() {
    check_main("destroy called off the main thread");
    // CLAP allows destroy only on an inactive plug-in, so one that is still active is deactivated
    // first.
    if (active_.load()) {
        plugin_->deactivate(plugin_);
        active_.store(false);
        host_.set_active(false);
    }
    plugin_->destroy(plugin_);
}

// Records the breach and returns, so the plug-in call that follows is still made. check_audio
// works the same way.
void HostedPlugin::check_main(const char* breach) noexcept {
    if (!host_.is_main_thread()) violations_.record(breach);
}

void HostedPlugin::check_audio(const char* breach) noexcept {
    if (!HostContext::is_audio_thread()) violations_.record(breach);
}

const void* HostedPlugin::extension(const char* id) {
    check_main("an extension asked for off the main thread");
    return plugin_->get_extension(plugin_, id);
}

// The type of the slot picks the overload of complete, so a new extension needs its own overload
// before it can be fetched. A missing or refused table leaves the slot as it was, and users of the
// optional tables test the slot for null.
template <class T>
void HostedPlugin::take(const T*& slot, const char* id) {
    // A table the host would call through a null pointer is refused as a whole.
    const auto* table = static_cast<const T*>(extension(id));
    if (table == nullptr) return;
    if (!complete(*table)) {
        violations_.record("an extension has a null function; refused");
        return;
    }
    slot = table;
}

void HostedPlugin::fetch_extensions() {
    take(ports_, clap::ext_audio_ports);
    take(ports_config_, clap::ext_audio_ports_config);
    take(latency_, clap::ext_latency);
    take(tail_, clap::ext_tail);
    take(params_, clap::ext_params);
    take(state_, clap::ext_state);
    take(render_, clap::ext_render);
    take(remote_controls_, clap::ext_remote_controls);
}

// Asks the plug-in for its ports in one direction. A port that is refused or too wide keeps its
// place without taking on the reported channels, so later ports keep the index the plug-in knows
// them by: if port 1 of 3 fails, port 2 is still ports[2]. Without the extension, or with 65 ports
// or more, the list is empty.
std::vector<HostedPlugin::Port> HostedPlugin::make_ports(bool is_input) {
    std::vector<Port> ports;
    if (ports_ == nullptr) return ports;
    const std::uint32_t count = ports_->count(plugin_, is_input);
    // A plug-in with thousands of ports is broken, not ambitious.
    if (count > 64) {
        violations_.record("more than 64 audio ports", "ports", count);
        return ports;
    }
    ports.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        clap::AudioPortInfo info{};
        if (!ports_->get(plugin_, i, is_input, &info)) {
            violations_.record("audio port info refused for a port below the count", "port", i);
            continue;
        }
        // 256 channels still pass; 257 are recorded and the port is skipped, which bounds what
        // activate allocates.
        if (info.channel_count > 256) {
            violations_.record("an audio port with more than 256 channels", "channels",
                               info.channel_count);
            continue;
        }
        ports[i].channel_count = info.channel_count;
    }
    return ports;
}

std::uint32_t HostedPlugin::input_channels() const noexcept {
    return inputs_.empty() ? 0 : inputs_[0].channel_count;
}

std::uint32_t HostedPlugin::output_channels() const noexcept {
    return outputs_.empty() ? 0 : outputs_[0].channel_count;
}

// Sets up all buffers before calling the plug-in, so that process need not allocate. Ports are
// asked for anew each time, so a layout changed while inactive is picked up here.
bool HostedPlugin::activate(double sample_rate, std::uint32_t min_frames, std::uint32_t max_frames,
                            BufferMode mode) {
    check_main("activate called off the main thread");
    if (active_.load()) throw std::logic_error("activate while active");
    rate_ = sample_rate;
    max_frames_ = max_frames;
    mode_ = mode;
    inputs_ = make_ports(true);
    outputs_ = make_ports(false);
    // At least one frame, so that a maximum of 0 still gives every channel a buffer.
    const std::size_t capacity = std::max<std::uint32_t>(max_frames, 1);
    const auto allocate = [&](std::vector<Port>& ports) {
        for (Port& port : ports) {
            // Both vectors get their final size before any address is taken. The AudioBuffer
            // points into pointers, and that into the channels, so neither may be resized while
            // the plug-in is active.
            port.channels.resize(port.channel_count);
            port.pointers.resize(port.channel_count);
            for (std::uint32_t c = 0; c < port.channel_count; ++c) {
                port.channels[c].allocate(capacity);
                port.pointers[c] = port.channels[c].data();
            }
            port.buffer =
                clap::AudioBuffer{port.pointers.data(), nullptr, port.channel_count, 0, 0};
        }
    };
    allocate(inputs_);
    allocate(outputs_);
    // In place: the main input reads the main output's buffers; only possible when the
    // two have the same channel count.
    if (mode == BufferMode::in_place && !inputs_.empty() && !outputs_.empty() &&
        inputs_[0].channel_count == outputs_[0].channel_count) {
        // The input port keeps its own channels but the plug-in no longer sees them, which is why
        // process and check_inputs skip input port 0 in this mode.
        inputs_[0].buffer.data32 = outputs_[0].pointers.data();
    } else {
        // mode_ must tell what was really set up, because process relies on it. A mono input with
        // a stereo output, for example, falls back to separate buffers.
        mode_ = BufferMode::separate;
    }
    in_buffers_.clear();
    out_buffers_.clear();
    // These are copies of the AudioBuffer structs, so they have to be made after the in-place
    // pointer is set.
    for (const Port& port : inputs_)
        in_buffers_.push_back(port.buffer);
    for (const Port& port : outputs_)
        out_buffers_.push_back(port.buffer);
    last_frames_ = 0;
    steady_time_ = 0;
    calls_.store(0);
    frames_.store(0);
    // Starts at the largest value so that the first block replaces it: blocks of 512 and then 64
    // frames leave a smallest of 64 and a largest of 512.
    smallest_.store(UINT32_MAX);
    largest_.store(0);

    // The host is marked active only after this returns, so latency_changed called from inside
    // activate is not recorded as a breach. On refusal active_ stays false and activate may be
    // tried again.
    if (!plugin_->activate(plugin_, sample_rate, min_frames, max_frames)) return false;
    active_.store(true);
    host_.set_active(true);
    return true;
}

void HostedPlugin::deactivate() {
    check_main("deactivate called off the main thread");
    if (!active_.load()) throw std::logic_error("deactivate while not active");
    plugin_->deactivate(plugin_);
    active_.store(false);
    // Cleared as well, so process refuses blocks until the plug-in has been activated and started
    // again.
    processing_.store(false);
    host_.set_active(false);
}

bool HostedPlugin::set_render_mode(clap::RenderMode mode) {
    check_main("render mode set off the main thread");
    if (render_ == nullptr) return false;
    return render_->set(plugin_, mode);
}

// Gives no value both when the plug-in has no state extension and when its save reports failure.
std::optional<std::vector<std::uint8_t>> HostedPlugin::save_state(std::uint64_t fail_after) {
    check_main("state save called off the main thread");
    if (state_ == nullptr) return std::nullopt;
    CappedOutput out(state_write_cap, fail_after);
    const bool ok = state_->save(plugin_, out.stream());
    // Looked at before the result, so misuse is recorded whether or not the save succeeded.
    if (out.misused()) violations_.record("the state stream was misused during save");
    if (!ok) return std::nullopt;
    return out.bytes();
}

bool HostedPlugin::load_state(std::span<const std::uint8_t> bytes, std::uint64_t fail_after) {
    check_main("state load called off the main thread");
    if (state_ == nullptr) return false;
    CappedInput in(bytes, state_read_cap, fail_after);
    const bool ok = state_->load(plugin_, in.stream());
    if (in.misused()) violations_.record("the state stream was misused during load");
    return ok;
}

std::unique_ptr<HostedEditor> HostedPlugin::make_editor() {
    return std::make_unique<GuiHost>(*this);
}

bool HostedPlugin::pump_main_thread() {
    check_main("on_main_thread called off the main thread");
    // The request is taken before the call, so one made from inside on_main_thread is left for the
    // next pump.
    if (!host_.take_callback_request()) return false;
    plugin_->on_main_thread(plugin_);
    return true;
}

bool HostedPlugin::start_processing() {
    check_audio("start_processing called off the audio thread");
    if (!active_.load()) throw std::logic_error("start_processing while not active");
    if (processing_.load()) throw std::logic_error("start_processing while processing");
    const bool ok = plugin_->start_processing(plugin_);
    // If the plug-in refuses, processing_ stays false and process turns blocks away.
    processing_.store(ok);
    return ok;
}

void HostedPlugin::stop_processing() {
    check_audio("stop_processing called off the audio thread");
    if (!processing_.load()) throw std::logic_error("stop_processing while not processing");
    plugin_->stop_processing(plugin_);
    processing_.store(false);
}

void HostedPlugin::reset() {
    check_audio("reset called off the audio thread");
    // Needs an active plug-in but not a processing one, so it may come before start_processing.
    if (!active_.load()) throw std::logic_error("reset while not active");
    plugin_->reset(plugin_);
}

// Audio thread: no locks, no allocation.
clap::ProcessStatus HostedPlugin::process(std::span<const float* const> input,
                                          std::uint32_t frames) noexcept {
    check_audio("process called off the audio thread");
    // process is noexcept and cannot throw as the other calls do, so a wrong order is recorded and
    // reported through the status.
    if (!processing_.load()) {
        violations_.record("host fault: process while not processing");
        return clap::process_error;
    }
    if (frames > max_frames_) {
        violations_.record("host fault: a block longer than the activated maximum", "frames",
                           frames, "max", max_frames_);
        return clap::process_error;
    }
    // Inputs: the signal below `frames`, fences above; outputs: "unwritten" below.
    const auto main_input = [&](std::uint32_t c) -> const float* {
        // The plug-in may have more channels than the caller supplies: with one input span entry
        // and a stereo port, channel 0 gets the signal and channel 1 gets null.
        return c < input.size() ? input[c] : nullptr;
    };
    for (std::size_t p = 0; p < outputs_.size(); ++p) {
        for (std::uint32_t c = 0; c < outputs_[p].channel_count; ++c) {
            GuardedChannel& channel = outputs_[p].channels[c];
            // In place these buffers are also the plug-in's input, so they must hold the signal;
            // marking them unwritten would wipe it out.
            if (mode_ == BufferMode::in_place && p == 0) {
                channel.hold(frames, main_input(c));
            } else {
                channel.mark_unwritten(frames);
            }
        }
        // The plug-in may have set bits in the last block, and a stale one would make
        // check_outputs report a channel that is now rightly changing.
        out_buffers_[p].constant_mask = 0;
        out_buffers_[p].latency = 0;
    }
    for (std::size_t p = 0; p < inputs_.size(); ++p) {
        if (mode_ == BufferMode::in_place && p == 0) continue;
        for (std::uint32_t c = 0; c < inputs_[p].channel_count; ++c)
            inputs_[p].channels[c].hold(frames, p == 0 ? main_input(c) : nullptr);
        in_buffers_[p].constant_mask = 0;
    }

    clap::Process call{};
    call.steady_time = steady_time_;
    call.frames_count = frames;
    call.transport = nullptr;
    // An empty list is passed as null with a count of 0.
    call.audio_inputs = in_buffers_.empty() ? nullptr : in_buffers_.data();
    call.audio_outputs = out_buffers_.empty() ? nullptr : out_buffers_.data();
    call.audio_inputs_count = static_cast<std::uint32_t>(in_buffers_.size());
    call.audio_outputs_count = static_cast<std::uint32_t>(out_buffers_.size());
    call.in_events = &no_input_events;
    call.out_events = &dropped_output_events;
    const clap::ProcessStatus status = plugin_->process(plugin_, &call);
    // Advanced after the call, so the plug-in sees the position where its block starts: blocks of
    // 512 and 256 frames get 0 and 512, and the next gets 768.
    steady_time_ += frames;
    last_frames_ = frames;

    // Any other status is recorded, errors included, but the buffers are still checked, the block
    // is counted and the status goes back to the caller.
    if (status != clap::process_continue_if_not_quiet) {
        violations_.record("process returned a status other than continue_if_not_quiet", "status",
                           static_cast<std::uint64_t>(status));
    }
    check_outputs(frames);
    check_inputs(input, frames);

    // Relaxed order is enough because these are plain statistics that publish no other data. The
    // separate load and store for smallest and largest rely on one audio thread at a time running
    // process.
    calls_.fetch_add(1, std::memory_order_relaxed);
    frames_.fetch_add(frames, std::memory_order_relaxed);
    const std::uint32_t smallest = smallest_.load(std::memory_order_relaxed);
    if (frames < smallest) smallest_.store(frames, std::memory_order_relaxed);
    if (frames > largest_.load(std::memory_order_relaxed)) {
        largest_.store(frames, std::memory_order_relaxed);
    }
    return status;
}

// Audio thread: no locks, no allocation.
void HostedPlugin::check_outputs(std::uint32_t frames) noexcept {
    // Starts from the stored peak and goes through every output channel, so the value covers
    // earlier blocks too and is stored just once per block.
    float peak = peak_.load(std::memory_order_relaxed);
    for (std::size_t p = 0; p < outputs_.size(); ++p) {
        const clap::AudioBuffer& buffer = out_buffers_[p];
        for (std::uint32_t c = 0; c < outputs_[p].channel_count; ++c) {
            const GuardedChannel& channel = outputs_[p].channels[c];
            (void)channel.check_output(c, frames, "output written past frames_count", violations_,
                                       peak);
            const float* data = channel.data();
            // The mask has 64 bits, and shifting by 64 or more would be undefined, so later
            // channels are not tested. Channel 3 is bit value 8.
            if (c < 64 && (buffer.constant_mask & (std::uint64_t{1} << c)) != 0) {
                // Compares with the first sample, so a block of 0 or 1 frames counts as constant.
                // One report per channel is enough, hence the break.
                for (std::uint32_t f = 1; f < frames; ++f) {
                    if (data[f] != data[0]) {
                        violations_.record("constant_mask marks a channel that is not constant",
                                           "channel", c);
                        break;
                    }
                }
            }
        }
    }
    peak_.store(peak, std::memory_order_relaxed);
}

// Audio thread: no locks, no allocation.
void HostedPlugin::check_inputs(std::span<const float* const> input,
                                std::uint32_t frames) noexcept {
    for (std::size_t p = 0; p < inputs_.size(); ++p) {
        // In place the plug-in may overwrite its main input, so there is nothing to compare.
        if (mode_ == BufferMode::in_place && p == 0) continue;
        for (std::uint32_t c = 0; c < inputs_[p].channel_count; ++c) {
            // Must choose the source exactly as process did when it filled the channel, or
            // untouched inputs would be reported.
            const float* source = p == 0 && c < input.size() ? input[c] : nullptr;
            inputs_[p].channels[c].check_input(c, frames, source, violations_);
        }
    }
}

// A view of the main output as the last block left it, not a copy: the next process overwrites it
// and activate replaces the buffers. It is empty for an unknown channel and before the first block
// after activate.
std::span<const float> HostedPlugin::output(std::uint32_t channel) const noexcept {
    if (outputs_.empty() || channel >= outputs_[0].channel_count) return {};
    return {outputs_[0].channels[channel].data(), last_frames_};
}

// Runs body on a new thread marked as audio and waits for it, so body may safely refer to the
// caller's locals. The scope has to be made inside the thread because the mark is thread-local.
void run_on_audio_thread(const std::function<void()>& body) {
    std::exception_ptr failure;
    std::thread thread([&] {
        AudioThreadScope scope;
        try {
            body();
        } catch (...) {
            // An exception leaving a thread function would end the process, so it is kept and
            // thrown again on the calling thread. The join makes the write to failure visible
            // before it is read.
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvellink::host
