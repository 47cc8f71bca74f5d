#include "platform.h"

#include <windows.h>

#include <cstring>
#include <new>

namespace heapfunnel::platform {

static_assert(sizeof(CRITICAL_SECTION) <= lockBytes, "lockBytes too small for CRITICAL_SECTION");

const char *const hostModuleName = "jvm.dll";

void *findLoadedModule(const char *name) {
    // GetModuleHandleA only finds modules already mapped; it never loads one.
    return reinterpret_cast<void *>(GetModuleHandleA(name));
}

Symbol findSymbol(void *module, const char *name) {
    return reinterpret_cast<Symbol>(GetProcAddress(static_cast<HMODULE>(module), name));
}

char *duplicateOnRuntimeHeap(const char *text) { return _strdup(text); }

static CRITICAL_SECTION *sectionOf(Lock *lock) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION *>(lock->storage));
}

void initLock(Lock *lock) { InitializeCriticalSection(new (lock->storage) CRITICAL_SECTION); }

void acquire(Lock *lock) { EnterCriticalSection(sectionOf(lock)); }

void release(Lock *lock) { LeaveCriticalSection(sectionOf(lock)); }

bool runAroundFork(void (*)(), void (*)(), void (*)()) { return true; }

bool pinLibrary() {
    // The module that holds this code (the DLL, or the program that has the
    // library linked in), pinned: FreeLibrary no longer unloads it, however
    // often it is called. Pinning takes no reference that needs freeing.
    HMODULE self = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCWSTR>(&hostModuleName), &self) != 0;
}

} // namespace heapfunnel::platform

// The library keeps no per-thread state, so thread attach and detach
// notifications would be wasted work in every thread start.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
