// What the forced interleavings of the scalable registry share: a fixture
// that links, empties and reclaims zones on demand. The pool gives back the
// zone that came back last, so the next zone a record needs is the one just
// unlinked.
#pragma once

#include "registry.h"
#include "scalable_fixture.h"
#include "schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

class ScalableSchedule : public ScalableRegistry {
protected:
    // Zones 1 to 999 are the cases' own; fresh ones are numbered from here.
    std::uintptr_t nextFresh = 1000;

    // One entry in each of `count` zones never used before, recorded.
    std::vector<void *> linkFresh(unsigned count = lateEmptyZones) {
        std::vector<void *> entries;
        for (unsigned i = 0; i < count; ++i) {
            entries.push_back(at(granuleAt(nextFresh++, 63, 511)));
            EXPECT_TRUE(recordAllocation(entries.back()));
        }
        return entries;
    }
    static void forgetAll(const std::vector<void *> &entries) {
        for (void *e : entries) EXPECT_TRUE(forgetAllocation(e));
    }
    // Empties `last` (the last entry of its zone), then pushes every zone that
    // emptied before it out of the lately emptied, so that an empty one among
    // them is unlinked and goes back to the pool, `last`'s the latest.
    void emptyAndReclaim(void *last) {
        std::vector<void *> fresh = linkFresh();
        EXPECT_TRUE(forgetAllocation(last));
        forgetAll(fresh);
    }
    // Pushes out every zone now among the lately emptied; those still empty
    // are unlinked.
    void reclaimLatelyEmptied() { forgetAll(linkFresh()); }
    // Once nothing is recorded and the lately emptied were pushed out: the
    // zones linked are the lately emptied alone, or one stayed pinned with
    // nothing in it.
    void expectOnlyTheLatelyEmptiedLinked() {
        reclaimLatelyEmptied();
        EXPECT_EQ(registryZonesLinked(), lateEmptyZones) << "a zone with nothing in it stayed linked";
    }
};

} // namespace
