/* What the package consumer's host (host.c) tells the consumer. */
#ifndef HEAPFUNNEL_TESTS_PACKAGE_CONSUMER_HOST_H
#define HEAPFUNNEL_TESTS_PACKAGE_CONSUMER_HOST_H

#include <stddef.h>

#if defined(_WIN32)
#define CONSUMER_HOST_EXPORT __declspec(dllexport)
#else
#define CONSUMER_HOST_EXPORT __attribute__((visibility("default")))
#endif

struct ConsumerHostBooks {
    long blocks;                      /* outside category 24, realloc included */
    long frees;                       /* of non-null blocks, any category */
    const char *firstBookkeepingSite; /* the registry's first request, category 24 */
};

typedef const struct ConsumerHostBooks *(*ConsumerHostBooksFn)(void);

#endif
