// The scalable registry's operations: a map from an address to whether the
// library recorded it, indexed by the address itself, whose memory follows
// the blocks that are live rather than the address span they ever touched.
// map.h lays the map out, slots.h the page slots, pool.cpp is where zones
// and bitmaps come from, zones.cpp how a zone is linked, pinned and
// unlinked, and directory.h the short way to a page's bitmap.
//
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
//   in its pin word, and its link carries that number. A life is never given
//   twice: lives count up, and a zone whose last life ends is retired for
//   good (pool.cpp). So a link value names one life of one zone, however long
//   a thread holds it. A pin is a compare-exchange that succeeds only on the
//   life the pinner read from the link, and only while the zone is not dead;
//   so a thread holding an old link value can never pin a zone that went
//   back to the pool, nor one taken for another link and not linked yet, and
//   a pin that succeeds holds the zone linked where the pinner found it.
// - A lookup of an address that is not recorded (a runtime-heap block) may
//   race with its zone being unlinked and reused for another 256 KiB. A
//   lookup that finds nothing is right whatever it read: a recorded address's
//   slot is its own and holds it. One that finds the address reads the link
//   again: a changed link means the slot may be another life's, and it
//   starts over. Slot stores of a new life are ordered after the old link's
//   unlink (through the pool and the new life's publication), and the slot
//   load is acquire, so a reader that sees a reused zone's slot sees the
//   link changed; and since a link value is never stored twice, an unchanged
//   link means the zone stood in that life between the two reads.
// - The directory notes a page's bitmap only once that bitmap is known to be
//   the page's: read through a link that was read again unchanged, or
//   published by the thread that notes it. Bitmaps stay with their page, so
//   what it notes stays true, and the common path reads no link at all.
// - Changes to a slot are compare-exchanges by whoever pins the zone; bitmap
//   bits are changed with atomic or and and.
// - Memory given to readers is never given back to the host, so no reader
//   ever touches freed memory. A zone that loses a race to be linked goes
//   back to the pool; a thread with an older link value may still read its
//   slots (all empty) but cannot pin it. A bitmap that loses its race was
//   seen by nobody.
#include "directory.h"
#include "fast_path.h"
#include "map.h"
#include "ownership.h"
#include "path_counts.h"
#include "pool.h"
#include "slots.h"
#include "zones.h"

#include "host_entry_points.h"
#include "platform.h"
#include "registry.h"
#include "schedule_points.h"

