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

// Uses up the registry's current slab, and what its pool holds, with
// entries of synthetic pages from `base` on (seven entries a page, so a
// bitmap each), with the next slab refused, so that the next zone or bitmap
// anyone needs asks the host. Sixteen zones are linked first (by an entry in
// each one's last page, kept), and their pages take bitmaps until one fails:
// that spends the pool's bitmaps, which a busy process may hold many of,
// lost in races to grow a page. If they are all used first, fresh zones
// take seven entries in each of their first 32 pages; when a zone is what
// no longer fits, and bitmaps still may, the last zone's other 32 pages take
// them until one fails too. Returns the address whose record failed, left
// unrecorded; the refusal is spent, and `base` moves past what was used.
inline std::uintptr_t exhaustSlab(const TestHostClient &host, std::uintptr_t &base) {
    auto record = [](std::uintptr_t a) { return heapfunnel::recordAllocation(reinterpret_cast<void *>(a)); };
    constexpr unsigned linkedFirst = 16;
    for (unsigned z = 0; z < linkedFirst; ++z)
        if (!record(base + z * zoneSpan + 63 * pageBytes + 8 * 511)) return 0;
    host.refuseCallsite(slabSite, 1);
    auto fill = [&](std::uintptr_t zone, unsigned from, unsigned to, std::uintptr_t &failed) {
        for (unsigned page = from; page < to; ++page)
            for (unsigned g = 0; g < 7; ++g)
                if (!record(zone + page * pageBytes + 8 * g)) {
                    failed = zone + page * pageBytes + 8 * g;
                    return true;
                }
        return false;
    };
    std::uintptr_t failed = 0;
    for (unsigned z = 0; z < linkedFirst; ++z)
        if (fill(base + z * zoneSpan, 0, 64, failed)) {
            base += linkedFirst * zoneSpan;
            return failed;
        }
    base += linkedFirst * zoneSpan;
    for (std::uintptr_t lastZone = base - zoneSpan;; lastZone = base, base += zoneSpan)
        if (fill(base, 0, 32, failed)) {
            base += zoneSpan;
            if (failed % zoneSpan != 0) return failed;
            // A zone that could not be had: bitmaps may still fit, until the
            // next slab, refused again, would be needed for one.
            host.refuseCallsite(slabSite, 1);
            fill(lastZone, 32, 64, failed);
            return failed;
        }
}

} // namespace scalable
