/* A program built against an installed heapfunnel. Given the path of the
 * MSVC-ABI consumer DLL (Windows only), it also loads that and has it call
 * the functions, so that one run checks both import libraries of a package.
 * Built by CMake (CONSUMER_ACTIVATES), "--host MODULE" loads that host
 * module and switches the library on (activate.c). */
#include <heapfunnel/dbgmalloc.h>

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>

#include "../msvc_consumer/msvc_consumer.h"

static int runMsvcConsumer(const char *path) {
    struct ConsumerBlocks blocks;
    HMODULE module = LoadLibraryA(path);
    void (*allocate)(void), (*release)(void);
    int line;
    if (module == NULL) {
        fprintf(stderr, "cannot load %s: error %lu\n", path, (unsigned long)GetLastError());
        return 1;
    }
    allocate = (void (*)(void))GetProcAddress(module, "consumerAllocate");
    release = (void (*)(void))GetProcAddress(module, "consumerFree");
    if (allocate == NULL || release == NULL) {
        fprintf(stderr, "%s lacks its functions\n", path);
        return 1;
    }
    line = ((ConsumerAllocateFn)allocate)(&blocks, 1);
    if (line != 0) {
        fprintf(stderr, "msvc_consumer.c:%d failed\n", line);
        return 1;
    }
    ((ConsumerFreeFn)release)(&blocks);
    return 0;
}
#endif

#if defined(CONSUMER_ACTIVATES)
int consumerActivated(const char *hostPath);
#endif

int main(int argc, char **argv) {
    char *p = (char *)dbgMalloc(32, "consumer/main.c:42", 1);
    char *s = dbgStrdup("text", "consumer/main.c:43", 1);
    if (p == NULL || s == NULL || strcmp(s, "text") != 0) return 1;
    dbgFree(s);
    dbgFree(p);
#if defined(CONSUMER_ACTIVATES)
    if (argc == 3 && strcmp(argv[1], "--host") == 0) return consumerActivated(argv[2]);
#endif
#if defined(_WIN32)
    if (argc > 1) return runMsvcConsumer(argv[1]);
#else
    (void)argv;
    if (argc > 1) return 1;
#endif
    return 0;
}
