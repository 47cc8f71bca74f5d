// The host refusing at each point where the library asks it for memory. Every
// outcome is one of: null with nothing kept; the old block still whole and
// still its owner's; or the library still dormant. Never a block that a later
// dbgFree would send to the wrong heap.
#include "activation.h"
#include "platform.h"
#include "registry.h"
#include "registry_choice.h"
#include "scalable_layout.h"

#include "live_thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using heapfunnel::bookkeepingCategory;
using heapfunnel::isRecordedAllocation;

namespace {

constexpr const char *nodeBlockSite = "heapfunnel/dbgmalloc:488";
constexpr const char *lockArraySite = "heapfunnel/dbgmalloc:679";
constexpr const char *poolHeadsSite = "heapfunnel/dbgmalloc:170";
// What recording a block asks the host for when the registry has no room for
// it yet. The design: a node block, in a stripe whose pool is empty. The
// scalable registry: a slab, once the current one is used up, for a page that
// grows a bitmap.
const char *registryEntrySite() { return underDesignRegistry() ? nodeBlockSite : scalable::slabSite; }
// The registry's blocks once active, before anything is recorded: the
// design's lock array and pool heads; the scalable set-up asks for nothing.
std::int64_t setUpBlocks() { return underDesignRegistry() ? 2 : 0; }
constexpr const char *site = "tests/test_refusals.cpp:1";
constexpr int32_t category = 6;

std::int64_t liveOutsideBookkeeping(const TestHostClient &host) {
    return host.currentStats().liveBlocks - host.category(bookkeepingCategory).liveBlocks;
}

void fill(void *p, std::size_t size, unsigned seed) {
    auto *b = static_cast<unsigned char *>(p);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
}

bool holds(const void *p, std::size_t size, unsigned seed) {
    auto *b = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < size; ++i)
        if (b[i] != static_cast<unsigned char>(seed + i * 7)) return false;
    return true;
}

// Active over the full test host with four processors. The design: 64
// stripes, bucket and stripe of an arena address chosen by its offset. The
// scalable registry: pages of the arena under one directory. Nothing is
// recorded before a case starts, so every stripe's node pool is empty, and
// the scalable map holds no directory or leaf.
class Refusals : public ::testing::Test {
protected:
    TestHostClient host;
    void SetUp() override {
        host = activateWith(HostVariant::Full, 4);
        if (underDesignRegistry()) {
            ASSERT_EQ(heapfunnel::registryStripeCount(), 64);
        } else {
            ASSERT_EQ(heapfunnel::registrySlabCount() + heapfunnel::registryRegionCount(), 0u);
        }
    }
    void TearDown() override {
        TestHostStats s = host.currentStats();
        EXPECT_EQ(s.foreignFrees, 0) << "a block went to the host that it never gave out";
        EXPECT_EQ(s.doubleFrees, 0);
        EXPECT_EQ(liveOutsideBookkeeping(host), 0) << "a host block was kept";
    }
    // The design: the host's next block outside category 24 lands in bucket `stripe`
    // (so in that stripe), `tag` pages of 8 KiB into the arena.
    void *placeNextIn(unsigned stripe, unsigned tag) {
        std::size_t offset = 8192 * std::size_t{tag} + 8 * std::size_t{stripe};
        host.placeNext(offset);
        return reinterpret_cast<void *>(host.arenaBase() + offset);
    }
    // The scalable registry: the host's next block outside category 24 lands
    // at the start of the arena's page `page` (scalable::arenaPageOffset).
    void *placeNextAt(unsigned page) {
        std::size_t offset = scalable::arenaPageOffset(host.arenaBase(), page);
        host.placeNext(offset);
        return reinterpret_cast<void *>(host.arenaBase() + offset);
    }
    // Makes recording a block at the start of page `page` ask for a slab: the
    // page holds six entries already (entries alone, not blocks), so a
    // seventh grows a bitmap, and the slab is used up
    // (scalable::exhaustSlab). Resets the host's log afterwards, and with it
    // any placement.
    void needSlabAt(unsigned page) {
        std::uintptr_t start = host.arenaBase() + scalable::arenaPageOffset(host.arenaBase(), page);
        for (unsigned g = 100; g < 106; ++g)
            ASSERT_TRUE(heapfunnel::recordAllocation(reinterpret_cast<void *>(start + 8 * g)));
        scalable::exhaustSlab(host, syntheticBase);
        host.reset();
    }
    std::uintptr_t syntheticBase = sizeof(void *) == 8 ? std::uintptr_t{1} << 44 : std::uintptr_t{0x80000000u};
    // The design: stripe 10's node block; the scalable registry: its region,
    // a slab and the zone.
    void *placeToMoveFrom() { return underDesignRegistry() ? placeNextIn(10, 1) : placeNextAt(1); }
    // A stripe with no node block yet; a page that grows a bitmap, with no
    // slab left.
    void *placeToMoveTo() {
        if (underDesignRegistry()) return placeNextIn(20, 3);
        needSlabAt(3);
        return placeNextAt(3);
    }
};

