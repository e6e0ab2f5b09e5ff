#pragma once
// The plug-in's saved state as bytes: an 8-byte little-endian length and that many bytes of
// JSON with "version", "params" and "fields", where each field's value is its own JSON text
// stored as a string. Used to change a persisted setting the way a host would.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvellink::host {

// The JSON text of a state, or HostError when the frame is not a length and that many bytes.
[[nodiscard]] std::string state_json(std::span<const std::uint8_t> state);
// A state made of this JSON text, framed by its length.
[[nodiscard]] std::vector<std::uint8_t> frame_state(std::string_view json);
// The JSON text stored for `key` in "fields", if there is one.
[[nodiscard]] std::optional<std::string> state_field(std::span<const std::uint8_t> state,
                                                     std::string_view key);
// The same state with the field `key` holding `value_json` (a JSON text), everything else
// and its order kept. Throws HostError when the state is not of this form.
[[nodiscard]] std::vector<std::uint8_t> with_state_field(std::span<const std::uint8_t> state,
                                                         std::string_view key,
                                                         std::string_view value_json);
// A JSON string literal holding `text`.
[[nodiscard]] std::string json_string(std::string_view text);

}  // namespace corvellink::host
