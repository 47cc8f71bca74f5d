// heapfunnel opened and closed at run time, as a virtual machine loads a
// native library that links heapfunnel and unloads it with its class loader;
// when that library was heapfunnel's last user, heapfunnel goes too, unless
// it pinned itself. This program does not link heapfunnel: it opens the
// shared library by path, so that closing it can really unload it.
#include "fake_jni.h"
#include "test_host_client.h"

#include <heapfunnel/dbgmalloc.h>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <ostream>
#include <string>

namespace {

constexpr const char *site = "tests/test_unload.cpp";
constexpr int32_t category = 8;
constexpr const char *poolHeadsSite = "heapfunnel/dbgmalloc:170";
constexpr int32_t bookkeepingCategory = 24;

using Symbol = void (*)();

#if defined(_WIN32)
using Module = HMODULE;
Module openLibrary() { return LoadLibraryA(HEAPFUNNEL_LIBRARY); }
bool closeLibrary(Module m) { return FreeLibrary(m) != 0; }
Symbol symbolOf(Module m, const char *name) { return reinterpret_cast<Symbol>(GetProcAddress(m, name)); }
// GetModuleHandle takes no reference, so asking changes nothing.
bool libraryLoaded() { return GetModuleHandleA(HEAPFUNNEL_LIBRARY_NAME) != nullptr; }
#else
using Module = void *;
Module openLibrary() { return dlopen(HEAPFUNNEL_LIBRARY, RTLD_NOW | RTLD_LOCAL); }
bool closeLibrary(Module m) { return dlclose(m) == 0; }
Symbol symbolOf(Module m, const char *name) { return reinterpret_cast<Symbol>(dlsym(m, name)); }
// RTLD_NOLOAD finds the library only while it is mapped, and loads nothing;
// the reference a hit takes is given back at once.
bool libraryLoaded() {
    void *handle = dlopen(HEAPFUNNEL_LIBRARY, RTLD_NOLOAD | RTLD_LAZY);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}
#endif

// One opening of the library and the functions these tests call through it.
struct Library {
    Module module = nullptr;
    decltype(&dbgMalloc) allocate = nullptr;
    decltype(&dbgFree) release = nullptr;
    decltype(&setInitialisationCompleteForWrappers) activate = nullptr;
};

Library openHeapfunnel() {
    Library l;
    l.module = openLibrary();
    if (l.module == nullptr) {
        ADD_FAILURE() << "cannot open " << HEAPFUNNEL_LIBRARY;
        return l;
    }
    l.allocate = reinterpret_cast<decltype(&dbgMalloc)>(symbolOf(l.module, "dbgMalloc"));
    l.release = reinterpret_cast<decltype(&dbgFree)>(symbolOf(l.module, "dbgFree"));
    l.activate = reinterpret_cast<decltype(&setInitialisationCompleteForWrappers)>(
        symbolOf(l.module, "setInitialisationCompleteForWrappers"));
    EXPECT_TRUE(l.allocate && l.release && l.activate) << "the library's exports";
    return l;
}

bool complete(const Library &l) { return l.module && l.allocate && l.release && l.activate; }

} // namespace

// Active, then closed by its only user, then opened again: it is the same
// library, still active, and its registry still knows the block handed out
// before the close. A library that came back dormant would serve the new
// block from the runtime heap and free the old one there (glibc crashes;
// AddressSanitizer reports a free of memory it never gave out).
TEST(UnloadActive, ClosedAndOpenedAgainTheLibraryIsStillActiveWithItsRegistry) {
    TestHostClient host = loadTestHost();
    ASSERT_FALSE(libraryLoaded()) << "nothing else in this program may hold the library";
    Library first = openHeapfunnel();
    ASSERT_TRUE(complete(first));
    fakejni::setProperty("com.zarnel.dbgmalloc", "true");
    first.activate(fakejni::env());
    void *old = first.allocate(48, site, category);
    ASSERT_TRUE(host.owns(old)) << "activation did not take";

    EXPECT_TRUE(closeLibrary(first.module));
    EXPECT_TRUE(libraryLoaded()) << "an active library must stay loaded once its last user closes it";

    Library again = openHeapfunnel();
    ASSERT_TRUE(complete(again));
    host.reset();
    void *fresh = again.allocate(64, site, category);
    EXPECT_TRUE(host.owns(fresh)) << "the library came back dormant";
    again.release(old);
    again.release(fresh);
    EXPECT_FALSE(host.owns(old));
    EXPECT_FALSE(host.owns(fresh));
    TestHostStats s = host.currentStats();
    EXPECT_EQ(s.frees, 2) << "both blocks must go back to the host";
    EXPECT_EQ(s.foreignFrees, 0);
    EXPECT_EQ(s.doubleFrees, 0);
    EXPECT_EQ(host.category(category).liveBlocks, 0);
    EXPECT_EQ(s.liveBlocks, host.category(bookkeepingCategory).liveBlocks) << "only the registry's own memory";

    EXPECT_TRUE(closeLibrary(again.module));
    EXPECT_TRUE(libraryLoaded()) << "pinned for the rest of the process";
}