class DesignRefusals : public Refusals {};
class ScalableRefusals : public Refusals {};

struct AllocatingCall {
    const char *name;
    void *(*call)();
    int op;
};

const AllocatingCall recordedCalls[] = {
    {"dbgMalloc", [] { return dbgMalloc(40, site, category); }, TEST_HOST_ALLOCATE},
    {"dbgCalloc", [] { return dbgCalloc(4, 10, site, category); }, TEST_HOST_CALLOC},
    {"dbgStrdup", [] { return static_cast<void *>(dbgStrdup("refused node", site, category)); },
     TEST_HOST_ALLOCATE},
};

} // namespace

// The caller's block is granted, the node block to record it is not: the
// block goes straight back and the caller gets null. Once the host grants
// again, the same call succeeds and asks for the node block anew.
TEST_F(DesignRefusals, NodeBlockRefusedWhileRecordingANewBlockGivesNullAndKeepsNothing) {
    std::int64_t nodeBlocks = 0;
    unsigned stripe = 1; // a fresh stripe per call, so each needs a node block
    for (const AllocatingCall &c : recordedCalls) {
        SCOPED_TRACE(c.name);
        host.reset();
        void *placed = placeNextIn(stripe, 1);
        host.refuseCallsite(nodeBlockSite, 1);
        EXPECT_EQ(c.call(), nullptr);

        std::vector<TestHostCall> calls = host.calls();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].op, c.op);
        EXPECT_STREQ(calls[0].callsite, site);
        EXPECT_EQ(calls[0].result, placed);
        EXPECT_EQ(calls[1].op, TEST_HOST_ALLOCATE);
        EXPECT_STREQ(calls[1].callsite, nodeBlockSite);
        EXPECT_EQ(calls[1].result, nullptr);
        EXPECT_EQ(calls[2].op, TEST_HOST_FREE);
        EXPECT_EQ(calls[2].address, placed);
        EXPECT_FALSE(host.owns(placed));
        EXPECT_FALSE(isRecordedAllocation(placed));
        EXPECT_EQ(liveOutsideBookkeeping(host), 0);
        EXPECT_EQ(host.category(bookkeepingCategory).liveBlocks, 2 + nodeBlocks) << "only the two arrays";

        placeNextIn(stripe, 1);
        void *p = c.call();
        ASSERT_EQ(p, placed);
        EXPECT_TRUE(isRecordedAllocation(p));
        EXPECT_EQ(host.category(bookkeepingCategory).liveBlocks, 2 + ++nodeBlocks);
        dbgFree(p);
        EXPECT_FALSE(host.owns(p));
        ++stripe;
    }
}

