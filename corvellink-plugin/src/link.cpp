#include "link.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "corvellink/clock_end/clock_end.hpp"
#include "corvellink/net.hpp"
#include "editor/editor.hpp"
#include "framework/log.hpp"
#include "live_ids.hpp"
#include "names.hpp"
#include "process.hpp"
#include "releaser.hpp"

namespace corvellink::plugin {

wire::InstanceId instance(LinkParams& params) {
    return params.edit_instance_id([](std::string& text) {
        if (std::optional<wire::InstanceId> id = parse_hex_id(text)) return *id;
        // The repair runs under the field's write lock, so two threads that meet the same bad text
        // end with one id: the second parses what the first stored.
        const wire::InstanceId id = random_instance_id();
        text = hex_id(id);
        return id;
    });
}

std::uint32_t whole_rate(double sample_rate) noexcept {
    if (!(sample_rate > 0)) return 0;  // NaN too
    constexpr double largest = std::numeric_limits<std::uint32_t>::max();
    // Converting a double beyond the target's range is undefined, so the limit is tested before
    // the cast; 44100.5 passes and becomes 44100.
    if (sample_rate >= largest) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(sample_rate);
}

Link::Link(const Variant& variant)
    : variant_(variant),
      params_(std::make_shared<LinkParams>()),
      live_(std::make_shared<LiveSlot>()),
      nonce_(clock_end::nonce()),
      rings_(variant.channels) {
    LiveIds::process().enter(*params_);
}

Link::~Link() {
    LiveIds::process().leave(*params_);
    params_.reset();
    stop();
    live_.reset();
}

void Link::initialize(const BufferConfig& config) {
    last_config_ = config;
    const std::uint32_t rate = whole_rate(config.sample_rate);
    const std::uint32_t block = config.max_frames != 0 ? config.max_frames : 1;

    if (config.mode == ProcessMode::offline) {
        stop();
        return;
    }
    if (running_ && running_->host->rate == rate && running_->host->block == block) {
        refresh(*running_);
        return;
    }
    stop();

    const wire::InstanceId id = instance(*params_);
    Running::OpenResult opened = Running::open(rate, variant_.channels, block, id, variant_.name,
                                               ports, params_, nonce_, rings_.for_rate(rate));
    if (auto* error = std::get_if<std::string>(&opened)) {
        log_info("Corvel Link not opened: {}", *error);
        return;
    }
    std::unique_ptr<Running> next = std::move(std::get<std::unique_ptr<Running>>(opened));
    live_->set(Live{next->end.status(), next->counted, next->end.dev(), rate});
    running_ = std::move(next);
}

void Link::refresh(Running& running) {
    clock_end::Status& status = *running.end.status();
    const wire::InstanceId id = instance(*params_);
    status.set_instance(id);
    const std::string name = params_->name();
    status.set_name(name.empty() ? default_name(variant_.name, id) : name);
    status.set_network(params_->network());

    const Leeway leeway = params_->leeway(running.host->rate);
    // If both values already match, leeway_by_holder keeps its value.
    if (leeway.leeway != status.leeway_base.load(std::memory_order_relaxed) ||
        leeway.ceiling != status.leeway_ceiling.load(std::memory_order_relaxed)) {
        running.end.set_leeway(leeway.leeway, leeway.ceiling);
        // The latency follows the persisted setting again, not a sender's request.
        status.leeway_by_holder.store(false, std::memory_order_relaxed);
    }
}

void Link::stop() {
    live_->set(std::nullopt);
    if (!running_) return;
    running_->close();
    release(std::move(running_));
}

// Audio thread: no locks, no allocation, no system call beyond reading the clock.
void Link::process(std::span<float* const> channels, std::uint32_t frames) noexcept {
    if (!running_) {
        if (frames == 0) return;
        for (float* channel : channels) {
            if (channel != nullptr) std::fill_n(channel, frames, 0.0f);
        }
        return;
    }
    process_block(*running_, net::now_ns(), channels, frames);
}

bool Link::save_state(StateWriter& out) {
    return params_->save_state(out);
}

std::shared_ptr<View> Link::make_editor() {
    return std::make_shared<editor::Editor>(params_, live_, std::string(variant_.name));
}

bool Link::load_state(StateReader& in) {
    if (!params_->load_state(in)) return false;
    // A duplicated track: the state of a live instance, its id included.
    if (const auto taken = LiveIds::process().keep_apart(*params_)) {
        log_info("Corvel Link: loaded id {} is another instance's here; new id {}", *taken,
                 params_->instance_id());
    }
    if (last_config_) initialize(*last_config_);
    return true;
}

// A running link was opened for the last configuration, which a load keeps: initialize()
// then only refreshes the status it publishes (atomics the link's threads read as well).
// Without one, a load may open it, and the process call must not see it appear.
bool Link::load_may_reopen() const noexcept {
    return running_ == nullptr;
}

std::unique_ptr<Instance> create_link(const Variant& variant) {
    return std::make_unique<Link>(variant);
}

}  // namespace corvellink::plugin
