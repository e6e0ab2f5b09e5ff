// The dynamic loader's record of a loaded module on Linux.

#include <dlfcn.h>

#include "corvellink/platform/module_file.hpp"

namespace corvellink::platform {

const char* module_file_of(const void* address) noexcept {
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) return info.dli_fname;
    return "";
}

}  // namespace corvellink::platform
