#include <heapfunnel/dbgmalloc.h>

int main(void) {
    void *p = dbgMalloc(32, "consumer/main.c:4", 1);
    dbgFree(p);
    return 0;
}
