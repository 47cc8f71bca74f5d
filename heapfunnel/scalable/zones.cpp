#include "zones.h"

#include "pool.h"

namespace heapfunnel::zonemap {

std::atomic<std::size_t> zonesLinked{0};

namespace {

// Zones that emptied lately, as the links they hang from; a zone is
// unlinked only once it is pushed out of here still empty. So a zone whose
// one block comes and goes over and over stays linked, and the zones kept
// empty number this many at most. Regions are never given back, so a link
// here always points into live memory; what it holds by the time it is
// pushed out is read afresh.
std::atomic<AtomicWord *> lateEmpty[lateEmptyZones];
std::atomic<std::size_t> lateEmptyNext{0};

// Unlinks the zone under `link` if it is empty now; if it is not, it no
// longer waits, and is listed again when it next empties. A zone in another
// life than the one linked there is left alone: its own listing handles it.
void reclaimIfEmpty(AtomicWord *link) {
    Word seen = link->load(std::memory_order_acquire);
    if (!isLinked(seen)) return;
    Zone *zone = zoneOf(seen);
    HEAPFUNNEL_SCHEDULE_POINT(reclaimLinkRead);
    Word pins = zone->pins.load(std::memory_order_relaxed);
    for (;;) {
        if (lifeOfPins(pins) != lifeOfLink(seen) || (pins & deadZone) != 0) return;
        bool empty = (pins & pinMask) == 0;
        Word next = empty ? pins | deadZone : pins & ~zoneWaiting;
        if (zone->pins.compare_exchange_weak(pins, next, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
    }
    // Dead, and no pin can be taken any more: whoever unlinks it pools it.
    if ((pins & pinMask) == 0) unlinkDeadZone(link, seen);
}

} // namespace

void unlinkDeadZone(AtomicWord *link, Word seen) {
    if (link->compare_exchange_strong(seen, 0, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        zonesLinked.fetch_sub(1, std::memory_order_relaxed);
        returnZone(zoneOf(seen));
    }
}

void listLatelyEmptied(AtomicWord *home) {
    std::size_t at = lateEmptyNext.fetch_add(1, std::memory_order_relaxed) % lateEmptyZones;
    if (AtomicWord *out = lateEmpty[at].exchange(home, std::memory_order_acq_rel)) reclaimIfEmpty(out);
}

bool linkZone(AtomicWord *link) {
    HEAPFUNNEL_SCHEDULE_POINT(recordLinkEmpty);
    Word linked;
    Zone *fresh = takeZone(link, &linked);
    // None to be had (the last number taken, or the host refused a slab): a
    // zone that another thread linked here meanwhile serves as well.
    if (fresh == nullptr) return isLinked(link->load(std::memory_order_acquire));
    HEAPFUNNEL_SCHEDULE_POINT(recordZoneTaken);
    Word empty = 0;
    if (link->compare_exchange_strong(empty, linked, std::memory_order_acq_rel, std::memory_order_relaxed))
        zonesLinked.fetch_add(1, std::memory_order_relaxed);
    else
        returnZone(fresh);
    return true;
}

} // namespace heapfunnel::zonemap
