/*
 * The host's side of the VST3 interfaces: the application context, the parameter handler, a state
 * stream, the run loop and the editor's frame. A plug-in obtains these through query_interface,
 * which answer serves for them all, and gives them back through reference counts that note a
 * release too many. The run loop in turn holds references to the plug-in's handlers and calls them
 * when the host reports a timer or a descriptor. Misuse is mostly recorded as a violation and
 * answered with an error code, not thrown.
 */
#include "corvellink_host/vst3_objects.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "corvellink_host/host_context.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace corvellink::host {
namespace {

// Answers `iid` with `self` when it is one of `Ids`, adding a reference.
template <class Self>
vst3::Result answer(Self* self, const char* iid, void** object,
                    std::initializer_list<const vst3::Uid*> ids) {
    // The same pointer goes out for each id in the list, so only interfaces that share the
    // object's address may be listed. On a failed lookup the caller's pointer is set to null.
    if (object == nullptr) return vst3::invalid_argument;
    for (const vst3::Uid* id : ids) {
        if (vst3::uid_equals(iid, *id)) {
            // The reference belongs to the caller, who has to release it.
            self->add_ref();
            *object = self;
            return vst3::result_ok;
        }
    }
    *object = nullptr;
    return vst3::no_interface;
}

}  // namespace

void leak_on_purpose(const void* object) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    // Tells the leak checker to pass over this object; in builds without it the function does
    // nothing.
    __lsan_ignore_object(object);
#else
    (void)object;
#endif
}

// Lowers the count by compare and exchange instead of a plain subtraction, so that a release at 0
// is noticed and the count cannot wrap to a huge value. Returns the references left: 2 becomes 1.
// When another thread gets in between, the exchange reloads before and the test for 0 runs again.
std::uint32_t HostRefCount::drop() noexcept {
    std::uint32_t before = refs_.load(std::memory_order_relaxed);
    do {
        if (before == 0) {
            violations_.record("a host object released more often than it was referenced");
            return 0;
        }
    } while (!refs_.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel));
    return before - 1;
}

vst3::Result HostApplication::query_interface(const char* iid, void** object) {
    return answer(this, iid, object, {&vst3::FUnknown::uid, &vst3::IHostApplication::uid});
}

vst3::Result HostApplication::get_name(vst3::Char16* string128) {
    if (string128 == nullptr) return vst3::invalid_argument;
    std::size_t i = 0;
    // The buffer holds 128 characters, so at most 127 are copied and the last place is left for
    // the zero.
    for (; host_name[i] != '\0' && i < 127; ++i)
        string128[i] = static_cast<vst3::Char16>(host_name[i]);
    string128[i] = 0;
    return vst3::result_ok;
}

vst3::Result HostApplication::create_instance(char*, char*, void** object) {
    // The host makes no objects for the plug-in (no messages, no attribute lists).
    if (object != nullptr) *object = nullptr;
    return vst3::no_interface;
}

vst3::Result ComponentHandler::query_interface(const char* iid, void** object) {
    return answer(this, iid, object, {&vst3::FUnknown::uid, &vst3::IComponentHandler::uid});
}

vst3::Result ComponentHandler::begin_edit(vst3::ParamId) {
    // The handler treats every parameter id as unknown, so each of the three edit calls is a
    // breach.
    violations_.record("an edit begun on a parameter the plug-in does not have");
    return vst3::invalid_argument;
}

vst3::Result ComponentHandler::perform_edit(vst3::ParamId, vst3::ParamValue) {
    violations_.record("an edit of a parameter the plug-in does not have");
    return vst3::invalid_argument;
}

vst3::Result ComponentHandler::end_edit(vst3::ParamId) {
    violations_.record("an edit ended on a parameter the plug-in does not have");
    return vst3::invalid_argument;
}

vst3::Result ComponentHandler::restart_component(std::int32_t flags) {
    if (flags == 0) return vst3::result_ok;
    // Which flags were set is not kept, only that a restart was asked for.
    restart_.store(true);
    return vst3::result_ok;
}

