// Records near the last zone number, in a build with 2^8 numbers instead of
// 2^20 (2^16 at 32 bits), so that a case takes them all in a few hundred
// records: a record is refused only when no zone can be had, not when a
// zone it could use was linked or came back while it looked for one.
#include "registry.h"
#include "schedule_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using heapfunnel::SchedulePoint;
using schedule::Actor;
using scalable::slabSite;

namespace {

// Number 0 is no zone's.
constexpr std::size_t zoneNumbersUsable = (std::size_t{1} << HEAPFUNNEL_ZONE_NUMBER_BITS) - 1;

class ScalableZoneLimit : public ScalableSchedule {
protected:
    // Links fresh zones, an entry each, until `left` numbers are left (the
    // pool is empty, so each takes a number).
    void takeNumbersUntil(std::size_t left) {
        while (registryZonesMade() < zoneNumbersUsable - left) {
            ASSERT_TRUE(recordAllocation(at(granuleAt(nextFresh++, 63, 511))));
        }
    }
    // Takes every number left: a record under a link of its own is refused.
    void takeEveryNumberLeft() {
        takeNumbersUntil(0);
        EXPECT_FALSE(recordAllocation(at(granuleAt(nextFresh++, 63, 511)))) << "a zone past the last number";
    }
};

} // namespace

// 1. One number is left; S, recording a at the empty link L, has read L and
//    is about to take a zone for it;
// 2. another record at L takes the last zone and links it;
// 3. S finds no zone to take, but L is linked now: a goes there. Past that,
//    a record under another link is refused: no zone is left for it.
TEST_F(ScalableZoneLimit, ARecordWhoseLinkGetsTheLastZoneMeanwhileGoesThere) {
    takeNumbersUntil(1);
    void *a = at(granuleAt(1, 0, 0)), *b = at(granuleAt(1, 1, 0)), *elsewhere = at(granuleAt(2, 0, 0));
    bool recorded = false;
    Actor s("S", [&] { recorded = recordAllocation(a); });
    ASSERT_TRUE(s.runUntil(SchedulePoint::recordLinkEmpty));
    ASSERT_TRUE(recordAllocation(b));
    ASSERT_EQ(registryZonesMade(), zoneNumbersUsable) << "b took the last number";
    s.finish();
    EXPECT_TRUE(recorded) << "refused, with a zone linked at its link";
    EXPECT_EQ(registryZoneMapping(a), registryZoneMapping(b));
    EXPECT_TRUE(isRecordedAllocation(a));
    EXPECT_FALSE(recordAllocation(elsewhere)) << "a record with no zone to be had";
    EXPECT_FALSE(isRecordedAllocation(elsewhere));
    for (void *p : {a, b}) {
        EXPECT_TRUE(forgetAllocation(p)) << p;
        EXPECT_FALSE(isRecordedAllocation(p)) << p;
    }
}

namespace {

// S finds no room for a zone or a bitmap and asks the host for a slab; before
// it takes the pool's lock again, the main thread changes what the pool has.
struct SlabRace {
    const char *name;
    bool wantsBitmap;   // S grows a page to a bitmap (else it links a zone)
    bool refused;       // the host refuses S's slab
    bool numbersRunOut; // meanwhile every zone number is taken, from a slab of the main thread's
    bool slabArrives;   // meanwhile the main thread links a zone from a slab of its own
    bool zoneComesBack; // then a zone is unlinked and pooled
    bool served;        // S's record stands
};

std::ostream &operator<<(std::ostream &out, const SlabRace &c) { return out << c.name; }

const SlabRace slabRaces[] = {
    // The slab came, but no number is left for a zone of it: the zone that
    // came back serves, and the slab goes back to the host.
    {"NumbersRunOutAndAZoneComesBack", false, false, true, false, true, true},
    {"NumbersRunOut", false, false, true, false, false, false},
    {"RefusedAndAZoneComesBack", false, true, false, false, true, true},
    // Another thread's slab serves as well as S's own would have.
    {"RefusedAndAnotherSlabArrives", false, true, false, true, false, true},
    {"BitmapRefusedAndAnotherSlabArrives", true, true, false, true, false, true},
    {"Refused", false, true, false, false, false, false},
    {"BitmapRefused", true, true, false, false, false, false},
};

class ScalableZoneLimitSlab : public ScalableZoneLimit, public ::testing::WithParamInterface<SlabRace> {};

} // namespace

TEST_P(ScalableZoneLimitSlab, ARecordIsRefusedOnlyWhenNothingCanServeIt) {
    const SlabRace &c = GetParam();
    // E, to come back: pushed out of the lately emptied by 64 zones that
    // empty after it, all linked before the slab is used up.
    void *e = at(granuleAt(1, 0, 0));
    ASSERT_TRUE(recordAllocation(e));
    const void *zoneE = registryZoneMapping(e);
    std::vector<void *> pushers = linkFresh();
    // A page that S makes grow a bitmap.
    auto full = [](unsigned g) { return at(granuleAt(2, 3, g)); };
    for (unsigned g = 0; g < inlineCapacity; ++g) ASSERT_TRUE(recordAllocation(full(g)));
    ASSERT_NE(exhaustSlab(), 0u);
    ASSERT_LT(registryZonesMade(), zoneNumbersUsable) << "numbers are left for S's zone";
    const std::size_t bitmaps = registryBitmapCount();
    void *mine = c.wantsBitmap ? full(inlineCapacity) : at(granuleAt(3, 0, 0));
    if (c.refused) host.refuseCallsite(slabSite, 1);
    bool recorded = true;
    Actor s("S", [&] { recorded = recordAllocation(mine); });
    ASSERT_TRUE(s.runUntil(SchedulePoint::slabAnswered)) << "S asked the host for a slab";
    if (c.numbersRunOut) {
        takeEveryNumberLeft();
    }
    if (c.slabArrives) {
        std::size_t slabs = registrySlabCount();
        ASSERT_TRUE(recordAllocation(at(granuleAt(nextFresh++, 63, 511))));
        ASSERT_EQ(registrySlabCount(), slabs + 1);
    }
    if (c.zoneComesBack) {
        ASSERT_TRUE(forgetAllocation(e));
        forgetAll(pushers);
        ASSERT_EQ(registryZoneMapping(e), nullptr) << "E unlinked";
    }
    const std::int64_t bytes = bookkeepingBytes();
    s.finish();
    EXPECT_EQ(recorded, c.served);
    EXPECT_EQ(isRecordedAllocation(mine), c.served);
    if (c.served && c.zoneComesBack) {
        EXPECT_EQ(registryZoneMapping(mine), zoneE) << "S took the zone that came back";
    }
    if (c.wantsBitmap) {
        EXPECT_EQ(registryBitmapCount(), bitmaps + (c.served ? 1 : 0));
    }
    // S's slab, if it got one, was not needed.
    EXPECT_EQ(bookkeepingBytes(), bytes - (c.refused ? 0 : static_cast<std::int64_t>(slabBytes)));
    for (unsigned g = 0; g < inlineCapacity; ++g) EXPECT_TRUE(isRecordedAllocation(full(g))) << g;
}

INSTANTIATE_TEST_SUITE_P(Races, ScalableZoneLimitSlab, ::testing::ValuesIn(slabRaces),
                         [](const auto &info) { return std::string(info.param.name); });
