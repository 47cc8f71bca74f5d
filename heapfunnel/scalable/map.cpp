#include "map.h"

#include "directory.h"
#include "host_entry_points.h"

namespace heapfunnel::zonemap {

RootEntry root[rootEntries];
std::atomic<std::uintptr_t> directory[directoryEntries];
std::atomic<std::size_t> regionsObtained{0};

// Regions are published by compare-exchange; one that loses the race goes
// straight back, never seen by anyone.
Region *makeRegion(std::atomic<Region *> &entry) {
    void *fresh = hostEntryPoints.rawCalloc(1, sizeof(Region), regionCallsite, bookkeepingCategory);
    if (fresh == nullptr) return nullptr;
    Region *region = nullptr;
    if (entry.compare_exchange_strong(region, static_cast<Region *>(fresh), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        regionsObtained.fetch_add(1, std::memory_order_relaxed);
        return static_cast<Region *>(fresh);
    }
    hostEntryPoints.rawFree(fresh);
    return region;
}

} // namespace heapfunnel::zonemap
