// Preloaded into bench_clients to see what a libxml2 arm leaves in the
// runtime heap: counts the documents parsed, and after each xmlFreeDoc reads
// mallinfo2() (free chunks, mmapped chunks). Prints one line at exit. Not part
// of any benchmark: mallinfo2 walks every bin, so timings taken with the
// sampling on mean nothing.
//
//   cc -O2 -shared -fPIC -o build/bench/xml_heap_probe.so bench/xml_heap_probe.c -ldl
//   LD_PRELOAD=$PWD/build/bench/xml_heap_probe.so XML_PROBE_SAMPLE=1 build/bench/bench/bench_clients ...
//
// XML_PROBE_SAMPLE=1 turns the mallinfo2 sampling on (off, only documents are
// counted). The first XML_PROBE_SKIP documents (4 by default: the set-up and
// ownership-check parses of bench_clients) are counted apart and not sampled.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

typedef void *(*ReadMemory)(const char *, int, const char *, const char *, int);
typedef void (*FreeDoc)(void *);

enum { capacity = 1 << 16 };
static size_t freeChunks[capacity]; // ordblks after each sampled xmlFreeDoc
static atomic_long parsed, freed, sampled;
static atomic_long sumMmapped;      // hblks, summed over the samples
static long skip = 4;
static int sample;

__attribute__((constructor)) static void start(void) {
    const char *s = getenv("XML_PROBE_SKIP");
    if (s != NULL) skip = atol(s);
    s = getenv("XML_PROBE_SAMPLE");
    sample = s != NULL && s[0] == '1';
}

void *xmlReadMemory(const char *buffer, int size, const char *url, const char *encoding, int options) {
    static ReadMemory next;
    if (next == NULL) next = (ReadMemory)dlsym(RTLD_NEXT, "xmlReadMemory");
    atomic_fetch_add(&parsed, 1);
    return next(buffer, size, url, encoding, options);
}

void xmlFreeDoc(void *doc) {
    static FreeDoc next;
    if (next == NULL) next = (FreeDoc)dlsym(RTLD_NEXT, "xmlFreeDoc");
    next(doc);
    if (atomic_fetch_add(&freed, 1) < skip || !sample) return;
    struct mallinfo2 m = mallinfo2();
    long i = atomic_fetch_add(&sampled, 1);
    if (i < capacity) freeChunks[i] = m.ordblks;
    atomic_fetch_add(&sumMmapped, (long)m.hblks);
}

static int byValue(const void *a, const void *b) {
    size_t x = *(const size_t *)a, y = *(const size_t *)b;
    return x < y ? -1 : x > y;
}

__attribute__((destructor)) static void report(void) {
    long n = atomic_load(&sampled);
    if (n > capacity) n = capacity;
    long docs = atomic_load(&parsed) - skip;
    if (atomic_load(&parsed) == 0) return; // a child process
    if (n == 0) {
        fprintf(stderr, "xml_heap_probe: documents %ld (after %ld set-up)\n", docs, skip);
        return;
    }
    qsort(freeChunks, (size_t)n, sizeof freeChunks[0], byValue);
    fprintf(stderr,
            "xml_heap_probe: documents %ld (after %ld set-up); free chunks after xmlFreeDoc: median %zu, "
            "quartiles %zu-%zu, min %zu, max %zu; mmapped chunks live, mean %.2f\n",
            docs, skip, freeChunks[n / 2], freeChunks[n / 4], freeChunks[3 * n / 4], freeChunks[0],
            freeChunks[n - 1], (double)atomic_load(&sumMmapped) / (double)atomic_load(&sampled));
}
