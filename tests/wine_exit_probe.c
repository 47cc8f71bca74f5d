/* A Windows program that loads nothing of heapfunnel's and uses no C++ or
 * GoogleTest, to tell a fault of Wine's at process exit from one of ours.
 * It prints one line, then returns from main:
 *   wine_exit_probe quiet           with no other thread (the control)
 *   wine_exit_probe waiting-thread  while a thread waits on the main thread,
 *                                   as GoogleTest's thread-local watcher does
 *   wine_exit_probe fault-at-exit   and then faults in an atexit handler: a
 *                                   real crash after the last line, which the
 *                                   runner must not take for Wine's
 * tests/wine_exit_probe.sh runs it many times and counts the outcomes. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static DWORD WINAPI waitOnThread(LPVOID thread) {
    WaitForSingleObject((HANDLE)thread, INFINITE);
    return 0;
}

static void faultAtExit(void) {
    volatile int *nowhere = NULL;
    *nowhere = 1;
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "waiting-thread") == 0) {
        HANDLE self = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
        HANDLE waiter = self ? CreateThread(NULL, 0, waitOnThread, self, 0, NULL) : NULL;
        if (waiter == NULL) return 3;
        CloseHandle(waiter);
    } else if (strcmp(mode, "fault-at-exit") == 0) {
        atexit(faultAtExit);
    } else if (strcmp(mode, "quiet") != 0) {
        fprintf(stderr, "usage: wine_exit_probe quiet|waiting-thread|fault-at-exit\n");
        return 2;
    }
    printf("wine exit probe: %s: main returns\n", mode);
    fflush(stdout);
    return 0;
}
