#pragma once
// open with a chosen way of starting threads. Internal to the link library: the public open
// passes platform::Thread::start; tests pass a starter that fails on purpose to exercise the
// clean-up after a thread could not be started.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "corvellink/clock_end/clock_end.hpp"
#include "corvellink/platform/thread.hpp"

namespace corvellink::clock_end {

using ThreadStarter =
    std::function<std::error_code(platform::Thread& out, std::string_view name,
                                  std::size_t stack_bytes, std::function<void()> body)>;

// "cvlink {short} {tag}", cut to what the platform allows for a thread name.
[[nodiscard]] std::string thread_name(std::string_view short_name, std::string_view tag);

[[nodiscard]] OpenResult open_with(Config config, std::shared_ptr<Counted> counted,
                                   std::shared_ptr<Host> host, const ThreadStarter& start);

}  // namespace corvellink::clock_end
