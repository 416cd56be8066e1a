#pragma once
// Objects that pages hold by number: menus, menu items, tray icons, images. A page gets the number
// when the object is made and names it in later calls; "resources|close" lets it go. Thread-safe.
#include <cstdint>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace zarvel::shell {

class ResourceTable {
public:
    using Id = std::uint32_t;

    template <class T>
    Id add(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        Id id = next_++;
        entries_.emplace(id, Entry{std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))});
        return id;
    }
    // Nothing when the number is unknown or names an object of another kind.
    template <class T>
    std::shared_ptr<T> get(Id id) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
        return std::static_pointer_cast<T>(it->second.value);
    }
    // False when the number is unknown. The object itself goes when its last holder lets it go.
    bool close(Id id) {
        std::shared_ptr<void> gone;
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return false;
        gone = std::move(it->second.value);
        entries_.erase(it);
        return true;
    }
    void clear() {
        std::unordered_map<Id, Entry> gone;
        std::lock_guard lock(mutex_);
        gone.swap(entries_);
    }

private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> value;
    };
    mutable std::mutex mutex_;
    Id next_ = 1;
    std::unordered_map<Id, Entry> entries_;
};

}  // namespace zarvel::shell
