// Who writes which bits of a page's bitmap (scalable/ownership.h), forced:
// the owner of a bitmap's run flips its own set with a plain store, every
// other thread flips the run's others' block atomically, and the others'
// block is made, raced for and refused at the moments the argument names.
// Each case parks threads at the registry's schedule points where a race
// matters, and checks through the read-only views which thread owns a
// page's run and whether the run has its others' block, so that each case
// takes the way it names.
//
// Addresses are synthetic (never dereferenced) or the test host's arena where
// the host must own a block. A page grows its bitmap at its seventh
// granule, in a run of the recording thread's, and the directory knows it
// from then on.
#include "host_entry_points.h"
#include "platform.h"
#include "registry.h"
#include "scalable_fixture.h"
#include "scalable_layout.h"
#include "live_thread.h"
#include "schedule.h"

#include <gtest/gtest.h>

#include <bitset>
#include <memory>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using heapfunnel::SchedulePoint;
using schedule::Actor;

namespace {

using Granules = std::bitset<granulesPerPage>;

std::uintptr_t self() { return heapfunnel::platform::threadPointer(); }

// Runs `work` on a thread of its own, to its end, and the thread ends.
template <class Work> void onAThreadThatEnds(Work work) { std::thread(work).join(); }

class ScalableOwnership : public ScalableRegistry {
protected:
    // Runs `work` on a thread of its own, which then stays alive, owning the
    // runs it made, until the case ends: a thread that ends hands its runs
    // on, and the next thread to change one of their bits takes them over.
    template <class Work> void onAnotherThread(Work work) { owners.push_back(std::make_unique<LiveThread>(work)); }
    std::vector<std::unique_ptr<LiveThread>> owners;

    static void *granule(std::uintptr_t page, unsigned g) { return at(page + 8 * std::uintptr_t{g}); }

    // Records granules 0 to 6 of `page`: the seventh grows its bitmap, in a
    // run of the calling thread's.
    static void grow(std::uintptr_t page, Granules &expected) {
        for (unsigned g = 0; g <= inlineCapacity; ++g) {
            EXPECT_TRUE(recordAllocation(granule(page, g))) << "granule " << g;
            expected.set(g);
        }
    }

    // Every granule of the page reads as `expected`; then each recorded one
    // is forgotten once, and the page reads empty.
    static void expectAndEmpty(std::uintptr_t page, const Granules &expected) {
        for (unsigned g = 0; g < granulesPerPage; ++g)
            EXPECT_EQ(isRecordedAllocation(granule(page, g)), expected[g]) << "granule " << g;
        for (unsigned g = 0; g < granulesPerPage; ++g) {
            if (expected[g]) {
                EXPECT_TRUE(forgetAllocation(granule(page, g))) << "granule " << g;
            }
        }
        for (unsigned g = 0; g < granulesPerPage; ++g)
            EXPECT_FALSE(isRecordedAllocation(granule(page, g))) << "granule " << g;
    }
};

// The owner's flip in the middle: granule 7 recorded, or granule 3 forgotten.
struct OwnerFlip {
    const char *name;
    bool forgets;
};

std::ostream &operator<<(std::ostream &out, const OwnerFlip &c) { return out << c.name; }

const OwnerFlip ownerFlips[] = {{"OwnerRecords", false}, {"OwnerForgets", true}};

class ScalableOwnershipOwnerStore : public ScalableOwnership, public ::testing::WithParamInterface<OwnerFlip> {};

} // namespace

// The owner has loaded a word of its own set and not stored it yet when
// another thread records and forgets granules of the same word, the others'
// way, making the run's others' block for it. The owner's store, of the
// word as it loaded it, must lose neither of the other's flips: they are in
// a word of their own.
TEST_P(ScalableOwnershipOwnerStore, TheOwnersStoreKeepsAnotherThreadsFlipsOfTheSameWord) {
    const OwnerFlip &c = GetParam();
    const std::uintptr_t page = granuleAt(1, 0, 0);
    const unsigned ownersGranule = c.forgets ? 3 : 7;
    Granules expected;
    std::uintptr_t owner = 0;
    bool flipped = false;
    Actor o("owner", [&] {
        owner = self();
        grow(page, expected);
        flipped = c.forgets ? forgetAllocation(granule(page, 3)) : recordAllocation(granule(page, 7));
    });
    ASSERT_TRUE(o.runUntil(SchedulePoint::ownWordRead));
    ASSERT_EQ(registryBitmapCount(), 1u);
    ASSERT_EQ(registryBitmapOwner(granule(page, 0)), owner);
    ASSERT_NE(owner, self());
    ASSERT_FALSE(registryBitmapRunHasOthers(granule(page, 0)));
    EXPECT_EQ(isRecordedAllocation(granule(page, ownersGranule)), c.forgets) << "stored before its point";

    // The others' way: a granule of its own recorded, one of the owner's
    // forgotten (handed over), both in the owner's word.
    ASSERT_TRUE(recordAllocation(granule(page, 8)));
    ASSERT_TRUE(forgetAllocation(granule(page, 5)));
    EXPECT_TRUE(registryBitmapRunHasOthers(granule(page, 0)));
    expected.set(8);
    expected.reset(5);

    o.finish();
    EXPECT_TRUE(flipped);
    expected.set(ownersGranule, !c.forgets);
    expectAndEmpty(page, expected);
}

