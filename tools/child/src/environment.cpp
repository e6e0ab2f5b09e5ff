/*
 * Builds the environment block for a new process in two steps: a merged list that owns its
 * strings, then a null-terminated array of pointers into it.
 */
#include "corvellink/child/environment.hpp"

#include <string_view>

namespace corvellink::child {
namespace {

// "NAME=" of an entry; the whole text when it has no '=', so that it matches no setting.
std::string_view name_part(std::string_view entry) noexcept {
    const auto equals = entry.find('=');
    // Keeping the '=' means an inherited "PATH" without one does not match the setting
    // "PATH=/bin".
    return equals == std::string_view::npos ? entry : entry.substr(0, equals + 1);
}

bool sets_name(std::span<const std::string> settings, std::string_view name) noexcept {
    for (const auto& setting : settings) {
        if (name_part(setting) == name) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> environment_with(const char* const* inherited,
                                          std::span<const std::string> settings) {
    std::vector<std::string> out;
    // A null list counts as empty.
    for (const char* const* e = inherited; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!sets_name(settings, name_part(entry))) out.emplace_back(entry);
    }
    for (std::size_t i = 0; i < settings.size(); ++i) {
        // Searches only the settings after this one, so "A=1", "B=2", "A=3" gives "B=2", "A=3";
        // for the last, the subspan is empty and it is kept.
        if (!sets_name(settings.subspan(i + 1), name_part(settings[i]))) {
            out.push_back(settings[i]);
        }
    }
    return out;
}

std::vector<char*> exec_list(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace corvellink::child
