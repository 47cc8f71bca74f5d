// The scalable registry's lock-free paths under forced interleavings: each
// case parks threads at the registry's schedule points (schedule_points.h)
// and runs the other side of a race in between, step by step, so that every
// order the correctness argument depends on happens on every run. A thread
// sanitizer cannot see these: every access involved is atomic.
//
// The map is driven with synthetic addresses (never dereferenced) and the
// test host's blocks where the host must own them. Zones are made to empty,
// be pushed out of the lately emptied and go back to the pool by linking and
// emptying 64 fresh zones after them; the pool gives back the zone that came
// back last, so the next zone a record needs is the one just unlinked.
#include "registry.h"
#include "schedule_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

using schedule::Actor;
using heapfunnel::SchedulePoint;


// A zone that loses the race to be linked goes back to the pool while a
// thread that found it through an older link is about to pin it:
// 1. S, recording through link L1, has read L1 (zone Z) and its slot;
// 2. Z empties, is unlinked and goes back to the pool;
// 3. T, recording through the empty link L2, takes Z and has not linked it;
// 4. S tries to pin Z;
// 5. the main thread links L2 first, so T's compare-exchange fails and Z goes
//    back to the pool;
// 6. R records r1 through the empty link L3, and takes Z again;
// 7. S goes on: whatever its pin did, it must not be taken from R's entry;
// 8. Z is pushed out of the lately emptied: r1 must still be found.
TEST_F(ScalableSchedule, APinOnAZoneBetweenTwoLivesDoesNotOutliveItsReuse) {
    void *e = at(granuleAt(1, 0, 0)), *a1 = at(granuleAt(1, 2, 0));
    void *a2 = at(granuleAt(2, 0, 0)), *a3 = at(granuleAt(2, 1, 0)), *r1 = at(granuleAt(3, 0, 0));
    void *neverRecorded = at(granuleAt(4, 0, 0)), *reuser = at(granuleAt(4, 1, 0));
    ASSERT_TRUE(recordAllocation(e));
    const void *z = registryZoneMapping(e);
    bool sRecorded = false, tRecorded = false;
    Actor s("S", [&] { sRecorded = recordAllocation(a1); });
    ASSERT_TRUE(s.runUntil(SchedulePoint::recordLinkRead));
    emptyAndReclaim(e);
    Actor t("T", [&] { tRecorded = recordAllocation(a2); });
    ASSERT_TRUE(t.runUntil(SchedulePoint::recordZoneTaken));
    // S's pin, on the zone T holds, or on a zone of its own once it starts over.
    s.runUntil(SchedulePoint::recordPinned);
    ASSERT_TRUE(recordAllocation(a3));
    t.finish();
    ASSERT_TRUE(recordAllocation(r1));
    ASSERT_EQ(registryZoneMapping(r1), z) << "R took the zone that T gave back";
    s.finish();
    EXPECT_TRUE(sRecorded);
    EXPECT_TRUE(tRecorded);
    reclaimLatelyEmptied();
    for (void *p : {a1, a2, a3, r1}) EXPECT_TRUE(isRecordedAllocation(p)) << p;
    // Whichever zone went back to the pool last, reused for another link, must
    // bring no entry with it.
    ASSERT_TRUE(recordAllocation(reuser));
    EXPECT_FALSE(isRecordedAllocation(neverRecorded)) << "an entry of another life";
    EXPECT_TRUE(forgetAllocation(reuser));
    for (void *p : {a1, a2, a3, r1}) {
        EXPECT_TRUE(forgetAllocation(p)) << p;
        EXPECT_FALSE(isRecordedAllocation(p)) << p;
    }
    expectOnlyTheLatelyEmptiedLinked();
}

