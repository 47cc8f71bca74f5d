// What tests of the scalable registry need to know of its layout: the call
// sites of its two requests, and pages of the test host's arena that one
// directory maps, so that which requests a record makes can be told in
// advance.
#pragma once

#include "registry.h"
#include "test_host.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace scalable {

constexpr const char *directorySite = "heapfunnel/registry_scalable:directory";
constexpr const char *leafSite = "heapfunnel/registry_scalable:leaf";

constexpr std::size_t pageBytes = std::size_t{1} << heapfunnel::leafShift;
// The addresses that one lowest directory maps: 4096 leaves of 4 KiB.
constexpr std::uintptr_t directorySpan = std::uintptr_t{1}
                                         << (heapfunnel::leafShift + heapfunnel::directoryBits);
constexpr std::size_t arenaBytes = std::size_t{1} << 20; // the test host's

// Offset into the arena of its page `n` (0 to 127), every one of them under
// one lowest directory. The arena is aligned to 8192 only, so it may straddle
// a directory boundary; its larger side holds at least 128 pages.
inline std::size_t arenaPageOffset(std::uintptr_t arenaBase, unsigned n) {
    std::uintptr_t boundary = (arenaBase | (directorySpan - 1)) + 1;
    std::size_t below = static_cast<std::size_t>(boundary - arenaBase);
    std::size_t first = below < arenaBytes / 2 ? below : 0;
    return first + std::size_t{n} * pageBytes;
}

inline bool isDirectoryRequest(const TestHostCall &c) {
    return c.op == TEST_HOST_CALLOC && std::strcmp(c.callsite, directorySite) == 0;
}
inline bool isLeafRequest(const TestHostCall &c) {
    return c.op == TEST_HOST_CALLOC && std::strcmp(c.callsite, leafSite) == 0;
}

} // namespace scalable
