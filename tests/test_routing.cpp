// Which heap each exported function uses, dormant and active, and that every
// block goes back to the heap that owns it.
#include "activation.h"
#include "registry.h"
#include "registry_choice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using heapfunnel::isRecordedAllocation;

namespace {

constexpr const char *site = "tests/test_routing.cpp:17";
constexpr int32_t category = 7;

std::vector<TestHostCall> callsOf(const TestHostClient &host, int op) {
    std::vector<TestHostCall> out;
    for (const TestHostCall &c : host.calls())
        if (c.op == op) out.push_back(c);
    return out;
}

// Requests from callers, leaving out the registry's own bookkeeping.
std::vector<TestHostCall> callerRequests(const TestHostClient &host) {
    std::vector<TestHostCall> out;
    for (const TestHostCall &c : host.calls())
        if (c.op != TEST_HOST_FREE && c.category != heapfunnel::bookkeepingCategory) out.push_back(c);
    return out;
}

} // namespace

// Dormant, with the host module loaded but never activated: nothing reaches
// it, and every block is the runtime heap's own.
TEST(DormantRouting, EveryFunctionServesFromTheRuntimeHeap) {
    TestHostClient host = loadTestHost();
    auto *m = static_cast<char *>(dbgMalloc(24, site, category));
    auto *c = static_cast<unsigned char *>(dbgCalloc(5, 7, site, category));
    char *s = dbgStrdup("dormant", site, category);
    auto *r = static_cast<char *>(dbgRealloc(nullptr, 16, site, category));
    void *raw = dbgRawMalloc(32, site, category);
    void *os = malloc_OS(32);
    ASSERT_TRUE(m && c && s && r && raw && os);
    for (int i = 0; i < 35; ++i) EXPECT_EQ(c[i], 0) << i;
    EXPECT_STREQ(s, "dormant");
    std::memcpy(m, "abcdefghijklmnopqrstuvw", 24);
    m = static_cast<char *>(dbgRealloc(m, 8192, site, category));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::memcmp(m, "abcdefghijklmnopqrstuvw", 24), 0);
    EXPECT_EQ(host.callCount(), 0u);

    // Releasing through the runtime heap directly proves where they came from
    // (AddressSanitizer and glibc reject anything else).
    std::free(m);
    std::free(c);
    std::free(s);
    dbgFree(r);
    dbgRawFree(raw);
    dbgFree(os);
    dbgFree(nullptr);
    EXPECT_EQ(host.callCount(), 0u);
}

TEST(DormantRouting, StrdupOfNullGivesNull) { EXPECT_EQ(dbgStrdup(nullptr, site, category), nullptr); }

class ActiveRouting : public ::testing::Test {
protected:
    TestHostClient host;
    void SetUp() override {
        host = activateWith();
        ASSERT_TRUE(wrappersServeFromHost(host));
        host.reset();
    }
    void TearDown() override {
        TestHostStats s = host.currentStats();
        EXPECT_EQ(s.foreignFrees, 0);
        EXPECT_EQ(s.doubleFrees, 0);
    }
};

// The recorded family: the host sees the caller's size, call site and
// category; the block is recorded until dbgFree sends it back to the host.
TEST_F(ActiveRouting, RecordedFamilyAsksTheHostAndFreesBackToIt) {
    struct Case {
        const char *name;
        void *(*allocate)();
        int op;
        std::size_t count, size;
    } cases[] = {
        {"dbgMalloc", [] { return dbgMalloc(40, site, category); }, TEST_HOST_ALLOCATE, 1, 40},
        {"dbgCalloc", [] { return dbgCalloc(6, 12, site, category); }, TEST_HOST_CALLOC, 6, 12},
        {"dbgStrdup", [] { return static_cast<void *>(dbgStrdup("seven", site, category)); },
         TEST_HOST_ALLOCATE, 1, 6},
        {"dbgStrdup of empty text", [] { return static_cast<void *>(dbgStrdup("", site, category)); },
         TEST_HOST_ALLOCATE, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        void *p = c.allocate();
        ASSERT_NE(p, nullptr);
        std::vector<TestHostCall> asked = callerRequests(host);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].op, c.op);
        EXPECT_EQ(asked[0].count, c.count);
        EXPECT_EQ(asked[0].size, c.size);
        EXPECT_STREQ(asked[0].callsite, site);
        EXPECT_EQ(asked[0].category, category);
        EXPECT_EQ(asked[0].result, p);
        EXPECT_TRUE(host.owns(p));
        EXPECT_TRUE(isRecordedAllocation(p));

        dbgFree(p);
        EXPECT_FALSE(host.owns(p));
        EXPECT_FALSE(isRecordedAllocation(p));
        EXPECT_EQ(host.currentStats().frees, 1);
    }
}

