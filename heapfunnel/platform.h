// What heapfunnel needs from the operating system. One implementation per OS:
// platform_posix.cpp and platform_windows.cpp. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#if defined(_MSC_VER)
#include <intrin.h>
#endif

// Keeps a function out of line (the active paths, so that the dormant ones
// save no registers). Here because every unit of the library includes this.
#if defined(_MSC_VER)
#define HEAPFUNNEL_NOINLINE __declspec(noinline)
#else
#define HEAPFUNNEL_NOINLINE [[gnu::noinline]]
#endif

// A hint that the line holding `p` is about to be read (`forWrite` 0) or
// written (1). GCC and clang (clang-cl too) have it; elsewhere it is nothing.
#if defined(__GNUC__) || defined(__clang__)
#define HEAPFUNNEL_PREFETCH(p, forWrite) __builtin_prefetch((p), (forWrite))
#else
#define HEAPFUNNEL_PREFETCH(p, forWrite) ((void)(p))
#endif

namespace heapfunnel::platform {

// The calling thread's thread pointer: an address no other live thread has,
// read in one instruction, with no call. A thread that ends may leave it to a
// thread started later, never to one alive at the same time. Never 0.
inline std::uintptr_t threadPointer() {
    std::uintptr_t self;
#if defined(_MSC_VER) && defined(_WIN64)
    self = __readgsqword(0x30);
#elif defined(_MSC_VER) && defined(_WIN32)
    self = __readfsdword(0x18);
#elif defined(_WIN64) && defined(__GNUC__)
    __asm__("movq %%gs:0x30, %0" : "=r"(self)); // the TEB's own address
#elif defined(_WIN32) && defined(__GNUC__)
    __asm__("movl %%fs:0x18, %0" : "=r"(self)); // the TEB's own address
#elif defined(__x86_64__) && defined(__GNUC__)
    __asm__("movq %%fs:0, %0" : "=r"(self)); // the TCB's own address
#elif defined(__i386__) && defined(__GNUC__)
    __asm__("movl %%gs:0, %0" : "=r"(self)); // the TCB's own address
#else
#error "no thread pointer for this target"
#endif
    return self;
}

// File name of the virtual machine's module on this OS.
extern const char *const hostModuleName;

// A handle to a module that is already loaded, or null when it is not. Never
// loads anything.
void *findLoadedModule(const char *name);

// Any function; the caller casts it to the type it knows.
using Symbol = void (*)();

// The exported symbol `name` of `module`, or null.
Symbol findSymbol(void *module, const char *name);

// The runtime heap's strdup (_strdup on Windows).
char *duplicateOnRuntimeHeap(const char *text);

// Storage for one OS mutual-exclusion lock. Placed in memory the library does
// not own, so it is plain bytes here and the OS type lives in the .cpp.
inline constexpr std::size_t lockBytes = 48;
struct Lock {
    alignas(8) unsigned char storage[lockBytes];
};

// initLock must run once before the lock is used; locks are never destroyed.
// A lock is never taken twice by one thread.
void initLock(Lock *lock);
void acquire(Lock *lock);
void release(Lock *lock);

// Has `prepare` run in the forking thread just before fork() copies the
// process, and `parent` and `child` just after, on each side. False when the
// OS refused to register them. Where there is no fork() (Windows), nothing is
// registered and the result is true.
bool runAroundFork(void (*prepare)(), void (*parent)(), void (*child)());

// Copies the value of environment variable `name` into `buffer` (`size`
// bytes, NUL-terminated); unset gives "". False when the value is not plain
// ASCII or does not fit: the caller then knows only that it is none of the
// short words it looks for.
bool readEnvironment(const char *name, char *buffer, std::size_t size);

// A value of each thread's own, and a function the OS runs on a thread as it
// ends, given the value the thread last set (only when it set one that is
// not null). setUpThreadEnd runs once, before the others; false when the OS
// refused it, and then threadValue gives null and setThreadValue false.
bool setUpThreadEnd(void (*atEnd)(void *value));
void *threadValue();
bool setThreadValue(void *value);

// Keeps the module that holds this code loaded until the process ends, so
// that no dlclose or FreeLibrary can take it away. False when the OS refused.
// A program that has the library linked in is pinned already (it is never
// unloaded), and the result is then true.
bool pinLibrary();

} // namespace heapfunnel::platform
