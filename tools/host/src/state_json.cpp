/*
 * Reads and rewrites a saved plug-in state, which is an 8-byte little-endian length followed by
 * that many bytes of JSON. state_json strips and checks the length, and frame_state puts it back.
 * state_field and with_state_field go through parse_state, which insists on a "fields" object, so
 * a malformed state ends in a HostError before a field is touched.
 */
#include "corvellink_host/state_json.hpp"

#include <nlohmann/json.hpp>

#include "corvellink_host/plugin_library.hpp"

namespace corvellink::host {
namespace {

// Keeps the keys in the order they were read, so a rewritten state differs from the saved
// one only in the field that was changed.
using Json = nlohmann::ordered_json;

Json parse_state(std::span<const std::uint8_t> state) {
    Json json;
    try {
        json = Json::parse(state_json(state));
    } catch (const Json::exception& e) {
        throw HostError(std::string("the saved state is not JSON: ") + e.what());
    }
    // The tests run from the outside in: the document must be an object before "fields" can be
    // looked up in it. Callers index json["fields"] relying on this check.
    if (!json.is_object() || !json.contains("fields") || !json["fields"].is_object()) {
        throw HostError("the saved state has no \"fields\" object");
    }
    return json;
}

}  // namespace

std::string state_json(std::span<const std::uint8_t> state) {
    if (state.size() < 8) throw HostError("the saved state is shorter than its length field");
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < 8; ++i)
        length |= std::uint64_t{state[i]} << (8 * i);
    // The size is at least 8 here, so the subtraction cannot wrap. Both missing and surplus bytes
    // are refused.
    if (length != state.size() - 8) {
        throw HostError("the saved state's length field says " + std::to_string(length) +
                        " bytes, but " + std::to_string(state.size() - 8) + " follow");
    }
    return std::string(state.begin() + 8, state.end());
}

// The low byte goes first: a text of 300 bytes, 0x012C, starts with 2C 01 and six zero bytes.
std::vector<std::uint8_t> frame_state(std::string_view json) {
    std::vector<std::uint8_t> bytes(8 + json.size());
    const std::uint64_t length = json.size();
    for (std::size_t i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::copy(json.begin(), json.end(), bytes.begin() + 8);
    return bytes;
}

// A missing key and a value that is not a string both give nullopt; a broken state throws instead.
std::optional<std::string> state_field(std::span<const std::uint8_t> state, std::string_view key) {
    const Json json = parse_state(state);
    const Json& fields = json["fields"];
    const auto it = fields.find(std::string(key));
    if (it == fields.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<std::uint8_t> with_state_field(std::span<const std::uint8_t> state,
                                           std::string_view key, std::string_view value_json) {
    Json json = parse_state(state);
    // The value is stored as a JSON string that holds the text, not as nested JSON: passing 3
    // saves "3". A known key keeps its place, and a new one goes to the end.
    json["fields"][std::string(key)] = std::string(value_json);
    return frame_state(json.dump());
}

// Adds the quotes and escapes. The text has to be valid UTF-8, since dump throws on other bytes.
std::string json_string(std::string_view text) {
    return Json(std::string(text)).dump();
}

}  // namespace corvellink::host
