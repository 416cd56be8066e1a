#pragma once
// A value behind a mutex that becomes poisoned when an exception leaves a scope that holds it; every
// later lock() then fails, as the error texts that speak of a poisoned lock expect.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace zarvel {

template <class T>
class Poisonable {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)),
                                     exceptions_(o.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        // The held lock, for waiting on a condition variable.
        std::unique_lock<std::mutex>& native() { return lock_; }

    private:
        friend class Poisonable;
        explicit Guard(Poisonable& p)
            : owner_(&p), lock_(p.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Poisonable() = default;
    explicit Poisonable(T value) : value_(std::move(value)) {}

    // The guard, or nothing when the lock is poisoned (the mutex is released again at once).
    std::optional<Guard> lock() {
        Guard g(*this);
        if (poisoned_) return std::nullopt;
        return std::optional<Guard>(std::move(g));
    }
    bool poisoned() {
        std::lock_guard l(mutex_);
        return poisoned_;
    }
    // For tests and for the rare owner that knows a failed holder left the value consistent.
    void poison() {
        std::lock_guard l(mutex_);
        poisoned_ = true;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace zarvel
