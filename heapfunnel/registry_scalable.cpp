// The scalable registry: one count per 8-byte granule of address space, in
// leaves of 4 KiB of addresses, found through a radix tree indexed by the
// address itself. Recording, looking up and forgetting are a few loads and one
// plain byte store: no lock, no read-modify-write, no list to walk, and a
// thread touches only the lines that map its own blocks. The host is asked
// for a directory or a leaf (zero-filled, category 24) the first time a
// recorded block lands where the map has none; they are never given back.
//
// Why plain loads and stores suffice: an address has one owner at a time.
// Records and forgets of one address are ordered by the hand-offs that move
// the block between threads and by the host's own synchronisation when it
// takes a block back and gives it out again, so no two threads ever update
// one count at once. Different addresses are different bytes, and bytes are
// separate memory locations. Blocks from either heap are aligned to 8 bytes
// at least (the host contract), so two live blocks never share a granule; an
// address that is not aligned is never recorded.
#include "registry.h"

#include "host_entry_points.h"
#include "platform.h"

#include <atomic>

namespace heapfunnel {

namespace {

using Count = std::atomic<std::uint8_t>;
static_assert(sizeof(Count) == 1 && Count::is_always_lock_free, "a count must be one plain byte");

using Slot = std::atomic<void *>;
constexpr std::size_t directoryEntries = std::size_t{1} << directoryBits;
constexpr std::size_t rootEntries = std::size_t{1} << rootBits;
static_assert(sizeof(Slot) == sizeof(void *), "a directory entry must be one pointer");

struct Directory {
    Slot entries[directoryEntries];
};
struct Leaf {
    Count counts[leafBytes];
};
static_assert(sizeof(Directory) == directoryBytes && sizeof(Leaf) == leafBytes, "levels are packed");

// Shift of the index into level `level`: 0 the root, directoryLevels the leaf.
constexpr unsigned shiftOf(unsigned level) {
    return leafShift + (directoryLevels - level) * directoryBits;
}

// Zero at load. An entry is published once, by compare-exchange with release
// order, after the host zero-filled the block; readers load with acquire, so
// a reader that finds a level sees it zero-filled or later.
Slot root[rootEntries];

std::atomic<std::size_t> directoriesObtained{0};
std::atomic<std::size_t> leavesObtained{0};

constexpr const char *directoryCallsite = "heapfunnel/registry_scalable:directory";
constexpr const char *leafCallsite = "heapfunnel/registry_scalable:leaf";

constexpr std::uintptr_t granuleMask = (std::uintptr_t{1} << granuleShift) - 1;

// False for addresses the map cannot hold: not aligned to a granule, or above
// the mapped range.
inline bool mappable(std::uintptr_t a) {
    if ((a & granuleMask) != 0) return false;
    if constexpr (mappedAddressBits < sizeof(std::uintptr_t) * 8) return (a >> mappedAddressBits) == 0;
    return true;
}

inline Slot &entryOf(void *directory, std::uintptr_t a, unsigned level) {
    return static_cast<Directory *>(directory)->entries[(a >> shiftOf(level)) & (directoryEntries - 1)];
}

inline Count &countOf(void *leaf, std::uintptr_t a) {
    return static_cast<Leaf *>(leaf)->counts[(a >> granuleShift) & (leafBytes - 1)];
}

// The count of a mappable address, or null when the map has no leaf there:
// then nothing there was ever recorded.
inline Count *findCount(std::uintptr_t a) {
    void *node = root[a >> shiftOf(0)].load(std::memory_order_acquire);
    for (unsigned level = 1; level <= directoryLevels; ++level) {
        if (node == nullptr) return nullptr;
        node = entryOf(node, a, level).load(std::memory_order_acquire);
    }
    return node == nullptr ? nullptr : &countOf(node, a);
}

// The level under `slot`, obtained from the host and published when missing;
// null when the host refuses. When two threads race, one block is published
// and the other, never seen by anyone, goes straight back.
void *levelUnder(Slot &slot, std::size_t count, std::size_t size, const char *callsite,
                 std::atomic<std::size_t> &obtained) {
    void *seen = slot.load(std::memory_order_acquire);
    if (seen != nullptr) return seen;
    void *fresh = hostEntryPoints.rawCalloc(count, size, callsite, bookkeepingCategory);
    if (fresh == nullptr) return nullptr;
    if (slot.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        obtained.fetch_add(1, std::memory_order_relaxed);
        return fresh;
    }
    hostEntryPoints.rawFree(fresh);
    return seen;
}

// The slow half of a record: builds the path to the address's leaf.
HEAPFUNNEL_NOINLINE Count *buildCount(std::uintptr_t a) {
    Slot *slot = &root[a >> shiftOf(0)];
    for (unsigned level = 1; level <= directoryLevels; ++level) {
        void *directory = levelUnder(*slot, directoryEntries, sizeof(Slot), directoryCallsite, directoriesObtained);
        if (directory == nullptr) return nullptr;
        slot = &entryOf(directory, a, level);
    }
    void *leaf = levelUnder(*slot, leafBytes, 1, leafCallsite, leavesObtained);
    return leaf == nullptr ? nullptr : &countOf(leaf, a);
}

// The count of a recorded address, or null when it has no entry (null is
// never recorded).
inline Count *recordedCount(void *address, std::uint8_t &entries) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    if (address == nullptr || !mappable(a)) return nullptr;
    Count *count = findCount(a);
    if (count == nullptr) return nullptr;
    entries = count->load(std::memory_order_relaxed);
    return entries == 0 ? nullptr : count;
}

bool setUp() { return true; }

bool record(void *address) {
    if (address == nullptr) return true;
    auto a = reinterpret_cast<std::uintptr_t>(address);
    if (!mappable(a)) return false;
    Count *count = findCount(a);
    if (count == nullptr && (count = buildCount(a)) == nullptr) return false;
    std::uint8_t entries = count->load(std::memory_order_relaxed);
    if (entries == maxEntriesPerAddress) return false;
    count->store(static_cast<std::uint8_t>(entries + 1), std::memory_order_relaxed);
    return true;
}

bool isRecorded(void *address) {
    std::uint8_t entries = 0;
    return recordedCount(address, entries) != nullptr;
}

bool forget(void *address) {
    std::uint8_t entries = 0;
    Count *count = recordedCount(address, entries);
    if (count == nullptr) return false;
    count->store(static_cast<std::uint8_t>(entries - 1), std::memory_order_relaxed);
    return true;
}

bool reallocIfRecorded(void *address, std::size_t size, const char *callsite, std::int32_t category,
                       void **resized) {
    std::uint8_t entries = 0;
    Count *count = recordedCount(address, entries);
    if (count == nullptr) return false;
    // Forgotten before the host's call: once the host has released the old
    // block it may hand the address to another thread, or the runtime heap
    // may, and that thread must not find it recorded as this block. No lock
    // is held across the call.
    count->store(static_cast<std::uint8_t>(entries - 1), std::memory_order_relaxed);
    *resized = hostEntryPoints.rawRealloc(address, size, callsite, category);
    // Null or in place: the block was the caller's throughout, so nobody else
    // touched its count, and putting the entry back needs nothing new.
    if (*resized == nullptr || *resized == address) count->store(entries, std::memory_order_relaxed);
    return true;
}

// Nothing is locked, so a fork can copy the process at any moment: a count
// is one byte, and a level is published by one compare-exchange.
void hold() {}
void release() {}

} // namespace

const Registry scalableRegistry{setUp, record, isRecorded, forget, reallocIfRecorded, hold, release, "scalable"};

std::size_t registryDirectoryCount() { return directoriesObtained.load(std::memory_order_relaxed); }
std::size_t registryLeafCount() { return leavesObtained.load(std::memory_order_relaxed); }

} // namespace heapfunnel
