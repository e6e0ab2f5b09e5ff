#include "live_ids.hpp"

#include <algorithm>

#include "names.hpp"

namespace corvellink::plugin {

LiveIds& LiveIds::process() {
    static LiveIds ids;
    return ids;
}

void LiveIds::enter(const LinkParams& params) {
    const std::lock_guard lock(live_ids_lock_);
    live_.push_back(&params);
}

void LiveIds::leave(const LinkParams& params) noexcept {
    const std::lock_guard lock(live_ids_lock_);
    live_.erase(std::remove(live_.begin(), live_.end(), &params), live_.end());
}

std::optional<std::string> LiveIds::keep_apart(LinkParams& params) {
    const std::lock_guard lock(live_ids_lock_);
    const std::string text = params.instance_id();
    // Not an id yet: the next activation replaces it with a fresh one anyway.
    const std::optional<wire::InstanceId> id = parse_hex_id(text);
    if (!id) return std::nullopt;
    const bool taken = std::any_of(live_.begin(), live_.end(), [&](const LinkParams* other) {
        return other != &params && parse_hex_id(other->instance_id()) == id;
    });
    if (!taken) return std::nullopt;
    params.set_instance_id(hex_id(random_instance_id()));
    return text;
}

}  // namespace corvellink::plugin
