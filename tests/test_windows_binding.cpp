// Binding on Windows: the library finds the virtual machine's entry points in
// jvm.dll by the decorated names a 32-bit Windows virtual machine exports, or
// by plain names when those are missing; and heapfunnel.dll, loaded as a
// Windows program loads it, gives the nine functions by their plain names.
#include "activation.h"
#include "host_entry_points.h"
#include "platform.h"
#include "registry.h"
#include "registry_choice.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

using namespace heapfunnel;

namespace {

constexpr bool thirtyTwoBit = sizeof(void *) == 4;

// Entry points in the record's order.
enum Entry { Allocate, Realloc, Calloc, Free, ProcessorCount, entryCount };
constexpr const char *decoratedNames[entryCount] = {
    "_JVM_RawAllocateInCategory@12", "_JVM_RawReallocInCategory@16", "_JVM_RawCallocInCategory@16",
    "_JVM_RawFree@4",                "_JVM_ActiveProcessorCount@0",
};
constexpr const char *plainNames[entryCount] = {
    "JVM_RawAllocateInCategory", "JVM_RawReallocInCategory", "JVM_RawCallocInCategory",
    "JVM_RawFree",               "JVM_ActiveProcessorCount",
};

platform::Symbol exported(const char *name) {
    return reinterpret_cast<platform::Symbol>(GetProcAddress(GetModuleHandleA("jvm.dll"), name));
}

platform::Symbol bound(Entry e) {
    const HostEntryPoints &h = hostEntryPoints;
    switch (e) {
    case Allocate: return reinterpret_cast<platform::Symbol>(h.rawAllocate);
    case Realloc: return reinterpret_cast<platform::Symbol>(h.rawRealloc);
    case Calloc: return reinterpret_cast<platform::Symbol>(h.rawCalloc);
    case Free: return reinterpret_cast<platform::Symbol>(h.rawFree);
    case ProcessorCount: return reinterpret_cast<platform::Symbol>(h.activeProcessorCount);
    case entryCount: break;
    }
    return nullptr;
}

struct HostCase {
    const char *name;
    HostVariant variant;
    bool decorated;       // entry points exported only as _Name@N
    bool hasFree, hasProcessorCount;
    bool activates;
    std::int32_t stripes; // with 100 processors reported (the design registry's)
};

std::string caseName(const ::testing::TestParamInfo<HostCase> &info) { return info.param.name; }
void PrintTo(const HostCase &c, std::ostream *os) { *os << c.name; }

// 64-bit Windows has no stdcall decoration, so every host there exports plain names.
const HostCase hostCases[] = {
    {"Full", HostVariant::Full, thirtyTwoBit, true, true, true, 256},
    {"WithoutFree", HostVariant::WithoutFree, thirtyTwoBit, false, true, false, 0},
    {"WithoutProcessorCount", HostVariant::WithoutProcessorCount, thirtyTwoBit, true, false, true, 64},
    {"PlainNamesOnly", HostVariant::PlainNamesOnly, false, true, true, true, 256},
};

bool present(const HostCase &c, Entry e) {
    if (e == Free) return c.hasFree;
    if (e == ProcessorCount) return c.hasProcessorCount;
    return true;
}

class HostBinding : public ::testing::TestWithParam<HostCase> {};

// The premise of the binding cases below: each host exports exactly its
// entry points, under one naming only, so that activating with a decorated
// host proves the decorated lookup and with a plain one the fallback.
TEST_P(HostBinding, HostExportsItsEntryPointsUnderOneNamingOnly) {
    const HostCase &c = GetParam();
    loadTestHost(c.variant);
    for (int e = 0; e < entryCount; ++e) {
        bool expected = present(c, static_cast<Entry>(e));
        EXPECT_EQ(exported(decoratedNames[e]) != nullptr, expected && c.decorated) << decoratedNames[e];
        EXPECT_EQ(exported(plainNames[e]) != nullptr, expected && !c.decorated) << plainNames[e];
    }
}

TEST_P(HostBinding, EveryEntryPointIsBoundToTheHostsExportAndActivationFollows) {
    const HostCase &c = GetParam();
    TestHostClient host = activateWith(c.variant, 100);
    const char *const *names = c.decorated ? decoratedNames : plainNames;
    for (int e = 0; e < entryCount; ++e) {
        auto entry = static_cast<Entry>(e);
        EXPECT_EQ(bound(entry), present(c, entry) ? exported(names[e]) : nullptr) << names[e];
    }
    EXPECT_EQ(wrappersServeFromHost(host), c.activates);
    if (c.activates) {
        if (underDesignRegistry()) {
            EXPECT_EQ(registryStripeCount(), c.stripes) << "processor count bound only when exported";
        }
        // The whole recorded family reaches the host through the bound entry points.
        char *text = dbgStrdup("bound", "tests/windows:1", 3);
        void *zeroed = dbgCalloc(4, 4, "tests/windows:2", 3);
        void *grown = dbgRealloc(dbgMalloc(8, "tests/windows:3", 3), 4096, "tests/windows:4", 3);
        EXPECT_TRUE(host.owns(text) && host.owns(zeroed) && host.owns(grown));
        EXPECT_STREQ(text, "bound");
        dbgFree(text);
        dbgFree(zeroed);
        dbgFree(grown);
        EXPECT_EQ(host.category(3).liveBlocks, 0);
        TestHostStats s = host.currentStats();
        EXPECT_EQ(s.foreignFrees, 0);
        EXPECT_EQ(s.doubleFrees, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, HostBinding, ::testing::ValuesIn(hostCases), caseName);

constexpr const char *libraryFunctions[] = {
    "dbgMalloc",    "dbgCalloc",  "dbgRealloc", "dbgStrdup", "dbgFree",
    "dbgRawMalloc", "dbgRawFree", "malloc_OS",  "setInitialisationCompleteForWrappers",
};

TEST(HeapfunnelDll, LoadsAndGivesTheNineFunctionsByPlainNameOnly) {
    HMODULE dll = LoadLibraryA(HEAPFUNNEL_DLL);
    ASSERT_NE(dll, nullptr) << HEAPFUNNEL_DLL << " error " << GetLastError();
    for (const char *name : libraryFunctions) {
        EXPECT_NE(GetProcAddress(dll, name), nullptr) << name;
        // __cdecl: neither the stdcall form nor the C symbol's underscore.
        std::string underscored = std::string("_") + name;
        EXPECT_EQ(GetProcAddress(dll, underscored.c_str()), nullptr) << underscored;
    }
    EXPECT_EQ(GetProcAddress(dll, "dbgMalloc@12"), nullptr);
    EXPECT_EQ(GetProcAddress(dll, "DllMain"), nullptr);
}

// Dormant in a process without a virtual machine: the loaded DLL serves from
// the runtime heap, which this program shares with it (msvcrt.dll).
TEST(HeapfunnelDll, LoadedDllServesDormantCallsThroughItsExports) {
    HMODULE dll = LoadLibraryA(HEAPFUNNEL_DLL);
    ASSERT_NE(dll, nullptr);
    auto function = [&](const char *name) {
        return reinterpret_cast<platform::Symbol>(GetProcAddress(dll, name));
    };
    auto strdupFn = reinterpret_cast<decltype(&dbgStrdup)>(function("dbgStrdup"));
    auto reallocFn = reinterpret_cast<decltype(&dbgRealloc)>(function("dbgRealloc"));
    auto freeFn = reinterpret_cast<decltype(&dbgFree)>(function("dbgFree"));
    ASSERT_TRUE(strdupFn && reallocFn && freeFn);
    char *text = strdupFn("loaded", "tests/windows:9", 1);
    ASSERT_NE(text, nullptr);
    text = static_cast<char *>(reallocFn(text, 1024, "tests/windows:10", 1));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "loaded");
    freeFn(text);
}

} // namespace
