#pragma once
// The editor's cache of the local networks: enumerating interfaces is a system call per
// frame otherwise, and the list rarely changes while a window is open.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "corvellink/net.hpp"

namespace corvellink::plugin::editor {

class Adapters {
  public:
    using Clock = std::chrono::steady_clock;
    using Enumerate = std::function<std::vector<net::Network>()>;

    // Lists the networks with net::networks.
    Adapters();
    // Tests count and script the enumerations.
    explicit Adapters(Enumerate enumerate);

    // GUI thread. The cached list, enumerated again first when it was never fetched or is
    // at least 3 s old. The reference stays valid until the next call.
    const std::vector<net::Network>& get(Clock::time_point now);
    const std::vector<net::Network>& get() { return get(Clock::now()); }

    static constexpr std::chrono::seconds refresh_after{3};

  private:
    Enumerate enumerate_;
    std::vector<net::Network> networks_;
    std::optional<Clock::time_point> fetched_;
};

}  // namespace corvellink::plugin::editor
