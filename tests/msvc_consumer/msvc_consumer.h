/* What the MSVC-ABI consumer DLL exports, for the programs that load it. */
#ifndef HEAPFUNNEL_TESTS_MSVC_CONSUMER_H
#define HEAPFUNNEL_TESTS_MSVC_CONSUMER_H

#include <heapfunnel/dbgmalloc.h>

/* One block from each allocating function, in the order they are called. */
struct ConsumerBlocks {
    void *malloced, *calloced, *strduped, *realloced, *raw, *os;
};

#define consumerSiteMalloc "msvc_consumer.c:malloc"
#define consumerSiteCalloc "msvc_consumer.c:calloc"
#define consumerSiteStrdup "msvc_consumer.c:strdup"
#define consumerSiteRealloc "msvc_consumer.c:realloc"
#define consumerSiteRaw "msvc_consumer.c:raw"

/* consumerAllocate: 0, or the consumer's line that found a fault. */
typedef int(__cdecl *ConsumerAllocateFn)(struct ConsumerBlocks *blocks, int32_t category);
typedef void(__cdecl *ConsumerFreeFn)(struct ConsumerBlocks *blocks);
typedef void(__cdecl *ConsumerActivateFn)(JNIEnv *env);

#endif
