#pragma once
// open on a chosen engine, and the way an engine starts its threads. Internal to the link
// library: the public open runs every clock end on the process-wide engine; tests pass an
// engine of their own (a pacer they drive, a thread starter that fails on purpose).

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "corvellink/clock_end/clock_end.hpp"
#include "corvellink/platform/thread.hpp"

namespace corvellink::clock_end {

using ThreadStarter =
    std::function<std::error_code(platform::Thread& out, std::string_view name,
                                  std::size_t stack_bytes, std::function<void()> body)>;

class Engine;

// Opens the sockets, builds ClockEndState and registers the clock end with `engine`.
[[nodiscard]] OpenResult open_on(std::shared_ptr<Engine> engine, Config config,
                                 std::shared_ptr<AudioRecord> counted, std::shared_ptr<Host> host);

}  // namespace corvellink::clock_end
