// What tests of the scalable registry need to know of its layout: the call
// sites of its two requests, and where pages and zones of the test host's
// arena lie, so that which requests a record makes can be told in advance.
#pragma once

#include "registry.h"
#include "test_host.h"
#include "test_host_client.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace scalable {

constexpr const char *slabSite = "heapfunnel/registry_scalable:slab";
constexpr const char *regionSite = "heapfunnel/registry_scalable:region";

constexpr std::size_t pageBytes = std::size_t{1} << heapfunnel::pageShift;
constexpr std::uintptr_t zoneSpan = std::uintptr_t{1} << heapfunnel::zoneShift;
constexpr std::size_t arenaBytes = std::size_t{1} << 20; // the test host's
// Regions exist at 64 bits only: the first record there asks for one.
constexpr std::size_t regionsPerPath = sizeof(void *) == 8 ? 1 : 0;

// Offset into the arena of page `n` (0 to 63) of the arena's first whole
// zone. The arena is aligned to 8192 only, so that zone starts less than
// 256 KiB in; the arena holds three whole zones after it.
inline std::size_t arenaPageOffset(std::uintptr_t arenaBase, unsigned n) {
    std::uintptr_t boundary = (arenaBase + zoneSpan - 1) & ~(zoneSpan - 1);
    return static_cast<std::size_t>(boundary - arenaBase) + std::size_t{n} * pageBytes;
}

inline bool isSlabRequest(const TestHostCall &c) {
    return c.op == TEST_HOST_CALLOC && std::strcmp(c.callsite, slabSite) == 0;
}
inline bool isRegionRequest(const TestHostCall &c) {
    return c.op == TEST_HOST_CALLOC && std::strcmp(c.callsite, regionSite) == 0;
}

// Uses up the registry's current slab with entries of synthetic pages from
// `base` on (seven entries a page, so a bitmap each, in the first 32 pages
// of each zone), with the next slab refused, so that the next zone or bitmap
// anyone needs asks the host. When a zone is what no longer fits, bitmaps
// may still: the last zone's other 32 pages take them until one fails too.
// Returns the address whose record failed, left unrecorded; the refusal is
// spent, and `base` moves past what was used.
inline std::uintptr_t exhaustSlab(const TestHostClient &host, std::uintptr_t &base) {
    auto record = [](std::uintptr_t a) { return heapfunnel::recordAllocation(reinterpret_cast<void *>(a)); };
    host.refuseCallsite(slabSite, 1);
    std::uintptr_t lastZone = 0;
    for (;; base += zoneSpan) {
        for (unsigned page = 0; page < 32; ++page)
            for (unsigned g = 0; g < 7; ++g) {
                std::uintptr_t a = base + page * pageBytes + 8 * g;
                if (record(a)) continue;
                base += zoneSpan;
                if (page != 0 || g != 0 || lastZone == 0) return a;
                host.refuseCallsite(slabSite, 1);
                for (unsigned more = 32; more < 64; ++more)
                    for (unsigned h = 0; h < 7; ++h)
                        if (!record(lastZone + more * pageBytes + 8 * h)) return lastZone + more * pageBytes + 8 * h;
                return 0; // not reached: 32 bitmaps never fit where a zone did not
            }
        lastZone = base;
    }
}

} // namespace scalable
