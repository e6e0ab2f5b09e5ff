#pragma once
// Instance names and ids as the plug-in shows, logs and persists them.

#include <optional>
#include <string>
#include <string_view>

#include "corvellink/wire.hpp"

namespace corvellink::plugin {

// A name a sender pushed, made fit to show and store: C0 controls, DEL and C1 controls
// (U+0000-001F, U+007F-009F) dropped, then cut as a wire Name is (at most 64 bytes, on a
// character boundary). Text that is not valid UTF-8 gives the empty name.
[[nodiscard]] std::string clean_name(std::string_view text);

// Text from the network made safe for one log line: the same control characters dropped,
// nothing cut, so a peer cannot break a line or forge the next one.
[[nodiscard]] std::string log_safe(std::string_view text);

// The name of an instance whose persisted name is empty: "<variant name> 0A7F", the first
// two id bytes in upper-case hexadecimal.
[[nodiscard]] std::string default_name(std::string_view variant_name, const wire::InstanceId& id);

// The 16 id bytes as 32 lower-case hexadecimal digits (the simple UUID form).
[[nodiscard]] std::string hex_id(const wire::InstanceId& id);

// Exactly 32 hexadecimal digits, either case; anything else (hyphens, braces, another
// length) gives nothing.
[[nodiscard]] std::optional<wire::InstanceId> parse_hex_id(std::string_view text) noexcept;

// A fresh random version-4 UUID from the system's random source.
[[nodiscard]] wire::InstanceId random_instance_id();

}  // namespace corvellink::plugin