namespace {

// A library that holds nothing of the host's, because it was never switched
// on or the switch did not take, unloads as any library does.
struct DormantCase {
    const char *name;
    bool loadHost;           // the virtual machine's module is loaded ...
    HostVariant variant;     // ... as this variant
    const char *property;    // com.zarnel.dbgmalloc; null: activation is never called
    const char *refusedSite; // the host refuses this registry request, or null
    const char *registry;    // HEAPFUNNEL_REGISTRY set to this first, or null
};

void PrintTo(const DormantCase &c, std::ostream *os) { *os << c.name; }

class UnloadDormant : public ::testing::TestWithParam<DormantCase> {};

const DormantCase dormantCases[] = {
    {"NeverActivated", true, HostVariant::Full, nullptr, nullptr, nullptr},
    {"PropertyFalse", true, HostVariant::Full, "false", nullptr, nullptr},
    {"HostModuleAbsent", false, HostVariant::Full, "true", nullptr, nullptr},
    {"HostWithoutRawFree", true, HostVariant::WithoutFree, "true", nullptr, nullptr},
    {"RegistryUnknown", true, HostVariant::Full, "true", nullptr, "none"},
};

// The design's set-up got the lock array, then gave it back: nothing is
// pinned before set-up has succeeded. (The scalable registry asks nothing
// then.)
const DormantCase designDormantCases[] = {
    {"PoolHeadsRefused", true, HostVariant::Full, "true", poolHeadsSite, nullptr},
};

std::string caseName(const ::testing::TestParamInfo<DormantCase> &info) { return info.param.name; }

} // namespace

TEST_P(UnloadDormant, ClosedByItsOnlyUserTheLibraryIsUnloaded) {
    const DormantCase &c = GetParam();
    TestHostClient host{};
    if (c.loadHost) {
        host = loadTestHost(c.variant);
        if (c.refusedSite != nullptr) host.refuseCallsite(c.refusedSite, -1);
    }
    ASSERT_FALSE(libraryLoaded()) << "nothing else in this program may hold the library";
    Library l = openHeapfunnel();
    ASSERT_TRUE(complete(l));
    ASSERT_TRUE(libraryLoaded());
    if (c.registry != nullptr) {
#if defined(_WIN32)
        SetEnvironmentVariableA("HEAPFUNNEL_REGISTRY", c.registry);
#else
        setenv("HEAPFUNNEL_REGISTRY", c.registry, 1);
#endif
    }
    if (c.property != nullptr) {
        fakejni::setProperty("com.zarnel.dbgmalloc", c.property);
        l.activate(fakejni::env());
    }
    void *p = l.allocate(32, site, category);
    ASSERT_NE(p, nullptr);
    if (c.loadHost) {
        EXPECT_FALSE(host.owns(p)) << "the library is active";
        EXPECT_EQ(host.currentStats().liveBlocks, 0) << "a dormant library keeps nothing of the host's";
    }
    l.release(p);

    EXPECT_TRUE(closeLibrary(l.module));
    EXPECT_FALSE(libraryLoaded()) << "a dormant library must unload as it always did";
}

INSTANTIATE_TEST_SUITE_P(Outcomes, UnloadDormant, ::testing::ValuesIn(dormantCases), caseName);
INSTANTIATE_TEST_SUITE_P(DesignSetUp, UnloadDormant, ::testing::ValuesIn(designDormantCases), caseName);
