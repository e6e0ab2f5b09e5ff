#pragma once
// Event lists passed with every process call. The plug-in takes no events and sends none;
// the lists are declared so that hosts' lists can be read and ours can be offered.

#include <cstdint>

namespace corvellink::clap {

struct EventHeader {
    std::uint32_t size;
    std::uint32_t time;
    std::uint16_t space_id;
    std::uint16_t type;
    std::uint32_t flags;
};

struct InputEvents {
    void* ctx;
    std::uint32_t (*size)(const InputEvents* list);
    const EventHeader* (*get)(const InputEvents* list, std::uint32_t index);
};

struct OutputEvents {
    void* ctx;
    bool (*try_push)(const OutputEvents* list, const EventHeader* event);
};

}  // namespace corvellink::clap
