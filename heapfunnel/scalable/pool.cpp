#include "pool.h"

#include "host_entry_points.h"
#include "platform.h"
#include "schedule_points.h"

namespace heapfunnel::zonemap {

Zone *zoneTable[zoneNumbers];
std::atomic<std::size_t> slabsObtained{0};
std::atomic<std::size_t> zonesMade{0};
std::atomic<std::size_t> zonesRetired{0};
std::atomic<std::size_t> bitmapsPublished{0};

namespace {

platform::Lock poolLock;
std::atomic<bool> poolLockReady{false};
unsigned char *slabCursor;
unsigned char *slabEnd;
// Every slab, newest first, each holding the one before in its first line.
// Zones are reached from their links only by number, so this chain is what
// keeps a slab reachable to a leak checker once the cursor moved on (a
// virtual machine's allocator keeps no list of its blocks either).
void *slabs;
Zone *freeZones;
Bitmap *freeBitmaps;
// The next number a carved zone gets; 0 is no zone's.
std::size_t nextZoneNumber = 1;

struct PoolGuard {
    PoolGuard() { platform::acquire(&poolLock); }
    ~PoolGuard() { platform::release(&poolLock); }
    PoolGuard(const PoolGuard &) = delete;
    PoolGuard &operator=(const PoolGuard &) = delete;
};

// `bytes` (a multiple of 64) from the current slab, or null when it is used up.
// The caller holds the pool lock.
void *carve(std::size_t bytes) {
    auto at = (reinterpret_cast<std::uintptr_t>(slabCursor) + cacheLine - 1) & ~std::uintptr_t{cacheLine - 1};
    if (slabCursor == nullptr || at + bytes > reinterpret_cast<std::uintptr_t>(slabEnd)) return nullptr;
    slabCursor = reinterpret_cast<unsigned char *>(at + bytes);
    return reinterpret_cast<void *>(at);
}

// A zone carved now takes the next number; null when none is left. The
// caller holds the pool lock.
void *carveZone() {
    if (nextZoneNumber == zoneNumbers) return nullptr;
    auto *zone = static_cast<Zone *>(carve(sizeof(Zone)));
    if (zone == nullptr) return nullptr;
    zone->number = static_cast<std::uint32_t>(nextZoneNumber);
    zoneTable[nextZoneNumber++] = zone;
    zonesMade.fetch_add(1, std::memory_order_relaxed);
    return zone;
}

Zone *popZone() {
    Zone *z = freeZones;
    if (z != nullptr) freeZones = z->nextFree;
    return z;
}

Bitmap *popBitmap() {
    Bitmap *b = freeBitmaps;
    if (b != nullptr) freeBitmaps = reinterpret_cast<Bitmap *>(b->words[0].load(std::memory_order_relaxed));
    if (b != nullptr) b->words[0].store(0, std::memory_order_relaxed);
    return b;
}

// Zero-filled memory for a zone or a bitmap: from what came back, from the
// slab, or from a new slab; null when the host refuses one, or for a zone
// when every number is taken (then the host is not asked). While the host
// is asked, others may give back a zone or a bitmap, install a slab or take
// the last number, so the pool is looked at again before the new slab is
// installed, and serves whatever the host answered. When two threads both
// find the slab used up, both ask the host, and the one that installs
// second gives its slab back unused.
void *takeFromPool(bool zone) {
    auto look = [zone]() -> void * {
        if (void *reused = zone ? static_cast<void *>(popZone()) : popBitmap()) return reused;
        return zone ? carveZone() : carve(sizeof(Bitmap));
    };
    auto numbersLeft = [zone] { return !zone || nextZoneNumber != zoneNumbers; };
    {
        PoolGuard guard;
        if (void *found = look()) return found;
        if (!numbersLeft()) return nullptr;
    }
    void *slab = hostEntryPoints.rawCalloc(1, slabBytes, slabCallsite, bookkeepingCategory);
    HEAPFUNNEL_SCHEDULE_POINT(slabAnswered);
    void *found;
    {
        PoolGuard guard;
        found = look();
        if (found == nullptr && slab != nullptr && numbersLeft()) {
            *static_cast<void **>(slab) = slabs;
            slabs = slab;
            slabCursor = static_cast<unsigned char *>(slab) + cacheLine;
            slabEnd = static_cast<unsigned char *>(slab) + slabBytes;
            slabsObtained.fetch_add(1, std::memory_order_relaxed);
            found = look();
            slab = nullptr;
        }
    }
    if (slab != nullptr) hostEntryPoints.rawFree(slab);
    return found;
}

} // namespace

void setUpPool() {
    if (!poolLockReady.exchange(true, std::memory_order_relaxed)) platform::initLock(&poolLock);
}

Zone *takeZone(AtomicWord *home, Word *link) {
    auto *zone = static_cast<Zone *>(takeFromPool(true));
    if (zone == nullptr) return nullptr;
    zone->home.store(home, std::memory_order_relaxed);
    // Dead in the pool, or zero when carved: either way the next life, never
    // past the last (returnZone retires a zone there). Only this thread holds
    // the zone, and nobody can pin this life until the link is published,
    // which orders these stores before any use of it.
    Word life = lifeOfPins(zone->pins.load(std::memory_order_relaxed)) + 1;
    zone->pins.store(life << pinsLifeShift, std::memory_order_relaxed);
    *link = linkTo(zone, life);
    return zone;
}

void returnZone(Zone *zone) {
    Word pins = zone->pins.load(std::memory_order_relaxed);
    zone->pins.store((pins & ~pinMask & ~zoneWaiting) | deadZone, std::memory_order_relaxed);
    if (lifeOfPins(pins) == lastLife) {
        zonesRetired.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    PoolGuard guard;
    zone->nextFree = freeZones;
    freeZones = zone;
}

Bitmap *takeBitmap() {
    return static_cast<Bitmap *>(takeFromPool(false));
}

void returnBitmap(Bitmap *bitmap) {
    for (BitmapWord &w : bitmap->words) w.store(0, std::memory_order_relaxed);
    PoolGuard guard;
    bitmap->words[0].store(reinterpret_cast<std::uintptr_t>(freeBitmaps), std::memory_order_relaxed);
    freeBitmaps = bitmap;
}

void holdPool() { platform::acquire(&poolLock); }
void releasePool() { platform::release(&poolLock); }

} // namespace heapfunnel::zonemap
