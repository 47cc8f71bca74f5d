/* The public header compiles as C, and the shared library serves every
 * function from the runtime heap while dormant. */
#include <heapfunnel/dbgmalloc.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                  \
        }                                                              \
    } while (0)

int main(void) {
    const char *site = "tests/c_consumer.c:20";
    char *m = (char *)dbgMalloc(16, site, 3);
    unsigned char *c = (unsigned char *)dbgCalloc(4, 8, site, 3);
    char *s = dbgStrdup("text", site, 3);
    void *raw = dbgRawMalloc(8, site, 3);
    void *os = malloc_OS(8);
    size_t i;
    CHECK(m && c && s && raw && os);
    for (i = 0; i < 32; ++i) CHECK(c[i] == 0);
    CHECK(strcmp(s, "text") == 0);
    memcpy(m, "0123456789abcde", 16);
    m = (char *)dbgRealloc(m, 4096, site, 3);
    CHECK(m && memcmp(m, "0123456789abcde", 16) == 0);
    /* Dormant blocks are the runtime heap's own. */
    free(m);
    free(c);
    free(s);
    dbgRawFree(raw);
    dbgFree(os);
    dbgFree(NULL);
    return 0;
}
