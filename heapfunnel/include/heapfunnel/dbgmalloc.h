/*
 * heapfunnel: allocation wrappers for native code in a Java virtual machine's
 * process.
 *
 * Until the virtual machine calls setInitialisationCompleteForWrappers, every
 * function serves from the runtime heap. Once it is active, new blocks come
 * from the virtual machine's categorised allocator, and dbgFree / dbgRealloc
 * send every block back to the heap that owns it.
 *
 * All functions may be called from any thread, at any time.
 */
#ifndef HEAPFUNNEL_DBGMALLOC_H
#define HEAPFUNNEL_DBGMALLOC_H

#include <stddef.h>
#include <stdint.h>

/* The same declarations as the JDK's jni.h, so that callers need no JNI
 * headers of their own; repeating an identical typedef is allowed. */
#ifdef __cplusplus
struct JNIEnv_;
typedef JNIEnv_ JNIEnv;
#else
struct JNINativeInterface_;
typedef const struct JNINativeInterface_ *JNIEnv;
#endif

#if defined(_WIN32)
#  define HEAPFUNNEL_CALL __cdecl
#  if defined(HEAPFUNNEL_BUILDING) || defined(HEAPFUNNEL_STATIC)
#    define HEAPFUNNEL_API
#  else
#    define HEAPFUNNEL_API __declspec(dllimport)
#  endif
#else
#  define HEAPFUNNEL_CALL
#  define HEAPFUNNEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Recorded family: while active, blocks come from the virtual machine under
 * the caller's call site and category, and are remembered as its own. */
HEAPFUNNEL_API void *HEAPFUNNEL_CALL dbgMalloc(size_t size, const char *callsite, int32_t category);
HEAPFUNNEL_API void *HEAPFUNNEL_CALL dbgCalloc(size_t count, size_t size, const char *callsite,
                                               int32_t category);
HEAPFUNNEL_API void *HEAPFUNNEL_CALL dbgRealloc(void *address, size_t size, const char *callsite,
                                                int32_t category);
/* A null text gives null. */
HEAPFUNNEL_API char *HEAPFUNNEL_CALL dbgStrdup(const char *text, const char *callsite, int32_t category);
/* Releases any block from the recorded family, or from malloc_OS. */
HEAPFUNNEL_API void HEAPFUNNEL_CALL dbgFree(void *address);

/* Unrecorded family: while active dbgRawMalloc blocks come from the virtual
 * machine but are not remembered, so they must go back through dbgRawFree,
 * and dbgRawFree must be given nothing else. */
HEAPFUNNEL_API void *HEAPFUNNEL_CALL dbgRawMalloc(size_t size, const char *callsite, int32_t category);
HEAPFUNNEL_API void HEAPFUNNEL_CALL dbgRawFree(void *address);
/* Always the runtime heap. */
HEAPFUNNEL_API void *HEAPFUNNEL_CALL malloc_OS(size_t size);

/* Called once by the virtual machine when its start-up is complete. Turns the
 * wrappers on when the system property "com.zarnel.dbgmalloc" is true and the
 * virtual machine's module exports its categorised allocator. */
HEAPFUNNEL_API void HEAPFUNNEL_CALL setInitialisationCompleteForWrappers(JNIEnv *env);

#ifdef __cplusplus
}
#endif

#endif
