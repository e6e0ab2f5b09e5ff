#include "link_params.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "names.hpp"
#include "variants.hpp"

namespace corvellink::plugin {
namespace {

using nlohmann::json;

constexpr const char* key_auto = "auto";
constexpr const char* key_instance_id = "instance_id";
constexpr const char* key_leeway_us = "leeway_us";
constexpr const char* key_name = "name";
constexpr const char* key_network = "network";

// Text that is not valid UTF-8 (an editor could hand some in) is written with U+FFFD in
// its place rather than making the save throw.
template <class Json>
std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string string_text(const std::string& value) {
    return compact(json(value));
}

// The whole text must be one JSON value (blanks around it allowed), or nothing.
std::optional<json> parse_value(const std::string& text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> parse_string(const std::string& text) {
    std::optional<json> value = parse_value(text);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> parse_bool(const std::string& text) {
    std::optional<json> value = parse_value(text);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// A JSON integer from 0 to 4294967295: no fraction, no exponent, no sign below zero.
std::optional<std::uint32_t> parse_u32(const std::string& text) {
    std::optional<json> value = parse_value(text);
    if (!value) return std::nullopt;
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n <= max) return static_cast<std::uint32_t>(n);
        return std::nullopt;
    }
    if (value->is_number_integer()) {  // signed: only "-0" is in range
        const auto n = value->get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

// Parses a whole state document. The library keeps the last of two equal keys without a
// word, so every object's keys are collected while parsing and a repeat fails the parse.
std::optional<json> parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    const json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case json::parse_event_t::key:
                if (!open_objects.empty() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second) {
                    repeated = true;
                }
                break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    json document = json::parse(text.begin(), text.end(), check, false);
    if (document.is_discarded() || repeated) return std::nullopt;
    return document;
}

// Reads from a byte span, for loading a state that is already in memory.
class SpanReader final : public StateReader {
  public:
    explicit SpanReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
    bool read_exact(std::span<std::uint8_t> out) override {
        if (out.size() > rest_.size()) return false;
        std::copy_n(rest_.begin(), out.size(), out.begin());
        rest_ = rest_.subspan(out.size());
        return true;
    }

  private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace

LinkParams::LinkParams()
    : instance_id_(hex_id(random_instance_id())),
      name_(std::string()),
      leeway_us_(default_leeway_us),
      auto_(false),
      network_(std::string()) {}

Leeway LinkParams::leeway(std::uint32_t rate) const {
    if (auto_leeway()) return settings::auto_leeway(rate);
    return settings::fixed_leeway(leeway_us(), rate);
}

std::map<std::string, std::string> LinkParams::serialize_fields() const {
    std::map<std::string, std::string> fields;
    fields[key_instance_id] = string_text(instance_id());
    fields[key_name] = string_text(name());
    fields[key_leeway_us] = std::to_string(leeway_us());
    fields[key_auto] = auto_leeway() ? "true" : "false";
    fields[key_network] = string_text(network());
    return fields;
}

void LinkParams::deserialize_fields(const std::map<std::string, std::string>& fields) {
    std::optional<std::string> instance_id;
    std::optional<std::string> name;
    std::optional<std::uint32_t> leeway_us;
    std::optional<bool> automatic;
    std::optional<std::string> network;
    for (const auto& [key, text] : fields) {
        if (key == key_instance_id) {
            instance_id = parse_string(text);
        } else if (key == key_name) {
            name = parse_string(text);
        } else if (key == key_leeway_us) {
            leeway_us = parse_u32(text);
        } else if (key == key_auto) {
            automatic = parse_bool(text);
        } else if (key == key_network) {
            network = parse_string(text);
        }
    }
    // Applied only after every text was parsed, one field lock at a time.
    if (instance_id) set_instance_id(std::move(*instance_id));
    if (name) set_name(std::move(*name));
    if (leeway_us) set_leeway_us(*leeway_us);
    if (automatic) set_auto_leeway(*automatic);
    if (network) set_network(std::move(*network));
}

std::vector<std::uint8_t> LinkParams::save_state_bytes() const {
    // Outer keys in the order the format fixes, not sorted; "fields" in key order.
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (auto& [key, text] : serialize_fields())
        fields[key] = std::move(text);
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["version"] = std::string(plugin_version);
    document["params"] = nlohmann::ordered_json::object();
    document["fields"] = std::move(fields);
    const std::string text = compact(document);

    std::vector<std::uint8_t> bytes(8 + text.size());
    const std::uint64_t length = text.size();
    for (std::size_t i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::copy(text.begin(), text.end(), bytes.begin() + 8);
    return bytes;
}

bool LinkParams::save_state(StateWriter& out) const {
    const std::vector<std::uint8_t> bytes = save_state_bytes();
    const std::span<const std::uint8_t> all(bytes);
    return out.write_all(all.first(8)) && out.write_all(all.subspan(8));
}

bool LinkParams::load_state(StateReader& in) {
    std::array<std::uint8_t, 8> length_bytes{};
    if (!in.read_exact(length_bytes)) return false;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < 8; ++i)
        length |= std::uint64_t{length_bytes[i]} << (8 * i);
    if (length > max_state_bytes) return false;

    std::string text(static_cast<std::size_t>(length), '\0');
    if (!in.read_exact(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()))) {
        return false;
    }
    const std::optional<json> document = parse_strict(text);
    if (!document || !document->is_object()) return false;
    const auto params = document->find("params");
    const auto fields = document->find("fields");
    if (params == document->end() || !params->is_object()) return false;
    if (fields == document->end() || !fields->is_object()) return false;

    std::map<std::string, std::string> texts;
    for (const auto& [key, value] : fields->items()) {
        if (!value.is_string()) return false;  // "fields" maps keys to texts, nothing else
        texts.emplace(key, value.get<std::string>());
    }
    // "params" names no parameter of ours: the instance has none.
    deserialize_fields(texts);
    return true;
}

bool LinkParams::load_state_bytes(std::span<const std::uint8_t> bytes) {
    SpanReader reader(bytes);
    return load_state(reader);
}

}  // namespace corvellink::plugin
