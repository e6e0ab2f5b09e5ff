#pragma once
// CLI11, without the warning GCC 12 gives inside its string splitting at -O2 (a null
// dereference it cannot rule out in the standard library's vector growth, not a fault).

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop
