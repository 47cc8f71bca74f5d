/*
 * Turns a host variant into a filled table of function pointers: the variant selects a module path
 * fixed at build time, the platform's loader opens it, and each control function is looked up by
 * name and cast to its type. A module or name that cannot be found ends the process, so a client
 * that is returned has its pointers set. The member functions at the end call through those
 * pointers and therefore need a client that came from loadTestHost.
 */
#include "test_host_client.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

const char *variantPath(HostVariant variant) {
    switch (variant) {
    case HostVariant::Full: return TEST_HOST_FULL;
    case HostVariant::WithoutFree: return TEST_HOST_WITHOUT_FREE;
    case HostVariant::WithoutProcessorCount: return TEST_HOST_WITHOUT_PROCESSOR_COUNT;
    case HostVariant::PlainNamesOnly:
#ifdef TEST_HOST_PLAIN_NAMES
        return TEST_HOST_PLAIN_NAMES;
#else
        // A null path makes hasHostVariant false and loadTestHost abort, so a test asks
        // hasHostVariant before it loads this variant.
        return nullptr;
#endif
    }
    return nullptr;
}

// Also reports symbols, with the symbol's name passed as `path`. A null is replaced because
// printing one with %s is undefined.
[[noreturn]] void fail(const char *what, const char *path) {
    std::fprintf(stderr, "test host: cannot %s %s\n", what, path ? path : "(none)");
    std::abort();
}

} // namespace

bool hasHostVariant(HostVariant variant) { return variantPath(variant) != nullptr; }

TestHostClient loadTestHost(HostVariant variant) {
    const char *path = variantPath(variant);
    if (path == nullptr) fail("find the variant", path);
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) fail("load", path);
    auto symbol = [&](const char *name) {
        auto s = reinterpret_cast<void (*)()>(GetProcAddress(module, name));
        if (s == nullptr) fail("resolve", name);
        return s;
    };
#else
    // RTLD_NOW makes unresolved functions fail here rather than at a first call; RTLD_GLOBAL lets
    // later lookups across the process find the module's symbols. Loading the same path again
    // gives the same module, so clients of one variant share its state.
    void *module = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (module == nullptr) fail("load", path);
    auto symbol = [&](const char *name) {
        void *s = dlsym(module, name);
        if (s == nullptr) fail("resolve", name);
        return s;
    };
#endif
    TestHostClient c{};
    // The casts are unchecked: each name must be exported exactly as spelt here, with the
    // signature of its function type.
    c.reset = reinterpret_cast<TestHostResetFn>(symbol("testHostReset"));
    c.refuseNext = reinterpret_cast<TestHostRefuseNextFn>(symbol("testHostRefuseNext"));
    c.refuseCallsite = reinterpret_cast<TestHostRefuseCallsiteFn>(symbol("testHostRefuseCallsite"));
    c.refuseRandomly = reinterpret_cast<TestHostRefuseRandomlyFn>(symbol("testHostRefuseRandomly"));
    c.setProcessorCount = reinterpret_cast<TestHostSetProcessorCountFn>(symbol("testHostSetProcessorCount"));
    c.reallocInPlace = reinterpret_cast<TestHostReallocInPlaceFn>(symbol("testHostReallocInPlace"));
    c.placeNext = reinterpret_cast<TestHostPlaceNextFn>(symbol("testHostPlaceNext"));
    c.arenaBase = reinterpret_cast<TestHostArenaBaseFn>(symbol("testHostArenaBase"));
    c.callCount = reinterpret_cast<TestHostCallCountFn>(symbol("testHostCallCount"));
    c.callAt = reinterpret_cast<TestHostCallAtFn>(symbol("testHostCallAt"));
    c.stats = reinterpret_cast<TestHostStatsFn>(symbol("testHostStats"));
    c.categoryStats = reinterpret_cast<TestHostCategoryStatsFn>(symbol("testHostCategoryStats"));
    c.owns = reinterpret_cast<TestHostOwnsFn>(symbol("testHostOwns"));
    c.onReallocRelease = reinterpret_cast<TestHostOnReallocReleaseFn>(symbol("testHostOnReallocRelease"));
    return c;
}

// The count is read once and the calls are then copied by index, so the result is a snapshot that
// later calls to the host do not change.
std::vector<TestHostCall> TestHostClient::calls() const {
    std::vector<TestHostCall> all(callCount());
    for (std::size_t i = 0; i < all.size(); ++i) callAt(i, &all[i]);
    return all;
}

TestHostStats TestHostClient::currentStats() const {
    TestHostStats s{};
    stats(&s);
    return s;
}

TestHostCategory TestHostClient::category(int32_t c) const {
    TestHostCategory s{};
    categoryStats(c, &s);
    return s;
}
