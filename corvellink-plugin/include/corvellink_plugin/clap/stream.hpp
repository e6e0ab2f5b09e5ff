#pragma once
// Byte streams the host hands to state save and load. Either side may move fewer bytes
// than asked for; callers loop.

#include <cstdint>

namespace corvellink::clap {

struct InputStream {
    void* ctx;
    // Bytes read (0 at the end of the stream), or -1 on error.
    std::int64_t (*read)(const InputStream* stream, void* buffer, std::uint64_t size);
};

struct OutputStream {
    void* ctx;
    // Bytes written, or -1 on error.
    std::int64_t (*write)(const OutputStream* stream, const void* buffer, std::uint64_t size);
};

}  // namespace corvellink::clap
