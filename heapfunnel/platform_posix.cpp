#include "platform.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstring>
#include <new>

namespace heapfunnel::platform {

static_assert(sizeof(pthread_mutex_t) <= lockBytes, "lockBytes too small for pthread_mutex_t");

const char *const hostModuleName = "libjvm.so";

void *findLoadedModule(const char *name) {
    // RTLD_NOLOAD: hand back the module only if the process already has it.
    return dlopen(name, RTLD_NOLOAD | RTLD_LAZY);
}

Symbol findSymbol(void *module, const char *name) {
    return reinterpret_cast<Symbol>(dlsym(module, name));
}

char *duplicateOnRuntimeHeap(const char *text) { return strdup(text); }

static pthread_mutex_t *mutexOf(Lock *lock) {
    return std::launder(reinterpret_cast<pthread_mutex_t *>(lock->storage));
}

void initLock(Lock *lock) {
    pthread_mutex_init(new (lock->storage) pthread_mutex_t, nullptr);
}

void acquire(Lock *lock) { pthread_mutex_lock(mutexOf(lock)); }

void release(Lock *lock) { pthread_mutex_unlock(mutexOf(lock)); }

} // namespace heapfunnel::platform
