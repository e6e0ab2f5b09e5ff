#include "framework/streams.hpp"

namespace corvellink::plugin {

bool InputStreamReader::read_exact(std::span<std::uint8_t> out) {
    if (out.empty()) return true;
    if (stream_ == nullptr || stream_->read == nullptr) return false;
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t want = out.size() - done;
        const std::int64_t got = stream_->read(stream_, out.data() + done, want);
        // 0 is the end of the stream before the data was complete; a count above what was
        // asked for is a host fault that would have overrun our buffer: both fail.
        if (got <= 0 || static_cast<std::uint64_t>(got) > want) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool OutputStreamWriter::write_all(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    if (stream_ == nullptr || stream_->write == nullptr) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint64_t want = bytes.size() - done;
        const std::int64_t put = stream_->write(stream_, bytes.data() + done, want);
        // A stream that takes nothing would make this loop forever.
        if (put <= 0 || static_cast<std::uint64_t>(put) > want) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace corvellink::plugin
