// Named points in the scalable registry's lock-free paths where a test can
// park a thread and let others run, so that each step of the registry's
// correctness argument is forced in a test rather than hoped for in a stress
// run. Compiled in only where HEAPFUNNEL_SCHEDULE_POINTS is defined (a test
// build; the test program defines schedulePointReached); everywhere else a
// point is nothing at all.
#pragma once

namespace heapfunnel {

enum class SchedulePoint {
    // A record has read a link and the page's slot, and is about to pin the
    // zone it found.
    recordLinkRead,
    // A record has taken a zone from the pool for an empty link and has not
    // yet tried to link it.
    recordZoneTaken,
    // A record has pinned the zone and is about to add its entry.
    recordPinned,
    // The general record has read a linked zone's link and is about to read
    // the page's slot: what it finds there, a bitmap above all, may be of the
    // zone's next life under another link by then.
    generalRecordLinkRead,
    // A record has found its link empty and is about to take a zone for it.
    recordLinkEmpty,
    // A lookup has read a zone link and is about to read the page's slot.
    lookupLinkRead,
    // A lookup has found its address in the slot it read and is about to
    // read the link again, to tell whether the slot was that link's life.
    lookupSlotRead,
    // A change of an inline entry (forget, realloc) has read the slot and is
    // about to compare-exchange it.
    inlineChangeRead,
    // A page that ran out of inline room has filled its new bitmap and is
    // about to publish it.
    bitmapFilled,
    // A realloc of a recorded block: the host's call has returned and the
    // entry is about to be put back or dropped.
    reallocReturned,
    // The owner of a bitmap's run has read a word of its own set and is
    // about to store it flipped (a test build splits the one instruction,
    // to model a plain store at its worst).
    ownWordRead,
    // A thread that does not own a run has taken a block for the run's
    // others' bits and is about to install it.
    othersBlockTaken,
    // A thread has found a run whose owner ended and is about to claim it.
    abandonedRunSeen,
    // reclaimIfEmpty has read the link of a zone pushed out of the lately
    // emptied and is about to try to unlink it.
    reclaimLinkRead,
    // The pool found no room for a zone or a bitmap and the host has answered
    // its call for a slab (given or refused); the pool's lock is about to be
    // taken again.
    slabAnswered,
};

#if defined(HEAPFUNNEL_SCHEDULE_POINTS)
// Defined by the test program that drives the points.
void schedulePointReached(SchedulePoint point);
#define HEAPFUNNEL_SCHEDULE_POINT(name) ::heapfunnel::schedulePointReached(::heapfunnel::SchedulePoint::name)
#else
#define HEAPFUNNEL_SCHEDULE_POINT(name) ((void)0)
#endif

} // namespace heapfunnel