INSTANTIATE_TEST_SUITE_P(Flips, ScalableOwnershipOwnerStore, ::testing::ValuesIn(ownerFlips),
                         [](const auto &info) { return std::string(info.param.name); });

// Two threads that do not own a run make its others' block at once: N1 has
// taken a block and not installed it when N2 makes one and flips two bits in
// it. N1 must flip in N2's block, so both threads' flips read, and give its
// own back: once nothing else is left to carve and the host refuses every
// slab, a later others' block of another run still comes without asking.
TEST_F(ScalableOwnership, TwoThreadsMakingOneOthersBlockFlipInTheWinnersAndTheLosersGoesBack) {
    const std::uintptr_t page = granuleAt(1, 0, 0);
    Granules expected;
    grow(page, expected);
    ASSERT_EQ(registryBitmapOwner(granule(page, 0)), self());
    bool n1Recorded = false, n2Recorded = false, n2Forgot = false;
    Actor n1("N1", [&] { n1Recorded = recordAllocation(granule(page, 8)); });
    ASSERT_TRUE(n1.runUntil(SchedulePoint::othersBlockTaken));
    ASSERT_FALSE(registryBitmapRunHasOthers(granule(page, 0)));
    Actor n2("N2", [&] {
        n2Recorded = recordAllocation(granule(page, 9));
        n2Forgot = forgetAllocation(granule(page, 2));
    });
    n2.finish();
    EXPECT_TRUE(n2Recorded);
    EXPECT_TRUE(n2Forgot);
    EXPECT_TRUE(registryBitmapRunHasOthers(granule(page, 0)));
    expected.set(9);
    expected.reset(2);

    // Nothing left but what N1 holds.
    const std::uintptr_t exhaustedFrom = exhaustBase;
    ASSERT_NE(exhaustSlab(), 0u);
    host.refuseCallsite(scalable::slabSite, -1);
    const std::size_t calls = host.callCount(), slabs = registrySlabCount();
    n1.finish();
    EXPECT_TRUE(n1Recorded);
    expected.set(8);
    for (unsigned g = 0; g < 16; ++g)
        EXPECT_EQ(isRecordedAllocation(granule(page, g)), expected[g]) << "granule " << g;

    // A page that grew its bitmap while the slab was used up, in a run of
    // this thread's with no others' block yet.
    std::uintptr_t other = 0;
    for (std::uintptr_t zone = exhaustedFrom; zone < exhaustBase && other == 0; zone += zoneSpan)
        for (unsigned p = 0; p < slotsPerZone && other == 0; ++p) {
            void *a = at(zone + p * pageBytes);
            if (registryBitmapOwner(a) == self() && !registryBitmapRunHasOthers(a)) other = zone + p * pageBytes;
        }
    ASSERT_NE(other, 0u) << "no run of this thread's without an others' block";
    bool otherRecorded = false;
    onAnotherThread([&] { otherRecorded = recordAllocation(granule(other, 100)); });
    EXPECT_TRUE(otherRecorded) << "the loser's block did not go back to the pool";
    EXPECT_TRUE(registryBitmapRunHasOthers(granule(other, 0)));
    EXPECT_EQ(host.callCount(), calls) << "the host was asked";
    EXPECT_EQ(registrySlabCount(), slabs);
    EXPECT_TRUE(isRecordedAllocation(granule(other, 100)));
    EXPECT_TRUE(forgetAllocation(granule(other, 100)));
    expectAndEmpty(page, expected);
}

namespace {

struct HeldGrowth {
    const char *name;
    bool refusedAtGrowth; // the host refuses the slab the growing record's others' block needs
};

std::ostream &operator<<(std::ostream &out, const HeldGrowth &c) { return out << c.name; }

const HeldGrowth heldGrowths[] = {{"OthersBlockMadeAtGrowth", false}, {"OthersBlockRefusedAtGrowth", true}};

class ScalableOwnershipHeldGrowth : public ScalableOwnership, public ::testing::WithParamInterface<HeldGrowth> {};

} // namespace