// Nothing is recorded yet, so the first block needs its region (at 64 bits)
// and a slab. The first of them is refused: the caller's block goes straight
// back and the caller gets null, and nothing is published, so each call in
// turn meets the same refusal. Once the host grants, the block is recorded.
TEST_F(ScalableRefusals, MapRefusedWhileRecordingTheFirstBlockGivesNullAndKeepsNothing) {
    const char *first = scalable::regionsPerPath == 1 ? scalable::regionSite : scalable::slabSite;
    for (const AllocatingCall &c : recordedCalls) {
        SCOPED_TRACE(c.name);
        host.reset();
        void *placed = placeNextAt(0);
        host.refuseCallsite(first, 1);
        EXPECT_EQ(c.call(), nullptr);

        std::vector<TestHostCall> calls = host.calls();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].op, c.op);
        EXPECT_STREQ(calls[0].callsite, site);
        EXPECT_EQ(calls[0].result, placed);
        EXPECT_STREQ(calls[1].callsite, first);
        EXPECT_EQ(calls[1].result, nullptr);
        EXPECT_EQ(calls[2].op, TEST_HOST_FREE);
        EXPECT_EQ(calls[2].address, placed);
        EXPECT_FALSE(host.owns(placed));
        EXPECT_FALSE(isRecordedAllocation(placed));
        EXPECT_EQ(liveOutsideBookkeeping(host), 0);
        EXPECT_EQ(host.category(bookkeepingCategory).liveBlocks, 0) << "nothing was published";
    }
    void *placed = placeNextAt(0);
    void *p = dbgMalloc(40, site, category);
    ASSERT_EQ(p, placed);
    EXPECT_TRUE(isRecordedAllocation(p));
    EXPECT_EQ(host.category(bookkeepingCategory).liveBlocks,
              static_cast<std::int64_t>(scalable::regionsPerPath) + 1);
    dbgFree(p);
    EXPECT_FALSE(host.owns(p));
}

// The slab is used up and a page needs a bitmap; the caller's block is
// granted, the slab for its bitmap is not: the block goes straight back and
// the caller gets null. Once the host grants again, the same call succeeds
// and asks for the slab anew.
TEST_F(ScalableRefusals, SlabRefusedWhileRecordingANewBlockGivesNullAndKeepsNothing) {
    placeNextAt(0);
    void *first = dbgMalloc(8, site, category);
    ASSERT_TRUE(isRecordedAllocation(first));
    dbgFree(first);
    unsigned page = 1; // a fresh page per call
    for (const AllocatingCall &c : recordedCalls) {
        SCOPED_TRACE(c.name);
        needSlabAt(page);
        std::int64_t mapped = host.category(bookkeepingCategory).liveBlocks;
        void *placed = placeNextAt(page);
        host.refuseCallsite(scalable::slabSite, 1);
        EXPECT_EQ(c.call(), nullptr);

        std::vector<TestHostCall> calls = host.calls();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].op, c.op);
        EXPECT_STREQ(calls[0].callsite, site);
        EXPECT_EQ(calls[0].result, placed);
        EXPECT_TRUE(scalable::isSlabRequest(calls[1]));
        EXPECT_EQ(calls[1].category, bookkeepingCategory);
        EXPECT_EQ(calls[1].result, nullptr);
        EXPECT_EQ(calls[2].op, TEST_HOST_FREE);
        EXPECT_EQ(calls[2].address, placed);
        EXPECT_FALSE(host.owns(placed));
        EXPECT_FALSE(isRecordedAllocation(placed));
        EXPECT_EQ(liveOutsideBookkeeping(host), 0);
        EXPECT_EQ(host.category(bookkeepingCategory).liveBlocks, mapped) << "no slab was kept";

        placeNextAt(page);
        void *p = c.call();
        ASSERT_EQ(p, placed);
        EXPECT_TRUE(isRecordedAllocation(p));
        EXPECT_EQ(host.category(bookkeepingCategory).liveBlocks, mapped + 1);
        dbgFree(p);
        EXPECT_FALSE(host.owns(p));
        ++page;
    }
}

