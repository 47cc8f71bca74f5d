#include "runtime_heap_guard.h"

#include <cstddef>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAPGUARD_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define HEAPGUARD_SANITIZER_HEAP 1
#endif
#endif

#if defined(HEAPGUARD_SANITIZER_HEAP)
#include <sanitizer/common_interface_defs.h>
// GCC installs no allocator_interface.h; its runtimes export the function.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, std::size_t),
                                                         void (*freeHook)(const volatile void *));
#else
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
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
#if defined(HEAPGUARD_SANITIZER_HEAP)
    __sanitizer_print_stack_trace();
#endif
    _exit(forbiddenStatus);
}

#if defined(HEAPGUARD_SANITIZER_HEAP)
void onMalloc(const volatile void *, std::size_t) { touched("malloc"); }
void onFree(const volatile void *) { touched("free"); }
#endif

} // namespace

namespace heapguard {

void forbidRuntimeHeap(int exitStatus) {
    forbiddenStatus = exitStatus;
#if defined(HEAPGUARD_SANITIZER_HEAP)
    if (__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) == 0) {
        say("runtime heap guard: the sanitizer took no hook\n");
        _exit(exitStatus);
    }
#endif
}

} // namespace heapguard

#if !defined(HEAPGUARD_SANITIZER_HEAP)
// glibc's own entry points, which these replacements forward to; glibc's
// manual allows replacing the family this way.
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
void *__libc_memalign(std::size_t, std::size_t);
void *__libc_valloc(std::size_t);
void *__libc_pvalloc(std::size_t);
}

namespace {
inline void check(const char *what) {
    if (__builtin_expect(forbiddenStatus != 0, 0)) touched(what);
}
} // namespace

extern "C" {

void *malloc(std::size_t size) noexcept {
    check("malloc");
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) noexcept {
    check("calloc");
    return __libc_calloc(count, size);
}

void *realloc(void *p, std::size_t size) noexcept {
    check("realloc");
    return __libc_realloc(p, size);
}

void *reallocarray(void *p, std::size_t count, std::size_t size) noexcept {
    check("reallocarray");
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, count * size);
}

void free(void *p) noexcept {
    if (p != nullptr) check("free");
    __libc_free(p);
}

void *memalign(std::size_t alignment, std::size_t size) noexcept {
    check("memalign");
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    check("aligned_alloc");
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size) noexcept {
    check("posix_memalign");
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(std::size_t size) noexcept {
    check("valloc");
    return __libc_valloc(size);
}

void *pvalloc(std::size_t size) noexcept {
    check("pvalloc");
    return __libc_pvalloc(size);
}

} // extern "C"
#endif