// Thread A reallocs the inline entry of p, which the host keeps in place;
// while A's call is in the host, p's page fills up on this thread, so its
// bitmap is in a run of this thread's, and A does not own it. Growing with
// a held entry makes the run's others' block first, so that A puts p's bit
// back with no memory at all (the host refuses everything by then); when
// the host refuses that block, the growing record is refused instead, the
// page stays inline, and p's entry comes back there. Either way p then
// reads recorded and one forget ends it.
TEST_P(ScalableOwnershipHeldGrowth, AHeldEntryComesBackOnAPageThatGrewOnAnotherThread) {
    const HeldGrowth &c = GetParam();
    void *p = hostBlock(7, 3, 64);
    ASSERT_TRUE(recordAllocation(p));
    const std::uintptr_t page = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{pageBytes - 1};
    // A run of this thread's, then the slab used up on another thread, so
    // that this run keeps its room while no block can be carved.
    const std::uintptr_t scratch = granuleAt(2, 0, 0), probe = granuleAt(2, 1, 0);
    Granules scratchExpected, probeExpected;
    grow(scratch, scratchExpected);
    onAnotherThread([&] { EXPECT_NE(exhaustSlab(), 0u); });
    host.refuseCallsite(scalable::slabSite, -1);
    for (unsigned g = 0; g <= inlineCapacity; ++g)
        if (recordAllocation(granule(probe, g))) probeExpected.set(g);
    if (probeExpected.count() != inlineCapacity + 1)
        GTEST_SKIP() << "the exhausting thread took this thread's entry for its run";
    ASSERT_EQ(registryBitmapOwner(granule(probe, 0)), self());
    host.refuseCallsite(scalable::slabSite, c.refusedAtGrowth ? -1 : 0);

    host.reallocInPlace(1);
    void *resized = at(1);
    bool wasRecorded = false;
    Actor a("realloc", [&] { wasRecorded = reallocRecorded(p, 32, blockSite, blockCategory, &resized); });
    ASSERT_TRUE(a.runUntil(SchedulePoint::reallocReturned));
    ASSERT_EQ(resized, p) << "kept in place";
    EXPECT_FALSE(isRecordedAllocation(p)) << "held, not recorded";

    // Five entries beside the held one fill the slot; the next grows it.
    Granules expected;
    for (unsigned g = 10; g < 15; ++g) {
        ASSERT_TRUE(recordAllocation(granule(page, g)));
        expected.set(g);
    }
    const std::size_t bitmaps = registryBitmapCount(), before = host.callCount();
    const bool grew = recordAllocation(granule(page, 15));
    EXPECT_EQ(grew, !c.refusedAtGrowth);
    EXPECT_EQ(isRecordedAllocation(granule(page, 15)), grew);
    EXPECT_EQ(registryBitmapCount(), bitmaps + (grew ? 1 : 0));
    std::vector<TestHostCall> asked = requestsSince(before);
    EXPECT_EQ(asked.size(), 1u) << "the slab for the others' block";
    for (const TestHostCall &call : asked) {
        EXPECT_TRUE(scalable::isSlabRequest(call));
        EXPECT_EQ(call.result != nullptr, grew);
    }
    if (grew) {
        expected.set(15);
        EXPECT_EQ(registryBitmapOwner(p), self());
        EXPECT_TRUE(registryBitmapRunHasOthers(p)) << "made at growth, for the held entry";
    } else {
        EXPECT_EQ(registryBitmapOwner(p), 0u) << "the page stays inline";
    }

    // From here on the host refuses: putting the entry back needs nothing.
    host.refuseCallsite(scalable::slabSite, -1);
    const std::size_t calls = host.callCount();
    a.finish();
    EXPECT_TRUE(wasRecorded);
    EXPECT_EQ(resized, p);
    EXPECT_EQ(host.callCount(), calls) << "putting the entry back asked the host";
    expected.set(3);
    expectAndEmpty(page, expected);
    EXPECT_FALSE(forgetAllocation(p)) << "one entry only";
    expectAndEmpty(scratch, scratchExpected);
    expectAndEmpty(probe, probeExpected);
    hostEntryPoints.rawFree(p);
}