// The reading form: write on it counts as misuse. As in the other form, a cap of 0 becomes 1, so
// that a caller looping over short reads still gets on.
HostStream::HostStream(Violations& violations, std::span<const std::uint8_t> bytes,
                       std::uint64_t cap, std::uint64_t fail_after)
    : refs_(violations),
      writing_(false),
      reading_(bytes),
      cap_(std::max<std::uint64_t>(cap, 1)),
      fail_after_(fail_after) {}

HostStream::HostStream(Violations& violations, std::uint64_t cap, std::uint64_t fail_after)
    : refs_(violations),
      writing_(true),
      cap_(std::max<std::uint64_t>(cap, 1)),
      fail_after_(fail_after) {}

vst3::Result HostStream::query_interface(const char* iid, void** object) {
    return answer(this, iid, object, {&vst3::FUnknown::uid, &vst3::IBStream::uid});
}

// Gives at most cap_ bytes a call. With 100 bytes, the position at 90, a cap of 32 and a request
// for 64, it gives 10. At the end it still returns result_ok with 0 bytes done, so the plug-in has
// to look at done.
vst3::Result HostStream::read(void* buffer, std::int32_t size, std::int32_t* done) {
    ++calls_;
    // Cleared first, so the error returns below report 0 bytes.
    if (done != nullptr) *done = 0;
    if (writing_ || size < 0 || (buffer == nullptr && size > 0)) {
        misused_ = true;
        return vst3::invalid_argument;
    }
    // moved_ counts the bytes of all calls together and is not lowered by seek, so going back does
    // not put off the failure.
    if (moved_ >= fail_after_) return vst3::internal_error;
    const std::uint64_t left =
        reading_.size() - std::min<std::uint64_t>(position_, reading_.size());
    const std::uint64_t n =
        std::min({static_cast<std::uint64_t>(size), cap_, left, fail_after_ - moved_});
    if (n > 0) {
        std::memcpy(buffer, reading_.data() + position_, static_cast<std::size_t>(n));
    }
    position_ += n;
    moved_ += n;
    if (done != nullptr) *done = static_cast<std::int32_t>(n);
    return vst3::result_ok;
}

// Short writes are normal here: the plug-in must go on from the number in done.
vst3::Result HostStream::write(void* buffer, std::int32_t size, std::int32_t* done) {
    ++calls_;
    if (done != nullptr) *done = 0;
    if (!writing_ || size < 0 || (buffer == nullptr && size > 0)) {
        misused_ = true;
        return vst3::invalid_argument;
    }
    if (moved_ >= fail_after_) return vst3::internal_error;
    const std::uint64_t n =
        std::min({static_cast<std::uint64_t>(size), cap_, fail_after_ - moved_});
    try {
        const auto* from = static_cast<const std::uint8_t*>(buffer);
        // Grows only when the piece reaches past the end, because after a seek back it overwrites
        // what is there. With 10 bytes written, the position at 4 and 8 more to write, the size
        // becomes 12.
        if (written_.size() < position_ + n) written_.resize(position_ + n);
        if (n > 0) std::memcpy(written_.data() + position_, from, static_cast<std::size_t>(n));
    } catch (const std::exception&) {
        // The exception stops here instead of crossing into the plug-in, and the position and the
        // count stay as they were.
        return vst3::out_of_memory;
    }
    position_ += n;
    moved_ += n;
    if (done != nullptr) *done = static_cast<std::int32_t>(n);
    return vst3::result_ok;
}