TEST_F(ActiveRouting, CallocIsZeroedAndStrdupCopiesTheText) {
    auto *c = static_cast<unsigned char *>(dbgCalloc(100, 3, site, category));
    char *s = dbgStrdup("a text with its terminator", site, category);
    char *empty = dbgStrdup("", site, category);
    ASSERT_TRUE(c && s && empty);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(c[i], 0) << i;
    EXPECT_STREQ(s, "a text with its terminator");
    EXPECT_STREQ(empty, "");
    dbgFree(c);
    dbgFree(s);
    dbgFree(empty);
    EXPECT_EQ(host.currentStats().frees, 3);
}

TEST_F(ActiveRouting, StrdupOfNullAsksNothing) {
    EXPECT_EQ(dbgStrdup(nullptr, site, category), nullptr);
    EXPECT_EQ(host.callCount(), 0u);
}

TEST_F(ActiveRouting, FreeOfNullTouchesNeitherHeap) {
    dbgFree(nullptr);
    EXPECT_EQ(host.callCount(), 0u);
}

TEST_F(ActiveRouting, UnrecordedFamilyGoesToTheHostWithoutTheRegistry) {
    void *raw = dbgRawMalloc(64, site, category);
    ASSERT_TRUE(host.owns(raw));
    EXPECT_FALSE(isRecordedAllocation(raw));
    dbgRawFree(raw);
    EXPECT_FALSE(host.owns(raw));
    std::vector<TestHostCall> calls = host.calls();
    ASSERT_EQ(calls.size(), 2u) << "no node block: the registry was not used";
    EXPECT_EQ(calls[0].op, TEST_HOST_ALLOCATE);
    EXPECT_EQ(calls[0].category, category);
    EXPECT_EQ(calls[1].op, TEST_HOST_FREE);
}

TEST_F(ActiveRouting, MallocOsStaysOnTheRuntimeHeapAndDbgFreeReturnsItThere) {
    void *os = malloc_OS(48);
    ASSERT_NE(os, nullptr);
    EXPECT_FALSE(host.owns(os));
    EXPECT_FALSE(isRecordedAllocation(os));
    dbgFree(os);
    EXPECT_EQ(host.callCount(), 0u);
}

TEST_F(ActiveRouting, ReallocOfNullGivesAnUnrecordedRuntimeBlock) {
    void *r = dbgRealloc(nullptr, 80, site, category);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(host.owns(r));
    EXPECT_FALSE(isRecordedAllocation(r));
    dbgFree(r);
    EXPECT_EQ(host.callCount(), 0u);
}

TEST_F(ActiveRouting, ReallocOfARuntimeBlockStaysOnTheRuntimeHeap) {
    auto *os = static_cast<char *>(malloc_OS(16));
    std::memcpy(os, "runtime heap ok", 16);
    auto *r = static_cast<char *>(dbgRealloc(os, 4000, site, category));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "runtime heap ok");
    EXPECT_FALSE(isRecordedAllocation(r));
    std::free(r);
    EXPECT_EQ(host.callCount(), 0u);
}

