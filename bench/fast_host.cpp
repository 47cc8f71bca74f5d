// The benchmarks' stand-in for the virtual machine's categorised allocator:
// as little as a real one could do, so that what the benchmarks see on top of
// it is the library's own cost. Each block is a runtime-heap block with a
// 16-byte header in front (the size asked for), like a host that keeps
// per-block accounting. Built as libjvm.so so the library finds it. The one
// thing it counts is what the registry asks for in its own category (24),
// by call site, so that a benchmark can tell each build's bookkeeping apart.
#include <jni.h>

#include <malloc.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t headerBytes = 16;

// Bytes requested in category 24, per call-site pointer: each build of the
// library passes texts of its own, so the pointer says which build asked.
// Such requests are rare (a registry's node block, map level or lock array),
// so a short scan is cheap; other categories cost one comparison.
constexpr jint bookkeepingCategory = 24;
constexpr std::size_t siteCapacity = 64;
struct Site {
    std::atomic<const char *> callsite{nullptr};
    std::atomic<std::size_t> bytes{0};
};
Site sites[siteCapacity];
std::atomic<std::size_t> unplacedBytes{0}; // once every site is taken

void countBookkeeping(const char *callsite, jint category, std::size_t bytes) {
    if (category != bookkeepingCategory) return;
    for (Site &s : sites) {
        const char *seen = s.callsite.load(std::memory_order_acquire);
        if (seen == nullptr && s.callsite.compare_exchange_strong(seen, callsite, std::memory_order_acq_rel))
            seen = callsite;
        if (seen == callsite) {
            s.bytes.fetch_add(bytes, std::memory_order_relaxed);
            return;
        }
    }
    unplacedBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void *toUser(void *base, std::size_t size) {
    if (base == nullptr) return nullptr;
    *static_cast<std::size_t *>(base) = size;
    return static_cast<unsigned char *>(base) + headerBytes;
}

void *toBase(void *user) { return static_cast<unsigned char *>(user) - headerBytes; }

std::size_t usableSize(void *base) {
#if defined(_WIN32)
    return _msize(base);
#else
    return malloc_usable_size(base);
#endif
}

jint processorCount() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<jint>(info.dwNumberOfProcessors);
#else
    return static_cast<jint>(sysconf(_SC_NPROCESSORS_ONLN));
#endif
}

} // namespace

extern "C" {

JNIEXPORT void *JNICALL JVM_RawAllocateInCategory(std::size_t size, const char *callsite, jint category) {
    countBookkeeping(callsite, category, size);
    return toUser(std::malloc(size + headerBytes), size);
}

JNIEXPORT void *JNICALL JVM_RawCallocInCategory(std::size_t count, std::size_t size, const char *callsite,
                                                jint category) {
    if (size != 0 && count > (SIZE_MAX - headerBytes) / size) return nullptr;
    countBookkeeping(callsite, category, count * size);
    return toUser(std::calloc(1, count * size + headerBytes), count * size);
}

// Resizes in place while the new size uses at least half of the block, and
// moves otherwise (as size-class allocators do), so a benchmark can choose
// either path by the sizes it asks for.
JNIEXPORT void *JNICALL JVM_RawReallocInCategory(void *address, std::size_t size, const char *callsite,
                                                 jint category) {
    if (address == nullptr) return JVM_RawAllocateInCategory(size, callsite, category);
    void *base = toBase(address);
    std::size_t usable = usableSize(base) - headerBytes;
    if (size <= usable && size >= usable / 2) return toUser(base, size);
    void *moved = JVM_RawAllocateInCategory(size, callsite, category);
    if (moved == nullptr) return nullptr;
    std::size_t old = *static_cast<std::size_t *>(base);
    std::memcpy(moved, address, old < size ? old : size);
    std::free(base);
    return moved;
}

JNIEXPORT void JNICALL JVM_RawFree(void *address) {
    if (address != nullptr) std::free(toBase(address));
}

JNIEXPORT jint JNICALL JVM_ActiveProcessorCount() { return processorCount(); }

// For the benchmarks, not a host entry point: fills up to `capacity` call
// sites and the bytes requested in category 24 at each since the start (a
// null site for requests beyond the table), and returns how many it filled.
JNIEXPORT std::size_t fastHostBookkeepingSites(const char **callsites, std::size_t *bytes, std::size_t capacity) {
    std::size_t n = 0;
    for (Site &s : sites) {
        const char *c = s.callsite.load(std::memory_order_acquire);
        if (c == nullptr || n == capacity) break;
        callsites[n] = c;
        bytes[n++] = s.bytes.load(std::memory_order_relaxed);
    }
    if (n < capacity && unplacedBytes.load(std::memory_order_relaxed) != 0) {
        callsites[n] = nullptr;
        bytes[n++] = unplacedBytes.load(std::memory_order_relaxed);
    }
    return n;
}

} // extern "C"