namespace heapfunnel {

namespace {

using namespace zonemap;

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
// reading the link again: unchanged, the slot read was that life's, and a
// bitmap found so is noted in the directory.
bool findPlace(std::uintptr_t a, Place &place) {
    place.link = linkOf(a, false);
    if (place.link == nullptr) return false;
    place.granule = granuleIndexOf(a);
    for (;;) {
        place.linkSeen = place.link->load(std::memory_order_acquire);
        if (!isLinked(place.linkSeen)) return false;
        Zone *zone = zoneOf(place.linkSeen);
        HEAPFUNNEL_SCHEDULE_POINT(lookupLinkRead);
        place.slot = &zone->slots[pageIndexOf(a)];
        place.slotSeen = place.slot->load(std::memory_order_acquire);
        if (place.slotSeen == 0) return false;
        if (isInline(place.slotSeen)) {
            if (inlinePosition(place.slotSeen, place.granule) == inlineCapacity) return false;
        } else if (!granuleRecorded(bitmapOf(place.slotSeen), place.granule)) {
            return false;
        }
        HEAPFUNNEL_SCHEDULE_POINT(lookupSlotRead);
        if (place.link->load(std::memory_order_acquire) == place.linkSeen) {
            if (!isInline(place.slotSeen)) noteBitmap(a, bitmapOf(place.slotSeen));
            return true;
        }
    }
}

// Changes the inline field `from` of the place's slot to `to`, or removes it
// (`to` is `removed`), or, once the page has a bitmap, returns false having
// changed nothing: the caller owns the entry, so the field is there until
// then. The entry pins the zone, so the zone cannot go while this runs.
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

inline Added addedAs(BitSet set) {
    switch (set) {
    case BitSet::set: return Added::bit;
    case BitSet::wasSet: return Added::duplicate;
    case BitSet::refused: break;
    }
    return Added::refused;
}

// Adds `a`'s granule to its slot, of a zone the caller has pinned. The pin
// becomes the entry's when the entry goes inline; otherwise the caller still
// holds it. The pin keeps the zone in the life the slot belongs to, so a
// bitmap found or published here is the page's and is noted.
Added addPinned(AtomicWord *slot, std::uintptr_t a) {
    const unsigned granule = granuleIndexOf(a);
    Word seen = slot->load(std::memory_order_acquire);
    for (;;) {
        if (isBitmap(seen)) {
            noteBitmap(a, bitmapOf(seen));
            return addedAs(setGranule(bitmapOf(seen), granule));
        }
        if (seen != 0 && inlinePosition(seen, granule) != inlineCapacity) return Added::duplicate;
        if (seen == 0 || inlineCount(seen) < inlineCapacity) {
            if (slot->compare_exchange_weak(seen, withField(seen, granule), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                return Added::inlineEntry;
            continue;
        }
        // Full: the page grows a bitmap with its entries and this one, in the
        // owner's set (nobody else sees it before it is published). A held
        // entry is left out; its realloc finds the bitmap and sets its bit
        // again if it keeps the address, so when that thread may not own the
        // run, the run's others' block is made now, while a refusal can
        // still refuse this record rather than lose that entry.
        Bitmap *bitmap = takeBitmap();
        if (bitmap == nullptr) return Added::refused;
        bool holds = false;
        for (unsigned i = 0; i < inlineCapacity; ++i) {
            if ((inlineField(seen, i) & heldBit) == 0)
                fillUnpublished(bitmap, static_cast<unsigned>(inlineField(seen, i)));
            else
                holds = true;
        }
        fillUnpublished(bitmap, granule);
        if (holds && !othersReady(runOf(bitmap))) {
            returnBitmap(bitmap);
            return Added::refused;
        }
        HEAPFUNNEL_SCHEDULE_POINT(bitmapFilled);
        if (slot->compare_exchange_strong(seen, reinterpret_cast<std::uintptr_t>(bitmap),
                                          std::memory_order_acq_rel, std::memory_order_acquire)) {
            bitmapsPublished.fetch_add(1, std::memory_order_relaxed);
            // The inline entries' pins stay on the zone for good.
            noteBitmap(a, bitmap);
            return Added::bit;
        }
        returnBitmap(bitmap);
    }
}

// Records `a`, mappable, the general way: any page form, any race. False
// when the host refused what the entry needs. The map holds one entry per
// address: an address recorded already (its block was given back to the host
// without a free that forgot it, and the host handed it out again) stays
// recorded, which is right about its owner.
HEAPFUNNEL_NOINLINE bool recordMappable(std::uintptr_t a) {
    AtomicWord *link = linkOf(a, true);
    if (link == nullptr) return false;
    for (;;) {
        Word seen = link->load(std::memory_order_acquire);
        if (!isLinked(seen)) {
            if (!linkZone(link)) return false;
            continue;
        }
        Zone *zone = zoneOf(seen);
        HEAPFUNNEL_SCHEDULE_POINT(generalRecordLinkRead);
        AtomicWord *slot = &zone->slots[pageIndexOf(a)];
        Word slotSeen = slot->load(std::memory_order_acquire);
        // A bitmap page needs no pin: its zone and bitmap stay for good, once
        // the link read again shows the slot was this life's.
        if (isBitmap(slotSeen)) {
            if (link->load(std::memory_order_acquire) != seen) continue;
            noteBitmap(a, bitmapOf(slotSeen));
            return setGranule(bitmapOf(slotSeen), granuleIndexOf(a)) != BitSet::refused;
        }
        HEAPFUNNEL_SCHEDULE_POINT(recordLinkRead);
        if (!pinZone(link, seen)) continue;
        HEAPFUNNEL_SCHEDULE_POINT(recordPinned);
        Added added = addPinned(slot, a);
        if (added != Added::inlineEntry) unpinZone(zone);
        return added != Added::refused;
    }
}

bool setUp() {
    setUpPool();
    return true;
}

// Records `a`, mappable, on a page the directory does not know: the common
// case, an empty or inline page of a zone linked already, takes one pin and
// one compare-exchange. The pin holds the life `seen` names, which the slot
// was read in, so a compare-exchange from what was read is this life's.
// Anything else, or any race, goes the general way.
HEAPFUNNEL_NOINLINE bool recordFirstLook(std::uintptr_t a) {
    if (AtomicWord *link = linkOf(a, false)) {
        Word seen = link->load(std::memory_order_acquire);
        if (isLinked(seen)) {
            Zone *zone = zoneOf(seen);
            AtomicWord *slot = &zone->slots[pageIndexOf(a)];
            Word slotSeen = slot->load(std::memory_order_acquire);
            unsigned granule = granuleIndexOf(a);
            if (slotSeen == 0 || (isInline(slotSeen) && inlineCount(slotSeen) < inlineCapacity &&
                                  inlinePosition(slotSeen, granule) == inlineCapacity)) {
                HEAPFUNNEL_SCHEDULE_POINT(recordLinkRead);
                if (pinZone(link, seen)) {
                    HEAPFUNNEL_SCHEDULE_POINT(recordPinned);
                    if (slot->compare_exchange_strong(slotSeen, withField(slotSeen, granule),
                                                      std::memory_order_acq_rel, std::memory_order_acquire))
                        return true;
                    Added added = addPinned(slot, a);
                    if (added != Added::inlineEntry) unpinZone(zone);
                    return added != Added::refused;
                }
            }
        }
    }
    return recordMappable(a);
}

} // namespace

// A record whose page the directory was asked about and does not know.
bool scalable::recordPastDirectory(void *address) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    if (address == nullptr) return true;
    HEAPFUNNEL_COUNT_PATH(generalRecord);
    if (!mappable(a)) return false;
    return recordFirstLook(a);
}

namespace {

using scalable::Freed;

bool record(void *address) { return scalable::recordBlock(address); }

// The place of `address` when it is recorded (null never is).
inline bool findRecorded(void *address, Place &place) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    return address != nullptr && mappable(a) && findPlace(a, place);
}

// The page's bitmap, once the caller knows the slot holds one.
Bitmap *bitmapNow(const Place &place) { return bitmapOf(place.slot->load(std::memory_order_acquire)); }

// A known page's bitmap for an address that may be in it: null for an
// address the map cannot hold or a page the directory does not know (null's).
inline Bitmap *knownBitmapOf(void *address) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    Bitmap *bitmap;
    return mappable(a) && knownBitmap(a, bitmap) ? bitmap : nullptr;
}

bool isRecorded(void *address) {
    if (Bitmap *bitmap = knownBitmapOf(address))
        return granuleRecorded(bitmap, granuleIndexOf(reinterpret_cast<std::uintptr_t>(address)));
    Place place;
    return findRecorded(address, place);
}

// A granule the caller found recorded in a bitmap, forgotten.
inline Freed forgetBit(Bitmap *bitmap, unsigned granule) {
    return clearGranule(bitmap, granule) ? Freed::toHost : Freed::kept;
}

// Forgets `a`, mappable, through `link`: the general loop, for a link or a
// slot that changed under the first look.
HEAPFUNNEL_NOINLINE Freed forgetRetry(std::uintptr_t a, AtomicWord *link) {
    const unsigned granule = granuleIndexOf(a);
    for (;;) {
        Word seen = link->load(std::memory_order_acquire);
        if (!isLinked(seen)) return Freed::toRuntimeHeap;
        Zone *zone = zoneOf(seen);
        HEAPFUNNEL_SCHEDULE_POINT(lookupLinkRead);
        AtomicWord *slot = &zone->slots[pageIndexOf(a)];
        Word slotSeen = slot->load(std::memory_order_acquire);
        if (slotSeen == 0) return Freed::toRuntimeHeap;
        if (isInline(slotSeen)) {
            unsigned position = inlinePosition(slotSeen, granule);
            if (position == inlineCapacity) return Freed::toRuntimeHeap;
            HEAPFUNNEL_SCHEDULE_POINT(lookupSlotRead);
            if (link->load(std::memory_order_acquire) != seen) continue;
            // The caller owns the entry, so its field stays until this
            // removes it, or the page grows a bitmap that holds it as a bit.
            for (;;) {
                HEAPFUNNEL_SCHEDULE_POINT(inlineChangeRead);
                if (slot->compare_exchange_weak(slotSeen, withoutPosition(slotSeen, position),
                                                std::memory_order_acq_rel, std::memory_order_acquire)) {
                    unpinZone(zone);
                    return Freed::toHost;
                }
                if (!isInline(slotSeen)) break;
                position = inlinePosition(slotSeen, granule);
            }
        } else {
            if (!granuleRecorded(bitmapOf(slotSeen), granule)) return Freed::toRuntimeHeap;
            HEAPFUNNEL_SCHEDULE_POINT(lookupSlotRead);
            if (link->load(std::memory_order_acquire) != seen) continue;
        }
        noteBitmap(a, bitmapOf(slotSeen));
        return forgetBit(bitmapOf(slotSeen), granule);
    }
}

// Forgets `a`, found by the first look at `position` of the slot `slotSeen`
// (inline), or in its bitmap, of the zone `seen` links through `link`. The
// link read again unchanged means the slot was read in that life; anything
// that changed goes the general way.
HEAPFUNNEL_NOINLINE Freed forgetFound(std::uintptr_t a, AtomicWord *link, Word seen, Word slotSeen,
                                      unsigned position) {
    HEAPFUNNEL_SCHEDULE_POINT(lookupSlotRead);
    if (link->load(std::memory_order_acquire) != seen) return forgetRetry(a, link);
    Zone *zone = zoneOf(seen);
    if (isInline(slotSeen)) {
        HEAPFUNNEL_SCHEDULE_POINT(inlineChangeRead);
        if (!zone->slots[pageIndexOf(a)].compare_exchange_strong(slotSeen, withoutPosition(slotSeen, position),
                                                                  std::memory_order_acq_rel,
                                                                  std::memory_order_acquire))
            return forgetRetry(a, link);
        unpinZone(zone);
        return Freed::toHost;
    }
    noteBitmap(a, bitmapOf(slotSeen));
    return forgetBit(bitmapOf(slotSeen), granuleIndexOf(a));
}

// Forgets `a`, mappable, on a page the directory does not know: a first look
// that most often finds nothing (a runtime-heap block), with no register to
// save; a find goes on in forgetFound. Finding nothing needs no second look
// (findPlace).
HEAPFUNNEL_NOINLINE Freed forgetMappable(std::uintptr_t a) {
    AtomicWord *link = linkOf(a, false);
    if (link == nullptr) return Freed::toRuntimeHeap;
    Word seen = link->load(std::memory_order_acquire);
    if (!isLinked(seen)) return Freed::toRuntimeHeap;
    HEAPFUNNEL_SCHEDULE_POINT(lookupLinkRead);
    Word slotSeen = zoneOf(seen)->slots[pageIndexOf(a)].load(std::memory_order_acquire);
    if (slotSeen == 0) return Freed::toRuntimeHeap;
    const unsigned granule = granuleIndexOf(a);
    unsigned position = 0;
    if (isInline(slotSeen)) {
        position = inlinePosition(slotSeen, granule);
        if (position == inlineCapacity) return Freed::toRuntimeHeap;
    } else if (!granuleRecorded(bitmapOf(slotSeen), granule)) {
        return Freed::toRuntimeHeap;
    }
    return forgetFound(a, link, seen, slotSeen, position);
}

} // namespace