// The target may be anywhere from 0 to the size, the end included. In a stream of 100 bytes, -10
// from the end gives 90, while 1 past the end is refused. A refused seek leaves the position
// alone. The overflow test needs to cover only a positive pos, since base is not negative.
vst3::Result HostStream::seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) {
    std::int64_t base = 0;
    if (mode == vst3::seek_cur) {
        base = static_cast<std::int64_t>(position_);
    } else if (mode == vst3::seek_end) {
        base = static_cast<std::int64_t>(size());
    } else if (mode != vst3::seek_set) {
        return vst3::invalid_argument;
    }
    // Only within what is there: a stream is not a sparse file.
    if ((pos > 0 && base > std::numeric_limits<std::int64_t>::max() - pos) || base + pos < 0 ||
        static_cast<std::uint64_t>(base + pos) > size()) {
        return vst3::invalid_argument;
    }
    position_ = static_cast<std::uint64_t>(base + pos);
    if (result != nullptr) *result = static_cast<std::int64_t>(position_);
    return vst3::result_ok;
}

vst3::Result HostStream::tell(std::int64_t* pos) {
    if (pos == nullptr) return vst3::invalid_argument;
    *pos = static_cast<std::int64_t>(position_);
    return vst3::result_ok;
}

RunLoop::~RunLoop() {
    drop_all();
}

vst3::Result RunLoop::query_interface(const char* iid, void** object) {
    return answer(this, iid, object, {&vst3::FUnknown::uid, &vst3::IRunLoop::uid});
}

// The lists of handlers have no lock, so registering and unregistering are refused on other
// threads.
bool RunLoop::check_main() noexcept {
    if (std::this_thread::get_id() == main_) return true;
    violations_.record("the run loop called off the main thread");
    return false;
}

// The reference taken here lasts as long as the registration. One handler may watch several
// descriptors, but the same pair twice is refused.
vst3::Result RunLoop::register_event_handler(vst3::IEventHandler* handler, int fd) {
    if (!check_main()) return vst3::result_false;
    if (handler == nullptr || fd < 0) return vst3::invalid_argument;
    for (const Watch& w : handlers_) {
        if (w.handler == handler && w.fd == fd) return vst3::invalid_argument;
    }
    handler->add_ref();
    handlers_.push_back({handler, fd});
    return vst3::result_ok;
}

// Removes the handler from all its descriptors and gives back one reference for each: a handler
// watching two is released twice.
vst3::Result RunLoop::unregister_event_handler(vst3::IEventHandler* handler) {
    if (!check_main()) return vst3::result_false;
    const auto gone = std::remove_if(handlers_.begin(), handlers_.end(),
                                     [&](const Watch& w) { return w.handler == handler; });
    if (gone == handlers_.end()) return vst3::invalid_argument;
    const auto count = static_cast<std::size_t>(handlers_.end() - gone);
    handlers_.erase(gone, handlers_.end());
    // Released only after the list is in order again, because release runs plug-in code that may
    // call back into the run loop.
    for (std::size_t i = 0; i < count; ++i)
        handler->release();
    return vst3::result_ok;
}

vst3::Result RunLoop::register_timer(vst3::ITimerHandler* handler, std::uint64_t ms) {
    if (!check_main()) return vst3::result_false;
    if (handler == nullptr) return vst3::invalid_argument;
    // A period of 0 becomes 1 ms, since such a timer would be due at every look, and the longest
    // is one hour. The first tick comes a full period from now.
    const auto period = std::chrono::milliseconds(std::clamp<std::uint64_t>(ms, 1, 3'600'000));
    handler->add_ref();
    timers_.push_back({handler, period, Clock::now() + period});
    return vst3::result_ok;
}

vst3::Result RunLoop::unregister_timer(vst3::ITimerHandler* handler) {
    if (!check_main()) return vst3::result_false;
    const auto gone = std::remove_if(timers_.begin(), timers_.end(),
                                     [&](const Timer& t) { return t.handler == handler; });
    if (gone == timers_.end()) return vst3::invalid_argument;
    const auto count = static_cast<std::size_t>(timers_.end() - gone);
    // The entries behind gone have unspecified contents after remove_if, so only their number is
    // used and the releases go through the parameter.
    timers_.erase(gone, timers_.end());
    for (std::size_t i = 0; i < count; ++i)
        handler->release();
    return vst3::result_ok;
}

