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
// each one's last page, kept); then the first 32 pages of each zone, those
// sixteen and fresh ones after them, take bitmaps until a record fails.
// When what failed is a zone, bitmaps may still fit (the rest of this
// thread's run, or bitmaps that lost a race to grow a page, which a busy
// process leaves in the pool): with the next slab refused again, the other
// 32 pages of the zones linked so far take them until one fails too. When
// what failed is a bitmap, zones may still fit, and fresh zones are linked
// until one fails too. Returns the address
// whose record failed, left unrecorded, with the refusal spent; 0 if nothing
// failed. `base` moves past what was used.
inline std::uintptr_t exhaustSlab(const TestHostClient &host, std::uintptr_t &base) {
    auto record = [](std::uintptr_t a) { return heapfunnel::recordAllocation(reinterpret_cast<void *>(a)); };
    // The first failing record among seven entries in each of pages [from, to) of `zone`, or 0.
    auto fill = [&](std::uintptr_t zone, unsigned from, unsigned to) -> std::uintptr_t {
        for (unsigned page = from; page < to; ++page)
            for (unsigned g = 0; g < 7; ++g)
                if (!record(zone + page * pageBytes + 8 * g)) return zone + page * pageBytes + 8 * g;
        return 0;
    };
    constexpr unsigned linkedFirst = 16;
    const std::uintptr_t first = base;
    for (unsigned z = 0; z < linkedFirst; ++z)
        if (!record(first + z * zoneSpan + 63 * pageBytes + 8 * 511)) return 0;
    host.refuseCallsite(slabSite, 1);
    for (std::uintptr_t zone = first;; zone += zoneSpan) {
        std::uintptr_t failed = fill(zone, 0, 32);
        if (failed == 0) continue;
        base = zone + zoneSpan;
        if (failed != zone) {
            // No run is left; zones may still fit between the slab's runs and
            // its zones: linked now, an entry each in their last page, kept.
            host.refuseCallsite(slabSite, 1);
            for (unsigned more = 0; more < 16; ++more, base += zoneSpan)
                if (!record(base + 63 * pageBytes + 8 * 511)) {
                    base += zoneSpan;
                    break;
                }
            return failed;
        }
        // The zone itself could not be had.
        host.refuseCallsite(slabSite, 1);
        for (std::uintptr_t linked = first; linked < zone; linked += zoneSpan)
            if (std::uintptr_t bitmap = fill(linked, 32, 63)) return bitmap;
        return 0;
    }
}

} // namespace scalable
