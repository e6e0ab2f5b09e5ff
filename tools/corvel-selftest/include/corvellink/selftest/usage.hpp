// A wrong command line, found after the parse (corvel-faults: a scenario that the run does
// not know); the program ends with exit code 2.
#pragma once

#include <stdexcept>

namespace corvellink::selftest {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace corvellink::selftest