INSTANTIATE_TEST_SUITE_P(Growths, ScalableOwnershipHeldGrowth, ::testing::ValuesIn(heldGrowths),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

struct SecondRecord {
    const char *name;
    bool firstByOwner, secondByOwner; // else on a thread that does not own the page's run
};

std::ostream &operator<<(std::ostream &out, const SecondRecord &c) { return out << c.name; }

const SecondRecord secondRecords[] = {
    {"OwnersPath", true, true},
    {"OthersPath", false, false},
    // The second reads the first in the owner's set, from the others' way.
    {"OwnerThenOther", true, false},
};

class ScalableOwnershipSecondRecord : public ScalableOwnership, public ::testing::WithParamInterface<SecondRecord> {};

} // namespace

// A second record of a recorded address changes nothing, whichever way each
// record takes: the address reads recorded, one forget ends it, and a
// second forget finds nothing, on either way.
TEST_P(ScalableOwnershipSecondRecord, StaysOneEntry) {
    const SecondRecord &c = GetParam();
    const std::uintptr_t page = granuleAt(1, 0, 0);
    Granules expected;
    grow(page, expected);
    ASSERT_EQ(registryBitmapOwner(granule(page, 0)), self());
    void *a = granule(page, 20);
    auto by = [](bool owner, auto work) {
        if (owner)
            work();
        else
            onAThreadThatEnds(work);
    };
    bool first = false, second = false, forgot = false, forgotAgain = true, forgotElsewhere = true;
    by(c.firstByOwner, [&] { first = recordAllocation(a); });
    by(c.secondByOwner, [&] { second = recordAllocation(a); });
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(isRecordedAllocation(a));
    EXPECT_EQ(registryBitmapRunHasOthers(a), !c.firstByOwner) << "made by the first flip the others' way";
    by(c.secondByOwner, [&] {
        forgot = forgetAllocation(a);
        forgotAgain = forgetAllocation(a);
    });
    by(!c.secondByOwner, [&] { forgotElsewhere = forgetAllocation(a); });
    EXPECT_TRUE(forgot);
    EXPECT_FALSE(forgotAgain);
    EXPECT_FALSE(forgotElsewhere);
    expectAndEmpty(page, expected);
}

INSTANTIATE_TEST_SUITE_P(Ways, ScalableOwnershipSecondRecord, ::testing::ValuesIn(secondRecords),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

struct OthersRefusal {
    const char *name;
    bool realloc; // else a record
};

std::ostream &operator<<(std::ostream &out, const OthersRefusal &c) { return out << c.name; }

const OthersRefusal othersRefusals[] = {{"RecordIsRefused", false}, {"ReallocFailsWithTheBlockAsItWas", true}};

class ScalableOwnershipRefusal : public ScalableOwnership, public ::testing::WithParamInterface<OthersRefusal> {};

} // namespace

