#include "pool.h"

#include "host_entry_points.h"
#include "ownership.h"
#include "platform.h"

namespace heapfunnel::zonemap {

Zone *zoneTable[zoneNumbers];
std::atomic<std::size_t> slabsObtained{0};
std::atomic<std::size_t> zonesMade{0};
std::atomic<std::size_t> zonesRetired{0};
std::atomic<std::size_t> bitmapsPublished{0};

namespace {

platform::Lock poolLock;
std::atomic<bool> poolLockReady{false};

// Where the next piece of a slab comes from: zones in lines, and blocks of
// runBytes (bitmap runs and others' blocks) at that alignment, each kind
// from slabs of its own, so that runs lose no line to their alignment.
struct Cursor {
    unsigned char *at;
    unsigned char *end;
};
Cursor zoneCursor, blockCursor;
// Every slab, newest first, each holding the one before in its first line.
// Zones are reached from their links only by number, so this chain is what
// keeps a slab reachable to a leak checker once the cursor moved on (a
// virtual machine's allocator keeps no list of its blocks either).
void *slabs;
Zone *freeZones;
Bitmap *freeBitmaps;
void *freeBlocks; // zero-filled, each holding the next in its first word
// The next number a carved zone gets; 0 is no zone's.
std::size_t nextZoneNumber = 1;

// Each thread's current run, by its thread pointer. A thread whose entry
// another takes starts a new run when it next needs a bitmap; the rest of
// its old one stays unused.
struct ThreadRun {
    std::uintptr_t owner;
    unsigned char *next;
    unsigned char *end;
};
inline constexpr unsigned threadRunBits = 8;
ThreadRun threadRuns[1u << threadRunBits];

ThreadRun &threadRunOf(std::uintptr_t self) {
    auto wide = static_cast<std::uint64_t>(self);
    auto mixed = static_cast<std::uint32_t>((wide >> 12) ^ (wide >> 44)) * 0x9E3779B1u;
    return threadRuns[mixed >> (32 - threadRunBits)];
}

struct PoolGuard {
    PoolGuard() { platform::acquire(&poolLock); }
    ~PoolGuard() { platform::release(&poolLock); }
    PoolGuard(const PoolGuard &) = delete;
    PoolGuard &operator=(const PoolGuard &) = delete;
};

// `bytes` at `align` from the cursor's slab, or null when it is used up.
// The caller holds the pool lock.
void *carve(Cursor &cursor, std::size_t bytes, std::size_t align) {
    auto at = (reinterpret_cast<std::uintptr_t>(cursor.at) + align - 1) & ~std::uintptr_t{align - 1};
    if (cursor.at == nullptr || at + bytes > reinterpret_cast<std::uintptr_t>(cursor.end)) return nullptr;
    cursor.at = reinterpret_cast<unsigned char *>(at + bytes);
    return reinterpret_cast<void *>(at);
}

// A zone carved now takes the next number; null when none is left. The
// caller holds the pool lock.
void *carveZone() {
    if (nextZoneNumber == zoneNumbers) return nullptr;
    auto *zone = static_cast<Zone *>(carve(zoneCursor, sizeof(Zone), cacheLine));
    if (zone == nullptr) return nullptr;
    zone->number = static_cast<std::uint32_t>(nextZoneNumber);
    zoneTable[nextZoneNumber++] = zone;
    zonesMade.fetch_add(1, std::memory_order_relaxed);
    return zone;
}

// A zero-filled block of runBytes: one that came back, or carved.
void *carveBlock() {
    if (void *block = freeBlocks) {
        freeBlocks = *static_cast<void **>(block);
        *static_cast<void **>(block) = nullptr;
        return block;
    }
    return carve(blockCursor, runBytes, runBytes);
}

// The next bitmap of the calling thread's run, starting a run when it has
// none with room. The caller holds the pool lock.
void *carveBitmap() {
    std::uintptr_t self = platform::threadPointer();
    ThreadRun &mine = threadRunOf(self);
    if (mine.owner != self || mine.next == mine.end) {
        auto *run = static_cast<unsigned char *>(carveBlock());
        if (run == nullptr) return nullptr;
        // Published to other threads with the first bitmap of it, through
        // its slot's compare-exchange.
        reinterpret_cast<RunHeader *>(run)->owner.store(self, std::memory_order_relaxed);
        mine = {self, run + sizeof(RunHeader), run + runBytes};
    }
    void *bitmap = mine.next;
    mine.next += sizeof(Bitmap);
    return bitmap;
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

enum class Piece { zone, bitmap, block };

// Zero-filled memory for a zone, a bitmap or a block: from what came back,
// from the slab, or from a new slab; null when the host refuses one, or for
// a zone when every number is taken (then the host is not asked). When two
// threads both find the slab used up, both ask the host, and the one that
// installs second gives its slab back unused.
void *takeFromPool(Piece piece) {
    auto carveOne = [piece]() -> void * {
        switch (piece) {
        case Piece::zone: return carveZone();
        case Piece::bitmap: return carveBitmap();
        case Piece::block: return carveBlock();
        }
        return nullptr;
    };
    const bool zone = piece == Piece::zone;
    {
        PoolGuard guard;
        if (zone) {
            if (Zone *reused = popZone()) return reused;
            if (nextZoneNumber == zoneNumbers) return nullptr;
        } else if (piece == Piece::bitmap) {
            if (Bitmap *reused = popBitmap()) return reused;
        }
        if (void *carved = carveOne()) return carved;
    }
    void *slab = hostEntryPoints.rawCalloc(1, slabBytes, slabCallsite, bookkeepingCategory);
    if (slab == nullptr) return nullptr;
    void *carved;
    {
        PoolGuard guard;
        carved = carveOne();
        if (carved == nullptr && !(zone && nextZoneNumber == zoneNumbers)) {
            *static_cast<void **>(slab) = slabs;
            slabs = slab;
            Cursor &cursor = zone ? zoneCursor : blockCursor;
            cursor = {static_cast<unsigned char *>(slab) + cacheLine,
                      static_cast<unsigned char *>(slab) + slabBytes};
            slabsObtained.fetch_add(1, std::memory_order_relaxed);
            carved = carveOne();
            slab = nullptr;
        }
    }
    if (slab != nullptr) hostEntryPoints.rawFree(slab);
    return carved;
}

} // namespace

void setUpPool() {
    if (!poolLockReady.exchange(true, std::memory_order_relaxed)) platform::initLock(&poolLock);
}

Zone *takeZone(AtomicWord *home, Word *link) {
    auto *zone = static_cast<Zone *>(takeFromPool(Piece::zone));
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

Bitmap *takeBitmap() { return static_cast<Bitmap *>(takeFromPool(Piece::bitmap)); }

void returnBitmap(Bitmap *bitmap) {
    for (BitmapWord &w : bitmap->words) w.store(0, std::memory_order_relaxed);
    PoolGuard guard;
    bitmap->words[0].store(reinterpret_cast<std::uintptr_t>(freeBitmaps), std::memory_order_relaxed);
    freeBitmaps = bitmap;
}

void *takeBlock() { return takeFromPool(Piece::block); }

void returnBlock(void *block) {
    for (std::size_t i = 0; i < runBytes / sizeof(std::uintptr_t); ++i)
        static_cast<std::atomic<std::uintptr_t> *>(block)[i].store(0, std::memory_order_relaxed);
    PoolGuard guard;
    *static_cast<void **>(block) = freeBlocks;
    freeBlocks = block;
}

void holdPool() { platform::acquire(&poolLock); }
void releasePool() { platform::release(&poolLock); }

} // namespace heapfunnel::zonemap
