// The memory benchmark's stand-in for the virtual machine's allocator: the
// fast host's scheme (a runtime-heap block with a 16-byte header in front,
// the size asked for first), plus books that the benchmark checks after
// every run. The header also holds the block's category and a tag, so that a
// free can tell a block of this host from one it never gave out, and so that
// what category 24 holds now (given minus taken back) is known at any moment,
// not only what it was ever given. Built as libjvm.so so the library finds
// it; one build of the library per process, so all of category 24 is that
// build's.
#include "memory_host.h"

#include <jni.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t headerBytes = 16;
constexpr std::uint32_t liveTag = 0x6d656d68u;

struct Header {
    std::size_t size;
    // At 32 bits size_t takes 4 bytes: the rest of the header starts at 8 either way.
    alignas(8) std::int32_t category;
    std::uint32_t tag;
};
static_assert(sizeof(Header) == headerBytes, "the header is 16 bytes at either width");

// Counts outside category 24 are kept in shards, one per thread (modulo the
// shard count), each on its own lines, so that the books add no shared line to
// the benchmark's hot paths; a reader adds the shards up.
constexpr unsigned shardCount = 64;
struct alignas(128) Shard {
    std::atomic<std::uint64_t> blocks{0}, frees{0};
};
Shard shards[shardCount];
std::atomic<unsigned> nextShard{0};

Shard &myShard() {
    thread_local unsigned index = nextShard.fetch_add(1, std::memory_order_relaxed) % shardCount;
    return shards[index];
}

// Category 24: rarer, and wanted exactly while the benchmark samples.
struct alignas(128) Bookkeeping {
    std::atomic<std::uint64_t> blocks{0}, frees{0}, bytesHeld{0}, bytesEver{0};
};
Bookkeeping bookkeeping;
std::atomic<std::uint64_t> foreignFrees{0};

void countGiven(jint category, std::size_t size) {
    if (category == bench::bookkeepingCategory) {
        bookkeeping.blocks.fetch_add(1, std::memory_order_relaxed);
        bookkeeping.bytesHeld.fetch_add(size, std::memory_order_relaxed);
        bookkeeping.bytesEver.fetch_add(size, std::memory_order_relaxed);
    } else {
        myShard().blocks.fetch_add(1, std::memory_order_relaxed);
    }
}

void countTaken(const Header &h) {
    if (h.category == bench::bookkeepingCategory) {
        bookkeeping.frees.fetch_add(1, std::memory_order_relaxed);
        bookkeeping.bytesHeld.fetch_sub(h.size, std::memory_order_relaxed);
    } else {
        myShard().frees.fetch_add(1, std::memory_order_relaxed);
    }
}

void *toUser(void *base, std::size_t size, jint category) {
    if (base == nullptr) return nullptr;
    auto *h = static_cast<Header *>(base);
    h->size = size;
    h->category = category;
    h->tag = liveTag ^ static_cast<std::uint32_t>(category);
    countGiven(category, size);
    return static_cast<unsigned char *>(base) + headerBytes;
}

Header *headerOf(void *user) { return reinterpret_cast<Header *>(static_cast<unsigned char *>(user) - headerBytes); }

bool ours(const Header *h) { return h->tag == (liveTag ^ static_cast<std::uint32_t>(h->category)); }

void release(Header *h) {
    countTaken(*h);
    h->tag = 0; // a second free of it is then foreign
    std::free(h);
}

} // namespace

extern "C" {

JNIEXPORT void *JNICALL JVM_RawAllocateInCategory(std::size_t size, const char *, jint category) {
    if (size > SIZE_MAX - headerBytes) return nullptr;
    return toUser(std::malloc(size + headerBytes), size, category);
}

JNIEXPORT void *JNICALL JVM_RawCallocInCategory(std::size_t count, std::size_t size, const char *, jint category) {
    if (size != 0 && count > (SIZE_MAX - headerBytes) / size) return nullptr;
    return toUser(std::calloc(1, count * size + headerBytes), count * size, category);
}

// As the fast host: in place while the new size uses at least half of the
// block, moved otherwise.
JNIEXPORT void *JNICALL JVM_RawReallocInCategory(void *address, std::size_t size, const char *callsite,
                                                 jint category) {
    if (address == nullptr) return JVM_RawAllocateInCategory(size, callsite, category);
    Header *h = headerOf(address);
    if (!ours(h)) {
        foreignFrees.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    std::size_t usable = malloc_usable_size(h) - headerBytes;
    if (size <= usable && size >= usable / 2 && category == h->category) {
        if (category == bench::bookkeepingCategory) {
            bookkeeping.bytesHeld.fetch_add(size - h->size, std::memory_order_relaxed);
            if (size > h->size) bookkeeping.bytesEver.fetch_add(size - h->size, std::memory_order_relaxed);
        }
        h->size = size;
        return address;
    }
    void *moved = JVM_RawAllocateInCategory(size, callsite, category);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, address, h->size < size ? h->size : size);
    release(h);
    return moved;
}

JNIEXPORT void JNICALL JVM_RawFree(void *address) {
    if (address == nullptr) return;
    Header *h = headerOf(address);
    if (!ours(h)) {
        foreignFrees.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    release(h);
}

JNIEXPORT jint JNICALL JVM_ActiveProcessorCount() { return static_cast<jint>(sysconf(_SC_NPROCESSORS_ONLN)); }

// For the benchmark, not a host entry point.
JNIEXPORT void memoryHostBooks(bench::MemoryHostBooks *books) {
    books->blocks = books->frees = 0;
    for (Shard &s : shards) {
        books->blocks += s.blocks.load(std::memory_order_relaxed);
        books->frees += s.frees.load(std::memory_order_relaxed);
    }
    books->bookkeepingBlocks = bookkeeping.blocks.load(std::memory_order_relaxed);
    books->bookkeepingFrees = bookkeeping.frees.load(std::memory_order_relaxed);
    books->bookkeepingBytesHeld = bookkeeping.bytesHeld.load(std::memory_order_relaxed);
    books->bookkeepingBytesEver = bookkeeping.bytesEver.load(std::memory_order_relaxed);
    books->foreignFrees = foreignFrees.load(std::memory_order_relaxed);
}

} // extern "C"
