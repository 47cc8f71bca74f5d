// The ownership registry: which block addresses belong to the virtual
// machine's heap. One interface, two implementations, both in every build;
// activation picks one (HEAPFUNNEL_REGISTRY in the environment, or the
// build's default) and copies it into activeRegistry:
// - design (registry.cpp): a fixed table of buckets (1024 unless the build
//   asks for more), guarded by a power-of-two number of lock stripes, with
//   nodes drawn from per-stripe pools that grow in blocks obtained from the
//   host;
// - scalable (scalable/operations.cpp): a map indexed by the address itself,
//   a few bits per live block, whose memory follows the live blocks; no lock
//   on any path that records, finds or forgets a block.
// Neither gives the host back memory that a reader may still look at.
#pragma once

#include <cstddef>
#include <cstdint>

namespace heapfunnel {

// Category of the registry's own memory at the host.
inline constexpr std::int32_t bookkeepingCategory = 24;

// One registry's operations.
struct Registry {
    // Sets the registry up once the host allocator is bound, before any other
    // operation is reachable; may be called again after a failure. False when
    // the host refused what set-up asks for; the registry then holds nothing
    // from the host and must not be used.
    bool (*setUp)();

    // True when `address` is now recorded (null counts as recorded, storing
    // nothing); false when the host refused the memory the entry needs.
    bool (*record)(void *address);

    // True when `address` is recorded. Null gives false.
    bool (*isRecorded)(void *address);

    // Removes one entry for `address` (the design: the most recent); true
    // when there was one.
    bool (*forget)(void *address);

    // When `address` is recorded: the host's realloc of it, stored in
    // *resized. No other thread can find `address` recorded once the host may
    // have released it; when the host moved the block the entry for `address`
    // is gone and the new address is not yet recorded; otherwise `address` is
    // still recorded. False, with nothing asked of the host, when `address`
    // is not recorded (null included).
    bool (*reallocRecorded)(void *address, std::size_t size, const char *callsite, std::int32_t category,
                            void **resized);

    // Around fork(): hold makes sure no other thread is inside a locked part
    // of the registry when the process is copied; release then lets go, in
    // the parent and in the child. Call only once the registry is set up.
    void (*hold)();
    void (*release)();

    // "design" or "scalable", as HEAPFUNNEL_REGISTRY names it.
    const char *name;

