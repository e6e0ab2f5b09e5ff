#pragma once
// Checks of option values, worded for the error CLI11 prefixes with the option's name
// ("--seconds: must be positive").

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "corvellink/cli/cli11.hpp"

namespace corvellink::cli {

// A finite real number, all of the text. CLI11's own conversion takes "nan" and "inf".
inline bool read_number(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

inline const CLI::Validator number{[](std::string& text) -> std::string {
                                       double v = 0;
                                       if (read_number(text, v)) return {};
                                       return "needs a number, not \"" + text + "\"";
                                   },
                                   ""};

// Digits only: CLI11's unsigned conversion wraps "-1" round to the largest value.
inline const CLI::Validator whole_number{
    [](std::string& text) -> std::string {
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return {};
        return "needs a whole number, not \"" + text + "\"";
    },
    ""};

// An integer with an optional sign.
inline const CLI::Validator integer{
    [](std::string& text) -> std::string {
        const std::size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+');
        if (text.size() > digits &&
            text.find_first_not_of("0123456789", digits) == std::string::npos)
            return {};
        return "needs a whole number, not \"" + text + "\"";
    },
    ""};

// A number above zero (a number check comes first).
inline const CLI::Validator positive{[](std::string& text) -> std::string {
                                         double v = 0;
                                         if (read_number(text, v) && v > 0) return {};
                                         return "must be positive";
                                     },
                                     ""};

inline const CLI::Validator not_negative{[](std::string& text) -> std::string {
                                             double v = 0;
                                             if (read_number(text, v) && v >= 0) return {};
                                             return "must not be negative";
                                         },
                                         ""};

// min ... max, both included.
inline CLI::Validator within(double min, double max) {
    return CLI::Validator{[min, max](std::string& text) -> std::string {
                              double v = 0;
                              if (read_number(text, v) && v >= min && v <= max) return {};
                              return "must lie within " + CLI::detail::to_string(min) + " ... " +
                                     CLI::detail::to_string(max);
                          },
                          ""};
}

inline CLI::Validator at_least(double min) {
    return CLI::Validator{[min](std::string& text) -> std::string {
                              double v = 0;
                              if (read_number(text, v) && v >= min) return {};
                              return "must be at least " + CLI::detail::to_string(min);
                          },
                          ""};
}

// Any text but the empty one.
inline CLI::Validator not_empty(const std::string& what) {
    return CLI::Validator{[what](std::string& text) -> std::string {
                              return text.empty() ? "needs " + what : std::string{};
                          },
                          ""};
}

}  // namespace corvellink::cli