// A pin through an old link value that lands on a zone taken for another link
// and not yet linked there: the pinner's unpin must not list the zone's new
// home among the lately emptied before the zone is there, or the zone, once
// linked and emptied, is never listed again and stays linked for good.
TEST_F(ScalableSchedule, APinOnAZoneNotYetLinkedLeavesNoZoneLinkedForGood) {
    void *e = at(granuleAt(1, 0, 0)), *a1 = at(granuleAt(1, 2, 0)), *a2 = at(granuleAt(2, 0, 0));
    ASSERT_TRUE(recordAllocation(e));
    bool t1Recorded = false, t2Recorded = false;
    Actor t1("T1", [&] { t1Recorded = recordAllocation(a1); });
    ASSERT_TRUE(t1.runUntil(SchedulePoint::recordLinkRead));
    emptyAndReclaim(e);
    Actor t2("T2", [&] { t2Recorded = recordAllocation(a2); });
    ASSERT_TRUE(t2.runUntil(SchedulePoint::recordZoneTaken));
    t1.finish();
    reclaimLatelyEmptied();
    t2.finish();
    EXPECT_TRUE(t1Recorded);
    EXPECT_TRUE(t2Recorded);
    for (void *p : {a1, a2}) {
        EXPECT_TRUE(forgetAllocation(p)) << p;
        EXPECT_FALSE(isRecordedAllocation(p)) << p;
    }
    expectOnlyTheLatelyEmptiedLinked();
}

namespace {

class ScalableScheduleUnlink : public ScalableSchedule, public ::testing::WithParamInterface<SchedulePoint> {};

} // namespace

// A record racing the unlink of the empty zone it found: parked before its
// pin, the zone goes (and the record must start over and land in a zone that
// stays); parked after its pin, the zone must stay, and be unlinked once its
// entry goes.
TEST_P(ScalableScheduleUnlink, ARecordRacingTheUnlinkOfItsZoneIsKept) {
    void *e = at(granuleAt(1, 0, 0)), *a = at(granuleAt(1, 4, 2));
    ASSERT_TRUE(recordAllocation(e));
    const void *zone = registryZoneMapping(e);
    std::vector<void *> fresh = linkFresh();
    ASSERT_TRUE(forgetAllocation(e));
    bool recorded = false;
    Actor r("R", [&] { recorded = recordAllocation(a); });
    ASSERT_TRUE(r.runUntil(GetParam()));
    forgetAll(fresh);
    bool pinned = GetParam() == SchedulePoint::recordPinned;
    EXPECT_EQ(registryZoneMapping(a) == zone, pinned) << "a pinned zone stays, an empty one goes";
    r.finish();
    EXPECT_TRUE(recorded);
    reclaimLatelyEmptied();
    EXPECT_TRUE(isRecordedAllocation(a));
    EXPECT_TRUE(forgetAllocation(a));
    EXPECT_FALSE(isRecordedAllocation(a));
    expectOnlyTheLatelyEmptiedLinked();
}

INSTANTIATE_TEST_SUITE_P(Parked, ScalableScheduleUnlink,
                         ::testing::Values(SchedulePoint::recordLinkRead, SchedulePoint::recordPinned),
                         [](const auto &info) { return std::string(schedule::nameOf(info.param)); });

namespace {

class ScalableScheduleReclaim : public ScalableSchedule, public ::testing::WithParamInterface<bool> {};

} // namespace

// The other side: a zone pushed out of the lately emptied is about to be
// unlinked when a record pins it and adds an entry. It stays, with the entry.
// Without the record, the same parked reclaim unlinks it: so the reclaim the
// case parks is the one for that zone.
TEST_P(ScalableScheduleReclaim, AnUnlinkRacingARecordInItsZoneLeavesTheZone) {
    const bool racing = GetParam();
    void *e = at(granuleAt(1, 0, 0)), *a = at(granuleAt(1, 3, 1));
    ASSERT_TRUE(recordAllocation(e));
    const void *zone = registryZoneMapping(e);
    std::vector<void *> fresh = linkFresh();
    ASSERT_TRUE(forgetAllocation(e));
    forgetAll({fresh.begin(), fresh.end() - 1});
    Actor reclaimer("reclaimer", [&] { EXPECT_TRUE(forgetAllocation(fresh.back())); });
    ASSERT_TRUE(reclaimer.runUntil(SchedulePoint::reclaimLinkRead));
    if (racing) {
        ASSERT_TRUE(recordAllocation(a));
    }
    reclaimer.finish();
    EXPECT_EQ(registryZoneMapping(a), racing ? zone : nullptr);
    if (racing) {
        reclaimLatelyEmptied();
        EXPECT_TRUE(isRecordedAllocation(a));
        EXPECT_TRUE(forgetAllocation(a));
    }
    expectOnlyTheLatelyEmptiedLinked();
}