// A block whose page grew its bitmap on another thread, in that thread's
// run, which has no others' block yet: forgetting it here needs that block,
// and with nothing left to carve one from, the host refuses the slab. The
// block stays recorded and the host's, whole, and dbgFree frees it nowhere
// (freeing it while its address reads as the host's could send a later
// block there to the wrong heap; the runtime heap's free of a host block
// would end the process, as glibc and the sanitizers reject it). Once the
// host grants, dbgFree gives it back to the host.
TEST_F(ScalableRefusals, FreeWhoseForgetNeedsARefusedOthersBlockKeepsTheBlockRecorded) {
    void *placed = placeNextAt(2);
    void *p = dbgMalloc(40, site, category);
    ASSERT_EQ(p, placed);
    fill(p, 40, 0x4c);
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    auto entry = [start](unsigned g) { return reinterpret_cast<void *>(start + 8 * g); };
    LiveThread grower([&] {
        for (unsigned g = 100; g < 106; ++g) EXPECT_TRUE(heapfunnel::recordAllocation(entry(g)));
    });
    const std::uintptr_t owner = heapfunnel::registryBitmapOwner(p);
    ASSERT_NE(owner, 0u) << "the page grew no bitmap";
    ASSERT_NE(owner, heapfunnel::platform::threadPointer());
    ASSERT_FALSE(heapfunnel::registryBitmapRunHasOthers(p));
    scalable::exhaustSlab(host, syntheticBase);
    // Found, the page is noted in the directory again, should one of the
    // exhausting pages have taken its entry: dbgFree takes the inline way.
    ASSERT_TRUE(isRecordedAllocation(p));
    host.reset();
    host.refuseCallsite(scalable::slabSite, 1);

    dbgFree(p);
    std::vector<TestHostCall> calls = host.calls();
    ASSERT_EQ(calls.size(), 1u) << "the slab request alone, and no free";
    EXPECT_TRUE(scalable::isSlabRequest(calls[0]));
    EXPECT_EQ(calls[0].result, nullptr);
    EXPECT_TRUE(host.owns(p));
    EXPECT_TRUE(isRecordedAllocation(p));
    EXPECT_TRUE(holds(p, 40, 0x4c));

    host.reset();
    dbgFree(p);
    calls = host.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(scalable::isSlabRequest(calls[0]));
    EXPECT_NE(calls[0].result, nullptr);
    EXPECT_EQ(calls[1].op, TEST_HOST_FREE);
    EXPECT_EQ(calls[1].address, p);
    EXPECT_FALSE(host.owns(p));
    EXPECT_FALSE(isRecordedAllocation(p));
    for (unsigned g = 100; g < 106; ++g) EXPECT_TRUE(heapfunnel::forgetAllocation(entry(g)));
}

namespace {

struct MoveCase {
    const char *name;
    std::size_t from, to;
};

std::ostream &operator<<(std::ostream &out, const MoveCase &c) { return out << c.name; }

class ReallocMoveUnrecordable : public Refusals, public ::testing::WithParamInterface<MoveCase> {};

} // namespace