    // True for the scalable registry: the exported functions then record
    // and forget through its own inline path (scalable/fast_path.h), which
    // leaves the common block no call into the registry.
    bool inlinePaths;
};

extern const Registry designRegistry;   // registry.cpp
extern const Registry scalableRegistry; // scalable/operations.cpp

// The registry in use: copied from one of the two by activation before it
// publishes wrappersEnabled (release order), and never changed once the
// library is active, so an active call reads it without further ordering.
// Zero until chosen. Tests that drive a registry directly fill it the same
// way (chosenRegistry, then a copy).
extern Registry activeRegistry;

// The registry that HEAPFUNNEL_REGISTRY in the environment names, the build's
// default when it is unset or empty; null for any other value.
const Registry *chosenRegistry();

// The operations of the registry in use, under the names the routing code
// calls them by: each is one load and one indirect call.
inline bool setUpRegistry() { return activeRegistry.setUp(); }
inline bool recordAllocation(void *address) { return activeRegistry.record(address); }
inline bool isRecordedAllocation(void *address) { return activeRegistry.isRecorded(address); }
inline bool forgetAllocation(void *address) { return activeRegistry.forget(address); }
inline bool reallocRecorded(void *address, std::size_t size, const char *callsite, std::int32_t category,
                            void **resized) {
    return activeRegistry.reallocRecorded(address, size, callsite, category, resized);
}
inline void holdRegistry() { activeRegistry.hold(); }
inline void releaseRegistry() { activeRegistry.release(); }
// Which registry is in use, for tests and benchmarks: "design" or "scalable".
inline const char *registryName() { return activeRegistry.name; }

// Each registry's own layout, for tests and benchmarks.

// The design.

struct AllocNode {
    std::uintptr_t address; // only compared, never dereferenced
    AllocNode *next;
};

// Address bits per bucket index: the build's HEAPFUNNEL_BUCKET_BITS, 10 to
// 20, default 10 (1024 heads on bits 3 to 12). More bits only shorten the
// chains: stripes, pools and every request to the host are those of the
// 1024-bucket design, because the stripe of an address is still taken from
// bits 3 to 12.
#if !defined(HEAPFUNNEL_BUCKET_BITS)
#define HEAPFUNNEL_BUCKET_BITS 10
#endif
inline constexpr unsigned bucketBits = HEAPFUNNEL_BUCKET_BITS;
static_assert(bucketBits >= 10 && bucketBits <= 20, "HEAPFUNNEL_BUCKET_BITS must be 10 to 20");
inline constexpr int bucketCount = 1 << bucketBits;
// The design's table size, which sizes node blocks (1024 / stripeCount nodes)
// whatever bucketCount is.
inline constexpr int designBucketCount = 1024;
// Bytes per stripe in the host's lock array: two cache lines, so that each
// stripe's lock sits on a line of its own whatever the array's alignment.
inline constexpr std::size_t stripeLockBytes = 128;

// Bits 3 to 3 + bucketBits - 1 of the address (3 to 12 by default).
constexpr unsigned bucketIndexOf(std::uintptr_t address) {
    return static_cast<unsigned>(address >> 3) & (bucketCount - 1);
}

// Stripe count for a processor count, as the host reports it;
// `hasProcessorCount` false when the host has no such entry point.
std::int32_t chooseStripeCount(bool hasProcessorCount, std::int32_t processors);

// The host's zero-filled pool-head array, which set-up obtains as the
// design asks (call site "heapfunnel/dbgmalloc:170") and never reads: the
// heads live beside the stripe locks. Kept all the same, for as long as the
// process lives: a virtual machine's allocator keeps no list of the blocks
// it handed out, so a block the library dropped would be referenced by
// nothing, and a leak checker would report it at every exit. Null until
// set-up succeeds; tests read it.
extern AllocNode **nodePools;

// Read-only views for tests and benchmarks. stripeIndexOf takes a bucket index
// as bucketIndexOf gives it; only its low bits (bits 3 to 12 of the address)
// count.
std::int32_t registryStripeCount();
unsigned stripeIndexOf(unsigned bucket);

// The scalable registry.

// The address map (scalable/operations.cpp tells how it works): page slots of
// 4 KiB in zones of 256 KiB, found through a static root and, at 64 bits, a
// level of 1 GiB regions. A slot holds up to `inlineCapacity` recorded
// granules of 8 bytes itself, and a bitmap of the page beyond that. At 64
// bits the map covers the low 2^48 bytes (every user address on x86_64 and
// 64-bit Windows); a higher address cannot be recorded. At 32 bits it covers
// everything.
inline constexpr unsigned granuleShift = 3; // 8 bytes per granule
inline constexpr unsigned pageShift = 12;   // a slot maps 4 KiB
inline constexpr unsigned zoneShift = 18;   // a zone maps 256 KiB
inline constexpr std::size_t slotsPerZone = std::size_t{1} << (zoneShift - pageShift);
inline constexpr std::size_t granulesPerPage = std::size_t{1} << (pageShift - granuleShift);
inline constexpr unsigned inlineCapacity = 6;
inline constexpr std::size_t zoneBytes = 576;   // 64 slots of 8 bytes, a count, a home, a number; line aligned
inline constexpr std::size_t bitmapBytes = 64;  // one bit per granule of a page
inline constexpr unsigned regionBits = 12;      // 4096 zone links per region (64 bits only)
inline constexpr std::size_t regionBytes = (std::size_t{1} << regionBits) * 8;
inline constexpr unsigned mappedAddressBits = sizeof(void *) == 8 ? 48 : 32;
// What zones and bitmaps are carved from: one host block each, large enough
// that the C library maps it apart from the client's blocks.
inline constexpr std::size_t slabBytes = std::size_t{256} << 10;
// Zones that emptied lately stay linked, this many at most, so that a zone
// whose blocks come and go is not unlinked and made again each time.
inline constexpr std::size_t lateEmptyZones = 64;

// Read-only views for tests and benchmarks: slabs and regions obtained from
// the host so far, zones linked into the map now, bitmaps made so far, zones
// carved so far, and zones retired because their last life ended.
std::size_t registrySlabCount();
std::size_t registryRegionCount();
std::size_t registryZonesLinked();
std::size_t registryBitmapCount();
std::size_t registryZonesMade();
std::size_t registryZonesRetired();
// The memory of the zone linked now where `address` is mapped, or null.
const void *registryZoneMapping(void *address);
// For the bitmap of `address`'s page (scalable/ownership.h): the thread
// pointer of the thread whose run holds it, registryAbandonedRun once that
// thread ended and before another claimed the run, or 0 when the page has
// none; and whether that run has its others' block yet. Read while nothing
// changes the page.
inline constexpr std::uintptr_t registryAbandonedRun = 1;
std::uintptr_t registryBitmapOwner(void *address);
bool registryBitmapRunHasOthers(void *address);

} // namespace heapfunnel
