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

bool readEnvironment(const char *name, char *buffer, std::size_t size) {
    // The name is the library's own ASCII; the value is read wide, so that no
    // code page stands between it and the comparison.
    constexpr std::size_t longest = 64;
    wchar_t wideName[longest];
    wchar_t wideValue[longest];
    std::size_t n = 0;
    for (; name[n] != '\0'; ++n) {
        if (n + 1 >= longest) return false;
        wideName[n] = static_cast<wchar_t>(name[n]);
    }
    wideName[n] = L'\0';
    DWORD capacity = static_cast<DWORD>(size < longest ? size : longest);
    // 0 when unset or empty; more than the capacity when it does not fit.
    DWORD length = GetEnvironmentVariableW(wideName, wideValue, capacity);
    if (length >= capacity) return false;
    for (DWORD i = 0; i < length; ++i) {
        if (wideValue[i] >= 0x80) return false;
        buffer[i] = static_cast<char>(wideValue[i]);
    }
    buffer[length] = '\0';
    return true;
}

bool runAroundFork(void (*)(), void (*)(), void (*)()) { return true; }

namespace {
DWORD threadEndSlot = FLS_OUT_OF_INDEXES;
void (*threadEnd)(void *);

// Fiber-local storage's callback runs as each thread ends (and as its
// fibers are deleted), with the slot's value; thread-local storage has none.
void WINAPI endOfThread(void *value) {
    if (value != nullptr) threadEnd(value);
}
} // namespace

bool setUpThreadEnd(void (*atEnd)(void *)) {
    if (threadEndSlot != FLS_OUT_OF_INDEXES) return true;
    threadEnd = atEnd;
    threadEndSlot = FlsAlloc(endOfThread);
    return threadEndSlot != FLS_OUT_OF_INDEXES;
}

void *threadValue() { return threadEndSlot != FLS_OUT_OF_INDEXES ? FlsGetValue(threadEndSlot) : nullptr; }

bool setThreadValue(void *value) {
    return threadEndSlot != FLS_OUT_OF_INDEXES && FlsSetValue(threadEndSlot, value) != 0;
}

bool pinLibrary() {
    // The module that holds this code (the DLL, or the program that has the
    // library linked in), pinned: FreeLibrary no longer unloads it, however
    // often it is called. Pinning takes no reference that needs freeing.
    HMODULE self = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCWSTR>(&hostModuleName), &self) != 0;
}

} // namespace heapfunnel::platform

// The library's per-thread state ends through fiber-local storage's
// callback, so thread attach and detach notifications would be wasted work
// in every thread start.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
