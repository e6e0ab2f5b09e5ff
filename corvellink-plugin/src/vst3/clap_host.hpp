#pragma once
// The CLAP host the adapter is to each instance it drives: the host record and the
// extensions the instance uses (thread check, log, timers and descriptor watches, latency
// and state notices), all answered by the instance's Component.

#include "corvellink_plugin/clap/host.hpp"
#include "corvellink_plugin/clap/plugin.hpp"

namespace corvellink::plugin::vst3 {

class Component;

// The host record for `component`'s instance; its name and version tell the instance
// which face it is behind.
[[nodiscard]] clap::Host clap_host_for(Component* component,
                                       const clap::PluginDescriptor& descriptor) noexcept;

}  // namespace corvellink::plugin::vst3
