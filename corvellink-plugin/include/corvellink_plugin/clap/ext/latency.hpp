/*
 * The host reads both lengths with get, in frames; a changed latency is announced through
 * HostLatency, while the tail has no such notice here.
 */
#pragma once
// Extensions "clap.latency" and "clap.tail".

#include <cstdint>

#include "corvellink_plugin/clap/host.hpp"
#include "corvellink_plugin/clap/plugin.hpp"

namespace corvellink::clap {

inline constexpr char ext_latency[] = "clap.latency";
inline constexpr char ext_tail[] = "clap.tail";

struct PluginLatency {
    std::uint32_t (*get)(const Plugin* plugin);
};

struct HostLatency {
    void (*changed)(const Host* host);
};

struct PluginTail {
    // A value of INT32_MAX or more means an endless tail.
    std::uint32_t (*get)(const Plugin* plugin);
};

}  // namespace corvellink::clap
