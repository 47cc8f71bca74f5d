#include "registry.h"

#include "host_entry_points.h"
#include "platform.h"

#include <atomic>

namespace heapfunnel {

namespace {

constexpr std::size_t cacheLine = 64;

// One stripe's slot in the host's lock array, two cache lines: however the
// host aligns the array (8 bytes at least), a whole line lies inside each
// slot, and that line holds the stripe's lock and its pool head. Every record
// and forget writes both under the lock, so keeping them on one line makes
// one line move between cores per operation, not two, and no two stripes
// ever share a line.
struct StripeLock {
    unsigned char storage[stripeLockBytes];
};

struct StripeLine {
    platform::Lock lock;
    AllocNode *poolHead; // the pool's first free node; the rest hang off its next
};
static_assert(stripeLockBytes == 2 * cacheLine && sizeof(StripeLine) <= cacheLine &&
                  cacheLine - 8 + sizeof(StripeLine) <= sizeof(StripeLock),
              "a line-aligned lock and pool head must fit in the slot");

// Bucket heads, stored stripe by stripe (see bucketHead) so that a cache line
// holds the heads of one stripe only. Written only under the stripe's lock;
// read without it only to ask whether a bucket is empty. Everything
// dereferenced is read under the lock, and a caller asking about an address it
// was handed is ordered after that address's record by the hand-off itself, so
// relaxed order suffices.
alignas(cacheLine) std::atomic<AllocNode *> allocBuckets[bucketCount];

// Sizes and arrays below are written by setUpRegistry before activation
// publishes wrappersEnabled (release) and read only after seeing it (acquire).
std::int32_t stripeCount;
std::int32_t nodesPerBlock;
std::int32_t nodeBlockBytes;
unsigned stripeMask;
unsigned stripeShift; // log2(stripeCount)
StripeLock *stripeLocks;

} // namespace

// Outside the unnamed namespace, so that no compiler drops the store to a
// variable that nothing in this unit reads.
AllocNode **nodePools;

namespace {

constexpr const char *nodeBlockCallsite = "heapfunnel/dbgmalloc:488";
constexpr const char *lockArrayCallsite = "heapfunnel/dbgmalloc:679";
constexpr const char *poolHeadsCallsite = "heapfunnel/dbgmalloc:170";

std::atomic<AllocNode *> &bucketHead(unsigned bucket) {
    // Stripe s's buckets s, s + stripeCount, ... sit at slots s * (bucketCount
    // / stripeCount) onwards; both counts are powers of two.
    unsigned slot = (bucket & stripeMask) << (bucketBits - stripeShift) | bucket >> stripeShift;
    return allocBuckets[slot];
}

StripeLine *lineOf(unsigned stripe) {
    auto slot = reinterpret_cast<std::uintptr_t>(&stripeLocks[stripe]);
    auto lineStart = (slot + cacheLine - 1) & ~std::uintptr_t{cacheLine - 1};
    return reinterpret_cast<StripeLine *>(lineStart);
}

// Stripe `stripe`'s lock, for code that must take every lock in turn.
platform::Lock *lockOf(unsigned stripe) { return &lineOf(stripe)->lock; }

struct StripeGuard {
    platform::Lock *lock;
    explicit StripeGuard(StripeLine *line) : lock(&line->lock) { platform::acquire(lock); }
    ~StripeGuard() { platform::release(lock); }
    StripeGuard(const StripeGuard &) = delete;
    StripeGuard &operator=(const StripeGuard &) = delete;
};

// A free node from a stripe's pool, growing the pool by one host block when
// empty; null when the host refuses. The caller holds the stripe's lock.
AllocNode *takeNode(AllocNode *&pool) {
    AllocNode *node = pool;
    if (node == nullptr) {
        void *block = hostEntryPoints.rawAllocate(static_cast<std::size_t>(nodeBlockBytes),
                                                  nodeBlockCallsite, bookkeepingCategory);
        if (block == nullptr) return nullptr;
        node = static_cast<AllocNode *>(block);
        for (std::int32_t i = 0; i + 1 < nodesPerBlock; ++i) node[i].next = &node[i + 1];
        node[nodesPerBlock - 1].next = nullptr;
    }
    pool = node->next;
    return node;
}

} // namespace

std::int32_t chooseStripeCount(bool hasProcessorCount, std::int32_t processors) {
    if (!hasProcessorCount) return 64;
    // Widened so that a huge count cannot overflow the doubling.
    std::int64_t wanted = 2 * static_cast<std::int64_t>(processors);
    if (wanted <= 64) return 64;
    std::int32_t count = 128;
    while (wanted > count && count < 1024) count *= 2;
    return count;
}

namespace {

bool setUp() {
    const HostEntryPoints &host = hostEntryPoints;
    bool hasCount = host.activeProcessorCount != nullptr;
    stripeCount = chooseStripeCount(hasCount, hasCount ? host.activeProcessorCount() : 0);
    nodesPerBlock = designBucketCount / stripeCount;
    stripeMask = static_cast<unsigned>(stripeCount - 1);
    stripeShift = 0;
    while ((1 << stripeShift) < stripeCount) ++stripeShift;

    void *locks = host.rawAllocate(static_cast<std::size_t>(stripeCount) * sizeof(StripeLock),
                                   lockArrayCallsite, bookkeepingCategory);
    if (locks == nullptr) return false;
    nodeBlockBytes = nodesPerBlock * static_cast<std::int32_t>(sizeof(AllocNode));
    // The zero-filled pool-head array is still obtained, so the host sees the
    // same requests, but the heads live beside the locks (StripeLine) and the
    // array is never read: only whether the host gave it counts. It is kept
    // all the same (nodePools).
    void *pools = host.rawCalloc(static_cast<std::size_t>(stripeCount), sizeof(AllocNode *),
                                 poolHeadsCallsite, bookkeepingCategory);
    if (pools == nullptr) {
        // Nothing was published and the locks are not initialised yet, so the
        // array can simply go back.
        host.rawFree(locks);
        return false;
    }
    stripeLocks = static_cast<StripeLock *>(locks);
    for (std::int32_t i = 0; i < stripeCount; ++i) {
        platform::initLock(lockOf(static_cast<unsigned>(i)));
        lineOf(static_cast<unsigned>(i))->poolHead = nullptr; // every pool starts empty
    }
    nodePools = static_cast<AllocNode **>(pools);
    return true;
}

// Where an address's entries live. Worked out before the lock is taken:
// loads after the lock's atomic instruction would wait behind it.
struct Place {
    std::uintptr_t address;
    std::atomic<AllocNode *> *head;
    StripeLine *line;
    // The unlocked read of the emptiness test: null means the bucket holds
    // nothing this caller can be asking about (see allocBuckets).
    AllocNode *firstSeen() const { return head->load(std::memory_order_relaxed); }
};

Place placeOf(void *address) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    unsigned bucket = bucketIndexOf(a);
    return Place{a, &bucketHead(bucket), lineOf(stripeIndexOf(bucket))};
}

// The caller holds the stripe's lock.
bool holdsEntry(std::uintptr_t a, const std::atomic<AllocNode *> &head) {
    for (AllocNode *n = head.load(std::memory_order_relaxed); n != nullptr; n = n->next)
        if (n->address == a) return true;
    return false;
}

// Moves the most recent entry for `a` from its bucket list to the pool; true
// when there was one. The caller holds the stripe's lock.
bool unlinkEntry(std::uintptr_t a, std::atomic<AllocNode *> &head, AllocNode *&pool) {
    AllocNode *previous = nullptr;
    for (AllocNode *n = head.load(std::memory_order_relaxed); n != nullptr; previous = n, n = n->next) {
        if (n->address != a) continue;
        if (previous == nullptr)
            head.store(n->next, std::memory_order_relaxed);
        else
            previous->next = n->next;
        n->next = pool;
        pool = n;
        return true;
    }
    return false;
}

bool record(void *address) {
    if (address == nullptr) return true;
    Place place = placeOf(address);
    StripeGuard guard(place.line);
    AllocNode *node = takeNode(place.line->poolHead);
    if (node == nullptr) return false;
    node->address = place.address;
    node->next = place.head->load(std::memory_order_relaxed);
    place.head->store(node, std::memory_order_relaxed);
    return true;
}

// The locked halves of the lookups, out of line so that the test for an empty
// bucket, which is all that a runtime-heap block usually costs, saves no
// registers. The place comes in registers, field by field: passed as one
// struct it went through the stack, and reading it back as wider loads than
// the stores that wrote it stalled store-to-load forwarding.
// `seen` is the bucket's first node as the unlocked test saw it; usually the
// one sought, and with a large table usually the only one. Its line is asked
// for before the lock, so that its transfer from another core overlaps the
// lock's own instead of following it (loads after the lock's atomic
// instruction wait for it). Only a hint: the node may have left the bucket by
// the time the lock is held, and nodes are never freed.
HEAPFUNNEL_NOINLINE bool holdsEntryLocked(std::uintptr_t a, std::atomic<AllocNode *> *head, StripeLine *line,
                                        AllocNode *seen) {
    HEAPFUNNEL_PREFETCH(seen, 0);
    StripeGuard guard(line);
    return holdsEntry(a, *head);
}

HEAPFUNNEL_NOINLINE bool unlinkEntryLocked(std::uintptr_t a, std::atomic<AllocNode *> *head, StripeLine *line,
                                         AllocNode *seen) {
    HEAPFUNNEL_PREFETCH(seen, 1);
    StripeGuard guard(line);
    return unlinkEntry(a, *head, line->poolHead);
}

bool isRecorded(void *address) {
    if (address == nullptr) return false;
    Place place = placeOf(address);
    AllocNode *seen = place.firstSeen();
    return seen != nullptr && holdsEntryLocked(place.address, place.head, place.line, seen);
}

bool forget(void *address) {
    if (address == nullptr) return false;
    Place place = placeOf(address);
    AllocNode *seen = place.firstSeen();
    return seen != nullptr && unlinkEntryLocked(place.address, place.head, place.line, seen);
}

bool reallocIfRecorded(void *address, std::size_t size, const char *callsite, std::int32_t category,
                       void **resized) {
    if (address == nullptr) return false;
    Place place = placeOf(address);
    AllocNode *seen = place.firstSeen();
    if (seen == nullptr) return false;
    HEAPFUNNEL_PREFETCH(seen, 1);
    // Held across the host's call: once the host has released the old block
    // it may hand the address to another thread, or the runtime heap may, and
    // that thread must not find it still recorded as this block. Only this
    // stripe's lock is held, and the host calls nothing of ours.
    StripeGuard guard(place.line);
    if (!holdsEntry(place.address, *place.head)) return false;
    *resized = hostEntryPoints.rawRealloc(address, size, callsite, category);
    if (*resized != nullptr && *resized != address) unlinkEntry(place.address, *place.head, place.line->poolHead);
    return true;
}

// Every stripe lock in index order. Only the forking thread ever holds more
// than one, always in this order, so the order cannot deadlock.
void hold() {
    for (std::int32_t i = 0; i < stripeCount; ++i) platform::acquire(lockOf(static_cast<unsigned>(i)));
}

void release() {
    for (std::int32_t i = 0; i < stripeCount; ++i) platform::release(lockOf(static_cast<unsigned>(i)));
}

} // namespace

const Registry designRegistry{setUp, record, isRecorded, forget, reallocIfRecorded, hold, release, "design", false};

std::int32_t registryStripeCount() { return stripeCount; }

unsigned stripeIndexOf(unsigned bucket) { return bucket & stripeMask; }

} // namespace heapfunnel
