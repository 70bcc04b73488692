/*
 * Keeps a per-thread list of held mutexes, so that blocking locks are taken in strictly rising
 * rank. lock() checks the list before waiting, and both ways of locking add to it. unlock() takes
 * the entry off again.
 */
#include "util/keyed_lock.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace pelko {

namespace {

// The ordered mutexes the calling thread holds, in the order it took them.
std::vector<const OrderedMutex*>& held_by_this_thread() {
    thread_local std::vector<const OrderedMutex*> held;
    return held;
}

}  // namespace

void OrderedMutex::lock() {
    std::vector<const OrderedMutex*>& held = held_by_this_thread();
    // Equal ranks are refused too: holding rank 2, a thread may lock 3 but not 2 or 1. The throw
    // comes before the mutex is touched.
    for (const OrderedMutex* other : held) {
        if (other->rank_ >= rank_)
            throw Error(std::string("lock order: ") + name_ + " taken while holding " + other->name_);
    }
    mutex_.lock();
    held.push_back(this);
}

bool OrderedMutex::try_lock() {
    // No rank check here, since this call never waits; later lock() calls still compare against
    // the entry.
    if (!mutex_.try_lock()) return false;
    held_by_this_thread().push_back(this);
    return true;
}

void OrderedMutex::unlock() {
    std::vector<const OrderedMutex*>& held = held_by_this_thread();
    auto found = std::find(held.rbegin(), held.rend(), this);
    // Mutexes may be released in any order. A reverse iterator's base() lies one element past it,
    // hence the std::next.
    if (found != held.rend()) held.erase(std::next(found).base());
    mutex_.unlock();
}

}  // namespace pelko
