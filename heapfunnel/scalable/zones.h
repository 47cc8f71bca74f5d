// A zone's life in the map: linked under an empty link, pinned by what it
// holds and by threads about to add to it, listed among the lately emptied
// when its count falls to 0, and unlinked and pooled once it is pushed out
// of there still empty.
#pragma once

#include "map.h"
#include "schedule_points.h"

namespace heapfunnel::zonemap {

// Links a zone under the empty `link`, or finds that another thread did.
// False when no zone could be had (the host refused a slab, or every number
// is taken) and none was linked there meanwhile.
bool linkZone(AtomicWord *link);

// The zone under `link` as `seen`, once it is dead: the thread whose
// compare-exchange empties the link puts the zone back in the pool.
void unlinkDeadZone(AtomicWord *link, Word seen);

// Lists `home` among the lately emptied, and reclaims what that pushes out.
void listLatelyEmptied(AtomicWord *home);

// Takes one pin of a zone found through `link` as `seen`; false when the zone
// is dead or in another life (then the caller starts over). A pin taken
// holds the zone linked under `link` in the life `seen` names: lives are
// never given twice, so a zone in that life now was in it all along.
inline bool pinZone(AtomicWord *link, Word seen) {
    Zone *zone = zoneOf(seen);
    Word pins = zone->pins.load(std::memory_order_relaxed);
    do {
        if (lifeOfPins(pins) != lifeOfLink(seen)) return false;
        if (pins & deadZone) {
            unlinkDeadZone(link, seen);
            return false;
        }
    } while (!zone->pins.compare_exchange_weak(pins, pins + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
    return true;
}

// Drops a pin the caller holds. The last one marks the zone waiting in the
// same step, so that a zone at 0 is always either listed or about to be, by
// the thread that took it there.
inline void unpinZone(Zone *zone) {
    // The caller's pin keeps the zone in its life, and so its home.
    AtomicWord *home = zone->home.load(std::memory_order_relaxed);
    Word pins = zone->pins.load(std::memory_order_relaxed);
    Word next;
    do {
        next = pins - 1;
        if ((pins & pinMask) == 1 && (pins & zoneWaiting) == 0) next |= zoneWaiting;
    } while (!zone->pins.compare_exchange_weak(pins, next, std::memory_order_release, std::memory_order_relaxed));
    if (next != pins - 1) listLatelyEmptied(home);
}

// What the views in registry.h read.
extern std::atomic<std::size_t> zonesLinked;

} // namespace heapfunnel::zonemap
