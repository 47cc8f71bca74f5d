// The benchmarks' stand-in for the virtual machine's categorised allocator:
// as little as a real one could do, so that what the benchmarks see on top of
// it is the library's own cost. Each block is a runtime-heap block with a
// 16-byte header in front (the size asked for), like a host that keeps
// per-block accounting. Built as libjvm.so so the library finds it.
#include <jni.h>

#include <malloc.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t headerBytes = 16;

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

JNIEXPORT void *JNICALL JVM_RawAllocateInCategory(std::size_t size, const char *, jint) {
    return toUser(std::malloc(size + headerBytes), size);
}

JNIEXPORT void *JNICALL JVM_RawCallocInCategory(std::size_t count, std::size_t size, const char *, jint) {
    if (size != 0 && count > (SIZE_MAX - headerBytes) / size) return nullptr;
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

} // extern "C"
