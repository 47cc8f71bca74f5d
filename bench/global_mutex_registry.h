// The obvious alternative to heapfunnel's registry, for comparison only: one
// global mutex over a hash multiset of recorded addresses.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

struct GlobalMutexRegistry {
    std::mutex mutex;
    std::unordered_multiset<std::uintptr_t> live;

    void record(void *p) {
        std::lock_guard<std::mutex> guard(mutex);
        live.insert(reinterpret_cast<std::uintptr_t>(p));
    }

    // True when `p` was recorded; one entry of it is then gone.
    bool forget(void *p) {
        std::lock_guard<std::mutex> guard(mutex);
        auto it = live.find(reinterpret_cast<std::uintptr_t>(p));
        if (it == live.end()) return false;
        live.erase(it);
        return true;
    }
};
