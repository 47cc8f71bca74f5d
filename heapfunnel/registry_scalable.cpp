// The scalable registry: a map from an address to whether the library recorded
// it, indexed by the address itself, whose memory follows the blocks that are
// live rather than the address span they ever touched.
//
// Layout, from the address down:
// - a static root, and at 64 bits one level of regions (a host block of 4096
//   zone links, one per 256 KiB, made the first time a 1 GiB region is
//   reached and never given back);
// - a zone link: a zone's place in memory and its life, which grows by one
//   every time the zone is taken from the pool, in one 64-bit word;
// - a zone maps 256 KiB: 64 page slots and a count of what pins it;
// - a page slot maps 4 KiB: empty, up to six recorded granules held inline
//   (9 bits each), or a bitmap of all 512 granules of 8 bytes (64 bytes).
// A page of large blocks costs nothing beyond its slot; only a page that
// holds seven recorded blocks at once costs a bitmap. A zone whose last
// entry goes is unlinked and kept for reuse; a zone that ever held a bitmap
// stays where it is, as does its bitmap, so the map of a small-block heap is
// at most 1/57 of the heap's span, and that of a large-block heap follows
// the zones its live blocks occupy. Zones and bitmaps are carved from slabs
// of 256 KiB obtained from the host (category 24), so that the registry's
// memory never lies scattered among the client's blocks.
//
// Why concurrent readers stay right:
// - An address has one owner at a time. Its records and forgets are ordered
//   by the hand-offs that move the block between threads and by the host's
//   own synchronisation when it takes a block back and gives it out again, so
//   a lookup never sees a state of its own address older than its last
//   change.
// - A recorded address pins its zone: the zone's count includes its entry,
//   and a zone is unlinked only at count 0. A bitmap slot pins its zone for
//   good, and a bitmap never leaves its slot. So the path of a recorded
//   address stays put, and its lookup cannot go wrong.
// - Every time a zone is taken from the pool it starts a new life, numbered
//   in its count's word, and its link carries that number as its tag. A pin
//   is a compare-exchange that succeeds only on the life the pinner read
//   from the link, and only while the zone is not dead; so a thread holding
//   an old link value can never pin a zone that went back to the pool, nor
//   one taken for another link and not linked yet, and a pin that succeeds
//   holds the zone linked where the pinner found it. Lives are 22 bits: one
//   zone would have to be reused 4 million times while one thread stood
//   between its read of a link and its pin.
// - A lookup of an address that is not recorded (a runtime-heap block) may
//   race with its zone being unlinked and reused for another 256 KiB. A
//   lookup that finds nothing is right whatever it read: a recorded address's
//   slot is its own and holds it. One that finds the address reads the link
//   again: a changed link means the slot may be another life's, and it
//   starts over. Slot stores of a new life are ordered after the old link's
//   unlink (through the pool and the new life's publication), and the slot
//   load is acquire, so a reader that sees a reused zone's slot sees the
//   link changed; a life's link value is never stored twice.
// - Changes to a slot are compare-exchanges by whoever pins the zone; bitmap
//   bits are changed with atomic or and and, since one word maps the granules
//   of many owners.
// - Memory given to readers is never given back to the host, so no reader
//   ever touches freed memory. A zone that loses a race to be linked goes
//   back to the pool; a thread with an older link value may still read its
//   slots (all empty) but cannot pin it. A bitmap that loses its race was
//   seen by nobody.
#include "registry.h"

#include "host_entry_points.h"
#include "platform.h"
#include "schedule_points.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <type_traits>

