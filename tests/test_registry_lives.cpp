// A thread parked for as long as it takes one zone to use up every life it
// has, in a build whose zones have seven lives (3 bits) instead of 2^44 - 1:
// no link value it read may come back while it stands, so neither its pin
// nor its second read of a link can mistake another life for its own.
//
// Each case takes the same zone Z for one link after another, ending each
// life as the fixture does (emptied, pushed out of the lately emptied,
// pooled), until Z's last life has ended and the next zone wanted is not Z.
#include "registry.h"
#include "schedule_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using heapfunnel::SchedulePoint;
using schedule::Actor;

namespace {

constexpr unsigned lives = (1u << HEAPFUNNEL_ZONE_LIFE_BITS) - 1;

class ScalableZoneLives : public ScalableSchedule {
protected:
    // Zones 100 and up take Z's middle lives, one link each.
    std::uintptr_t nextLink = 100;

    // Z is in the pool, its life `from` - 1 over: takes it for lives `from`
    // to `to` under links of their own, with an entry at `page` and
    // `granule` in each, and ends each of those lives.
    void spendLives(const void *z, unsigned from, unsigned to, unsigned page, unsigned granule) {
        for (unsigned life = from; life <= to; ++life) {
            void *r = at(granuleAt(nextLink++, page, granule));
            ASSERT_TRUE(recordAllocation(r));
            ASSERT_EQ(registryZoneMapping(r), z) << "the pool gave back Z for life " << life;
            emptyAndReclaim(r);
        }
    }
};

} // namespace

// 1. S, recording a1 through link L1, has read L1 = (Z, life 1) and a1's
//    empty slot, and is about to pin Z;
// 2. Z empties and lives its other six lives under other links;
// 3. the next record that needs a zone, under link Ln at a1's page, must get
//    another zone: Z is retired. (If Z's lives wrapped instead, it would be
//    in life 1 again under Ln, S's pin would succeed there, and a1's granule
//    would land in Ln's range.)
// 4. S goes on: a1 is recorded, under L1, and nothing in Ln's range is.
TEST_F(ScalableZoneLives, ARecordParkedBeforeItsPinOutlastsEveryLifeOfItsZone) {
    void *e = at(granuleAt(1, 0, 0)), *a1 = at(granuleAt(1, 2, 0));
    ASSERT_TRUE(recordAllocation(e));
    const void *z = registryZoneMapping(e);
    bool recorded = false;
    Actor s("S", [&] { recorded = recordAllocation(a1); });
    ASSERT_TRUE(s.runUntil(SchedulePoint::recordLinkRead));
    emptyAndReclaim(e);
    spendLives(z, 2, lives, 2, 5);
    EXPECT_EQ(registryZonesRetired(), 1u);
    void *n = at(granuleAt(nextLink, 2, 5)), *mirror = at(granuleAt(nextLink, 2, 0));
    ASSERT_TRUE(recordAllocation(n));
    EXPECT_NE(registryZoneMapping(n), z) << "a zone past its last life was taken again";
    s.finish();
    EXPECT_TRUE(recorded);
    EXPECT_TRUE(isRecordedAllocation(a1)) << "S's entry went to another life";
    EXPECT_FALSE(isRecordedAllocation(mirror)) << "an address never recorded reads as recorded";
    EXPECT_TRUE(forgetAllocation(a1));
    EXPECT_TRUE(forgetAllocation(n));
    expectOnlyTheLatelyEmptiedLinked();
}

namespace {

bool askIsRecorded(void *a) { return isRecordedAllocation(a); }
bool askForget(void *a) { return forgetAllocation(a); }
bool askRealloc(void *a) {
    void *resized = nullptr;
    return reallocRecorded(a, 64, "tests/lives", 5, &resized);
}

struct Reader {
    const char *name;
    bool (*ask)(void *address); // true when it found the address recorded
};

std::ostream &operator<<(std::ostream &out, const Reader &r) { return out << r.name; }

const Reader readers[] = {{"IsRecorded", askIsRecorded}, {"Forget", askForget}, {"Realloc", askRealloc}};

class ScalableZoneLivesReader : public ScalableZoneLives, public ::testing::WithParamInterface<Reader> {};

} // namespace

// 1. A reader of `never` (not recorded) reads L1 = (Z, life 1);
// 2. Z empties and is taken for L2, where `other` is recorded at never's page
//    and granule; the reader reads that slot and finds the granule;
// 3. Z empties and lives lives 3 to 7 under other links;
// 4. a record under L1 wants a zone: not Z, which is retired. (If Z's lives
//    wrapped, L1 would read (Z, life 1) again, the very value the reader
//    saw, and its second read would take L2's entry for never's.)
// 5. The reader goes on and finds nothing, and asks the host nothing.
TEST_P(ScalableZoneLivesReader, ALookupWhoseLinkCouldComeBackFindsNothing) {
    void *e = at(granuleAt(1, 0, 0)), *never = at(granuleAt(1, 5, 9)), *other = at(granuleAt(2, 5, 9));
    ASSERT_TRUE(recordAllocation(e));
    const void *z = registryZoneMapping(e);
    bool found = true;
    Actor reader("reader", [&] { found = GetParam().ask(never); });
    ASSERT_TRUE(reader.runUntil(SchedulePoint::lookupLinkRead));
    emptyAndReclaim(e);
    ASSERT_TRUE(recordAllocation(other));
    ASSERT_EQ(registryZoneMapping(other), z);
    ASSERT_TRUE(reader.runUntil(SchedulePoint::lookupSlotRead)) << "the reader found L2's entry";
    emptyAndReclaim(other);
    spendLives(z, 3, lives, 0, 0);
    void *back = at(granuleAt(1, 0, 1));
    ASSERT_TRUE(recordAllocation(back));
    EXPECT_NE(registryZoneMapping(back), z) << "a zone past its last life was taken again";
    std::size_t calls = host.callCount();
    reader.finish();
    EXPECT_FALSE(found);
    EXPECT_EQ(host.callCount(), calls);
    EXPECT_TRUE(forgetAllocation(back));
}

INSTANTIATE_TEST_SUITE_P(Readers, ScalableZoneLivesReader, ::testing::ValuesIn(readers),
                         [](const auto &info) { return std::string(info.param.name); });
