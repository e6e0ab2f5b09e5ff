#pragma once
// How many descriptors this process holds open: a test's check that a cycle of open and
// close leaves none behind.

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace corvellink::test {

inline std::size_t open_descriptors() {
    std::size_t n = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ignored);
         it != std::filesystem::directory_iterator(); ++it) {
        ++n;
    }
    return n;
}

}  // namespace corvellink::test
