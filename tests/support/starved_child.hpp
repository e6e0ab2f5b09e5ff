#pragma once
// Runs a piece of a test in a forked child whose descriptors end at a given limit, to show
// what a component does when the system refuses it sockets. Descriptors 0-2 stay, the report
// pipe is 3, so 4 is the first free one.

#include <sys/resource.h>

#include <functional>
#include <string>

namespace corvellink::test {

// The child's text: what `body` returned, or "setrlimit failed".
std::string run_with_descriptor_limit(rlim_t limit, const std::function<std::string()>& body);

}  // namespace corvellink::test
