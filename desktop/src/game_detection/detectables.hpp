#pragma once
// Detectables: games the front end knows, each an id with the executable names that belong to it.
// The list lives in memory only; every call replaces it whole.
#include <cstddef>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"

namespace zarvel::game_detection {

struct Detectable {
    std::string id;
    std::vector<std::string> exe_names;
};

// Normalised executable name → detectable id.
using DetectablesMap = std::unordered_map<std::string, std::string>;

inline constexpr std::size_t kMaxDetectables = 5'000;
inline constexpr std::size_t kMaxExeNamesPerDetectable = 16;
inline constexpr std::size_t kMaxDetectableIdChars = 128;

// Reads one element of the front end's list: an object {id, exeNames} (other keys ignored) or a
// two-element array [id, exeNames].
Result<Detectable> read_detectable(const json::Json& value);
// Reads the front end's list: an array of such elements. The error describes the first fault.
Result<std::vector<Detectable>> read_detectables(const json::Json& list);

// The lookup map of at most the first 5,000 elements and 16 names each; the first claim of a name
// wins. Never fails: unusable ids and names are left out.
DetectablesMap set_detectables(const std::vector<Detectable>& list);

// The process-wide store behind a reader-writer lock.
class DetectablesStore {
public:
    class ReadLock {
    public:
        explicit ReadLock(const DetectablesStore& store) : lock_(store.mutex_), map_(store.map_) {}
        const DetectablesMap& map() const { return map_; }

    private:
        std::shared_lock<std::shared_mutex> lock_;
        const DetectablesMap& map_;
    };

    ReadLock read() const { return ReadLock(*this); }
    // Swaps in a map built beforehand; readers wait only for the swap.
    void replace(DetectablesMap map);

private:
    mutable std::shared_mutex mutex_;
    DetectablesMap map_;
};

DetectablesStore& detectables_store();

// The body of the detectables command: build the map, then swap it in.
void apply_detectables(const std::vector<Detectable>& list);

}  // namespace zarvel::game_detection