// Calls the handlers that are due and returns when the next one will be, or nullopt without
// timers.
std::optional<RunLoop::Clock::time_point> RunLoop::fire_timers(Clock::time_point now) {
    // A handler may unregister itself or others from on_timer: walk a copy, and fire only
    // those still registered.
    const std::vector<Timer> due = timers_;
    for (const Timer& t : due) {
        if (t.due > now) continue;
        const auto it = std::find_if(timers_.begin(), timers_.end(),
                                     [&](const Timer& x) { return x.handler == t.handler; });
        if (it == timers_.end()) continue;
        // A late loop does not make up for missed ticks.
        it->due = std::max(it->due + it->period, now + it->period / 2);
        // The next due time is set before the call, because on_timer may change timers_ and leave
        // it dangling. With a period of 10 ms and due at 100, a call at 103 sets 110; one at 150
        // sets 155, so the missed ticks are dropped.
        t.handler->on_timer();
    }
    // Looks at the live list, not the copy, so timers added or removed by the handlers just called
    // are taken into account.
    std::optional<Clock::time_point> next;
    for (const Timer& t : timers_) {
        if (!next || t.due < *next) next = t.due;
    }
    return next;
}

std::vector<int> RunLoop::fds() const {
    std::vector<int> fds;
    for (const Watch& w : handlers_)
        fds.push_back(w.fd);
    return fds;
}

void RunLoop::fd_ready(int fd) {
    // A copy again, for the same reason as in fire_timers: a handler may change the list while it
    // is walked.
    const std::vector<Watch> watching = handlers_;
    for (const Watch& w : watching) {
        if (w.fd != fd) continue;
        // A handler that was unregistered by an earlier one has had its reference given back and
        // must not be called.
        const bool still = std::any_of(handlers_.begin(), handlers_.end(), [&](const Watch& x) {
            return x.handler == w.handler && x.fd == fd;
        });
        if (still) w.handler->on_fd_is_set(fd);
    }
}

// Lets go of whatever the plug-in left registered and records it once for each kind, whatever the
// number. With nothing registered it is silent, so it can be called repeatedly.
void RunLoop::drop_all() {
    if (timers_.empty() && handlers_.empty()) return;
    if (!timers_.empty()) violations_.record("timers left registered on the host's run loop");
    if (!handlers_.empty()) {
        violations_.record("descriptors left registered on the host's run loop");
    }
    // The lists are emptied before the first release, so a handler that calls back while being
    // released finds nothing registered and cannot be released twice.
    const std::vector<Timer> timers = std::move(timers_);
    const std::vector<Watch> handlers = std::move(handlers_);
    timers_.clear();
    handlers_.clear();
    for (const Timer& t : timers)
        t.handler->release();
    for (const Watch& w : handlers)
        w.handler->release();
}

vst3::Result PlugFrame::query_interface(const char* iid, void** object) {
    // The plug-in asks the frame for the run loop, which is a separate object with its own count.
    // Without one the request falls through to answer and ends in no_interface.
    if (object != nullptr && run_loop_ != nullptr && vst3::uid_equals(iid, vst3::IRunLoop::uid)) {
        run_loop_->add_ref();
        *object = static_cast<vst3::IRunLoop*>(run_loop_);
        return vst3::result_ok;
    }
    return answer(this, iid, object, {&vst3::FUnknown::uid, &vst3::IPlugFrame::uid});
}

vst3::Result PlugFrame::resize_view(vst3::IPlugView* view, vst3::ViewRect* size) {
    if (view == nullptr || size == nullptr) return vst3::invalid_argument;
    if (size->right <= size->left || size->bottom <= size->top) {
        violations_.record("the editor asked for an empty size");
        return vst3::invalid_argument;
    }
    // Only a size that passed the check is remembered; a refused one leaves the earlier request in
    // place.
    requested_ = *size;
    // The host's window keeps its size; the editor is told the size it has.
    return view->on_size(size);
}

}  // namespace corvellink::host
