#include "vst3_host_objects.hpp"

#include <poll.h>

#include <algorithm>
#include <cstring>

namespace corvellink::vst3_host {

abi::Result MemoryStream::read(void* buffer, std::int32_t size, std::int32_t* done) {
    ++calls_;
    if (done != nullptr) *done = 0;
    if (size < 0 || (buffer == nullptr && size > 0)) return abi::invalid_argument;
    const std::size_t n =
        std::min({static_cast<std::size_t>(size), static_cast<std::size_t>(chunk_),
                  bytes_.size() - std::min(pos_, bytes_.size())});
    if (n > 0) std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    if (done != nullptr) *done = static_cast<std::int32_t>(n);
    return abi::result_ok;
}

abi::Result MemoryStream::write(void* buffer, std::int32_t size, std::int32_t* done) {
    ++calls_;
    if (done != nullptr) *done = 0;
    if (size < 0 || (buffer == nullptr && size > 0)) return abi::invalid_argument;
    if (pos_ >= fail_after) return abi::internal_error;
    const std::size_t n = std::min(
        {static_cast<std::size_t>(size), static_cast<std::size_t>(chunk_), fail_after - pos_});
    if (bytes_.size() < pos_ + n) bytes_.resize(pos_ + n);
    std::memcpy(bytes_.data() + pos_, buffer, n);
    pos_ += n;
    if (done != nullptr) *done = static_cast<std::int32_t>(n);
    return abi::result_ok;
}

abi::Result MemoryStream::seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) {
    std::int64_t base = 0;
    if (mode == abi::seek_cur) base = static_cast<std::int64_t>(pos_);
    if (mode == abi::seek_end) base = static_cast<std::int64_t>(bytes_.size());
    if (base + pos < 0) return abi::invalid_argument;
    pos_ = static_cast<std::size_t>(base + pos);
    if (result != nullptr) *result = static_cast<std::int64_t>(pos_);
    return abi::result_ok;
}

abi::Result MemoryStream::tell(std::int64_t* pos) {
    if (pos == nullptr) return abi::invalid_argument;
    *pos = static_cast<std::int64_t>(pos_);
    return abi::result_ok;
}

abi::Result HostApplication::get_name(abi::Char16* string128) {
    if (string128 == nullptr) return abi::invalid_argument;
    const char16_t name[] = u"Corvel test host";
    std::copy(std::begin(name), std::end(name), string128);
    return abi::result_ok;
}

Frame::~Frame() {
    for (const Timer& t : timers)
        t.handler->release();
    for (const Watch& w : watches)
        w.handler->release();
}

abi::Result Frame::register_event_handler(abi::IEventHandler* handler, int fd) {
    if (handler == nullptr || fd < 0) return abi::invalid_argument;
    handler->add_ref();
    watches.push_back({handler, fd});
    return abi::result_ok;
}

abi::Result Frame::unregister_event_handler(abi::IEventHandler* handler) {
    const auto it = std::find_if(watches.begin(), watches.end(),
                                 [handler](const Watch& w) { return w.handler == handler; });
    if (it == watches.end()) return abi::invalid_argument;
    it->handler->release();
    watches.erase(it);
    return abi::result_ok;
}

abi::Result Frame::register_timer(abi::ITimerHandler* handler, std::uint64_t ms) {
    if (handler == nullptr || ms == 0) return abi::invalid_argument;
    handler->add_ref();
    timers.push_back({handler, ms});
    return abi::result_ok;
}

abi::Result Frame::unregister_timer(abi::ITimerHandler* handler) {
    const auto it = std::find_if(timers.begin(), timers.end(),
                                 [handler](const Timer& t) { return t.handler == handler; });
    if (it == timers.end()) return abi::invalid_argument;
    it->handler->release();
    timers.erase(it);
    return abi::result_ok;
}

void Frame::run_once() {
    // Copies: a handler may unregister itself (or others) while it runs.
    const std::vector<Watch> watching = watches;
    for (const Watch& w : watching) {
        pollfd p{w.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) w.handler->on_fd_is_set(w.fd);
    }
    const std::vector<Timer> timing = timers;
    for (const Timer& t : timing)
        t.handler->on_timer();
}

}  // namespace corvellink::vst3_host
