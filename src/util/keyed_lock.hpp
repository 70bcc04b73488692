#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace pelko {

// A mutex with a place in the process's lock order: a thread may lock it only while every
// ordered mutex that thread holds has a lower rank. Locking one out of order throws an Error
// ("lock order: {name} taken while holding {other}") before it waits, so a path that could
// deadlock fails on its first run instead of hanging on an unlucky one. Two mutexes of the same
// rank (the same lock of two keys) are never held together either: two threads taking them in
// opposite orders would deadlock. try_lock never waits, so it is not checked.
class OrderedMutex {
public:
    OrderedMutex(const char* name, int rank) : name_(name), rank_(rank) {}
    OrderedMutex(const OrderedMutex&) = delete;
    OrderedMutex& operator=(const OrderedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    const char* name() const { return name_; }
    int rank() const { return rank_; }

private:
    std::mutex mutex_;
    const char* name_;
    int rank_;
};

// Per-key entries handed out by shared handle: the first get of a key makes its entry, every
// later get of that key gives the same one, and no entry is ever removed, so whoever holds a
// handle holds the key's one entry. The map's own mutex is held only for the look-up. A
// process-wide map is made with `new` and never destroyed, so a detached thread that reaches
// for it while the process exits never finds it gone.
template <class Key, class Value = OrderedMutex>
class KeyedLocks {
public:
    using Handle = std::shared_ptr<Value>;

    // `args` are what every new entry is constructed from (a name and a rank for the mutex).
    template <class... Args>
    explicit KeyedLocks(Args... args) : make_([args...] { return std::make_shared<Value>(args...); }) {}
    KeyedLocks(const KeyedLocks&) = delete;
    KeyedLocks& operator=(const KeyedLocks&) = delete;

    Handle get(const Key& key) {
        std::lock_guard guard(mutex_);
        Handle& entry = entries_[key];
        if (!entry) entry = make_();
        return entry;
    }

private:
    std::function<Handle()> make_;
    std::mutex mutex_;
    std::map<Key, Handle> entries_;
};

}  // namespace pelko
