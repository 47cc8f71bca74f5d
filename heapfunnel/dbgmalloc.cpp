// The exported allocation functions, which route each call to the runtime heap
// or to the virtual machine's heap, and the one-way switch between the two.
#include "heapfunnel/dbgmalloc.h"

#include "host_entry_points.h"
#include "platform.h"
#include "registry.h"
#include "scalable/fast_path.h"

#include <jni.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace heapfunnel {
namespace {

// 0 dormant, 1 active. Stored last by activation with release order, so that a
// thread that reads 1 with acquire order sees the bound entry points and the
// complete registry.
std::atomic<int> wrappersEnabled{0};

inline bool wrappersActive() { return wrappersEnabled.load(std::memory_order_acquire) != 0; }

// HEAPFUNNEL_BENCH_CEILING is defined only by the benchmark build
// hf_bench_ceiling (bench/CMakeLists.txt), never shipped: the routing with
// nothing recorded and every active free and realloc taken as the host's,
// the bound any registry could reach. Right only for a caller that frees
// nothing it got while dormant. Absent, each branch below compiles to nothing.

// The host's block, or null when the host gave none or it could not be
// recorded; in that case the block goes straight back so nothing leaks.
inline void *recordedOrReturned(void *block, bool recorded) {
    if (recorded) return block;
    hostEntryPoints.rawFree(block);
    return nullptr;
}

// The ways out of line, past the common block: the design's, the scalable
// registry's on a known page of another thread's, and on a page its
// directory does not know (no second look at the directory).
HEAPFUNNEL_NOINLINE void *recordOrReturnPastOwnPage(void *block) {
    return recordedOrReturned(block, activeRegistry.inlinePaths ? scalable::recordBlock(block)
                                                                : recordAllocation(block));
}
HEAPFUNNEL_NOINLINE void *recordOrReturnOnUnknownPage(void *block) {
    return recordedOrReturned(block, scalable::recordPastDirectory(block));
}

// A registry with an inline path records the common block through it, with
// no call and no register saved; anything else goes out of line.
inline void *recordOrReturn(void *block) {
#if defined(HEAPFUNNEL_BENCH_CEILING)
    return block;
#endif
    if (activeRegistry.inlinePaths) {
        switch (scalable::recordedOnOwnPage(block)) {
        case scalable::OwnPage::done: return block;
        case scalable::OwnPage::unknown: return recordOrReturnOnUnknownPage(block);
        case scalable::OwnPage::others: break;
        }
    }
    return recordOrReturnPastOwnPage(block);
}

inline bool recordBlock(void *block) {
#if defined(HEAPFUNNEL_BENCH_CEILING)
    return true;
#endif
    if (!activeRegistry.inlinePaths) return recordAllocation(block);
    return scalable::recordBlock(block);
}

// The host moved a recorded block to `moved` but it cannot be recorded, and
// the old block is gone. An unrecorded host block would later be freed into
// the runtime heap, so the contents move to a runtime-heap block instead.
// Only when the runtime heap refuses too is the result null, and then the
// caller's old pointer is no longer valid: nothing else is left to hand back.
void *rehomeOnRuntimeHeap(void *moved, std::size_t size) {
    void *copy = std::malloc(size);
    if (copy != nullptr) std::memcpy(copy, moved, size);
    hostEntryPoints.rawFree(moved);
    return copy;
}

// The active paths are kept out of line so that the exported functions'
// dormant paths save no registers: a flag test and a tail call.

HEAPFUNNEL_NOINLINE void *reallocWhileActive(void *address, std::size_t size, const char *callsite,
                                             std::int32_t category) {
#if defined(HEAPFUNNEL_BENCH_CEILING)
    return hostEntryPoints.rawRealloc(address, size, callsite, category);
#endif
    void *resized = nullptr;
    if (!reallocRecorded(address, size, callsite, category, &resized)) return std::realloc(address, size);
    if (resized == nullptr || resized == address) return resized;
    if (recordBlock(resized)) return resized;
    return rehomeOnRuntimeHeap(resized, size);
}

HEAPFUNNEL_NOINLINE char *strdupWhileActive(const char *text, const char *callsite, std::int32_t category) {
    std::size_t bytes = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(recordOrReturn(hostEntryPoints.rawAllocate(bytes, callsite, category)));
    if (copy != nullptr) std::memcpy(copy, text, bytes);
    return copy;
}

HEAPFUNNEL_NOINLINE void freeAsForgetSays(void *address) {
    if (forgetAllocation(address))
        hostEntryPoints.rawFree(address);
    else
        std::free(address);
}

// A free the common way did not see to: the design's, the scalable
// registry's on a known page of another thread's, and on a page its
// directory does not know (no second look at the directory). A block the
// registry had to keep recorded is not freed at all (scalable/fast_path.h).
inline void freeAs(void *address, scalable::Freed freed) {
    switch (freed) {
    case scalable::Freed::toHost: return hostEntryPoints.rawFree(address);
    case scalable::Freed::toRuntimeHeap: return std::free(address);
    case scalable::Freed::kept: return;
    }
}
HEAPFUNNEL_NOINLINE void freePastOwnPage(void *address) {
    if (!activeRegistry.inlinePaths) return freeAsForgetSays(address);
    return freeAs(address, scalable::forgetBlock(address));
}
HEAPFUNNEL_NOINLINE void freeOnUnknownPage(void *address) {
    return freeAs(address, scalable::forgetPastDirectory(address));
}

// Every way out is a tail call, so the common free saves no register.
HEAPFUNNEL_NOINLINE void freeWhileActive(void *address) {
#if defined(HEAPFUNNEL_BENCH_CEILING)
    return hostEntryPoints.rawFree(address);
#endif
    if (activeRegistry.inlinePaths) {
        scalable::OwnPage page = scalable::OwnPage::others;
        switch (scalable::forgottenOnOwnPage(address, &page)) {
        case scalable::Freed::toHost: return hostEntryPoints.rawFree(address);
        case scalable::Freed::toRuntimeHeap: return std::free(address);
        case scalable::Freed::kept: break;
        }
        if (page == scalable::OwnPage::unknown) return freeOnUnknownPage(address);
    }
    return freePastOwnPage(address);
}

// A child made by fork() has only the forking thread; a registry lock that any
// other thread held at that moment would stay held in the child forever, and
// its first record or free there would hang. So the forking thread holds the
// registry across the copy. Registered once per process, before
// wrappersEnabled is published, so no active call can race a fork unguarded.
// If the C library cannot register the handlers, activation still goes on:
// processes that never fork lose nothing, and a forking one is left where it
// stood before this existed, whereas staying dormant would take the virtual
// machine's accounting away from every process for a corner few reach.
void keepRegistryAcrossFork() {
    static std::atomic<bool> registered{false};
    if (registered.exchange(true, std::memory_order_relaxed)) return;
    platform::runAroundFork(holdRegistry, releaseRegistry, releaseRegistry);
}

// Once active, the library holds the registry, the only record of which
// blocks are the host's, and its code is what frees them. A native library
// that links heapfunnel is unloaded with its class loader, and heapfunnel
// with it if that was its last user; loaded again, it would come back dormant
// with an empty registry and send the host's blocks to the runtime heap. So
// it stays loaded until the process ends. Pinned before wrappersEnabled is
// published, so no host block is handed out by a library that can still go.
// If the OS refuses, activation still goes on: most processes never unload
// the library, and staying dormant would take the virtual machine's
// accounting away from every process for the sake of the few that do.
void keepLibraryLoaded() { platform::pinLibrary(); }

// Reads the system property "com.zarnel.dbgmalloc" through
// Boolean.getBoolean and leaves no Java exception pending. Calls go through
// the function table itself: the C++ wrapper for CallStaticBooleanMethod
// would use the V variant instead.
bool readEnablingProperty(JNIEnv *env) {
    const JNINativeInterface_ *jni = env->functions;
    bool enabled = false;
    if (jclass booleanClass = jni->FindClass(env, "java/lang/Boolean")) {
        if (jmethodID getBoolean =
                jni->GetStaticMethodID(env, booleanClass, "getBoolean", "(Ljava/lang/String;)Z")) {
            if (jstring name = jni->NewStringUTF(env, "com.zarnel.dbgmalloc")) {
                enabled = jni->CallStaticBooleanMethod(env, booleanClass, getBoolean, name) != JNI_FALSE;
                jni->DeleteLocalRef(env, name);
            }
        }
        // Activation may run on a thread with no Java frame to pop, where a
        // local reference would live as long as the thread.
        jni->DeleteLocalRef(env, booleanClass);
    }
    if (jthrowable pending = jni->ExceptionOccurred(env)) {
        jni->ExceptionDescribe(env);
        jni->ExceptionClear(env);
        jni->DeleteLocalRef(env, pending);
        // A result that came with an exception means nothing.
        enabled = false;
    }
    return enabled;
}

} // namespace

