// The example categorised allocator: the runtime heap underneath, a header in
// front of every block, and books per category and per call site under one
// lock. See example_allocator.h.
#include "example_allocator.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using CallsiteKey = std::pair<jint, std::string>;

// Sits in front of every block. Aligned like malloc's blocks, so the caller's
// part is aligned as well as malloc would align it.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    std::size_t size;
    jint category;
    // The call site's entry in the books: its key holds the text, which the
    // caller's pointer might not outlive.
    std::pair<const CallsiteKey, ExampleTally> *callsite;
};

struct Books {
    std::mutex lock;
    std::map<jint, ExampleTally> categories;
    std::map<CallsiteKey, ExampleTally> callsites;
    // Caller-side addresses of live blocks: a free of anything else is
    // counted and left alone rather than read through.
    std::unordered_set<const void *> live;
    ExampleCounters counters{};
};

Books &books() {
    // Never destroyed: blocks may still be freed while the process exits.
    static Books *instance = new Books;
    return *instance;
}

BlockHeader *headerOf(const void *address) {
    return static_cast<BlockHeader *>(const_cast<void *>(address)) - 1;
}

void *userPart(BlockHeader *header) { return header + 1; }

// The caller holds the lock.
void enterBooks(Books &b, BlockHeader *header, std::size_t size, const char *callsite, jint category) {
    auto &site = *b.callsites.try_emplace(CallsiteKey{category, callsite ? callsite : "(none)"}).first;
    header->size = size;
    header->category = category;
    header->callsite = &site;
    auto bytes = static_cast<std::int64_t>(size);
    for (ExampleTally *t : {&b.categories[category], &site.second}) {
        ++t->liveBlocks;
        t->liveBytes += bytes;
        ++t->totalBlocks;
        t->totalBytes += bytes;
    }
    b.live.insert(userPart(header));
}

// The caller holds the lock and has checked that the block is live.
void leaveBooks(Books &b, BlockHeader *header) {
    auto bytes = static_cast<std::int64_t>(header->size);
    for (ExampleTally *t : {&b.categories[header->category], &header->callsite->second}) {
        --t->liveBlocks;
        t->liveBytes -= bytes;
    }
    b.live.erase(userPart(header));
}

bool representable(std::size_t size) {
    return size <= std::numeric_limits<std::size_t>::max() - sizeof(BlockHeader);
}

void *allocate(std::size_t size, const char *callsite, jint category, bool zeroed) {
    Books &b = books();
    void *raw = nullptr;
    if (representable(size))
        raw = zeroed ? std::calloc(1, sizeof(BlockHeader) + size) : std::malloc(sizeof(BlockHeader) + size);
    std::lock_guard<std::mutex> guard(b.lock);
    if (raw == nullptr) {
        ++b.counters.refusals;
        return nullptr;
    }
    auto *header = static_cast<BlockHeader *>(raw);
    enterBooks(b, header, size, callsite, category);
    ++b.counters.allocations;
    return userPart(header);
}

template <typename Key>
void visit(const std::map<Key, ExampleTally> &table, ExampleBooksVisitor visitor, void *context) {
    Books &b = books();
    std::vector<std::pair<Key, ExampleTally>> snapshot;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        snapshot.assign(table.begin(), table.end());
    }
    for (const auto &[key, tally] : snapshot) {
        if constexpr (std::is_same_v<Key, jint>)
            visitor(context, key, nullptr, &tally);
        else
            visitor(context, key.first, key.second.c_str(), &tally);
    }
}

} // namespace

extern "C" {

JNIEXPORT void *JNICALL JVM_RawAllocateInCategory(size_t size, const char *callsite, jint category) {
    return allocate(size, callsite, category, false);
}

JNIEXPORT void *JNICALL JVM_RawCallocInCategory(size_t count, size_t size, const char *callsite,
                                                jint category) {
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
        Books &b = books();
        std::lock_guard<std::mutex> guard(b.lock);
        ++b.counters.refusals;
        return nullptr;
    }
    return allocate(count * size, callsite, category, true);
}

JNIEXPORT void *JNICALL JVM_RawReallocInCategory(void *address, size_t size, const char *callsite,
                                                 jint category) {
    if (address == nullptr) return allocate(size, callsite, category, false);
    Books &b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    if (b.live.count(address) == 0) {
        ++b.counters.foreignFrees;
        return nullptr;
    }
    if (!representable(size)) {
        ++b.counters.refusals;
        return nullptr;
    }
    // Always a new block, so a moved block is the norm for callers rather
    // than a rare case they never meet in testing.
    BlockHeader *old = headerOf(address);
    auto *moved = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + size));
    if (moved == nullptr) {
        ++b.counters.refusals;
        return nullptr; // the old block stays as it was
    }
    std::memcpy(userPart(moved), address, std::min(size, old->size));
    leaveBooks(b, old);
    enterBooks(b, moved, size, callsite, category);
    std::free(old);
    ++b.counters.reallocations;
    return userPart(moved);
}

JNIEXPORT void JNICALL JVM_RawFree(void *address) {
    if (address == nullptr) return;
    Books &b = books();
    {
        std::lock_guard<std::mutex> guard(b.lock);
        if (b.live.count(address) == 0) {
            ++b.counters.foreignFrees;
            return;
        }
        leaveBooks(b, headerOf(address));
        ++b.counters.frees;
    }
    std::free(headerOf(address));
}

JNIEXPORT jint JNICALL JVM_ActiveProcessorCount(void) {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<jint>(n);
}

JNIEXPORT void JNICALL exampleAllocatorVisitCategories(ExampleBooksVisitor visitor, void *context) {
    visit(books().categories, visitor, context);
}

JNIEXPORT void JNICALL exampleAllocatorVisitCallsites(ExampleBooksVisitor visitor, void *context) {
    visit(books().callsites, visitor, context);
}

JNIEXPORT void JNICALL exampleAllocatorCounters(ExampleCounters *out) {
    Books &b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    *out = b.counters;
}

JNIEXPORT jboolean JNICALL exampleAllocatorOwns(const void *address) {
    Books &b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    return b.live.count(address) != 0 ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"
