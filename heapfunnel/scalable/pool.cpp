#include "pool.h"

#include "host_entry_points.h"
#include "ownership.h"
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

// What is left of the newest slab: runs of runBytes (bitmap runs and
// others' blocks) are carved from its bottom at their alignment, zones in
// lines from its top, so that one slab serves both and runs lose nothing to
// their alignment but at the slab's start.
unsigned char *slabLow;
unsigned char *slabHigh;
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

// Each thread's current run, by its thread pointer, for when the thread's
// own value (its newest run, ownership.cpp) cannot be had. A thread whose
// entry another takes starts a new run when it next needs a bitmap; the
// rest of its old one stays unused.
struct ThreadRun {
    std::uintptr_t owner;
    RunHeader *run;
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

// A zone's lines from the top of the slab, or null when it is used up. The
// caller holds the pool lock.
void *carveFromTop() {
    auto high = reinterpret_cast<std::uintptr_t>(slabHigh);
    auto at = (high - sizeof(Zone)) & ~std::uintptr_t{cacheLine - 1};
    if (slabHigh == nullptr || high < sizeof(Zone) || at < reinterpret_cast<std::uintptr_t>(slabLow)) return nullptr;
    slabHigh = reinterpret_cast<unsigned char *>(at);
    return slabHigh;
}

// A run from the bottom of the slab, or null when it is used up. The caller
// holds the pool lock.
void *carveFromBottom() {
    auto at = (reinterpret_cast<std::uintptr_t>(slabLow) + runBytes - 1) & ~std::uintptr_t{runBytes - 1};
    if (slabLow == nullptr || at + runBytes > reinterpret_cast<std::uintptr_t>(slabHigh)) return nullptr;
    slabLow = reinterpret_cast<unsigned char *>(at + runBytes);
    return reinterpret_cast<void *>(at);
}

// A zone carved now takes the next number; null when none is left. The
// caller holds the pool lock.
void *carveZone() {
    if (nextZoneNumber == zoneNumbers) return nullptr;
    auto *zone = static_cast<Zone *>(carveFromTop());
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
    return carveFromBottom();
}

// The next bitmap of the calling thread's run, starting a run when it has
// none with room. The caller holds the pool lock.
// A run made for the calling thread by carveBitmap, to note as its own once
// the pool's lock is let go (noteOwned may call into the C library).
RunHeader *madeRun;

void *carveBitmap() {
    std::uintptr_t self = platform::threadPointer();
    ThreadRun &cached = threadRunOf(self);
    // The newest run this thread owns, made or claimed; two threads that
    // share an entry of the table would otherwise each start a run for
    // every bitmap.
    auto *run = static_cast<RunHeader *>(platform::threadValue());
    if (run == nullptr && cached.owner == self) run = cached.run;
    if (run == nullptr || run->owner.load(std::memory_order_relaxed) != self || run->carved == linesPerRun) {
        void *fresh = carveBlock();
        if (fresh == nullptr) return nullptr;
        run = &runOf(fresh);
        // Published to other threads with the first bitmap of it, through
        // its slot's compare-exchange.
        run->owner.store(self, std::memory_order_relaxed);
        run->carved = 1; // line 0 is the header
        madeRun = run;
        cached = {self, run};
    }
    return reinterpret_cast<unsigned char *>(run) + std::size_t{run->carved++} * cacheLine;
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
// a zone when every number is taken (then the host is not asked). While the
// host is asked, others may give back a piece, install a slab or take the
// last number, so the pool is looked at again before the new slab is
// installed, and serves whatever the host answered. When two threads both
// find the slab used up, both ask the host, and the one that installs
// second gives its slab back unused.
void *takeFromPool(Piece piece, RunHeader **made = nullptr) {
    const bool zone = piece == Piece::zone;
    auto look = [piece, made]() -> void * {
        switch (piece) {
        case Piece::zone:
            if (Zone *reused = popZone()) return reused;
            return carveZone();
        case Piece::bitmap: {
            if (Bitmap *reused = popBitmap()) return reused;
            void *carved = carveBitmap();
            *made = madeRun;
            madeRun = nullptr;
            return carved;
        }
        case Piece::block: return carveBlock();
        }
        return nullptr;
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
            slabLow = static_cast<unsigned char *>(slab) + cacheLine;
            slabHigh = static_cast<unsigned char *>(slab) + slabBytes;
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
    // Refused, runs keep the owner that made them (ownership.h).
    platform::setUpThreadEnd(abandonRuns);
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

Bitmap *takeBitmap() {
    RunHeader *made = nullptr;
    auto *bitmap = static_cast<Bitmap *>(takeFromPool(Piece::bitmap, &made));
    if (made != nullptr) noteOwned(*made);
    return bitmap;
}

void forgetThreadRun() {
    std::uintptr_t self = platform::threadPointer();
    PoolGuard guard;
    ThreadRun &mine = threadRunOf(self);
    if (mine.owner == self) mine = {};
}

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
