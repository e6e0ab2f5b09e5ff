#pragma once
// A loopback that hardly lets anything out, for tests of what a full send buffer does: on
// plain loopback a datagram leaves the sender's buffer in the same call that sends it, so
// that buffer never fills. Here a token bucket on the loopback of a network namespace of
// the test's own holds datagrams back (about a hundred bytes a second) while they still
// count against their socket's send buffer.

#include <string>

namespace corvellink::test {

// Moves the calling thread (only it) into a new network namespace with loopback up and
// the token bucket on it; sockets the thread opens afterwards live there. Returns an empty
// text when done, else why it could not be (it needs the right to administer networks).
[[nodiscard]] std::string enter_throttled_loopback();

// Whether a test that cannot have the throttled loopback fails rather than skips: CI
// (CI=true) runs as root and can always make one.
[[nodiscard]] bool throttled_loopback_required();

}  // namespace corvellink::test
