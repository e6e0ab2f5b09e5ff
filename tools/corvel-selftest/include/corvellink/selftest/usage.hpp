// The command lines of the self-test's programs (corvel-selftest and the end-to-end benches):
// a wrong one ends the program with exit code 2 and this text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace corvellink::selftest {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value of `option`: a whole or decimal number, not negative, and nothing after it.
[[nodiscard]] double number(std::string_view option, const std::string& text);

}  // namespace corvellink::selftest
