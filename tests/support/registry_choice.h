// The registry a test process runs under: the one HEAPFUNNEL_REGISTRY names,
// as activation chooses it. CTest runs each registry-dependent test once per
// registry with the variable set ("design." and "scalable." tests); a suite
// named Design* or Scalable* is about that registry's own layout and is run
// only under it.
#pragma once

#include "registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The registry HEAPFUNNEL_REGISTRY names, or the build's default. An unknown
// value ends the process: a test must not run under a registry nobody chose.
inline const heapfunnel::Registry &registryUnderTest() {
    const heapfunnel::Registry *registry = heapfunnel::chosenRegistry();
    if (registry == nullptr) {
        std::fprintf(stderr, "HEAPFUNNEL_REGISTRY names no registry\n");
        std::abort();
    }
    return *registry;
}

inline bool underDesignRegistry() { return &registryUnderTest() == &heapfunnel::designRegistry; }

// For code that drives the registry directly, without activation: selects
// the registry under test, as activation would, then sets it up.
inline bool setUpRegistryUnderTest() {
    heapfunnel::activeRegistry = registryUnderTest();
    return heapfunnel::setUpRegistry();
}
