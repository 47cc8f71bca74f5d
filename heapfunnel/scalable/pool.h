// Where the scalable registry's zones and bitmaps come from: slabs of
// 256 KiB obtained from the host (category 24), carved in cache lines (zones,
// from a slab's top) and in runs of 4 KiB (from its bottom: bitmaps, a run
// for each thread, and others' blocks), and a pool of those that came back. The pool's lock guards all of it and is
// never held across a call to the host. Memory handed out here is never
// given back to the host, so no lock-free reader ever touches freed memory.
#pragma once

#include "map.h"
#include "slots.h"

#include <atomic>
#include <cstddef>

namespace heapfunnel::zonemap {

// Makes the pool's lock, once; set-up may run again after a failed activation.
void setUpPool();

// A zone with nothing in it, in a new life with a count of 0, to be linked
// under `home`, or null when the host refused a slab or every zone number is
// taken. *link is the value that links it.
Zone *takeZone(AtomicWord *home, Word *link);

// Back to the pool, dead in its life: an unlinked zone (all its slots
// empty), or one that lost the race to be linked. A zone in its last life is
// retired instead: no link value it had can come back.
void returnZone(Zone *zone);

// A zero-filled bitmap in a run of the calling thread's (ownership.h), or
// null when the host refused a slab.
Bitmap *takeBitmap();

// A bitmap that lost its race to be published: nobody saw it.
void returnBitmap(Bitmap *bitmap);

// The calling thread, as it ends, has no run to carve bitmaps from.
void forgetThreadRun();

// A zero-filled block of runBytes, aligned to its size, for a run's others'
// bits (ownership.h), or null when the host refused a slab; and one that
// lost its race to be installed, which nobody saw, back.
void *takeBlock();
void returnBlock(void *block);

// Around fork(): the forking thread holds the pool's lock across the copy.
void holdPool();
void releasePool();

// What the views in registry.h read.
extern std::atomic<std::size_t> slabsObtained;
extern std::atomic<std::size_t> zonesMade;
extern std::atomic<std::size_t> zonesRetired;
extern std::atomic<std::size_t> bitmapsPublished; // counted by whoever publishes one

} // namespace heapfunnel::zonemap
