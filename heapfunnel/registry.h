// The ownership registry: which block addresses belong to the virtual
// machine's heap. A fixed table of buckets (1024 unless the build asks for
// more), guarded by a power-of-two number of lock stripes, with nodes drawn
// from per-stripe pools that grow in blocks obtained from the host. Nothing in
// it is ever given back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace heapfunnel {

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
// Category of the registry's own memory at the host.
inline constexpr std::int32_t bookkeepingCategory = 24;

// Bits 3 to 3 + bucketBits - 1 of the address (3 to 12 by default).
constexpr unsigned bucketIndexOf(std::uintptr_t address) {
    return static_cast<unsigned>(address >> 3) & (bucketCount - 1);
}

// Stripe count for a processor count, as the host reports it;
// `hasProcessorCount` false when the host has no such entry point.
std::int32_t chooseStripeCount(bool hasProcessorCount, std::int32_t processors);

// Sizes the registry from the host's processor count and obtains the lock
// array and the pool-head array from the host. Call only after the host
// allocator is bound and before any other operation is reachable; may be
// called again after a failure. False when the host refused either array; the
// registry then holds nothing from the host and must not be used.
bool setUpRegistry();

// True when `address` is now recorded (null counts as recorded, storing
// nothing); false when the host refused a node block.
bool recordAllocation(void *address);

// True when `address` is recorded. Null gives false.
bool isRecordedAllocation(void *address);

// Removes the most recent entry for `address`; true when there was one.
bool forgetAllocation(void *address);

// When `address` is recorded: the host's realloc of it, made with its stripe's
// lock held, stored in *resized; if the host moved the block, the entry for
// `address` is gone before any other thread can look it up, and the new
// address is not yet recorded. False, with nothing asked of the host, when
// `address` is not recorded (null included).
bool reallocRecorded(void *address, std::size_t size, const char *callsite, std::int32_t category,
                     void **resized);

// Around fork(): holdAllStripes takes every stripe lock in index order, so
// that no other thread is inside the registry when the process is copied;
// releaseAllStripes then releases them all, in the parent and in the child.
// Only the forking thread ever holds more than one, always in this order, so
// the order cannot deadlock. Call only once the registry is set up.
void holdAllStripes();
void releaseAllStripes();

// Read-only views for tests and benchmarks. stripeIndexOf takes a bucket index
// as bucketIndexOf gives it; only its low bits (bits 3 to 12 of the address)
// count.
std::int32_t registryStripeCount();
unsigned stripeIndexOf(unsigned bucket);

} // namespace heapfunnel