// Which registry to run with. Everything else the library is told comes from
// the virtual machine, through its property; this is the one deliberate
// exception, read from the process's environment: whoever starts the process
// chooses for the whole run, and one build can carry both registries only if
// the choice is made at run time. Read on each activation attempt until one
// succeeds. An unknown value gives null, and
// the library stays dormant: a misspelt name must not turn on a registry
// that nobody asked for.
const Registry *chosenRegistry() {
    static constexpr const Registry *registries[] = {&designRegistry, &scalableRegistry};
    char value[16];
    if (!platform::readEnvironment("HEAPFUNNEL_REGISTRY", value, sizeof value)) return nullptr;
    // The build's default, HEAPFUNNEL_DEFAULT_REGISTRY, is one of the names.
    const char *name = value[0] != '\0' ? value : HEAPFUNNEL_DEFAULT_REGISTRY;
    for (const Registry *registry : registries)
        if (std::strcmp(name, registry->name) == 0) return registry;
    return nullptr;
}

Registry activeRegistry;

} // namespace heapfunnel

using namespace heapfunnel;

extern "C" {

void *dbgMalloc(size_t size, const char *callsite, int32_t category) {
    if (!wrappersActive()) return std::malloc(size);
    return recordOrReturn(hostEntryPoints.rawAllocate(size, callsite, category));
}

void *dbgCalloc(size_t count, size_t size, const char *callsite, int32_t category) {
    if (!wrappersActive()) return std::calloc(count, size);
    return recordOrReturn(hostEntryPoints.rawCalloc(count, size, callsite, category));
}

void *dbgRealloc(void *address, size_t size, const char *callsite, int32_t category) {
    if (!wrappersActive()) return std::realloc(address, size);
    return reallocWhileActive(address, size, callsite, category);
}

char *dbgStrdup(const char *text, const char *callsite, int32_t category) {
    // Null gives null in both states: the runtime heap's strdup would crash.
    if (text == nullptr) return nullptr;
    if (!wrappersActive()) return platform::duplicateOnRuntimeHeap(text);
    return strdupWhileActive(text, callsite, category);
}

void dbgFree(void *address) {
    if (!wrappersActive()) return std::free(address);
    freeWhileActive(address);
}

void *dbgRawMalloc(size_t size, const char *callsite, int32_t category) {
    if (!wrappersActive()) return std::malloc(size);
    return hostEntryPoints.rawAllocate(size, callsite, category);
}

void dbgRawFree(void *address) {
    if (!wrappersActive())
        std::free(address);
    else
        hostEntryPoints.rawFree(address);
}

void *malloc_OS(size_t size) { return std::malloc(size); }

void setInitialisationCompleteForWrappers(JNIEnv *env) {
    if (wrappersActive()) return;
    if (!readEnablingProperty(env)) return;
    const Registry *registry = chosenRegistry();
    if (registry == nullptr) return;
    bindHostEntryPoints();
    if (!hostAllocatorComplete()) {
        wrappersEnabled.store(0, std::memory_order_relaxed);
        return;
    }
    // Nothing reads the record while the library is dormant, and once it is
    // active no attempt gets this far.
    activeRegistry = *registry;
    // A registry the host refused to set up (the design's lock or pool-head
    // array) leaves the library dormant; a later call may try again.
    if (!setUpRegistry()) return;
    keepLibraryLoaded();
    keepRegistryAcrossFork();
    wrappersEnabled.store(1, std::memory_order_release);
}

} // extern "C"
