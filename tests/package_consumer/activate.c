/* The package consumer switched on, as a virtual machine would: the host
 * module (host.c) is loaded, then setInitialisationCompleteForWrappers is
 * called with a JNIEnv of this file's own that answers the property with
 * true. Then new blocks must come from the host and go back to it, a block
 * from before must not, and the host must have seen the registry that
 * HEAPFUNNEL_REGISTRY names (unset: the design, the packages' default). */
#include <heapfunnel/dbgmalloc.h>

#include <jni.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "host.h"

int consumerActivated(const char *hostPath);

static int booleanClass;

static jclass JNICALL findClass(JNIEnv *env, const char *name) {
    (void)env;
    return strcmp(name, "java/lang/Boolean") == 0 ? (jclass)&booleanClass : NULL;
}
static jmethodID JNICALL getStaticMethodID(JNIEnv *env, jclass c, const char *name, const char *signature) {
    (void)env, (void)c, (void)name, (void)signature;
    return (jmethodID)&booleanClass;
}
static jstring JNICALL newStringUTF(JNIEnv *env, const char *text) {
    (void)env;
    return (jstring)text;
}
static jboolean JNICALL callStaticBooleanMethod(JNIEnv *env, jclass c, jmethodID m, ...) {
    va_list args;
    const char *name;
    (void)env, (void)c, (void)m;
    va_start(args, m);
    name = (const char *)va_arg(args, jstring);
    va_end(args);
    return strcmp(name, "com.zarnel.dbgmalloc") == 0 ? JNI_TRUE : JNI_FALSE;
}
static void JNICALL deleteLocalRef(JNIEnv *env, jobject o) { (void)env, (void)o; }
static jthrowable JNICALL exceptionOccurred(JNIEnv *env) {
    (void)env;
    return NULL;
}
static void JNICALL exceptionNothing(JNIEnv *env) { (void)env; }

/* The eight functions activation uses; the rest stay null. */
static const struct JNINativeInterface_ table = {
    .FindClass = findClass,
    .GetStaticMethodID = getStaticMethodID,
    .NewStringUTF = newStringUTF,
    .CallStaticBooleanMethod = callStaticBooleanMethod,
    .DeleteLocalRef = deleteLocalRef,
    .ExceptionOccurred = exceptionOccurred,
    .ExceptionDescribe = exceptionNothing,
    .ExceptionClear = exceptionNothing,
};

/* The registry's first request as each registry makes it: the design's lock
 * array at activation, the scalable registry's first map level. */
static int sameRegistry(const char *chosen, const char *site) {
    if (site == NULL) return 0;
    if (strcmp(chosen, "scalable") == 0) return strncmp(site, "heapfunnel/registry_scalable:", 29) == 0;
    return strcmp(site, "heapfunnel/dbgmalloc:679") == 0;
}

int consumerActivated(const char *hostPath) {
    JNIEnv env = &table;
    const struct ConsumerHostBooks *books;
    const char *chosen = getenv("HEAPFUNNEL_REGISTRY");
    char *early, *p;
#if defined(_WIN32)
    HMODULE host = LoadLibraryA(hostPath);
    ConsumerHostBooksFn booksOf = host ? (ConsumerHostBooksFn)(void (*)(void))GetProcAddress(host, "consumerHostBooks") : NULL;
#else
    void *host = dlopen(hostPath, RTLD_NOW | RTLD_GLOBAL);
    ConsumerHostBooksFn booksOf = NULL;
    if (host != NULL) *(void **)&booksOf = dlsym(host, "consumerHostBooks");
#endif
    if (booksOf == NULL) {
        fprintf(stderr, "cannot load the host %s\n", hostPath);
        return 1;
    }
    books = booksOf();
    if (chosen == NULL || *chosen == '\0') chosen = "design";

    early = (char *)dbgMalloc(16, "consumer/activate.c:early", 1);
    setInitialisationCompleteForWrappers(&env);
    p = (char *)dbgMalloc(32, "consumer/activate.c:active", 1);
    if (early == NULL || p == NULL || books->blocks != 1) {
        fprintf(stderr, "not active: the host gave %ld blocks\n", books->blocks);
        return 1;
    }
    p = (char *)dbgRealloc(p, 4096, "consumer/activate.c:active", 1);
    dbgFree(p);
    dbgFree(early);
    if (books->blocks != 2 || books->frees != 1) {
        fprintf(stderr, "misrouted: the host gave %ld blocks and took %ld back, expected 2 and 1\n",
                books->blocks, books->frees);
        return 1;
    }
    if (!sameRegistry(chosen, books->firstBookkeepingSite)) {
        fprintf(stderr, "HEAPFUNNEL_REGISTRY=%s, but the registry asked first at %s\n", chosen,
                books->firstBookkeepingSite ? books->firstBookkeepingSite : "(nothing)");
        return 1;
    }
    printf("active with the %s registry (its first request: %s)\n", chosen, books->firstBookkeepingSite);
    return 0;
}
