#include "desktop/src/game_detection/detectables.hpp"

#include <algorithm>
#include <mutex>

#include "common/text.hpp"
#include "desktop/src/game_detection/names.hpp"
#include "desktop/src/game_detection/path_rules.hpp"

namespace zarvel::game_detection {

namespace {

constexpr const char* kShape = "struct Detectable with 2 elements";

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

Result<Detectable> read_one(const json::Json& v) {
    if (v.is_object()) {
        const auto id = v.find("id");
        if (id == v.end()) return fail("missing field `id`");
        if (!id->is_string()) return fail("invalid type for id, expected a string");
        const auto names = v.find("exeNames");
        if (names == v.end()) return fail("missing field `exeNames`");
        auto read = read_names(*names);
        if (!read) return std::unexpected(read.error());
        return Detectable{id->get<std::string>(), std::move(*read)};
    }
    if (v.is_array()) {
        if (v.size() != 2) return fail("invalid length " + std::to_string(v.size()) + ", expected " + kShape);
        if (!v[0].is_string()) return fail("invalid type for id, expected a string");
        auto read = read_names(v[1]);
        if (!read) return std::unexpected(read.error());
        return Detectable{v[0].get<std::string>(), std::move(*read)};
    }
    return fail(std::string("invalid type, expected ") + kShape);
}

}  // namespace

Result<std::vector<Detectable>> read_detectables(const json::Json& list) {
    if (!list.is_array()) return fail("invalid type, expected a sequence");
    std::vector<Detectable> out;
    out.reserve(list.size());
    for (const auto& element : list) {
        auto one = read_one(element);
        if (!one) return std::unexpected(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

DetectablesMap set_detectables(const std::vector<Detectable>& list) {
    DetectablesMap map;
    const std::size_t count = std::min(list.size(), kMaxDetectables);
    for (std::size_t k = 0; k < count; ++k) {
        const Detectable& d = list[k];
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
        std::unique_lock lock(mutex_);
        old.swap(map_);
        map_.swap(map);
    }
    // The old map is released outside the lock.
}

DetectablesStore& detectables_store() {
    static DetectablesStore store;
    return store;
}

void apply_detectables(const std::vector<Detectable>& list) {
    detectables_store().replace(set_detectables(list));
}

}  // namespace zarvel::game_detection
