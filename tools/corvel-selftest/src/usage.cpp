/*
 * Turns an option's text into a non-negative number, or throws UsageError naming the option.
 */
#include "corvellink/selftest/usage.hpp"

#include <exception>

namespace corvellink::selftest {

double number(std::string_view option, const std::string& text) {
    std::size_t used = 0;
    // Stays -1 when stod throws, so empty text, whose size equals used, still fails.
    double v = -1;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Negated so that NaN fails too; "12x" fails with 2 of 3 characters used.
    if (used != text.size() || !(v >= 0)) {
        throw UsageError(std::string(option) + " needs a number, not \"" + text + "\"");
    }
    return v;
}

}  // namespace corvellink::selftest
