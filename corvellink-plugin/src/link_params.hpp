#pragma once
// The persisted settings of one instance, and the state format they travel in through the
// host's project: an 8-byte little-endian length, then compact JSON
//   {"version":"…","params":{},"fields":{"auto":"false","instance_id":"\"…\"",…}}
// where each field maps to the JSON text of its value, stored as a string.
//
// Shared by the instance, the PluginHost of its open link (clock-end threads) and the
// editor. Each field has its own reader-writer lock, held only to copy or replace that one
// value; no code holds two of them at once.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvellink/settings.hpp"
#include "framework/instance.hpp"

namespace corvellink::plugin {

inline constexpr std::uint32_t default_leeway_us = 1000;
// A state whose length word claims more than this is refused before anything is read or
// allocated: ours are a few hundred bytes.
inline constexpr std::uint64_t max_state_bytes = 1024 * 1024;

using Leeway = settings::Leeway;

// The editor window's state: its size in logical points (fixed) and whether a window is
// open. Lives beside the settings but is never saved: the state bytes do not carry it.
struct EditorState {
    static constexpr std::uint32_t width = 380;
    static constexpr std::uint32_t height = 244;
    // GUI thread writes; other threads may only look.
    std::atomic<bool> open{false};
};

class LinkParams {
  public:
    // Defaults: a fresh random id, the default name, 1000 µs, fixed leeway, every network.
    LinkParams();
    LinkParams(const LinkParams&) = delete;
    LinkParams& operator=(const LinkParams&) = delete;

    // Any thread. Each call takes the one field's lock for one copy or replacement.
    [[nodiscard]] std::string instance_id() const { return instance_id_.read(); }
    void set_instance_id(std::string text) { instance_id_.write(std::move(text)); }
    [[nodiscard]] std::string name() const { return name_.read(); }
    void set_name(std::string text) { name_.write(std::move(text)); }
    [[nodiscard]] std::uint32_t leeway_us() const { return leeway_us_.read(); }
    void set_leeway_us(std::uint32_t us) { leeway_us_.write(us); }
    // The persisted key is "auto".
    [[nodiscard]] bool auto_leeway() const { return auto_.read(); }
    void set_auto_leeway(bool on) { auto_.write(on); }
    [[nodiscard]] std::string network() const { return network_.read(); }
    void set_network(std::string text) { network_.write(std::move(text)); }

    // Not persisted; see EditorState.
    [[nodiscard]] EditorState& editor_state() noexcept { return editor_state_; }
    [[nodiscard]] const EditorState& editor_state() const noexcept { return editor_state_; }

    // Runs `edit` on the instance id text under its write lock (read, repair and replace in
    // one step) and returns what it returns.
    template <class Edit>
    auto edit_instance_id(Edit&& edit) {
        std::unique_lock lock(instance_id_.mutex);
        return std::forward<Edit>(edit)(instance_id_.value);
    }

    // The leeway the persisted setting gives at one rate, by the rules in settings.hpp.
    [[nodiscard]] Leeway leeway(std::uint32_t rate) const;

    // Key → JSON text of the value, for the five persisted keys.
    [[nodiscard]] std::map<std::string, std::string> serialize_fields() const;
    // Applies the keys it knows whose text parses as the field's type; skips the rest.
    void deserialize_fields(const std::map<std::string, std::string>& fields);

    // The whole saved state: length word and JSON.
    [[nodiscard]] std::vector<std::uint8_t> save_state_bytes() const;
    // False when the host's stream took less than everything.
    [[nodiscard]] bool save_state(StateWriter& out) const;
    // Reads one state; on any failure (short stream, oversize length, malformed JSON, a
    // repeated key, "params" or "fields" missing) changes nothing and returns false.
    [[nodiscard]] bool load_state(StateReader& in);
    [[nodiscard]] bool load_state_bytes(std::span<const std::uint8_t> bytes);

  private:
    template <class T>
    struct Field {
        mutable std::shared_mutex mutex;
        T value;

        explicit Field(T initial) : value(std::move(initial)) {}
        T read() const {
            std::shared_lock lock(mutex);
            return value;
        }
        void write(T next) {
            {
                std::unique_lock lock(mutex);
                std::swap(value, next);
            }
            // The old value is released here, outside the lock.
        }
    };

    Field<std::string> instance_id_;
    Field<std::string> name_;
    Field<std::uint32_t> leeway_us_;
    Field<bool> auto_;
    Field<std::string> network_;
    EditorState editor_state_;
};

}  // namespace corvellink::plugin