// The host moved the block and freed the old one, and the new address cannot
// be recorded. The contents move again, into a runtime-heap block, and the
// host's block goes back: the caller gets a block that dbgFree sends to
// free(), with its contents whole.
TEST_P(ReallocMoveUnrecordable, ContentsMoveToTheRuntimeHeap) {
    const MoveCase &c = GetParam();
    void *old = placeToMoveFrom();
    void *p = dbgMalloc(c.from, site, category);
    ASSERT_EQ(p, old);
    ASSERT_TRUE(isRecordedAllocation(p));
    fill(p, c.from, 0x5a);

    host.reset(); // before placing: a reset drops placements
    void *moved = placeToMoveTo();
    host.refuseCallsite(registryEntrySite(), 1);
    void *q = dbgRealloc(p, c.to, "tests/test_refusals.cpp:move", category);
    ASSERT_NE(q, nullptr);

    std::vector<TestHostCall> calls = host.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, TEST_HOST_REALLOC);
    EXPECT_EQ(calls[0].address, old);
    EXPECT_EQ(calls[0].result, moved);
    EXPECT_STREQ(calls[1].callsite, registryEntrySite());
    EXPECT_EQ(calls[1].result, nullptr);
    EXPECT_EQ(calls[2].op, TEST_HOST_FREE);
    EXPECT_EQ(calls[2].address, moved);

    EXPECT_NE(q, old);
    EXPECT_NE(q, moved);
    EXPECT_FALSE(host.owns(q)) << "the result must not be a host block";
    EXPECT_FALSE(host.owns(old));
    EXPECT_FALSE(host.owns(moved));
    EXPECT_FALSE(isRecordedAllocation(q));
    EXPECT_FALSE(isRecordedAllocation(old));
    EXPECT_FALSE(isRecordedAllocation(moved));
    EXPECT_TRUE(holds(q, c.from < c.to ? c.from : c.to, 0x5a));
    EXPECT_EQ(liveOutsideBookkeeping(host), 0);

    // The whole new size is the caller's to write; the runtime heap takes it
    // back (AddressSanitizer would report a host block or a short one).
    fill(q, c.to, 0x33);
    host.reset();
    dbgFree(q);
    EXPECT_EQ(host.callCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReallocMoveUnrecordable,
                         ::testing::Values(MoveCase{"Grow", 16, 5000}, MoveCase{"Shrink", 5000, 16},
                                           MoveCase{"Same", 64, 64}),
                         [](const auto &info) { return std::string(info.param.name); });

// The host refuses the caller's own request: null, and the registry is not
// asked for anything.
TEST_F(Refusals, HostRefusingTheRequestItselfGivesNullAndAsksNothingElse) {
    const AllocatingCall calls[] = {
        recordedCalls[0],
        recordedCalls[1],
        recordedCalls[2],
        {"dbgRawMalloc", [] { return dbgRawMalloc(40, site, category); }, TEST_HOST_ALLOCATE},
        {"dbgCalloc overflowing", [] { return dbgCalloc(SIZE_MAX / 2, 3, site, category); }, TEST_HOST_CALLOC},
    };
    for (const AllocatingCall &c : calls) {
        SCOPED_TRACE(c.name);
        host.reset();
        host.refuseNext(1);
        EXPECT_EQ(c.call(), nullptr);
        std::vector<TestHostCall> log = host.calls();
        ASSERT_EQ(log.size(), 1u) << "nothing but the refused request";
        EXPECT_EQ(log[0].op, c.op);
        EXPECT_EQ(log[0].result, nullptr);
        EXPECT_EQ(host.category(bookkeepingCategory).liveBlocks, setUpBlocks()) << "the registry took nothing";
        host.refuseNext(0);
    }
}

// A refused realloc leaves the old block as it was: same address, same
// contents, still recorded, still the host's, and dbgFree returns it there.
TEST_F(Refusals, HostRefusingReallocLeavesTheOldBlockWholeAndRecorded) {
    const std::size_t sizes[] = {1, 64, 100000};
    for (std::size_t to : sizes) {
        SCOPED_TRACE(to);
        void *p = dbgMalloc(64, site, category);
        ASSERT_TRUE(host.owns(p));
        fill(p, 64, 0x21);
        host.reset();
        host.refuseNext(1);
        EXPECT_EQ(dbgRealloc(p, to, site, category), nullptr);
        EXPECT_TRUE(host.owns(p));
        EXPECT_TRUE(isRecordedAllocation(p));
        EXPECT_TRUE(holds(p, 64, 0x21));
        // Still usable: it grows once the host grants again.
        void *q = dbgRealloc(p, 2 * to, site, category);
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(holds(q, to < 64 ? 2 * to : 64, 0x21));
        EXPECT_TRUE(isRecordedAllocation(q));
        dbgFree(q);
        EXPECT_FALSE(host.owns(q));
    }
}

namespace {

struct ArrayRefusal {
    const char *name;
    const char *site;
};

std::ostream &operator<<(std::ostream &out, const ArrayRefusal &r) { return out << r.name; }

class DesignActivationArrayRefused : public ::testing::TestWithParam<ArrayRefusal> {};

} // namespace