namespace heapfunnel {

namespace {

using Word = std::uint64_t;
using AtomicWord = std::atomic<Word>;
static_assert(AtomicWord::is_always_lock_free, "slots and links must be plain 64-bit words");

constexpr std::size_t cacheLine = 64;
constexpr std::uintptr_t granuleMask = (std::uintptr_t{1} << granuleShift) - 1;

// A page slot: 0 empty; odd: inline, bits 1 to 3 the count, then a 10-bit
// field per entry (the granule, and above it a bit set while a realloc holds
// the entry's place); even and non-zero: the address of the page's bitmap.
constexpr unsigned fieldBits = pageShift - granuleShift + 1;
constexpr Word heldBit = Word{1} << (fieldBits - 1);
constexpr Word fieldMask = (Word{1} << fieldBits) - 1;
constexpr unsigned inlineCountShift = 1;
constexpr unsigned inlineFirstShift = 4;
static_assert(inlineFirstShift + inlineCapacity * fieldBits <= 64, "inline entries must fit a slot");

struct alignas(cacheLine) Zone {
    AtomicWord slots[slotsPerZone];
    // The life (high 32 bits) and, below it, the count of inline entries,
    // bitmaps (one each, for good) and reservations of threads about to add
    // an entry; deadZone once it is being unlinked or in the pool,
    // zoneWaiting while it waits among the lately emptied.
    AtomicWord pins;
    Zone *nextFree; // only while in the pool
    // The link it hangs from, set before it is published: where to look
    // for it once it empties.
    std::atomic<AtomicWord *> home;
};
static_assert(sizeof(Zone) == zoneBytes, "zones are packed");

constexpr Word deadZone = 0x80000000u;
// Set while the zone waits among the lately emptied (see lateEmpty).
constexpr Word zoneWaiting = 0x40000000u;
constexpr Word pinMask = zoneWaiting - 1;
constexpr unsigned lifeShift = 32;

using BitmapWord = std::atomic<std::uintptr_t>;
constexpr unsigned bitsPerWord = sizeof(std::uintptr_t) * 8;
struct alignas(cacheLine) Bitmap {
    BitmapWord words[granulesPerPage / bitsPerWord];
};
static_assert(sizeof(Bitmap) == bitmapBytes && BitmapWord::is_always_lock_free, "bitmaps are one line");

// A zone link: the zone's address shifted right by 6 in the low 42 bits, the
// zone's life above. Zero is an empty link.
constexpr unsigned linkAddressBits = 42;
constexpr Word linkAddressMask = (Word{1} << linkAddressBits) - 1;
constexpr Word lifeMask = (Word{1} << (64 - linkAddressBits)) - 1;

inline Zone *zoneOf(Word link) {
    return reinterpret_cast<Zone *>(static_cast<std::uintptr_t>((link & linkAddressMask) << 6));
}
inline Word lifeOfLink(Word link) { return link >> linkAddressBits; }
inline Word lifeOfPins(Word pins) { return pins >> lifeShift; }

// Zone links, from the root (and, at 64 bits, a region) down.
constexpr unsigned regionShift = zoneShift + regionBits;
constexpr std::size_t regionEntries = std::size_t{1} << regionBits;
struct Region {
    AtomicWord links[regionEntries];
};
static_assert(sizeof(Region) == regionBytes, "regions are packed");

constexpr bool hasRegions = sizeof(void *) == 8;
// At 64 bits the root holds regions, at 32 bits the zone links themselves.
constexpr unsigned rootShift = hasRegions ? regionShift : zoneShift;
constexpr std::size_t rootEntries = std::size_t{1} << (mappedAddressBits - rootShift);
using RootEntry = std::conditional_t<hasRegions, std::atomic<Region *>, AtomicWord>;
RootEntry root[rootEntries];

constexpr const char *slabCallsite = "heapfunnel/registry_scalable:slab";
constexpr const char *regionCallsite = "heapfunnel/registry_scalable:region";

// The pool: slabs carved into zones and bitmaps, and the ones that came back.
// The lock guards all of it and is never held across a call to the host.
platform::Lock poolLock;
std::atomic<bool> poolLockReady{false};
unsigned char *slabCursor;
unsigned char *slabEnd;
// Every slab, newest first, each holding the one before in its first line.
// Zones are reached from their links only in encoded form, so this chain is
// what keeps a slab reachable to a leak checker once the cursor moved on (a
// virtual machine's allocator keeps no list of its blocks either).
void *slabs;
Zone *freeZones;
Bitmap *freeBitmaps;

std::atomic<std::size_t> slabsObtained{0};
std::atomic<std::size_t> regionsObtained{0};
std::atomic<std::size_t> zonesLinked{0};
std::atomic<std::size_t> bitmapsPublished{0};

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

// Zero-filled memory for a zone or a bitmap: from what came back (`popFree`),
// from the slab, or from a new slab; null when the host refuses one. When two
// threads both find the slab used up, both ask the host, and the one that
// installs second gives its slab back unused.
template <typename PopFree>
void *takeFromPool(std::size_t bytes, PopFree popFree) {
    {
        PoolGuard guard;
        if (void *reused = popFree()) return reused;
        if (void *carved = carve(bytes)) return carved;
    }
    void *slab = hostEntryPoints.rawCalloc(1, slabBytes, slabCallsite, bookkeepingCategory);
    if (slab == nullptr) return nullptr;
    void *carved;
    {
        PoolGuard guard;
        carved = carve(bytes);
        if (carved == nullptr) {
            *static_cast<void **>(slab) = slabs;
            slabs = slab;
            slabCursor = static_cast<unsigned char *>(slab) + cacheLine;
            slabEnd = static_cast<unsigned char *>(slab) + slabBytes;
            slabsObtained.fetch_add(1, std::memory_order_relaxed);
            carved = carve(bytes);
            slab = nullptr;
        }
    }
    if (slab != nullptr) hostEntryPoints.rawFree(slab);
    return carved;
}

// A zone with nothing in it, in a new life with a count of 0, to be linked
// under `home`, or null. *link is what links it.
Zone *takeZone(AtomicWord *home, Word *link) {
    auto *zone = static_cast<Zone *>(takeFromPool(sizeof(Zone), [] {
        Zone *z = freeZones;
        if (z != nullptr) freeZones = z->nextFree;
        return z;
    }));
    if (zone == nullptr) return nullptr;
    zone->home.store(home, std::memory_order_relaxed);
    // Dead in the pool, or zero when carved: either way the next life. Only
    // this thread holds the zone, and nobody can pin this life until the
    // link is published, which orders these stores before any use of it.
    Word life = (lifeOfPins(zone->pins.load(std::memory_order_relaxed)) + 1) & lifeMask;
    zone->pins.store(life << lifeShift, std::memory_order_relaxed);
    *link = life << linkAddressBits | static_cast<Word>(reinterpret_cast<std::uintptr_t>(zone) >> 6);
    return zone;
}

// Back to the pool, dead in its life: an unlinked zone (all its slots
// empty), or one that lost the race to be linked.
void returnZone(Zone *zone) {
    Word pins = zone->pins.load(std::memory_order_relaxed);
    zone->pins.store((pins & ~pinMask & ~zoneWaiting) | deadZone, std::memory_order_relaxed);
    PoolGuard guard;
    zone->nextFree = freeZones;
    freeZones = zone;
}

Bitmap *takeBitmap() {
    return static_cast<Bitmap *>(takeFromPool(sizeof(Bitmap), [] {
        Bitmap *b = freeBitmaps;
        if (b != nullptr) freeBitmaps = reinterpret_cast<Bitmap *>(b->words[0].load(std::memory_order_relaxed));
        if (b != nullptr) b->words[0].store(0, std::memory_order_relaxed);
        return b;
    }));
}

// A bitmap that lost its race to be published: nobody saw it.
void returnBitmap(Bitmap *bitmap) {
    for (BitmapWord &w : bitmap->words) w.store(0, std::memory_order_relaxed);
    PoolGuard guard;
    bitmap->words[0].store(reinterpret_cast<std::uintptr_t>(freeBitmaps), std::memory_order_relaxed);
    freeBitmaps = bitmap;
}

// False for addresses the map cannot hold: not aligned to a granule, or above
// the mapped range.
inline bool mappable(std::uintptr_t a) {
    if ((a & granuleMask) != 0) return false;
    if constexpr (mappedAddressBits < sizeof(std::uintptr_t) * 8) return (a >> mappedAddressBits) == 0;
    return true;
}

// The link of the zone that maps `a`; null when `create` is false and the map
// has no region there (nothing there was ever recorded), or when the host
// refused a new region. Regions are published by compare-exchange; a region
// that loses the race goes straight back, never seen by anyone.
// At 32 bits the root entry is the link itself.
[[maybe_unused]] inline AtomicWord *linkUnder(AtomicWord &entry, std::uintptr_t, bool) { return &entry; }

inline AtomicWord *linkUnder(std::atomic<Region *> &entry, std::uintptr_t a, bool create) {
    Region *region = entry.load(std::memory_order_acquire);
    if (region == nullptr) {
        if (!create) return nullptr;
        void *fresh = hostEntryPoints.rawCalloc(1, sizeof(Region), regionCallsite, bookkeepingCategory);
        if (fresh == nullptr) return nullptr;
        if (entry.compare_exchange_strong(region, static_cast<Region *>(fresh), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            regionsObtained.fetch_add(1, std::memory_order_relaxed);
            region = static_cast<Region *>(fresh);
        } else {
            hostEntryPoints.rawFree(fresh);
        }
    }
    return &region->links[(a >> zoneShift) & (regionEntries - 1)];
}

inline AtomicWord *linkOf(std::uintptr_t a, bool create) { return linkUnder(root[a >> rootShift], a, create); }

inline unsigned pageIndexOf(std::uintptr_t a) { return static_cast<unsigned>(a >> pageShift) & (slotsPerZone - 1); }
inline unsigned granuleIndexOf(std::uintptr_t a) {
    return static_cast<unsigned>(a >> granuleShift) & (granulesPerPage - 1);
}

// Inline slots.
inline bool isInline(Word slot) { return (slot & 1) != 0; }
inline unsigned inlineCount(Word slot) { return static_cast<unsigned>(slot >> inlineCountShift) & 7; }
constexpr unsigned fieldShiftOf(unsigned i) { return inlineFirstShift + i * fieldBits; }
inline unsigned fieldShift(unsigned i) { return fieldShiftOf(i); }
inline Word inlineField(Word slot, unsigned i) { return (slot >> fieldShift(i)) & fieldMask; }
// The position of the field `field` (a granule, held or not), or inlineCapacity.
// All fields at once, as lanes of one word: a lane of slot ^ field is zero
// where the field matches. Adding each lane's low bits to all ones carries
// into its top bit unless they are zero, and never out of the lane.
constexpr Word laneOnes(Word value) {
    Word lanes = 0;
    for (unsigned i = 0; i < inlineCapacity; ++i) lanes |= value << (inlineFirstShift + i * fieldBits);
    return lanes;
}
constexpr Word laneLow = laneOnes(fieldMask >> 1), laneTop = laneOnes(heldBit), laneUnit = laneOnes(1);
// The top bits of the first n lanes, for n entries.
constexpr Word usedLanes[inlineCapacity + 1] = {
    0,
    laneTop & ((Word{1} << fieldShiftOf(1)) - 1),
    laneTop & ((Word{1} << fieldShiftOf(2)) - 1),
    laneTop & ((Word{1} << fieldShiftOf(3)) - 1),
    laneTop & ((Word{1} << fieldShiftOf(4)) - 1),
    laneTop & ((Word{1} << fieldShiftOf(5)) - 1),
    laneTop,
};
static_assert(inlineCapacity == 6, "usedLanes lists every count");
inline unsigned inlinePosition(Word slot, Word field) {
    Word x = slot ^ field * laneUnit;
    Word zero = ~(((x & laneLow) + laneLow) | x) & usedLanes[inlineCount(slot)];
    if (zero == 0) return inlineCapacity;
    return (static_cast<unsigned>(std::countr_zero(zero)) - inlineFirstShift - (fieldBits - 1)) / fieldBits;
}
inline Word withField(Word slot, Word field) {
    unsigned n = slot == 0 ? 0 : inlineCount(slot);
    Word base = slot == 0 ? Word{1} : slot & ~(Word{7} << inlineCountShift);
    return base | Word{n + 1} << inlineCountShift | field << fieldShift(n);
}
// The slot without the field at `position`: the last one takes its place.
inline Word withoutPosition(Word slot, unsigned position) {
    unsigned n = inlineCount(slot);
    if (n == 1) return 0;
    Word last = inlineField(slot, n - 1);
    Word cleared = slot & ~(fieldMask << fieldShift(n - 1)) & ~(fieldMask << fieldShift(position)) &
                   ~(Word{7} << inlineCountShift);
    if (position != n - 1) cleared |= last << fieldShift(position);
    return cleared | Word{n - 1} << inlineCountShift;
}
inline Word withFieldAt(Word slot, unsigned position, Word field) {
    return (slot & ~(fieldMask << fieldShift(position))) | field << fieldShift(position);
}

// Bitmap slots.
inline Bitmap *bitmapOf(Word slot) { return reinterpret_cast<Bitmap *>(static_cast<std::uintptr_t>(slot)); }
inline BitmapWord &bitmapWord(Bitmap *b, unsigned granule) { return b->words[granule / bitsPerWord]; }
inline std::uintptr_t bitOf(unsigned granule) { return std::uintptr_t{1} << (granule % bitsPerWord); }

bool setBit(Bitmap *b, unsigned granule) {
    return (bitmapWord(b, granule).fetch_or(bitOf(granule), std::memory_order_release) & bitOf(granule)) == 0;
}
bool testBit(Bitmap *b, unsigned granule) {
    return (bitmapWord(b, granule).load(std::memory_order_acquire) & bitOf(granule)) != 0;
}
// The caller owns the bit and found it set, so it is still set.
void clearBit(Bitmap *b, unsigned granule) {
    bitmapWord(b, granule).fetch_and(~bitOf(granule), std::memory_order_release);
}

// The zone under `link` as `seen`, once it is unlinked because its count
// reached 0 (or it was found dead): the thread whose compare-exchange
// empties the link puts the zone back in the pool.
void unlinkDeadZone(AtomicWord *link, Word seen) {
    if (link->compare_exchange_strong(seen, 0, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        zonesLinked.fetch_sub(1, std::memory_order_relaxed);
        returnZone(zoneOf(seen));
    }
}

// Takes one pin of a zone found through `link` as `seen`; false when the zone
// is dead or in another life (then the caller starts over). A pin taken
// holds the zone linked under `link` in the life `seen` names.
inline bool pinZone(AtomicWord *link, Word seen) {
    Zone *zone = zoneOf(seen);
    Word pins = zone->pins.load(std::memory_order_relaxed);
    do {
        if (lifeOfPins(pins) != lifeOfLink(seen)) return false;
        if (pins & deadZone) {
            unlinkDeadZone(link, seen);
            return false;
        }
    } while (!zone->pins.compare_exchange_weak(pins, pins + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
    return true;
}

// Zones that emptied lately, as the links they hang from; a zone is
// unlinked only once it is pushed out of here still empty. So a zone whose
// one block comes and goes over and over stays linked, and the zones kept
// empty number this many at most. Regions are never given back, so a link
// here always points into live memory; what it holds by the time it is
// pushed out is read afresh.
std::atomic<AtomicWord *> lateEmpty[lateEmptyZones];
std::atomic<std::size_t> lateEmptyNext{0};

// Unlinks the zone under `link` if it is empty now; if it is not, it no
// longer waits, and is listed again when it next empties. A zone in another
// life than the one linked there is left alone: its own listing handles it.
void reclaimIfEmpty(AtomicWord *link) {
    Word seen = link->load(std::memory_order_acquire);
    Zone *zone = zoneOf(seen);
    if (zone == nullptr) return;
    HEAPFUNNEL_SCHEDULE_POINT(reclaimLinkRead);
    Word pins = zone->pins.load(std::memory_order_relaxed);
    for (;;) {
        if (lifeOfPins(pins) != lifeOfLink(seen) || (pins & deadZone) != 0) return;
        bool empty = (pins & pinMask) == 0;
        Word next = empty ? pins | deadZone : pins & ~zoneWaiting;
        if (zone->pins.compare_exchange_weak(pins, next, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
    }
    // Dead, and no pin can be taken any more: whoever unlinks it pools it.
    if ((pins & pinMask) == 0) unlinkDeadZone(link, seen);
}

// Lists `home` among the lately emptied, and reclaims what that pushes out.
HEAPFUNNEL_NOINLINE void listLatelyEmptied(AtomicWord *home) {
    std::size_t at = lateEmptyNext.fetch_add(1, std::memory_order_relaxed) % lateEmptyZones;
    if (AtomicWord *out = lateEmpty[at].exchange(home, std::memory_order_acq_rel)) reclaimIfEmpty(out);
}

// Drops a pin the caller holds. The last one marks the zone waiting in the
// same step, so that a zone at 0 is always either listed or about to be, by
// the thread that took it there.
inline void unpinZone(Zone *zone) {
    // The caller's pin keeps the zone in its life, and so its home.
    AtomicWord *home = zone->home.load(std::memory_order_relaxed);
    Word pins = zone->pins.load(std::memory_order_relaxed);
    Word next;
    do {
        next = pins - 1;
        if ((pins & pinMask) == 1 && (pins & zoneWaiting) == 0) next |= zoneWaiting;
    } while (!zone->pins.compare_exchange_weak(pins, next, std::memory_order_release, std::memory_order_relaxed));
    if (next != pins - 1) listLatelyEmptied(home);
}

// Where an address lives in the map, as one lookup saw it.
struct Place {
    AtomicWord *link;
    Word linkSeen;
    AtomicWord *slot;
    Word slotSeen;
    unsigned granule;
};

// Finds a mappable address's slot and whether it holds the address. Finding
// nothing needs no second look: a recorded address's entry pins its zone, so
// the zone read is its own and its slot holds it. A find is checked by
// reading the link again: unchanged, the slot read was that life's.
inline bool findPlace(std::uintptr_t a, Place &place) {
    place.link = linkOf(a, false);
    if (place.link == nullptr) return false;
    place.granule = granuleIndexOf(a);
    for (;;) {
        place.linkSeen = place.link->load(std::memory_order_acquire);
        Zone *zone = zoneOf(place.linkSeen);
        if (zone == nullptr) return false;
        HEAPFUNNEL_SCHEDULE_POINT(lookupLinkRead);
        place.slot = &zone->slots[pageIndexOf(a)];
        place.slotSeen = place.slot->load(std::memory_order_acquire);
        if (place.slotSeen == 0) return false;
        if (isInline(place.slotSeen)) {
            if (inlinePosition(place.slotSeen, place.granule) == inlineCapacity) return false;
        } else if (!testBit(bitmapOf(place.slotSeen), place.granule)) {
            return false;
        }
        if (place.link->load(std::memory_order_acquire) == place.linkSeen) return true;
    }
}

// Changes the inline field `from` of the place's slot to `to`, or removes it
// (`to` is `removed`), or, once the page has a bitmap, returns false having
// changed nothing: the
// caller owns the entry, so the field is there until then. The entry pins
// the zone, so the zone cannot go while this runs.
constexpr Word removed = ~Word{0};

bool changeInline(Place &place, Word from, Word to) {
    Word slot = place.slotSeen;
    for (;;) {
        if (!isInline(slot)) return false;
        unsigned position = inlinePosition(slot, from);
        Word changed = to == removed ? withoutPosition(slot, position) : withFieldAt(slot, position, to);
        HEAPFUNNEL_SCHEDULE_POINT(inlineChangeRead);
        if (place.slot->compare_exchange_weak(slot, changed, std::memory_order_acq_rel, std::memory_order_acquire)) {
            place.slotSeen = changed;
            return true;
        }
    }
}

enum class Added { inlineEntry, bit, duplicate, refused };

// Adds `granule` to a slot of a zone the caller has pinned. The pin becomes
// the entry's when the entry goes inline; otherwise the caller still holds it.
Added addPinned(AtomicWord *slot, unsigned granule) {
    Word seen = slot->load(std::memory_order_acquire);
    for (;;) {
        if (seen != 0 && !isInline(seen)) return setBit(bitmapOf(seen), granule) ? Added::bit : Added::duplicate;
        if (seen != 0 && inlinePosition(seen, granule) != inlineCapacity) return Added::duplicate;
        if (seen == 0 || inlineCount(seen) < inlineCapacity) {
            if (slot->compare_exchange_weak(seen, withField(seen, granule), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                return Added::inlineEntry;
            continue;
        }
        // Full: the page grows a bitmap with its entries and this one. A held
        // entry is left out; its realloc finds the bitmap and sets its bit
        // again if it keeps the address.
        Bitmap *bitmap = takeBitmap();
        if (bitmap == nullptr) return Added::refused;
        for (unsigned i = 0; i < inlineCapacity; ++i)
            if ((inlineField(seen, i) & heldBit) == 0) setBit(bitmap, static_cast<unsigned>(inlineField(seen, i)));
        setBit(bitmap, granule);
        HEAPFUNNEL_SCHEDULE_POINT(bitmapFilled);
        if (slot->compare_exchange_strong(seen, reinterpret_cast<std::uintptr_t>(bitmap),
                                          std::memory_order_acq_rel, std::memory_order_acquire)) {
            bitmapsPublished.fetch_add(1, std::memory_order_relaxed);
            // The inline entries' pins stay on the zone for good.
            return Added::bit;
        }
        returnBitmap(bitmap);
    }
}

// Links a zone under the empty `link`, or finds that another thread did.
// False when the host refused the zone.
bool linkZone(AtomicWord *link) {
    Word linked;
    Zone *fresh = takeZone(link, &linked);
    if (fresh == nullptr) return false;
    HEAPFUNNEL_SCHEDULE_POINT(recordZoneTaken);
    Word empty = 0;
    if (link->compare_exchange_strong(empty, linked, std::memory_order_acq_rel, std::memory_order_relaxed))
        zonesLinked.fetch_add(1, std::memory_order_relaxed);
    else
        returnZone(fresh);
    return true;
}

// Records `a`, mappable. False when the host refused what the entry needs.
// The map holds one entry per address: an address recorded already (its
// block was given back to the host without a free that forgot it, and the
// host handed it out again) stays recorded, which is right about its owner.
bool recordMappable(std::uintptr_t a) {
    AtomicWord *link = linkOf(a, true);
    if (link == nullptr) return false;
    for (;;) {
        Word seen = link->load(std::memory_order_acquire);
        Zone *zone = zoneOf(seen);
        if (zone == nullptr) {
            if (!linkZone(link)) return false;
            continue;
        }
        AtomicWord *slot = &zone->slots[pageIndexOf(a)];
        Word slotSeen = slot->load(std::memory_order_acquire);
        // A bitmap page needs no pin: its zone and bitmap stay for good, once
        // the link read again shows the slot was this life's.
        if (slotSeen != 0 && !isInline(slotSeen)) {
            if (link->load(std::memory_order_acquire) != seen) continue;
            setBit(bitmapOf(slotSeen), granuleIndexOf(a));
            return true;
        }
        HEAPFUNNEL_SCHEDULE_POINT(recordLinkRead);
        if (!pinZone(link, seen)) continue;
        HEAPFUNNEL_SCHEDULE_POINT(recordPinned);
        Added added = addPinned(slot, granuleIndexOf(a));
        if (added != Added::inlineEntry) unpinZone(zone);
        return added != Added::refused;
    }
}

bool setUp() {
    // Set-up may run again after an activation that failed elsewhere; the
    // lock is made once.
    if (!poolLockReady.exchange(true, std::memory_order_relaxed)) platform::initLock(&poolLock);
    return true;
}

// The common record, a page of a zone linked already, in as few steps as
// the argument allows; anything else, or any race, goes the general way.
bool record(void *address) {
    if (address == nullptr) return true;
    auto a = reinterpret_cast<std::uintptr_t>(address);
    if (!mappable(a)) return false;
    if (AtomicWord *link = linkOf(a, false)) {
        Word seen = link->load(std::memory_order_acquire);
        if (Zone *zone = zoneOf(seen)) {
            AtomicWord *slot = &zone->slots[pageIndexOf(a)];
            Word slotSeen = slot->load(std::memory_order_acquire);
            unsigned granule = granuleIndexOf(a);
            if (slotSeen != 0 && !isInline(slotSeen)) {
                if (link->load(std::memory_order_acquire) == seen) {
                    setBit(bitmapOf(slotSeen), granule);
                    return true;
                }
            } else if (inlineCount(slotSeen) < inlineCapacity) {
                HEAPFUNNEL_SCHEDULE_POINT(recordLinkRead);
                if (!pinZone(link, seen)) return recordMappable(a);
                HEAPFUNNEL_SCHEDULE_POINT(recordPinned);
                // The pin holds the life `seen` names, which the slot was read
                // in; so a compare-exchange from what was read is this life's.
                if (slotSeen != 0 && inlinePosition(slotSeen, granule) != inlineCapacity) {
                    unpinZone(zone);
                    return true;
                }
                if (slot->compare_exchange_strong(slotSeen, withField(slotSeen, granule), std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
                    return true;
                Added added = addPinned(slot, granule);
                if (added != Added::inlineEntry) unpinZone(zone);
                return added != Added::refused;
            }
        }
    }
    return recordMappable(a);
}

// The place of `address` when it is recorded (null never is).
inline bool findRecorded(void *address, Place &place) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    return address != nullptr && mappable(a) && findPlace(a, place);
}

// The page's bitmap, once the caller knows the slot holds one.
Bitmap *bitmapNow(const Place &place) { return bitmapOf(place.slot->load(std::memory_order_acquire)); }

bool isRecorded(void *address) {
    Place place;
    return findRecorded(address, place);
}

// Forgets `a`, mappable, found through `link`: the general loop, for a link
// that changed under the first look or a slot that changed before its
// compare-exchange.
HEAPFUNNEL_NOINLINE bool forgetMappable(std::uintptr_t a, AtomicWord *link) {
    const unsigned granule = granuleIndexOf(a);
    for (;;) {
        Word seen = link->load(std::memory_order_acquire);
        Zone *zone = zoneOf(seen);
        if (zone == nullptr) return false;
        AtomicWord *slot = &zone->slots[pageIndexOf(a)];
        Word slotSeen = slot->load(std::memory_order_acquire);
        if (slotSeen == 0) return false;
        if (isInline(slotSeen)) {
            unsigned position = inlinePosition(slotSeen, granule);
            if (position == inlineCapacity) return false;
            if (link->load(std::memory_order_acquire) != seen) continue;
            // The caller owns the entry, so its field stays until this
            // removes it, or the page grows a bitmap that holds it as a bit.
            for (;;) {
                HEAPFUNNEL_SCHEDULE_POINT(inlineChangeRead);
                if (slot->compare_exchange_weak(slotSeen, withoutPosition(slotSeen, position),
                                                std::memory_order_acq_rel, std::memory_order_acquire)) {
                    unpinZone(zone);
                    return true;
                }
                if (!isInline(slotSeen)) break;
                position = inlinePosition(slotSeen, granule);
            }
        } else {
            if (!testBit(bitmapOf(slotSeen), granule)) return false;
            if (link->load(std::memory_order_acquire) != seen) continue;
        }
        clearBit(bitmapOf(slotSeen), granule);
        return true;
    }
}

// The hot path of every free: one look, and the general loop only when
// something changed under it.
bool forget(void *address) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    if (address == nullptr || !mappable(a)) return false;
    AtomicWord *link = linkOf(a, false);
    if (link == nullptr) return false;
    Word seen = link->load(std::memory_order_acquire);
    Zone *zone = zoneOf(seen);
    if (zone == nullptr) return false;
    HEAPFUNNEL_SCHEDULE_POINT(lookupLinkRead);
    AtomicWord *slot = &zone->slots[pageIndexOf(a)];
    Word slotSeen = slot->load(std::memory_order_acquire);
    if (slotSeen == 0) return false;
    const unsigned granule = granuleIndexOf(a);
    if (isInline(slotSeen)) {
        unsigned position = inlinePosition(slotSeen, granule);
        if (position == inlineCapacity) return false;
        if (link->load(std::memory_order_acquire) != seen) return forgetMappable(a, link);
        HEAPFUNNEL_SCHEDULE_POINT(inlineChangeRead);
        if (!slot->compare_exchange_strong(slotSeen, withoutPosition(slotSeen, position), std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return forgetMappable(a, link);
        unpinZone(zone);
        return true;
    }
    if (!testBit(bitmapOf(slotSeen), granule)) return false;
    if (link->load(std::memory_order_acquire) != seen) return forgetMappable(a, link);
    clearBit(bitmapOf(slotSeen), granule);
    return true;
}

bool reallocIfRecorded(void *address, std::size_t size, const char *callsite, std::int32_t category,
                       void **resized) {
    Place place;
    if (!findRecorded(address, place)) return false;
    // Forgotten before the host's call: once the host has released the old
    // block it may hand the address to another thread, or the runtime heap
    // may, and that thread must not find it recorded as this block. An inline
    // entry keeps its place, marked held, so that putting it back needs no
    // memory, and its pin keeps the zone. No lock is held across the call.
    Word held = place.granule | heldBit;
    bool inlineHeld = isInline(place.slotSeen) && changeInline(place, place.granule, held);
    if (!inlineHeld) clearBit(bitmapNow(place), place.granule);
    *resized = hostEntryPoints.rawRealloc(address, size, callsite, category);
    HEAPFUNNEL_SCHEDULE_POINT(reallocReturned);
    bool kept = *resized == nullptr || *resized == address;
    // A page that grew a bitmap meanwhile dropped the held entry and keeps its
    // pin for good: the entry comes back as a bit, or not at all.
    if (inlineHeld && changeInline(place, held, kept ? Word{place.granule} : removed)) {
        if (!kept) unpinZone(zoneOf(place.linkSeen));
    } else if (kept) {
        setBit(bitmapNow(place), place.granule);
    }
    return true;
}

// Only the pool is locked, and never across a host call: the forking thread
// holds it so that the child's copy is not mid-change.
void hold() { platform::acquire(&poolLock); }
void release() { platform::release(&poolLock); }

} // namespace

const Registry scalableRegistry{setUp, record, isRecorded, forget, reallocIfRecorded, hold, release, "scalable"};

std::size_t registrySlabCount() { return slabsObtained.load(std::memory_order_relaxed); }
std::size_t registryRegionCount() { return regionsObtained.load(std::memory_order_relaxed); }
std::size_t registryZonesLinked() { return zonesLinked.load(std::memory_order_relaxed); }
std::size_t registryBitmapCount() { return bitmapsPublished.load(std::memory_order_relaxed); }
const void *registryZoneMapping(void *address) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    AtomicWord *link = mappable(a) ? linkOf(a, false) : nullptr;
    return link == nullptr ? nullptr : zoneOf(link->load(std::memory_order_acquire));
}

} // namespace heapfunnel