// A forget whose page the directory was asked about and does not know. Null
// reads as not recorded: granule 0 of page 0 never is.
Freed scalable::forgetPastDirectory(void *address) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    HEAPFUNNEL_COUNT_PATH(generalForget);
    return mappable(a) ? forgetMappable(a) : Freed::toRuntimeHeap;
}

namespace {

// The table's forget: true only when the entry is gone. A block whose entry
// had to stay (scalable::forgetBlock) reads false here too, and is still
// recorded; the exported functions tell the two apart.
bool forget(void *address) { return scalable::forgetBlock(address) == Freed::toHost; }

// A realloc of a block on a page the directory does not know, or not
// recorded: found the general way. An inline entry keeps its place, marked
// held, so that putting it back needs no memory, and its pin keeps the zone.
// No lock is held across the host's call.
HEAPFUNNEL_NOINLINE bool reallocFound(void *address, std::size_t size, const char *callsite, std::int32_t category,
                                      void **resized) {
    HEAPFUNNEL_COUNT_PATH(generalRealloc);
    Place place;
    if (!findRecorded(address, place)) return false;
    Word held = place.granule | heldBit;
    bool inlineHeld = isInline(place.slotSeen) && changeInline(place, place.granule, held);
    // A bit this thread cannot forget (ownership.h) fails the realloc with
    // the block as it was.
    if (!inlineHeld && !clearGranule(bitmapNow(place), place.granule)) {
        *resized = nullptr;
        return true;
    }
    *resized = hostEntryPoints.rawRealloc(address, size, callsite, category);
    HEAPFUNNEL_SCHEDULE_POINT(reallocReturned);
    bool kept = *resized == nullptr || *resized == address;
    // A page that grew a bitmap meanwhile dropped the held entry and keeps its
    // pin for good: the entry comes back as a bit, or not at all. Setting it
    // needs no memory: either this thread forgot it from the bitmap, or the
    // page that grew one with a held entry made its run ready for others.
    if (inlineHeld && changeInline(place, held, kept ? Word{place.granule} : removed)) {
        if (!kept) unpinZone(zoneOf(place.linkSeen));
    } else if (kept) {
        setGranule(bitmapNow(place), place.granule);
    }
    return true;
}

// Forgotten before the host's call: once the host has released the old
// block it may hand the address to another thread, or the runtime heap may,
// and that thread must not find it recorded as this block.
bool reallocIfRecorded(void *address, std::size_t size, const char *callsite, std::int32_t category,
                       void **resized) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    Bitmap *bitmap;
    if (!mappable(a) || !knownBitmap(a, bitmap)) return reallocFound(address, size, callsite, category, resized);
    BitmapWord &word = bitmapWordAt(bitmap, a);
    RunHeader &run = runOf(bitmap);
    const std::uintptr_t bit = bitAt(a);
#if defined(HEAPFUNNEL_BENCH_COUNT_PATHS)
    if (ownedHere(run))
        HEAPFUNNEL_COUNT_PATH(ownRealloc);
    else
        HEAPFUNNEL_COUNT_PATH(othersRealloc);
#endif
    if ((recordedBits(run, word) & bit) == 0) return false;
    if (!flipBit(word, bit)) {
        *resized = nullptr;
        return true;
    }
    void *moved = hostEntryPoints.rawRealloc(address, size, callsite, category);
    *resized = moved;
    HEAPFUNNEL_SCHEDULE_POINT(reallocReturned);
    // The flip before made whatever this thread flips ready.
    if (moved == nullptr || moved == address) flipBit(word, bit);
    return true;
}

