#include "platform.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// The futex word lock is Linux's; elsewhere the lock is a pthread mutex.
#if !defined(__linux__)
#define HEAPFUNNEL_PTHREAD_LOCK 1
#else
#include <linux/futex.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace heapfunnel::platform {

const char *const hostModuleName = "libjvm.so";

void *findLoadedModule(const char *name) {
    // RTLD_NOLOAD: hand back the module only if the process already has it.
    return dlopen(name, RTLD_NOLOAD | RTLD_LAZY);
}

Symbol findSymbol(void *module, const char *name) {
    return reinterpret_cast<Symbol>(dlsym(module, name));
}

char *duplicateOnRuntimeHeap(const char *text) { return strdup(text); }

bool runAroundFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    // The C library keeps the handler table itself; it fails only for lack
    // of memory.
    return pthread_atfork(prepare, parent, child) == 0;
}

namespace {
pthread_key_t threadEndKey;
std::atomic<bool> threadEndReady{false};
} // namespace

bool setUpThreadEnd(void (*atEnd)(void *)) {
    if (threadEndReady.load(std::memory_order_acquire)) return true;
    if (pthread_key_create(&threadEndKey, atEnd) != 0) return false;
    threadEndReady.store(true, std::memory_order_release);
    return true;
}

void *threadValue() {
    return threadEndReady.load(std::memory_order_acquire) ? pthread_getspecific(threadEndKey) : nullptr;
}

bool setThreadValue(void *value) {
    return threadEndReady.load(std::memory_order_acquire) && pthread_setspecific(threadEndKey, value) == 0;
}

bool readEnvironment(const char *name, char *buffer, std::size_t size) {
    const char *value = std::getenv(name);
    if (value == nullptr) value = "";
    std::size_t length = 0;
    for (; value[length] != '\0'; ++length)
        if (length + 1 >= size || static_cast<unsigned char>(value[length]) >= 0x80) return false;
    std::memcpy(buffer, value, length + 1);
    return true;
}

namespace {

// The handle that holds the library, never closed.
void *pinnedSelf;

// True when `self` (dladdr's answer for this code) is the program itself,
// which has the library linked in: its file name is then argv[0], which
// dlopen does not match, and it is never unloaded anyway.
bool isTheProgram(const Dl_info &self) {
#if defined(__linux__)
    Dl_info program{};
    return dladdr(reinterpret_cast<void *>(getauxval(AT_ENTRY)), &program) != 0 &&
           program.dli_fbase == self.dli_fbase;
#else
    (void)self;
    return false;
#endif
}

} // namespace

bool pinLibrary() {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void *>(&pinLibrary), &self) == 0 || self.dli_fname == nullptr) return false;
    if (isTheProgram(self)) return true;
    // RTLD_NOLOAD finds the module by the name it was loaded under and loads
    // nothing; RTLD_NODELETE keeps it mapped when its last handle is closed.
    // The reference this takes is never given back either.
    pinnedSelf = dlopen(self.dli_fname, RTLD_NOLOAD | RTLD_NODELETE | RTLD_LAZY);
    return pinnedSelf != nullptr;
}

#if defined(HEAPFUNNEL_PTHREAD_LOCK)

static_assert(sizeof(pthread_mutex_t) <= lockBytes, "lockBytes too small for pthread_mutex_t");

static pthread_mutex_t *mutexOf(Lock *lock) {
    return std::launder(reinterpret_cast<pthread_mutex_t *>(lock->storage));
}

void initLock(Lock *lock) { pthread_mutex_init(new (lock->storage) pthread_mutex_t, nullptr); }
void acquire(Lock *lock) { pthread_mutex_lock(mutexOf(lock)); }
void release(Lock *lock) { pthread_mutex_unlock(mutexOf(lock)); }

#else

// A word lock: 0 free, 1 held, 2 held and a thread may be asleep on it.
// Critical sections in the registry are a few dozen instructions, so a waiter
// first spins a bounded number of times, then marks the word 2 and sleeps in
// the kernel until the holder's release wakes it.
//
// Uncontended, taking it is one compare-exchange and releasing it is one load
// and one plain store: a release that finds 1 stores 0 without the
// read-modify-write that would make the check and the store one step. So a
// waiter that marks the word 2 in the instant between them can go to sleep
// unwoken; it never sleeps longer than `sleepLimitNanoseconds`, so such a miss
// costs that waiter that much at most, and no one else anything.
using LockWord = std::atomic<int>;
static_assert(sizeof(LockWord) <= lockBytes && alignof(LockWord) <= alignof(Lock),
              "a lock word must fit in Lock");
static_assert(LockWord::is_always_lock_free, "the lock word must be a plain machine word");

// 16 pause steps: in the ring benchmark (docs/registry-choices.md) neither 128
// nor 1024 steps, nor a pthread mutex, plain or adaptive, did better beyond
// run-to-run spread, and the mutex costs more uncontended.
constexpr int spinLimit = 16;
// The longest one sleep lasts before the sleeper looks at the word again.
// Under heavy contention such misses are not rare (the releaser's store often
// waits for the line that the waiter just took), so the limit is short:
// 10 us did better than 30 and 100 with libxml2 on 8 threads and the default
// table (docs/registry-choices.md).
constexpr long sleepLimitNanoseconds = 10000;

static LockWord *wordOf(Lock *lock) { return std::launder(reinterpret_cast<LockWord *>(lock->storage)); }

static inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

static void futexWait(LockWord *word, int expected) {
    // Returns at once when the word no longer holds `expected`, and after the
    // sleep limit at the latest; spurious wake-ups are fine because the
    // caller checks again.
    timespec limit{0, sleepLimitNanoseconds};
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAIT_PRIVATE, expected, &limit, nullptr, 0);
}

static void futexWakeOne(LockWord *word) {
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void initLock(Lock *lock) { new (lock->storage) LockWord(0); }

HEAPFUNNEL_NOINLINE static void acquireContended(LockWord *word) {
    for (int spin = 0; spin < spinLimit; ++spin) {
        cpuRelax();
        int seen = word->load(std::memory_order_relaxed);
        if (seen == 0 &&
            word->compare_exchange_weak(seen, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
    }
    // Marking the word 2 tells the holder to wake someone. A thread that takes
    // it here by seeing 0 holds it marked 2, which costs at most one needless
    // wake-up.
    while (word->exchange(2, std::memory_order_acquire) != 0) futexWait(word, 2);
}

void acquire(Lock *lock) {
    LockWord *word = wordOf(lock);
    int expected = 0;
    if (word->compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    acquireContended(word);
}

HEAPFUNNEL_NOINLINE static void releaseMarked(LockWord *word) {
    word->store(0, std::memory_order_release);
    futexWakeOne(word);
}

void release(Lock *lock) {
    LockWord *word = wordOf(lock);
    if (word->load(std::memory_order_relaxed) == 1)
        word->store(0, std::memory_order_release);
    else
        releaseMarked(word);
}

#endif

} // namespace heapfunnel::platform
