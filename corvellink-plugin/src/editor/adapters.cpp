/*
 * Hands out a stored network list, so drawing enumerates the interfaces only once the list is too
 * old.
 */
#include "adapters.hpp"

#include <utility>

namespace corvellink::plugin::editor {

Adapters::Adapters() : Adapters([] { return net::networks(); }) {}

Adapters::Adapters(Enumerate enumerate) : enumerate_(std::move(enumerate)) {}

const std::vector<net::Network>& Adapters::get(Clock::time_point now) {
    if (!fetched_ || now - *fetched_ >= refresh_after) {
        networks_ = enumerate_();
        // Set after enumerate_ returns, so an enumeration that throws is tried again on the next
        // call.
        fetched_ = now;
    }
    return networks_;
}

}  // namespace corvellink::plugin::editor
