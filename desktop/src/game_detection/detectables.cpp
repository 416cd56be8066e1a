/*
 * Parses the front end's detectables list from JSON, builds the name-to-id lookup map from it, and
 * publishes the map through one process-wide store. read_detectables stops at the first faulty
 * element. set_detectables then quietly drops unusable ids and names. apply_detectables builds the
 * map first and swaps it in afterwards, so the write lock is held only for the swap.
 */
#include "desktop/src/game_detection/detectables.hpp"

#include <algorithm>
#include <mutex>

#include "common/record.hpp"
#include "common/text.hpp"
#include "desktop/src/game_detection/names.hpp"
#include "desktop/src/game_detection/path_rules.hpp"

namespace zarvel::game_detection {

namespace {

// Field order fixes the index passed to the callback: 0 is id, and any other index is read as
// exeNames.
constexpr record::Field kFields[] = {{"id"}, {"exeNames"}};
constexpr record::Shape kShape{"struct Detectable", kFields};

Result<std::vector<std::string>> read_names(const json::Json& v) {
    if (!v.is_array()) return fail("invalid type for exeNames, expected a sequence");
    std::vector<std::string> names;
    names.reserve(v.size());
    for (const auto& n : v) {
        if (!n.is_string()) return fail("invalid type in exeNames, expected a string");
        names.push_back(n.get<std::string>());
    }
    return names;
}

}  // namespace

Result<Detectable> read_detectable(const json::Json& v) {
    Detectable out;
    auto read = record::read(v, kShape, [&](std::size_t field, const json::Json& value) -> Status {
        if (field == 0) {
            if (!value.is_string()) return fail("invalid type for id, expected a string");
            out.id = value.get<std::string>();
            return {};
        }
        auto names = read_names(value);
        if (!names) return fail(names.error());
        out.exe_names = std::move(*names);
        return {};
    });
    if (!read) return fail(read.error());
    return out;
}

Result<std::vector<Detectable>> read_detectables(const json::Json& list) {
    if (!list.is_array()) return fail("invalid type, expected a sequence");
    std::vector<Detectable> out;
    out.reserve(list.size());
    for (const auto& element : list) {
        auto one = read_detectable(element);
        // The first failing element's error is returned unchanged, and the elements read before it
        // are discarded.
        if (!one) return std::unexpected(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

DetectablesMap set_detectables(const std::vector<Detectable>& list) {
    DetectablesMap map;
    // Elements past the limit are ignored, not rejected.
    const std::size_t count = std::min(list.size(), kMaxDetectables);
    for (std::size_t k = 0; k < count; ++k) {
        const Detectable& d = list[k];
        // The id is made valid UTF-8 and trimmed before the checks, so " game " is stored as
        // "game". An id that is empty after trimming, longer than 128 code points or holds a
        // control character skips the whole element.
        const std::string id_text = utf8_lossy(d.id);
        const std::string_view id = trim_unicode(id_text);
        if (id.empty() || count_code_points(id) > kMaxDetectableIdChars || has_control_char(id)) continue;
        const std::size_t names = std::min(d.exe_names.size(), kMaxExeNamesPerDetectable);
        for (std::size_t j = 0; j < names; ++j)
            if (auto name = normalize_exe_name(d.exe_names[j])) map.try_emplace(std::move(*name), id);
    }
    return map;
}

void DetectablesStore::replace(DetectablesMap map) {
    DetectablesMap old;
    {
        // The new map is swapped in and the old one moved into a local, so the old map is
        // destroyed after the unique lock is released.
        std::unique_lock lock(mutex_);
        old.swap(map_);
        map_.swap(map);
    }
    // The old map is released outside the lock.
}

DetectablesStore& detectables_store() {
    // A function-local static, initialised once on first use.
    static DetectablesStore store;
    return store;
}

void apply_detectables(const std::vector<Detectable>& list) {
    detectables_store().replace(set_detectables(list));
}

}  // namespace zarvel::game_detection
