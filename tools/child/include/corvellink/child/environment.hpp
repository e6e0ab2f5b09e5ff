#pragma once
// The environment a child program starts with: this process's own, with some entries set.

#include <span>
#include <string>
#include <vector>

namespace corvellink::child {

// `inherited` (a null-terminated list such as `environ`) without the entries whose name one
// of `settings` ("NAME=value") sets, then `settings`; of two settings of one name the later
// wins. An inherited entry without '=' is passed on as it is.
[[nodiscard]] std::vector<std::string> environment_with(const char* const* inherited,
                                                        std::span<const std::string> settings);

// Pointers into `texts` for exec and posix_spawn, ending with a null. They stay valid while
// `texts` is neither changed nor destroyed.
[[nodiscard]] std::vector<char*> exec_list(std::vector<std::string>& texts);

}  // namespace corvellink::child