// A page whose bitmap is in another thread's run, with no others' block yet,
// nothing left to carve one from, and the host refusing the slab: a record
// there is refused with nothing recorded; a realloc of a block there fails
// with the block as it was (still recorded, still the host's, the host's
// realloc never called). The host's slab request is all that is asked; once
// the host grants, the same call succeeds.
TEST_P(ScalableOwnershipRefusal, TheOthersWayRefusedChangesNothing) {
    const OthersRefusal &c = GetParam();
    void *p = hostBlock(9, 3, 64);
    ASSERT_TRUE(recordAllocation(p));
    const std::uintptr_t page = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{pageBytes - 1};
    Granules expected;
    expected.set(3);
    std::uintptr_t owner = 0;
    onAnotherThread([&] {
        owner = self();
        for (unsigned g = 10; g < 16; ++g) EXPECT_TRUE(recordAllocation(granule(page, g)));
    });
    for (unsigned g = 10; g < 16; ++g) expected.set(g);
    ASSERT_EQ(registryBitmapOwner(p), owner);
    ASSERT_NE(owner, self());
    ASSERT_FALSE(registryBitmapRunHasOthers(p));
    ASSERT_NE(exhaustSlab(), 0u);
    // Found, the page is noted in the directory again, should one of the
    // exhausting pages have taken its entry: the call takes the inline way.
    ASSERT_TRUE(isRecordedAllocation(p));
    host.refuseCallsite(scalable::slabSite, 1);

    void *target = c.realloc ? p : granule(page, 20);
    const std::size_t before = host.callCount();
    if (c.realloc) {
        void *resized = at(1);
        EXPECT_TRUE(reallocRecorded(p, 4096, blockSite, blockCategory, &resized));
        EXPECT_EQ(resized, nullptr);
        EXPECT_TRUE(host.owns(p));
    } else {
        EXPECT_FALSE(recordAllocation(target));
    }
    std::vector<TestHostCall> asked = host.calls();
    ASSERT_EQ(asked.size(), before + 1) << "the slab request alone";
    EXPECT_TRUE(scalable::isSlabRequest(asked[before]));
    EXPECT_EQ(asked[before].result, nullptr);
    EXPECT_FALSE(registryBitmapRunHasOthers(p));
    for (unsigned g = 0; g < granulesPerPage; ++g)
        EXPECT_EQ(isRecordedAllocation(granule(page, g)), expected[g]) << "granule " << g;

    // Granted, the same call goes through the others' block it makes now.
    if (c.realloc) {
        void *resized = nullptr;
        EXPECT_TRUE(reallocRecorded(p, 4096, blockSite, blockCategory, &resized));
        ASSERT_NE(resized, nullptr);
        ASSERT_NE(resized, p);
        expected.reset(3);
        hostEntryPoints.rawFree(resized);
    } else {
        EXPECT_TRUE(recordAllocation(target));
        expected.set(20);
    }
    EXPECT_TRUE(registryBitmapRunHasOthers(p));
    expectAndEmpty(page, expected);
    if (!c.realloc) hostEntryPoints.rawFree(p);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ScalableOwnershipRefusal, ::testing::ValuesIn(othersRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// The owner of a run ends: its runs read abandoned, and the next thread that
// changes one of their bits claims the run, owns it from then on, and
// records and forgets there with plain stores; no others' block is made,
// and every granule reads as the two threads left it.
TEST_F(ScalableOwnership, AnEndedOwnersRunIsClaimedByTheNextThreadToChangeABit) {
    const std::uintptr_t page = granuleAt(1, 0, 0);
    Granules expected;
    std::uintptr_t first = 0, later = 0, laterSees = 0;
    onAThreadThatEnds([&] {
        first = self();
        grow(page, expected);
        EXPECT_TRUE(forgetAllocation(granule(page, 4)));
        EXPECT_TRUE(recordAllocation(granule(page, 30)));
    });
    expected.reset(4);
    expected.set(30);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(registryBitmapOwner(granule(page, 0)), registryAbandonedRun) << "the run was not handed on";
    onAThreadThatEnds([&] {
        later = self();
        EXPECT_TRUE(recordAllocation(granule(page, 8)));
        laterSees = registryBitmapOwner(granule(page, 0));
        EXPECT_TRUE(recordAllocation(granule(page, 4)));
        EXPECT_TRUE(forgetAllocation(granule(page, 2)));
        EXPECT_TRUE(forgetAllocation(granule(page, 30)));
        EXPECT_TRUE(recordAllocation(granule(page, 31)));
        EXPECT_TRUE(forgetAllocation(granule(page, 31)));
        EXPECT_FALSE(forgetAllocation(granule(page, 31)));
    });
    EXPECT_EQ(laterSees, later) << "the next thread did not claim the run";
    EXPECT_FALSE(registryBitmapRunHasOthers(granule(page, 0))) << "a thread took the others' way";
    expected.set(8);
    expected.set(4);
    expected.reset(2);
    expected.reset(30);
    expectAndEmpty(page, expected);
}

// Two threads find the same ended owner's run at once: C has seen it
// abandoned and is about to claim it when the main thread claims it first
// and records there with plain stores. C's claim must fail, and C takes the
// others' way: were it to take the run too, two threads would store plainly
// to one word, and the main thread's record in the word C loaded would be
// lost.
TEST_F(ScalableOwnership, OfTwoThreadsClaimingAnEndedOwnersRunOneWins) {
    const std::uintptr_t page = granuleAt(1, 0, 0);
    Granules expected;
    onAThreadThatEnds([&] { grow(page, expected); });
    ASSERT_EQ(registryBitmapOwner(granule(page, 0)), registryAbandonedRun);
    bool cRecorded = false;
    std::uintptr_t c = 0;
    Actor claimer("C", [&] {
        c = self();
        cRecorded = recordAllocation(granule(page, 9));
    });
    ASSERT_TRUE(claimer.runUntil(SchedulePoint::abandonedRunSeen));
    ASSERT_TRUE(recordAllocation(granule(page, 10)));
    ASSERT_EQ(registryBitmapOwner(granule(page, 0)), self()) << "the main thread claimed the run";
    // C, were it to claim the run as well, would load granule 9's word here.
    claimer.runUntil(SchedulePoint::ownWordRead);
    ASSERT_TRUE(recordAllocation(granule(page, 11)));
    claimer.finish();
    EXPECT_TRUE(cRecorded);
    EXPECT_EQ(registryBitmapOwner(granule(page, 0)), self());
    EXPECT_NE(c, self());
    EXPECT_TRUE(registryBitmapRunHasOthers(granule(page, 0))) << "C did not take the others' way";
    expected.set(9);
    expected.set(10);
    expected.set(11);
    expectAndEmpty(page, expected);
}
