/*
 * An example categorised allocator, built as the virtual machine's module
 * (libjvm.so). It exports the five entry points that heapfunnel binds when it
 * is switched on, and keeps books per category and per call site, so that a
 * host can see where its native memory went. A real host puts its own arena
 * behind the same five functions; the books part is what this example adds.
 *
 * Every block carries a small header in front of it with its size, category
 * and call site. All functions are thread-safe.
 */
#ifndef HEAPFUNNEL_EXAMPLE_ALLOCATOR_H
#define HEAPFUNNEL_EXAMPLE_ALLOCATOR_H

#include <jni.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The entry points heapfunnel looks up by name in the loaded module. They
 * never refuse, except for sizes that cannot be represented. A size of zero
 * still gives a distinct block. Realloc always moves the block, so callers
 * meet a moved block every time rather than rarely. */
JNIEXPORT void *JNICALL JVM_RawAllocateInCategory(size_t size, const char *callsite, jint category);
JNIEXPORT void *JNICALL JVM_RawReallocInCategory(void *address, size_t size, const char *callsite,
                                                 jint category);
JNIEXPORT void *JNICALL JVM_RawCallocInCategory(size_t count, size_t size, const char *callsite,
                                                jint category);
/* Frees one of this allocator's live blocks. Anything else is counted as a
 * foreign free and left alone. */
JNIEXPORT void JNICALL JVM_RawFree(void *address);
JNIEXPORT jint JNICALL JVM_ActiveProcessorCount(void);

/* The books. */
typedef struct ExampleTally {
    int64_t liveBlocks, liveBytes;   /* given out and not yet freed */
    int64_t totalBlocks, totalBytes; /* ever given out (a realloc gives out a new block) */
} ExampleTally;

typedef struct ExampleCounters {
    int64_t allocations;   /* allocate and calloc calls that gave a block */
    int64_t reallocations; /* realloc calls that gave a block */
    int64_t frees;         /* JVM_RawFree of a live block */
    int64_t foreignFrees;  /* JVM_RawFree or realloc of an address that is not a live block */
    int64_t refusals;      /* calls that gave null */
} ExampleCounters;

/* One line of the books: a category's total (callsite null) or one call site
 * within a category. */
typedef void (*ExampleBooksVisitor)(void *context, jint category, const char *callsite,
                                    const ExampleTally *tally);

/* Visit a snapshot of the books, in category order, then call-site text
 * order. The visitor runs outside the allocator's lock and may allocate. */
JNIEXPORT void JNICALL exampleAllocatorVisitCategories(ExampleBooksVisitor visitor, void *context);
JNIEXPORT void JNICALL exampleAllocatorVisitCallsites(ExampleBooksVisitor visitor, void *context);
JNIEXPORT void JNICALL exampleAllocatorCounters(ExampleCounters *out);
/* Non-zero when the address is one of this allocator's live blocks. */
JNIEXPORT jboolean JNICALL exampleAllocatorOwns(const void *address);

#ifdef __cplusplus
}
#endif

#endif
