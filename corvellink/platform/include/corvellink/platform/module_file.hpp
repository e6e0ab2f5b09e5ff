#pragma once
// Which file on disk a piece of loaded code came from, for a plug-in module that must name
// its own file to the code it hands over to.

namespace corvellink::platform {

// The path of the loaded module (shared library or program) that holds `address`; empty
// when the system cannot tell. The text stays valid while that module stays loaded.
[[nodiscard]] const char* module_file_of(const void* address) noexcept;

}  // namespace corvellink::platform
