// Control interface of the test host: a categorised allocator built as the
// virtual machine's module (libjvm.so / jvm.dll) that keeps books, a call log
// and refusals on demand. Like a virtual machine's allocator, it holds no
// pointer to the blocks it hands out (it keeps their addresses disguised), so
// a leak checker reports a block that nothing else references; the functions
// below hand back real addresses. It is safe across fork() whatever the
// runtime heap is: its books never use the runtime heap, and in a fork child
// it hands out blocks from mappings made in the child and never gives a
// block back to the runtime heap, so a child that allocates only through the
// host never waits on a heap lock that a thread it lacks held at the fork.
// Tests reach these functions through tests/support/test_host_client.h, never
// by linking, so that the module is only present in the tests that load it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum TestHostOp { TEST_HOST_ALLOCATE = 1, TEST_HOST_CALLOC, TEST_HOST_REALLOC, TEST_HOST_FREE };

struct TestHostCall {
    int op;               /* TestHostOp */
    size_t count;         /* calloc's count; 1 otherwise */
    size_t size;          /* requested size (element size for calloc) */
    char callsite[64];    /* copy of the call-site text, "" for free */
    int32_t category;
    void *address;        /* realloc's and free's argument */
    void *result;         /* null when refused */
};

struct TestHostCategory {
    int64_t liveBlocks, liveBytes, totalBlocks, totalBytes;
};

struct TestHostStats {
    int64_t liveBlocks, liveBytes;
    int64_t allocations; /* allocate + calloc + realloc calls that gave a block */
    int64_t frees;       /* frees of live host blocks, realloc moves excluded */
    int64_t foreignFrees;/* free or realloc of an address the host never gave */
    int64_t doubleFrees; /* free or realloc of a host block already released */
    int64_t refusals;
};

typedef void (*TestHostResetFn)(void);
typedef void (*TestHostRefuseNextFn)(int calls);
typedef void (*TestHostRefuseCallsiteFn)(const char *callsite, int times);
typedef void (*TestHostRefuseRandomlyFn)(uint32_t perMillion, uint64_t seed);
typedef void (*TestHostSetProcessorCountFn)(int32_t count);
typedef void (*TestHostReallocInPlaceFn)(int inPlace);
typedef void (*TestHostPlaceNextFn)(size_t arenaOffset);
typedef uintptr_t (*TestHostArenaBaseFn)(void);
typedef size_t (*TestHostCallCountFn)(void);
typedef int (*TestHostCallAtFn)(size_t index, struct TestHostCall *out);
typedef void (*TestHostStatsFn)(struct TestHostStats *out);
typedef void (*TestHostCategoryStatsFn)(int32_t category, struct TestHostCategory *out);
typedef int (*TestHostOwnsFn)(const void *address);
typedef void (*TestHostReleasedHook)(void *released);
typedef void (*TestHostOnReallocReleaseFn)(TestHostReleasedHook hook);

/* Exported names of the control functions:
 *   testHostReset            clears the call log, counters and refusals (live blocks stay)
 *   testHostRefuseNext       the next N allocate/calloc/realloc calls give null
 *   testHostRefuseCallsite   calls with this call-site text give null, `times` times (-1: always)
 *   testHostRefuseRandomly   each allocate/calloc/realloc gives null with this chance
 *   testHostSetProcessorCount what JVM_ActiveProcessorCount reports (default 4)
 *   testHostReallocInPlace   non-zero: realloc keeps the address when the block has room
 *   testHostPlaceNext        the next allocate or calloc outside category 24 returns
 *                            arena base + offset; the arena is 1 MiB, aligned to 8192
 *   testHostArenaBase
 *   testHostCallCount, testHostCallAt   the call log
 *   testHostStats, testHostCategoryStats
 *   testHostOwns             non-zero when the address is a live host block
 *   testHostOnReallocRelease calls the hook (or none, given null) from inside a moving
 *                            realloc, once the old block has been released
 */

#ifdef __cplusplus
}
#endif