TEST_F(ActiveRouting, MovedReallocForgetsTheOldAddressAndRecordsTheNew) {
    auto *p = static_cast<char *>(dbgMalloc(16, site, category));
    std::memcpy(p, "moves with data", 16);
    host.reset();
    auto *q = static_cast<char *>(dbgRealloc(p, 5000, "tests/realloc:1", 9));
    ASSERT_NE(q, nullptr);
    ASSERT_NE(q, p);
    EXPECT_STREQ(q, "moves with data");
    std::vector<TestHostCall> reallocs = callsOf(host, TEST_HOST_REALLOC);
    ASSERT_EQ(reallocs.size(), 1u);
    EXPECT_EQ(reallocs[0].address, p);
    EXPECT_EQ(reallocs[0].size, 5000u);
    EXPECT_STREQ(reallocs[0].callsite, "tests/realloc:1");
    EXPECT_EQ(reallocs[0].category, 9);
    EXPECT_FALSE(isRecordedAllocation(p));
    EXPECT_TRUE(isRecordedAllocation(q));
    dbgFree(q);
    EXPECT_FALSE(host.owns(q));
}

// Once the host has released a moved block's old address, it may hand that
// address to another thread at once (or the runtime heap may), so no thread may
// find it still recorded from then on. A second thread asks while the host is
// still inside its realloc.
namespace releasedAddressProbe {
std::thread asker;
std::atomic<int> answer{-1}; // -1 not yet, else whether it was found recorded
void hook(void *released) {
    asker = std::thread([released] { answer = isRecordedAllocation(released) ? 1 : 0; });
    for (int i = 0; i < 100 && answer.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
} // namespace releasedAddressProbe

TEST_F(ActiveRouting, AMovedBlocksOldAddressIsNeverSeenRecordedAfterTheHostReleasedIt) {
    void *p = dbgMalloc(16, site, category);
    host.onReallocRelease(releasedAddressProbe::hook);
    void *q = dbgRealloc(p, 4096, site, category);
    host.onReallocRelease(nullptr);
    ASSERT_NE(q, p);
    releasedAddressProbe::asker.join();
    EXPECT_EQ(releasedAddressProbe::answer.load(), 0);
    EXPECT_TRUE(isRecordedAllocation(q));
    dbgFree(q);
}

TEST_F(ActiveRouting, InPlaceReallocLeavesTheRegistryAlone) {
    host.reallocInPlace(1);
    void *p = dbgMalloc(64, site, category);
    host.reset();
    void *q = dbgRealloc(p, 32, site, category);
    EXPECT_EQ(q, p);
    EXPECT_TRUE(isRecordedAllocation(p));
    for (const TestHostCall &c : host.calls()) EXPECT_EQ(c.op, TEST_HOST_REALLOC) << "registry asked the host";
    dbgFree(p);
    EXPECT_FALSE(isRecordedAllocation(p));
}

// The host may hand a freed address out again; each time it is recorded anew
// and goes back to the host.
TEST_F(ActiveRouting, AnAddressReusedByTheHostIsRecordedEachTime) {
    std::size_t offset = 4096;
    host.placeNext(offset);
    void *p = dbgMalloc(32, site, category);
    dbgFree(p);
    host.placeNext(offset);
    void *again = dbgMalloc(32, site, category);
    ASSERT_EQ(again, p);
    EXPECT_TRUE(isRecordedAllocation(again));
    dbgFree(again);
    EXPECT_FALSE(isRecordedAllocation(again));
    EXPECT_EQ(host.currentStats().frees, 2);
}

// A caller's mistake: a block from dbgMalloc given back with dbgRawFree, so
// its entry stays. When the host hands that address out again, dbgMalloc and
// dbgCalloc must still return the block (the host hands it out first, so a
// refusal would fail every allocation of that size), and dbgFree must send it
// to the host, as often as the host hands the address out.
TEST_F(ActiveRouting, AnAddressStillRecordedWhenTheHostHandsItOutAgainIsServedAndFreedToTheHost) {
    const std::size_t offset = 8192 + 64;
    void *(*const allocators[])() = {[] { return dbgMalloc(48, site, category); },
                                      [] { return dbgCalloc(6, 8, site, category); }};
    for (auto allocate : allocators) {
        host.placeNext(offset);
        void *p = allocate();
        ASSERT_NE(p, nullptr);
        dbgRawFree(p);
        EXPECT_TRUE(isRecordedAllocation(p)) << "the stale entry";
        host.placeNext(offset);
        void *again = allocate();
        ASSERT_EQ(again, p);
        EXPECT_TRUE(host.owns(again));
        std::int64_t frees = host.currentStats().frees;
        dbgFree(again);
        EXPECT_FALSE(host.owns(again)) << "dbgFree did not reach the host";
        EXPECT_EQ(host.currentStats().frees, frees + 1);
        // The scalable registry keeps one entry per address; the design one
        // per record, so the stale one stays there.
        if (!underDesignRegistry()) {
            EXPECT_FALSE(isRecordedAllocation(p));
        }
    }
}

// Blocks that share the registry's storage, handed out by the host at chosen
// addresses, are each returned to it whatever order they are freed in, and
// freeing one leaves the others recorded. The design: one bucket. The
// scalable registry: neighbouring granules of one page, its first and last
// among them.
TEST_F(ActiveRouting, CollidingHostBlocksAreEachReturnedToTheHost) {
    const bool design = underDesignRegistry();
    std::size_t (*offsetOf)(std::size_t) =
        design ? +[](std::size_t i) -> std::size_t { return 8192 * (i + 1) + 64; }
               : +[](std::size_t i) -> std::size_t {
                     constexpr std::size_t granules[] = {0, 1, 2, 3, 510, 511};
                     return 4096 + 8 * granules[i];
                 };
    const std::size_t size = design ? 16 : 8; // scalable: neighbours 8 bytes apart
    bool (*collide)(std::uintptr_t, std::uintptr_t) =
        design ? +[](std::uintptr_t a, std::uintptr_t b) {
                     return heapfunnel::bucketIndexOf(a) == heapfunnel::bucketIndexOf(b);
                 }
               : +[](std::uintptr_t a, std::uintptr_t b) {
                     return a >> heapfunnel::pageShift == b >> heapfunnel::pageShift;
                 };
    std::vector<void *> blocks;
    for (std::size_t i = 0; i < 6; ++i) {
        host.placeNext(offsetOf(i));
        blocks.push_back(dbgMalloc(size, site, category));
        ASSERT_EQ(blocks.back(), reinterpret_cast<void *>(host.arenaBase() + offsetOf(i)));
        ASSERT_TRUE(collide(reinterpret_cast<std::uintptr_t>(blocks.back()),
                            reinterpret_cast<std::uintptr_t>(blocks.front())));
    }
    std::vector<bool> freed(blocks.size(), false);
    for (std::size_t i : {2u, 5u, 0u, 3u, 1u, 4u}) {
        dbgFree(blocks[i]);
        freed[i] = true;
        EXPECT_FALSE(host.owns(blocks[i]));
        for (std::size_t j = 0; j < blocks.size(); ++j)
            EXPECT_EQ(isRecordedAllocation(blocks[j]), !freed[j]) << "freed " << i << ", block " << j;
    }
    EXPECT_EQ(host.currentStats().frees, 6);
}

// A block from before activation goes back to the runtime heap after it, even
// when its bucket holds host blocks.
TEST(ActivationCrossing, BlocksFromBeforeActivationGoBackToTheRuntimeHeap) {
    TestHostClient host = loadTestHost();
    auto *early = static_cast<char *>(dbgMalloc(24, site, category));
    char *earlyText = dbgStrdup("from before", site, category);
    void *earlyCalloc = dbgCalloc(2, 8, site, category);
    ASSERT_EQ(host.callCount(), 0u);

    fakejni::setProperty(enablingProperty, "true");
    setInitialisationCompleteForWrappers(fakejni::env());
    host.reset();
    void *late = dbgMalloc(24, site, category);
    ASSERT_TRUE(host.owns(late));

    early = static_cast<char *>(dbgRealloc(early, 100, site, category));
    ASSERT_NE(early, nullptr);
    EXPECT_FALSE(host.owns(early));
    dbgFree(early);
    dbgFree(earlyText);
    dbgFree(earlyCalloc);
    dbgFree(late);
    TestHostStats s = host.currentStats();
    EXPECT_EQ(s.frees, 1);
    EXPECT_EQ(s.foreignFrees, 0);
    EXPECT_EQ(host.category(category).liveBlocks, 0);
}