INSTANTIATE_TEST_SUITE_P(Record, ScalableScheduleReclaim, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "Racing" : "Alone"); });

namespace {

// How a reader asks about an address that is not recorded.
struct Reader {
    const char *name;
    bool (*ask)(void *address); // true when it found the address recorded
};

bool askIsRecorded(void *a) { return isRecordedAllocation(a); }
bool askForget(void *a) { return forgetAllocation(a); }
bool askRealloc(void *a) {
    void *resized = nullptr;
    return reallocRecorded(a, 64, "tests/schedules", 5, &resized);
}

const Reader readers[] = {{"IsRecorded", askIsRecorded}, {"Forget", askForget}, {"Realloc", askRealloc}};

// What the reader's zone becomes after the reader read its link.
enum class Reuse {
    // emptied, unlinked and linked under L2, with an entry at the reader's
    // page and granule: the link the reader read is empty by its second read;
    linkEmptied,
    // the same, and the reader reads L2's entry; then the zone goes back
    // under the reader's own link in a third life: the link holds the same
    // zone again, in another life;
    backInAnotherLife,
    // the same page under L2 grows a bitmap with the reader's granule, and
    // the reader reads it: a bitmap of another life, which the directory
    // must never take for the reader's page.
    bitmapOfAnotherLife,
};

struct ReaderRace {
    Reader reader;
    Reuse reuse;
    const char *name;
};

std::vector<ReaderRace> readerRaces() {
    std::vector<ReaderRace> races;
    for (const Reader &r : readers) {
        races.push_back({r, Reuse::linkEmptied, "LinkEmptied"});
        races.push_back({r, Reuse::backInAnotherLife, "BackInAnotherLife"});
        races.push_back({r, Reuse::bitmapOfAnotherLife, "BitmapOfAnotherLife"});
    }
    return races;
}

std::ostream &operator<<(std::ostream &out, const ReaderRace &c) { return out << c.reader.name << c.name; }

class ScalableScheduleReader : public ScalableSchedule, public ::testing::WithParamInterface<ReaderRace> {};

} // namespace