// Only the pool is locked, and never across a host call: the forking thread
// holds it so that the child's copy is not mid-change.
void hold() { holdPool(); }
void release() { releasePool(); }

} // namespace

const Registry scalableRegistry{setUp, record, isRecorded, forget, reallocIfRecorded, hold, release, "scalable", true};

std::size_t registrySlabCount() { return slabsObtained.load(std::memory_order_relaxed); }
std::size_t registryRegionCount() { return regionsObtained.load(std::memory_order_relaxed); }
std::size_t registryZonesLinked() { return zonesLinked.load(std::memory_order_relaxed); }
std::size_t registryBitmapCount() { return bitmapsPublished.load(std::memory_order_relaxed); }
std::size_t registryZonesMade() { return zonesMade.load(std::memory_order_relaxed); }
std::size_t registryZonesRetired() { return zonesRetired.load(std::memory_order_relaxed); }
const void *registryZoneMapping(void *address) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    AtomicWord *link = mappable(a) ? linkOf(a, false) : nullptr;
    if (link == nullptr) return nullptr;
    Word seen = link->load(std::memory_order_acquire);
    return isLinked(seen) ? zoneOf(seen) : nullptr;
}

namespace {

RunHeader *bitmapRunOf(void *address) {
    if (registryZoneMapping(address) == nullptr) return nullptr;
    auto a = reinterpret_cast<std::uintptr_t>(address);
    Word slot = zoneOf(linkOf(a, false)->load(std::memory_order_acquire))->slots[pageIndexOf(a)].load(
        std::memory_order_acquire);
    return isBitmap(slot) ? &runOf(bitmapOf(slot)) : nullptr;
}

} // namespace

std::uintptr_t registryBitmapOwner(void *address) {
    RunHeader *run = bitmapRunOf(address);
    return run != nullptr ? run->owner.load(std::memory_order_relaxed) : 0;
}
bool registryBitmapRunHasOthers(void *address) {
    RunHeader *run = bitmapRunOf(address);
    return run != nullptr && run->othersOffset.load(std::memory_order_acquire) != 0;
}

} // namespace heapfunnel