// A refused lock array or pool-head array during activation: the library
// stays dormant and keeps nothing of the host's; blocks keep coming from the
// runtime heap. A later activation succeeds, and the blocks from the dormant
// stretch still go back to the runtime heap.
TEST_P(DesignActivationArrayRefused, LibraryStaysDormantAndALaterActivationSucceeds) {
    TestHostClient host = loadTestHost();
    fakejni::setProperty(enablingProperty, "true");
    void *early = dbgMalloc(32, site, category);
    host.reset();
    host.refuseCallsite(GetParam().site, 1);
    setInitialisationCompleteForWrappers(fakejni::env());

    EXPECT_EQ(host.currentStats().refusals, 1);
    EXPECT_EQ(host.currentStats().liveBlocks, 0) << "a failed activation keeps nothing";
    void *dormant = dbgMalloc(32, site, category);
    char *text = dbgStrdup("still dormant", site, category);
    void *raw = dbgRawMalloc(32, site, category);
    ASSERT_TRUE(dormant && text && raw);
    EXPECT_FALSE(host.owns(dormant));
    EXPECT_FALSE(host.owns(text));
    EXPECT_FALSE(host.owns(raw));
    std::size_t requests = 0;
    for (const TestHostCall &call : host.calls())
        if (call.op != TEST_HOST_FREE && call.category != bookkeepingCategory) ++requests;
    EXPECT_EQ(requests, 0u) << "a dormant library asks the host nothing";
    dbgRawFree(raw); // dormant: the runtime heap's free

    setInitialisationCompleteForWrappers(fakejni::env());
    ASSERT_TRUE(wrappersServeFromHost(host));
    host.reset();
    dbgFree(early);
    dbgFree(dormant);
    dbgFree(text);
    TestHostStats s = host.currentStats();
    EXPECT_EQ(host.callCount(), 0u) << "runtime blocks never reach the host";
    EXPECT_EQ(s.foreignFrees, 0);
    EXPECT_EQ(s.liveBlocks, host.category(bookkeepingCategory).liveBlocks);
}

INSTANTIATE_TEST_SUITE_P(EachArray, DesignActivationArrayRefused,
                         ::testing::Values(ArrayRefusal{"LockArray", lockArraySite},
                                           ArrayRefusal{"PoolHeads", poolHeadsSite}),
                         [](const auto &info) { return std::string(info.param.name); });

// Set-up asks the host for nothing, so no refusal can keep the library
// dormant: with the host refusing every request, activation still switches
// it on, and its calls then meet the host's refusals. Blocks from before go
// back to the runtime heap.
TEST(ScalableActivationWithTheHostRefusing, SwitchesOnAskingNothingAndLaterCallsMeetTheRefusals) {
    TestHostClient host = loadTestHost();
    fakejni::setProperty(enablingProperty, "true");
    void *early = dbgMalloc(32, site, category);
    host.reset();
    host.refuseRandomly(1000000, 1); // every allocate, calloc and realloc
    setInitialisationCompleteForWrappers(fakejni::env());
    EXPECT_EQ(host.callCount(), 0u) << "activation asked the host for something";

    EXPECT_EQ(dbgRawMalloc(32, site, category), nullptr) << "active: the host's refusal, not a runtime block";
    EXPECT_EQ(dbgMalloc(32, site, category), nullptr);
    EXPECT_EQ(host.currentStats().refusals, 2);
    host.refuseRandomly(0, 0);
    ASSERT_TRUE(wrappersServeFromHost(host));
    host.reset();
    dbgFree(early);
    EXPECT_EQ(host.callCount(), 0u) << "runtime blocks never reach the host";
    TestHostStats s = host.currentStats();
    EXPECT_EQ(s.foreignFrees, 0);
    EXPECT_EQ(s.liveBlocks, host.category(bookkeepingCategory).liveBlocks);
}