// A lookup of a runtime-heap block reads its zone's link; before it reads the
// page's slot, the zone empties, is unlinked and is reused for another
// 256 KiB whose entry sits at the very page and granule the reader asks
// for. The reader must see that the slot it read was not of the life it
// read the link in, whatever the link holds by then: the address is not
// recorded, nothing is forgotten, the host is asked nothing, and the
// directory notes nothing for the reader's page.
TEST_P(ScalableScheduleReader, ALookupRacingTheReuseOfItsZoneFindsNothing) {
    const ReaderRace &c = GetParam();
    void *e = at(granuleAt(1, 0, 0)), *never = at(granuleAt(1, 5, 9)), *reused = at(granuleAt(2, 5, 9));
    ASSERT_TRUE(recordAllocation(e));
    const void *zone = registryZoneMapping(e);
    bool found = true;
    Actor reader("reader", [&] { found = c.reader.ask(never); });
    ASSERT_TRUE(reader.runUntil(SchedulePoint::lookupLinkRead));
    emptyAndReclaim(e);
    std::size_t linkedBefore = registryZonesLinked();
    ASSERT_TRUE(recordAllocation(reused));
    ASSERT_EQ(registryZonesLinked(), linkedBefore + 1);
    ASSERT_EQ(registryZoneMapping(reused), zone) << "the reader's zone, reused";
    std::vector<void *> neighbours;
    void *back = nullptr;
    if (c.reuse == Reuse::bitmapOfAnotherLife) {
        for (unsigned g = 10; g < 16; ++g) neighbours.push_back(at(granuleAt(2, 5, g)));
        for (void *n : neighbours) ASSERT_TRUE(recordAllocation(n));
        ASSERT_EQ(registryBitmapCount(), 1u) << "the page under L2 grew a bitmap";
    }
    if (c.reuse != Reuse::linkEmptied) {
        ASSERT_TRUE(reader.runUntil(SchedulePoint::lookupSlotRead)) << "the reader found L2's entry";
    }
    if (c.reuse == Reuse::backInAnotherLife) {
        emptyAndReclaim(reused);
        back = at(granuleAt(1, 0, 1));
        ASSERT_TRUE(recordAllocation(back));
        ASSERT_EQ(registryZoneMapping(back), zone) << "the reader's zone, back under its link";
    }
    std::size_t calls = host.callCount();
    reader.finish();
    EXPECT_FALSE(found);
    EXPECT_EQ(host.callCount(), calls);
    EXPECT_FALSE(isRecordedAllocation(never)) << "the directory took another life's bitmap";
    EXPECT_FALSE(isRecordedAllocation(at(granuleAt(1, 5, 10))));
    if (c.reuse != Reuse::backInAnotherLife) {
        EXPECT_TRUE(isRecordedAllocation(reused));
        EXPECT_TRUE(forgetAllocation(reused));
    }
    for (void *n : neighbours) EXPECT_TRUE(forgetAllocation(n));
    if (back != nullptr) {
        EXPECT_TRUE(forgetAllocation(back));
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, ScalableScheduleReader, ::testing::ValuesIn(readerRaces()),
                         [](const auto &info) { return std::string(info.param.reader.name) + info.param.name; });

namespace {

// A page with six inline entries (granules 0 to 5), and a race between a
// change of one of them and the page's growth to a bitmap.
struct InlineRace {
    const char *name;
    SchedulePoint parked;   // where the actor waits
    bool actorForgets;      // the actor forgets granule 2 (else records granule 6)
    unsigned othersRecord;  // the main thread then records granules 6.. (this many)
    bool othersForget2;     // the main thread forgets granule 2
    std::size_t bitmaps;    // the page has after both
};

std::ostream &operator<<(std::ostream &out, const InlineRace &c) { return out << c.name; }

const InlineRace inlineRaces[] = {
    // The forget read the inline slot; the page grows a bitmap with granule
    // 2 in it; the forget must then clear granule 2's bit.
    {"ForgetAgainstGrowth", SchedulePoint::inlineChangeRead, true, 1, false, 1},
    // The growth filled its bitmap from six entries; one of them is
    // forgotten before it publishes; the bitmap must not bring it back.
    {"GrowthAgainstForget", SchedulePoint::bitmapFilled, false, 0, true, 0},
    // Two growths at once: one bitmap is published, the other goes back, and
    // both new entries are in the one published.
    {"GrowthAgainstGrowth", SchedulePoint::bitmapFilled, false, 1, false, 1},
};

class ScalableScheduleInline : public ScalableSchedule, public ::testing::WithParamInterface<InlineRace> {};

} // namespace

TEST_P(ScalableScheduleInline, EveryEntryIsWhereItsLastChangePutIt) {
    const InlineRace &c = GetParam();
    auto granule = [](unsigned g) { return at(granuleAt(1, 3, g)); };
    for (unsigned g = 0; g < inlineCapacity; ++g) ASSERT_TRUE(recordAllocation(granule(g)));
    bool done = false;
    Actor actor("actor", [&] { done = c.actorForgets ? forgetAllocation(granule(2)) : recordAllocation(granule(6)); });
    ASSERT_TRUE(actor.runUntil(c.parked));
    for (unsigned i = 0; i < c.othersRecord; ++i) ASSERT_TRUE(recordAllocation(granule(c.actorForgets ? 6 : 7 + i)));
    if (c.othersForget2) {
        ASSERT_TRUE(forgetAllocation(granule(2)));
    }
    actor.finish();
    EXPECT_TRUE(done);
    EXPECT_EQ(registryBitmapCount(), c.bitmaps);
    unsigned last = c.actorForgets ? 6 : 6 + c.othersRecord;
    for (unsigned g = 0; g <= last; ++g) {
        bool gone = g == 2 && (c.actorForgets || c.othersForget2);
        EXPECT_EQ(isRecordedAllocation(granule(g)), !gone) << "granule " << g;
        if (!gone) {
            EXPECT_TRUE(forgetAllocation(granule(g))) << "granule " << g;
        }
    }
    for (unsigned g = 0; g < granulesPerPage; ++g) {
        ASSERT_FALSE(isRecordedAllocation(granule(g))) << "granule " << g;
    }
}

INSTANTIATE_TEST_SUITE_P(Races, ScalableScheduleInline, ::testing::ValuesIn(inlineRaces),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

struct HeldRace {
    const char *name;
    unsigned neighbours;    // other entries in the page first: 0 inline, 7 a bitmap
    unsigned fillWhileHeld; // entries the page takes while the realloc is in the host
    std::size_t bitmaps;    // the page has once the realloc is done
};

std::ostream &operator<<(std::ostream &out, const HeldRace &c) { return out << c.name; }

const HeldRace heldRaces[] = {
    {"Inline", 0, 0, 0},
    {"InlineWhileThePageGrowsABitmap", 0, 6, 1},
    {"InABitmap", 7, 0, 1},
};

class ScalableScheduleHeld : public ScalableSchedule, public ::testing::WithParamInterface<HeldRace> {};

} // namespace

// A realloc of a recorded block that the host moved: once the host has
// released the old block, it hands the same address out again and another
// thread records it, before the realloc puts its held entry back or drops
// it. The new record must stand, once, whatever the page became meanwhile.
TEST_P(ScalableScheduleHeld, ARecordAtTheReleasedAddressOutlivesTheHeldEntry) {
    const HeldRace &c = GetParam();
    void *p = hostBlock(7, 3, 64);
    ASSERT_TRUE(recordAllocation(p));
    std::vector<void *> others;
    for (unsigned i = 0; i < c.neighbours; ++i) others.push_back(hostBlock(7, 20 + i));
    for (void *n : others) ASSERT_TRUE(recordAllocation(n));
    host.reallocInPlace(0);
    void *resized = nullptr;
    bool wasRecorded = false;
    Actor actor("realloc", [&] { wasRecorded = reallocRecorded(p, 4096, blockSite, blockCategory, &resized); });
    ASSERT_TRUE(actor.runUntil(SchedulePoint::reallocReturned));
    ASSERT_NE(resized, nullptr);
    ASSERT_NE(resized, p);
    EXPECT_FALSE(isRecordedAllocation(p)) << "released by the host";
    void *again = hostBlock(7, 3, 64);
    ASSERT_EQ(again, p);
    ASSERT_TRUE(recordAllocation(again));
    for (unsigned i = 0; i < c.fillWhileHeld; ++i) {
        others.push_back(hostBlock(7, 40 + i));
        ASSERT_TRUE(recordAllocation(others.back()));
    }
    actor.finish();
    EXPECT_TRUE(wasRecorded);
    EXPECT_EQ(registryBitmapCount(), c.bitmaps);
    EXPECT_TRUE(isRecordedAllocation(p)) << "the new record";
    EXPECT_TRUE(forgetAllocation(p));
    EXPECT_FALSE(isRecordedAllocation(p)) << "one entry only";
    for (void *n : others) {
        EXPECT_TRUE(forgetAllocation(n));
        hostEntryPoints.rawFree(n);
    }
    hostEntryPoints.rawFree(p);
    hostEntryPoints.rawFree(resized);
}

INSTANTIATE_TEST_SUITE_P(Pages, ScalableScheduleHeld, ::testing::ValuesIn(heldRaces),
                         [](const auto &info) { return std::string(info.param.name); });

// Two records race to link one empty link: the loser's zone goes back to the
// pool and is the next one any link takes (no third zone is carved); the
// loser's entry lands in the winner's zone.
TEST_F(ScalableSchedule, TheLoserOfARaceToLinkRecordsInTheWinnersZone) {
    void *loser = at(granuleAt(1, 0, 0)), *winner = at(granuleAt(1, 1, 0)), *next = at(granuleAt(2, 0, 0));
    bool recorded = false;
    Actor actor("loser", [&] { recorded = recordAllocation(loser); });
    ASSERT_TRUE(actor.runUntil(SchedulePoint::recordZoneTaken));
    ASSERT_TRUE(recordAllocation(winner));
    actor.finish();
    EXPECT_TRUE(recorded);
    EXPECT_EQ(registryZonesLinked(), 1u);
    EXPECT_EQ(registryZoneMapping(loser), registryZoneMapping(winner));
    EXPECT_EQ(registryZonesMade(), 2u) << "the loser's and the winner's";
    ASSERT_TRUE(recordAllocation(next));
    EXPECT_EQ(registryZonesLinked(), 2u);
    EXPECT_EQ(registryZonesMade(), 2u) << "the next zone taken was not the loser's";
    for (void *p : {loser, winner, next}) {
        EXPECT_TRUE(isRecordedAllocation(p)) << p;
        EXPECT_TRUE(forgetAllocation(p)) << p;
    }
    expectOnlyTheLatelyEmptiedLinked();
}

// The general record finds a bitmap in a slot read after its zone went on to
// another life: the link read again tells it so.
// 1. Page p under link L1 (zone Z) holds six inline entries, so a record of
//    a1 there passes the first look and goes the general way; there it has
//    read L1 = (Z, its life) and is about to read p's slot;
// 2. the six are forgotten, and Z empties, is unlinked and goes back to the
//    pool;
// 3. Z is taken for L2, where page p grows a bitmap;
// 4. the record reads p's slot: L2's bitmap. It must not set a1's bit there
//    (a1 would be unrecorded, and `mirror`, at a1's page and granule under L2
//    and never recorded, would read as recorded), and must record a1 under
//    L1 once more linked.
TEST_F(ScalableSchedule, AGeneralRecordFindingABitmapOfItsZonesNextLifeRecordsUnderItsOwnLink) {
    constexpr unsigned page = 5, granule = 9;
    void *a1 = at(granuleAt(1, page, granule)), *mirror = at(granuleAt(2, page, granule));
    std::vector<void *> inlines, grown;
    for (unsigned g = 0; g < inlineCapacity; ++g) inlines.push_back(at(granuleAt(1, page, g)));
    for (unsigned g = 10; g < 10 + inlineCapacity + 1; ++g) grown.push_back(at(granuleAt(2, page, g)));
    for (void *p : inlines) ASSERT_TRUE(recordAllocation(p));
    const void *z = registryZoneMapping(a1);
    bool recorded = false;
    Actor s("S", [&] { recorded = recordAllocation(a1); });
    ASSERT_TRUE(s.runUntil(SchedulePoint::generalRecordLinkRead)) << "the record went the general way";
    forgetAll({inlines.begin(), inlines.end() - 1});
    emptyAndReclaim(inlines.back());
    ASSERT_EQ(registryZoneMapping(a1), nullptr) << "L1 unlinked";
    for (void *p : grown) ASSERT_TRUE(recordAllocation(p));
    ASSERT_EQ(registryZoneMapping(mirror), z) << "Z, reused under L2";
    ASSERT_EQ(registryBitmapCount(), 1u) << "page p under L2 grew a bitmap";
    s.finish();
    EXPECT_TRUE(recorded);
    EXPECT_FALSE(isRecordedAllocation(mirror)) << "a1's bit set in L2's bitmap";
    const void *own = registryZoneMapping(a1);
    EXPECT_NE(own, nullptr) << "a1 recorded under no link of its own";
    EXPECT_NE(own, z);
    EXPECT_TRUE(isRecordedAllocation(a1));
    EXPECT_TRUE(forgetAllocation(a1));
    EXPECT_FALSE(isRecordedAllocation(a1));
    for (void *p : grown) {
        EXPECT_TRUE(isRecordedAllocation(p)) << p;
        EXPECT_TRUE(forgetAllocation(p)) << p;
    }
    EXPECT_FALSE(isRecordedAllocation(mirror));
}
