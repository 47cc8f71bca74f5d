/* A native module as a Windows team builds it: C compiled with the MSVC ABI
 * (clang-cl), no C runtime, linked against heapfunnel.lib with nothing else.
 * It calls all nine functions through the import library; the program that
 * loads it checks where the blocks went. Everything here is checked by hand,
 * since without a C runtime there is no memcmp or strcmp. */
#include <heapfunnel/dbgmalloc.h>

#include "msvc_consumer.h"

#define CONSUMER_API __declspec(dllexport)

static int sameText(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

CONSUMER_API int __cdecl consumerAllocate(struct ConsumerBlocks *b, int32_t category) {
    unsigned char *c;
    char *r;
    int i;
    b->malloced = dbgMalloc(24, consumerSiteMalloc, category);
    b->calloced = dbgCalloc(4, 8, consumerSiteCalloc, category);
    b->strduped = dbgStrdup("msvc", consumerSiteStrdup, category);
    r = (char *)dbgMalloc(16, consumerSiteMalloc, category);
    if (r == NULL) return __LINE__;
    for (i = 0; i < 16; ++i) r[i] = (char)('a' + i);
    b->realloced = dbgRealloc(r, 256, consumerSiteRealloc, category);
    b->raw = dbgRawMalloc(40, consumerSiteRaw, category);
    b->os = malloc_OS(32);
    if (!b->malloced || !b->calloced || !b->strduped || !b->realloced || !b->raw || !b->os) return __LINE__;
    c = (unsigned char *)b->calloced;
    for (i = 0; i < 32; ++i)
        if (c[i] != 0) return __LINE__;
    if (!sameText((const char *)b->strduped, "msvc")) return __LINE__;
    r = (char *)b->realloced;
    for (i = 0; i < 16; ++i)
        if (r[i] != (char)('a' + i)) return __LINE__;
    return 0;
}

CONSUMER_API void __cdecl consumerFree(struct ConsumerBlocks *b) {
    dbgFree(b->malloced);
    dbgFree(b->calloced);
    dbgFree(b->strduped);
    dbgFree(b->realloced);
    dbgFree(b->os);
    /* The caller clears raw when it has freed it already, in the state that gave it. */
    if (b->raw != NULL) dbgRawFree(b->raw);
}

CONSUMER_API void __cdecl consumerActivate(JNIEnv *env) { setInitialisationCompleteForWrappers(env); }
