/* The virtual machine's categorised allocator as the package consumer's host
 * (libjvm.so, jvm.dll): the runtime heap, with a count of what reaches it
 * and the call site of the first block asked for in each category. */
#include <jni.h>

#include <stdlib.h>

#include "host.h"

static struct ConsumerHostBooks books;

static void note(const char *callsite, jint category) {
    if (category == 24) {
        if (books.firstBookkeepingSite == NULL) books.firstBookkeepingSite = callsite;
    } else {
        ++books.blocks;
    }
}

CONSUMER_HOST_EXPORT void *JNICALL JVM_RawAllocateInCategory(size_t size, const char *callsite, jint category) {
    note(callsite, category);
    return malloc(size);
}

CONSUMER_HOST_EXPORT void *JNICALL JVM_RawReallocInCategory(void *address, size_t size, const char *callsite,
                                                           jint category) {
    note(callsite, category);
    return realloc(address, size);
}

CONSUMER_HOST_EXPORT void *JNICALL JVM_RawCallocInCategory(size_t count, size_t size, const char *callsite,
                                                          jint category) {
    note(callsite, category);
    return calloc(count, size);
}

CONSUMER_HOST_EXPORT void JNICALL JVM_RawFree(void *address) {
    if (address != NULL) ++books.frees;
    free(address);
}

CONSUMER_HOST_EXPORT const struct ConsumerHostBooks *consumerHostBooks(void) { return &books; }
