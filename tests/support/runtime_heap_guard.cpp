#include "runtime_heap_guard.h"

#include <cstddef>

#include <unistd.h>

// AddressSanitizer calls its malloc and free hooks in every process.
// ThreadSanitizer does not in the child of a multi-threaded fork(), where it
// ignores the child's calls, yet still serves them from its heap: there, as
// without a sanitizer, the program's malloc family are wrappers that check
// first, and forward to the sanitizer's functions or to glibc's.
#if defined(__SANITIZE_ADDRESS__)
#define HEAPGUARD_HOOKS 1
#elif defined(__SANITIZE_THREAD__)
#define HEAPGUARD_WRAPPERS_OVER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define HEAPGUARD_HOOKS 1
#elif __has_feature(thread_sanitizer)
#define HEAPGUARD_WRAPPERS_OVER_SANITIZER 1
#endif
#endif

#if defined(HEAPGUARD_HOOKS)
#include <sanitizer/common_interface_defs.h>
// GCC installs no allocator_interface.h; its runtimes export the function.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, std::size_t),
                                                         void (*freeHook)(const volatile void *));
#else
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>
#endif

namespace {

int forbiddenStatus = 0; // non-zero once forbidden: the status to exit with

void say(const char *text) {
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    ssize_t written = write(STDERR_FILENO, text, n);
    (void)written;
}

[[noreturn]] void touched(const char *what) {
    say("runtime heap used in a fork child (");
    say(what);
    say("): a thread the child lacks may hold its lock\n");
#if defined(HEAPGUARD_HOOKS)
    __sanitizer_print_stack_trace();
#endif
    _exit(forbiddenStatus);
}

#if defined(HEAPGUARD_HOOKS)
void onMalloc(const volatile void *, std::size_t) { touched("malloc"); }
void onFree(const volatile void *) { touched("free"); }
#endif

} // namespace

namespace heapguard {

void forbidRuntimeHeap(int exitStatus) {
    forbiddenStatus = exitStatus;
#if defined(HEAPGUARD_HOOKS)
    if (__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) == 0) {
        say("runtime heap guard: the sanitizer took no hook\n");
        _exit(exitStatus);
    }
#endif
}

} // namespace heapguard

#if !defined(HEAPGUARD_HOOKS)
#if defined(HEAPGUARD_WRAPPERS_OVER_SANITIZER)
// The sanitizer's own functions, which it also exports under these names.
// The wrappers run before the sanitizer has set itself up, so they are not
// instrumented.
#define HEAPGUARD_NEXT(name) __interceptor_##name
#define HEAPGUARD_WRAPPER extern "C" __attribute__((no_sanitize("thread")))
#else
// glibc's, which its manual allows a program to wrap this way.
#define HEAPGUARD_NEXT(name) __libc_##name
#define HEAPGUARD_WRAPPER extern "C"
#endif
extern "C" {
void *HEAPGUARD_NEXT(malloc)(std::size_t);
void *HEAPGUARD_NEXT(calloc)(std::size_t, std::size_t);
void *HEAPGUARD_NEXT(realloc)(void *, std::size_t);
void HEAPGUARD_NEXT(free)(void *);
void *HEAPGUARD_NEXT(memalign)(std::size_t, std::size_t);
void *HEAPGUARD_NEXT(valloc)(std::size_t);
void *HEAPGUARD_NEXT(pvalloc)(std::size_t);
}

namespace {
__attribute__((no_sanitize("thread"))) inline void check(const char *what) {
    if (__builtin_expect(forbiddenStatus != 0, 0)) touched(what);
}
} // namespace

HEAPGUARD_WRAPPER void *malloc(std::size_t size) noexcept {
    check("malloc");
    return HEAPGUARD_NEXT(malloc)(size);
}

HEAPGUARD_WRAPPER void *calloc(std::size_t count, std::size_t size) noexcept {
    check("calloc");
    return HEAPGUARD_NEXT(calloc)(count, size);
}

HEAPGUARD_WRAPPER void *realloc(void *p, std::size_t size) noexcept {
    check("realloc");
    return HEAPGUARD_NEXT(realloc)(p, size);
}

HEAPGUARD_WRAPPER void *reallocarray(void *p, std::size_t count, std::size_t size) noexcept {
    check("reallocarray");
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return HEAPGUARD_NEXT(realloc)(p, count * size);
}

HEAPGUARD_WRAPPER void free(void *p) noexcept {
    if (p != nullptr) check("free");
    HEAPGUARD_NEXT(free)(p);
}

HEAPGUARD_WRAPPER void *memalign(std::size_t alignment, std::size_t size) noexcept {
    check("memalign");
    return HEAPGUARD_NEXT(memalign)(alignment, size);
}

HEAPGUARD_WRAPPER void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    check("aligned_alloc");
    return HEAPGUARD_NEXT(memalign)(alignment, size);
}

HEAPGUARD_WRAPPER int posix_memalign(void **out, std::size_t alignment, std::size_t size) noexcept {
    check("posix_memalign");
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *p = HEAPGUARD_NEXT(memalign)(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

HEAPGUARD_WRAPPER void *valloc(std::size_t size) noexcept {
    check("valloc");
    return HEAPGUARD_NEXT(valloc)(size);
}

HEAPGUARD_WRAPPER void *pvalloc(std::size_t size) noexcept {
    check("pvalloc");
    return HEAPGUARD_NEXT(pvalloc)(size);
}

#if defined(HEAPGUARD_WRAPPERS_OVER_SANITIZER)
// The sanitizer's operator new and delete take from its heap directly, so
// the program replaces them with ones that go through the wrappers above.
namespace {
void *allocateOrThrow(std::size_t size, std::size_t alignment = 0) {
    void *p = alignment ? aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                        : malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
} // namespace

void *operator new(std::size_t size) { return allocateOrThrow(size); }
void *operator new[](std::size_t size) { return allocateOrThrow(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return malloc(size == 0 ? 1 : size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return malloc(size == 0 ? 1 : size); }
void *operator new(std::size_t size, std::align_val_t a) { return allocateOrThrow(size, std::size_t(a)); }
void *operator new[](std::size_t size, std::align_val_t a) { return allocateOrThrow(size, std::size_t(a)); }
void *operator new(std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept {
    return aligned_alloc(std::size_t(a), (size + std::size_t(a) - 1) / std::size_t(a) * std::size_t(a));
}
void *operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept {
    return aligned_alloc(std::size_t(a), (size + std::size_t(a) - 1) / std::size_t(a) * std::size_t(a));
}
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete(void *p, std::size_t) noexcept { free(p); }
void operator delete[](void *p, std::size_t) noexcept { free(p); }
void operator delete(void *p, std::align_val_t) noexcept { free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { free(p); }
#endif
#endif
