// Loads a variant of the test host module at run time and resolves its
// control functions, so that only the tests that load it have the module.
#pragma once

#include "test_host.h"

#include <string>
#include <vector>

enum class HostVariant { Full, WithoutFree, WithoutProcessorCount, PlainNamesOnly };

struct TestHostClient {
    TestHostResetFn reset;
    TestHostRefuseNextFn refuseNext;
    TestHostRefuseCallsiteFn refuseCallsite;
    TestHostRefuseRandomlyFn refuseRandomly;
    TestHostSetProcessorCountFn setProcessorCount;
    TestHostReallocInPlaceFn reallocInPlace;
    TestHostPlaceNextFn placeNext;
    TestHostArenaBaseFn arenaBase;
    TestHostCallCountFn callCount;
    TestHostCallAtFn callAt;
    TestHostStatsFn stats;
    TestHostCategoryStatsFn categoryStats;
    TestHostOwnsFn owns;
    TestHostOnReallocReleaseFn onReallocRelease;

    std::vector<TestHostCall> calls() const;
    TestHostStats currentStats() const;
    TestHostCategory category(int32_t c) const;
};

// Loads the variant (once per process) and returns its controls; aborts the
// test program when the module cannot be loaded.
TestHostClient loadTestHost(HostVariant variant = HostVariant::Full);

// True when this platform has the variant (plain names only is a Windows one).
bool hasHostVariant(HostVariant variant);
