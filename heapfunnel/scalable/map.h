// The scalable registry's address map: the levels from an address down to
// its page's slot, and how a zone is named in the link it hangs from. The
// argument for why lock-free readers stay right is in registry.cpp; this
// file only lays the words out.
//
// From the address down:
// - a static root, and at 64 bits one level of regions (a host block of 4096
//   zone links, one per 256 KiB, made the first time a 1 GiB region is
//   reached and never given back);
// - a zone link: the zone's number and its life, in one 64-bit word;
// - a zone maps 256 KiB: 64 page slots and a count of what pins it;
// - a page slot maps 4 KiB: empty, up to six recorded granules held inline,
//   or a bitmap of all 512 granules of 8 bytes (slots.h).
#pragma once

#include "registry.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace heapfunnel::zonemap {

using Word = std::uint64_t;
using AtomicWord = std::atomic<Word>;
static_assert(AtomicWord::is_always_lock_free, "slots and links must be plain 64-bit words");

inline constexpr std::size_t cacheLine = 64;
inline constexpr std::uintptr_t granuleMask = (std::uintptr_t{1} << granuleShift) - 1;

// Lives. A zone starts a new life every time it is taken from the pool, and
// its link carries that life, so that a thread holding an old link value can
// tell. A life is never given twice: a zone whose last life ends is retired,
// never to be taken again. 44 bits take about a year of one zone's fastest
// reuse to use up (some 380,000 reuses a second were measured on one core),
// so a retired zone costs its 576 bytes once a year at most; a test build
// shrinks them to force the last life.
#if !defined(HEAPFUNNEL_ZONE_LIFE_BITS)
#define HEAPFUNNEL_ZONE_LIFE_BITS 44
#endif
inline constexpr unsigned lifeBits = HEAPFUNNEL_ZONE_LIFE_BITS;
inline constexpr Word lastLife = (Word{1} << lifeBits) - 1;

// Zones are named by number, an index into zoneTable, so that a link leaves
// the life the bits an address would take. Number 0 is no zone's, so an
// empty link is 0. 2^20 numbers map 256 GiB at once at 64 bits; at 32 bits
// 2^16 cover the whole address space four times. A test build takes fewer,
// to reach the last one cheaply.
#if !defined(HEAPFUNNEL_ZONE_NUMBER_BITS)
#define HEAPFUNNEL_ZONE_NUMBER_BITS (sizeof(void *) == 8 ? 20 : 16)
#endif
inline constexpr unsigned zoneNumberBits = HEAPFUNNEL_ZONE_NUMBER_BITS;
inline constexpr std::size_t zoneNumbers = std::size_t{1} << zoneNumberBits;
static_assert(lifeBits >= 2 && zoneNumberBits + lifeBits <= 64, "a link holds a number and a life");
inline constexpr Word zoneNumberMask = zoneNumbers - 1;

// The pin word: the life in the top lifeBits bits, then the dead and waiting
// bits, then the count of inline entries, bitmaps (one each, for good) and
// reservations of threads about to add an entry.
inline constexpr unsigned pinsLifeShift = 64 - lifeBits;
inline constexpr Word deadZone = Word{1} << 19;
inline constexpr Word zoneWaiting = Word{1} << 18; // among the lately emptied (zones.h)
inline constexpr Word pinMask = zoneWaiting - 1;
static_assert(pinsLifeShift >= 20, "the life sits above the flags");

struct alignas(cacheLine) Zone {
    AtomicWord slots[slotsPerZone];
    // deadZone once it is being unlinked, in the pool or retired;
    // zoneWaiting while it waits among the lately emptied.
    AtomicWord pins;
    Zone *nextFree; // only while in the pool, under the pool's lock
    // The link it hangs from, set before it is published: where to look
    // for it once it empties.
    std::atomic<AtomicWord *> home;
    std::uint32_t number; // set once, when it is carved
};
static_assert(sizeof(Zone) == zoneBytes, "zones are packed");

// Every zone ever carved, by number; an entry is written once, under the
// pool's lock, before any link can name it.
extern Zone *zoneTable[zoneNumbers];

inline Zone *zoneOf(Word link) { return zoneTable[link & zoneNumberMask]; }
inline bool isLinked(Word link) { return link != 0; }
inline Word lifeOfLink(Word link) { return link >> zoneNumberBits; }
inline Word lifeOfPins(Word pins) { return pins >> pinsLifeShift; }
inline Word linkTo(const Zone *zone, Word life) { return life << zoneNumberBits | zone->number; }

// Zone links, from the root (and, at 64 bits, a region) down.
inline constexpr unsigned regionShift = zoneShift + regionBits;
inline constexpr std::size_t regionEntries = std::size_t{1} << regionBits;
struct Region {
    AtomicWord links[regionEntries];
};
static_assert(sizeof(Region) == regionBytes, "regions are packed");

inline constexpr bool hasRegions = sizeof(void *) == 8;
// At 64 bits the root holds regions, at 32 bits the zone links themselves.
inline constexpr unsigned rootShift = hasRegions ? regionShift : zoneShift;
inline constexpr std::size_t rootEntries = std::size_t{1} << (mappedAddressBits - rootShift);
using RootEntry = std::conditional_t<hasRegions, std::atomic<Region *>, AtomicWord>;
extern RootEntry root[rootEntries];

inline constexpr const char *slabCallsite = "heapfunnel/registry_scalable:slab";
inline constexpr const char *regionCallsite = "heapfunnel/registry_scalable:region";

// False for addresses the map cannot hold: not aligned to a granule, or above
// the mapped range. One test of both.
inline bool mappable(std::uintptr_t a) {
    if constexpr (mappedAddressBits < sizeof(std::uintptr_t) * 8)
        return (a & (granuleMask | ~((std::uintptr_t{1} << mappedAddressBits) - 1))) == 0;
    return (a & granuleMask) == 0;
}

// The region under the root's `entry`, made and published now if there is
// none; null when the host refused it.
Region *makeRegion(std::atomic<Region *> &entry);
extern std::atomic<std::size_t> regionsObtained;

// The link of the zone that maps `a`; null when `create` is false and the map
// has no region there (nothing there was ever recorded), or when the host
// refused a new region. At 32 bits the root entry is the link itself.
[[maybe_unused]] inline AtomicWord *linkUnder(AtomicWord &entry, std::uintptr_t, bool) { return &entry; }

inline AtomicWord *linkUnder(std::atomic<Region *> &entry, std::uintptr_t a, bool create) {
    Region *region = entry.load(std::memory_order_acquire);
    if (region == nullptr) {
        if (!create || (region = makeRegion(entry)) == nullptr) return nullptr;
    }
    return &region->links[(a >> zoneShift) & (regionEntries - 1)];
}

inline AtomicWord *linkOf(std::uintptr_t a, bool create) { return linkUnder(root[a >> rootShift], a, create); }

inline unsigned pageIndexOf(std::uintptr_t a) { return static_cast<unsigned>(a >> pageShift) & (slotsPerZone - 1); }
inline unsigned granuleIndexOf(std::uintptr_t a) {
    return static_cast<unsigned>(a >> granuleShift) & (granulesPerPage - 1);
}

} // namespace heapfunnel::zonemap
