// The ownership registry, driven from inside with addresses that are never
// dereferenced, and seen from the host through its call log.
#include "host_entry_points.h"
#include "registry.h"
#include "registry_choice.h"
#include "test_host_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

using namespace heapfunnel;

namespace {

constexpr const char *nodeBlockSite = "heapfunnel/dbgmalloc:488";
constexpr const char *lockArraySite = "heapfunnel/dbgmalloc:679";
constexpr const char *poolHeadsSite = "heapfunnel/dbgmalloc:170";

void *at(std::uintptr_t address) { return reinterpret_cast<void *>(address); }

// Bits above the bucket index: addresses that differ only there share a
// bucket (bit 13 up in the default build).
constexpr unsigned aboveBucket = 3 + bucketBits;

// An address in bucket `bucket`, varied above the bucket bits by `tag`.
void *inBucket(unsigned bucket, std::uintptr_t tag = 0) {
    return at((tag + 1) << aboveBucket | std::uintptr_t{bucket} << 3);
}

std::vector<TestHostCall> nodeBlockRequests(const TestHostClient &host) {
    std::vector<TestHostCall> out;
    for (const TestHostCall &c : host.calls())
        if (c.op == TEST_HOST_ALLOCATE && std::string(c.callsite) == nodeBlockSite) out.push_back(c);
    return out;
}

class DesignRegistry : public ::testing::Test {
protected:
    TestHostClient host;
    // Leaves set-up's own requests in the host's call log.
    void setUpWith(int processors) {
        host = loadTestHost();
        host.setProcessorCount(processors);
        bindHostEntryPoints();
        ASSERT_TRUE(hostAllocatorComplete());
        host.reset();
        ASSERT_TRUE(setUpRegistryUnderTest());
    }
    void SetUp() override {
        setUpWith(4);
        host.reset();
    }
};

} // namespace

// Bits 3 to 12 in the default build; bits 3 to 3 + bucketBits - 1 in general.
TEST(DesignRegistryAddressing, BucketIsTheBitsFromThreeUp) {
    const std::uintptr_t top = std::uintptr_t{1} << aboveBucket; // first address past bucket bits
    const unsigned last = bucketCount - 1;
    struct Case {
        std::uintptr_t address;
        unsigned bucket;
    } cases[] = {
        {0x0, 0},         {0x7, 0},         {0x8, 1},        {0x10, 2},
        {top - 8, last},  {top, 0},         {top + 8, 1},    {0x12345678, (0x12345678 >> 3) & last},
        {~std::uintptr_t{0}, last},
    };
    for (const Case &c : cases) EXPECT_EQ(bucketIndexOf(c.address), c.bucket) << std::hex << c.address;
    if (bucketBits == 10) {
        EXPECT_EQ(bucketIndexOf(0x1FF8), 1023u) << "the design's bits 3 to 12";
    }
}

TEST(DesignRegistryAddressing, AddressesPastTheBucketBitsApartShareABucketAndEightApartAreNeighbours) {
    for (std::uintptr_t a : {std::uintptr_t{0x1000}, std::uintptr_t{0xABCD8}, std::uintptr_t{0x1FF8}}) {
        EXPECT_EQ(bucketIndexOf(a), bucketIndexOf(a + 3 * (std::uintptr_t{1} << aboveBucket)));
        EXPECT_EQ(bucketIndexOf(a + 8), (bucketIndexOf(a) + 1) % bucketCount);
    }
}

// Whatever the table size, an address's stripe is bits 3 to 12 masked by
// stripeCount - 1, as in the 1024-bucket design.
class DesignRegistryStripes : public ::testing::TestWithParam<int> {};

TEST_P(DesignRegistryStripes, StripeIsBitsThreeToTwelveMaskedWhateverTheTableSize) {
    TestHostClient host = loadTestHost();
    host.setProcessorCount(GetParam());
    bindHostEntryPoints();
    ASSERT_TRUE(setUpRegistryUnderTest());
    auto mask = static_cast<std::uintptr_t>(registryStripeCount() - 1);
    for (std::uintptr_t a : {std::uintptr_t{0x8}, std::uintptr_t{0x1FF8}, std::uintptr_t{0x12345678},
                             std::uintptr_t{0xABCDE0}, std::uintptr_t{0x7FFFFFF8}, ~std::uintptr_t{7}})
        EXPECT_EQ(stripeIndexOf(bucketIndexOf(a)), (a >> 3) & 0x3FF & mask) << std::hex << a;
}

INSTANTIATE_TEST_SUITE_P(FewAndMostStripes, DesignRegistryStripes, ::testing::Values(4, 300));

TEST(DesignRegistrySizing, StripeCountFollowsProcessorCount) {
    struct Case {
        bool hasCount;
        std::int32_t processors, stripes;
    } cases[] = {
        {false, 0, 64}, {true, -5, 64},   {true, 0, 64},    {true, 1, 64},      {true, 32, 64},
        {true, 33, 128}, {true, 64, 128}, {true, 65, 256},  {true, 128, 256},   {true, 129, 512},
        {true, 256, 512}, {true, 257, 1024}, {true, 600, 1024}, {true, INT32_MAX, 1024},
    };
    for (const Case &c : cases)
        EXPECT_EQ(chooseStripeCount(c.hasCount, c.processors), c.stripes) << c.processors;
}

// What set-up asks of the host, by processor count: the lock array, then the
// pool heads; and the node block size the first record asks for.
class DesignRegistrySetUp : public DesignRegistry, public ::testing::WithParamInterface<std::pair<int, int>> {
    void SetUp() override {}
};

TEST_P(DesignRegistrySetUp, AsksTheHostForItsArraysAndSizedNodeBlocks) {
    auto [processors, stripes] = GetParam();
    setUpWith(processors);
    EXPECT_EQ(registryStripeCount(), stripes);
    std::vector<TestHostCall> calls = host.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, TEST_HOST_ALLOCATE);
    EXPECT_STREQ(calls[0].callsite, lockArraySite);
    EXPECT_EQ(calls[0].size, static_cast<std::size_t>(stripes) * stripeLockBytes);
    EXPECT_EQ(calls[0].category, bookkeepingCategory);
    EXPECT_EQ(calls[1].op, TEST_HOST_CALLOC);
    EXPECT_STREQ(calls[1].callsite, poolHeadsSite);
    EXPECT_EQ(calls[1].count, static_cast<std::size_t>(stripes));
    EXPECT_EQ(calls[1].size, sizeof(void *));
    EXPECT_EQ(calls[1].category, bookkeepingCategory);
    EXPECT_EQ(static_cast<void *>(nodePools), calls[1].result) << "the pool-head array must stay reachable";

    host.reset();
    ASSERT_TRUE(recordAllocation(inBucket(5)));
    std::vector<TestHostCall> blocks = nodeBlockRequests(host);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].size, static_cast<std::size_t>(1024 / stripes) * sizeof(AllocNode))
        << "node blocks are the design's size whatever the table size";
    EXPECT_EQ(blocks[0].category, bookkeepingCategory);
}

INSTANTIATE_TEST_SUITE_P(ByProcessors, DesignRegistrySetUp,
                         ::testing::Values(std::pair{4, 64}, std::pair{33, 128}, std::pair{65, 256},
                                           std::pair{129, 512}, std::pair{257, 1024}));

TEST(DesignRegistryNode, IsTwoPointerSizedWordsAddressFirst) {
    EXPECT_EQ(sizeof(AllocNode), 2 * sizeof(void *));
    EXPECT_EQ(offsetof(AllocNode, address), 0u);
}

// The byte counts the host sees, written out per pointer width rather than
// derived from sizeof, so that a change of layout shows up as a change of
// what the host is asked for.
namespace {

struct HostFigures {
    int processors;
    std::int32_t stripes;
    std::size_t lockArrayBytes, poolHeadEntryBytes, nodeBlockBytes;
};

void PrintTo(const HostFigures &f, std::ostream *os) { *os << f.stripes << " stripes"; }

constexpr HostFigures figures32[] = {
    {4, 64, 8192, 4, 128},     {33, 128, 16384, 4, 64},  {65, 256, 32768, 4, 32},
    {129, 512, 65536, 4, 16},  {257, 1024, 131072, 4, 8},
};
constexpr HostFigures figures64[] = {
    {4, 64, 8192, 8, 256},     {33, 128, 16384, 8, 128}, {65, 256, 32768, 8, 64},
    {129, 512, 65536, 8, 32},  {257, 1024, 131072, 8, 16},
};
static_assert(sizeof(void *) == 4 || sizeof(void *) == 8);
constexpr const HostFigures (&hostFigures)[5] = sizeof(void *) == 4 ? figures32 : figures64;

class DesignRegistryHostFigures : public DesignRegistry, public ::testing::WithParamInterface<HostFigures> {
    void SetUp() override {}
};

} // namespace

#if defined(_WIN32) && !defined(_WIN64)
// 32-bit Windows, the main target: 8-byte nodes and 4-byte pool heads.
TEST(DesignRegistryNode, IsEightBytesOnThirtyTwoBitWindows) {
    EXPECT_EQ(sizeof(AllocNode), 8u);
    EXPECT_EQ(&hostFigures[0], &figures32[0]);
}
#endif

TEST_P(DesignRegistryHostFigures, SetUpAndFirstRecordAskForTheseByteCounts) {
    const HostFigures &f = GetParam();
    setUpWith(f.processors);
    ASSERT_EQ(registryStripeCount(), f.stripes);
    std::vector<TestHostCall> calls = host.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].size, f.lockArrayBytes);
    EXPECT_EQ(calls[1].count, static_cast<std::size_t>(f.stripes));
    EXPECT_EQ(calls[1].size, f.poolHeadEntryBytes);

    host.reset();
    ASSERT_TRUE(recordAllocation(inBucket(5)));
    std::vector<TestHostCall> blocks = nodeBlockRequests(host);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].size, f.nodeBlockBytes);
}

INSTANTIATE_TEST_SUITE_P(ByPointerWidth, DesignRegistryHostFigures, ::testing::ValuesIn(hostFigures),
                         [](const ::testing::TestParamInfo<HostFigures> &info) {
                             return "Stripes" + std::to_string(info.param.stripes);
                         });

TEST_F(DesignRegistry, NullIsRecordedWithoutStoringAndNeverFound) {
    EXPECT_TRUE(recordAllocation(nullptr));
    EXPECT_FALSE(isRecordedAllocation(nullptr));
    EXPECT_FALSE(forgetAllocation(nullptr));
    EXPECT_EQ(host.callCount(), 0u) << "null must not take a node";
}

TEST_F(DesignRegistry, RecordedAddressIsFoundUntilForgotten) {
    void *p = inBucket(7);
    EXPECT_FALSE(isRecordedAllocation(p));
    ASSERT_TRUE(recordAllocation(p));
    EXPECT_TRUE(isRecordedAllocation(p));
    EXPECT_FALSE(isRecordedAllocation(inBucket(7, 1))) << "same bucket, other address";
    EXPECT_FALSE(isRecordedAllocation(inBucket(8)));
    EXPECT_TRUE(forgetAllocation(p));
    EXPECT_FALSE(isRecordedAllocation(p));
    EXPECT_FALSE(forgetAllocation(p));
}

TEST_F(DesignRegistry, AddressRecordedTwiceNeedsTwoForgets) {
    void *p = inBucket(9);
    ASSERT_TRUE(recordAllocation(p));
    ASSERT_TRUE(recordAllocation(p));
    EXPECT_TRUE(forgetAllocation(p));
    EXPECT_TRUE(isRecordedAllocation(p));
    EXPECT_TRUE(forgetAllocation(p));
    EXPECT_FALSE(isRecordedAllocation(p));
}

// A bucket list of four colliding addresses; forgetting the head, an inner
// entry and the tail each leaves the others in place.
TEST_F(DesignRegistry, ForgettingAnyEntryOfACollidingListKeepsTheRest) {
    for (int victim = 0; victim < 4; ++victim) {
        unsigned bucket = 100 + static_cast<unsigned>(victim);
        void *entries[4];
        for (int i = 0; i < 4; ++i) {
            entries[i] = inBucket(bucket, static_cast<std::uintptr_t>(i));
            ASSERT_TRUE(recordAllocation(entries[i]));
        }
        // The list runs newest first: entries[3] is the head, entries[0] the tail.
        ASSERT_TRUE(forgetAllocation(entries[victim]));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(isRecordedAllocation(entries[i]), i != victim) << "victim " << victim << " entry " << i;
        for (int i = 0; i < 4; ++i)
            if (i != victim) {
                EXPECT_TRUE(forgetAllocation(entries[i]));
            }
    }
}

TEST_F(DesignRegistry, AddressesInOneBucketButDifferentLowBitsAreDistinct) {
    void *a = at(0x40000);
    void *b = at(0x40004);
    ASSERT_EQ(bucketIndexOf(0x40000), bucketIndexOf(0x40004));
    ASSERT_TRUE(recordAllocation(a));
    EXPECT_FALSE(isRecordedAllocation(b));
    EXPECT_FALSE(forgetAllocation(b));
    EXPECT_TRUE(isRecordedAllocation(a));
}

// With 64 stripes a stripe's pool grows by 16 nodes at a time, shared by the
// 16 buckets of that stripe.
TEST_F(DesignRegistry, StripePoolGrowsOneBlockPerSixteenLiveEntries) {
    ASSERT_EQ(registryStripeCount(), 64);
    const unsigned stripe = 3;
    std::vector<void *> live;
    for (int i = 0; i < 16; ++i) {
        unsigned bucket = stripe + 64 * static_cast<unsigned>(i % 16);
        live.push_back(inBucket(bucket, static_cast<std::uintptr_t>(i)));
        ASSERT_TRUE(recordAllocation(live.back()));
    }
    EXPECT_EQ(nodeBlockRequests(host).size(), 1u);
    EXPECT_EQ(nodeBlockRequests(host)[0].size, 16 * sizeof(AllocNode));
    live.push_back(inBucket(stripe + 64, 99));
    ASSERT_TRUE(recordAllocation(live.back()));
    EXPECT_EQ(nodeBlockRequests(host).size(), 2u) << "the seventeenth entry needs a second block";
    // Another stripe has its own pool.
    ASSERT_TRUE(recordAllocation(inBucket(stripe + 1)));
    EXPECT_EQ(nodeBlockRequests(host).size(), 3u);
}

TEST_F(DesignRegistry, ForgottenNodeIsReusedBeforeTheHostIsAskedAgain) {
    std::vector<void *> live;
    for (int i = 0; i < 16; ++i) {
        live.push_back(inBucket(0, static_cast<std::uintptr_t>(i)));
        ASSERT_TRUE(recordAllocation(live.back()));
    }
    ASSERT_EQ(nodeBlockRequests(host).size(), 1u);
    ASSERT_TRUE(forgetAllocation(live[5]));
    ASSERT_TRUE(recordAllocation(inBucket(64, 77))) << "bucket 64 shares stripe 0";
    EXPECT_EQ(nodeBlockRequests(host).size(), 1u);
    EXPECT_TRUE(isRecordedAllocation(inBucket(64, 77)));
}

TEST_F(DesignRegistry, RefusedNodeBlockFailsTheRecordAndIsAskedForAgain) {
    host.refuseCallsite(nodeBlockSite, 1);
    void *p = inBucket(12);
    EXPECT_FALSE(recordAllocation(p));
    EXPECT_FALSE(isRecordedAllocation(p));
    EXPECT_TRUE(recordAllocation(p)) << "the pool stayed empty, so the host is asked again";
    EXPECT_TRUE(isRecordedAllocation(p));
    EXPECT_EQ(nodeBlockRequests(host).size(), 2u);
    EXPECT_EQ(nodeBlockRequests(host)[0].result, nullptr);
}

TEST_F(DesignRegistry, BookkeepingIsAllCategoryTwentyFourAndNeverGivenBack) {
    for (unsigned b = 0; b < 1024; b += 7) ASSERT_TRUE(recordAllocation(inBucket(b)));
    for (unsigned b = 0; b < 1024; b += 7) ASSERT_TRUE(forgetAllocation(inBucket(b)));
    for (const TestHostCall &c : host.calls()) {
        EXPECT_NE(c.op, TEST_HOST_FREE);
        EXPECT_EQ(c.category, bookkeepingCategory);
    }
}

TEST(DesignRegistryMaxStripes, EveryBlockHoldsOneNode) {
    TestHostClient host = loadTestHost();
    host.setProcessorCount(300);
    bindHostEntryPoints();
    ASSERT_TRUE(setUpRegistryUnderTest());
    ASSERT_EQ(registryStripeCount(), 1024);
    host.reset();
    // Every record that finds its pool empty asks for one node; a forgotten
    // node serves the next record in its own stripe.
    ASSERT_TRUE(recordAllocation(inBucket(1)));
    ASSERT_TRUE(recordAllocation(inBucket(1, 1)));
    ASSERT_TRUE(recordAllocation(inBucket(2)));
    std::vector<TestHostCall> blocks = nodeBlockRequests(host);
    ASSERT_EQ(blocks.size(), 3u);
    for (const TestHostCall &c : blocks) EXPECT_EQ(c.size, sizeof(AllocNode));
    ASSERT_TRUE(forgetAllocation(inBucket(1)));
    ASSERT_TRUE(recordAllocation(inBucket(1, 2)));
    EXPECT_EQ(nodeBlockRequests(host).size(), 3u);
}

struct SetUpRefusal {
    const char *site;
    std::size_t callsMade;
};

std::ostream &operator<<(std::ostream &out, const SetUpRefusal &r) { return out << r.site; }

class DesignRegistrySetUpRefused : public ::testing::TestWithParam<SetUpRefusal> {};

TEST_P(DesignRegistrySetUpRefused, ReportsFailureAndKeepsNothingFromTheHost) {
    TestHostClient host = loadTestHost();
    bindHostEntryPoints();
    host.reset();
    host.refuseCallsite(GetParam().site, 1);
    EXPECT_FALSE(setUpRegistryUnderTest());
    EXPECT_EQ(host.calls().size(), GetParam().callsMade);
    EXPECT_EQ(host.currentStats().liveBlocks, 0) << "a refused set-up must give back what it got";
    EXPECT_EQ(host.currentStats().foreignFrees, 0);
    // A later attempt starts afresh and succeeds.
    EXPECT_TRUE(setUpRegistryUnderTest());
    EXPECT_TRUE(recordAllocation(inBucket(3)));
    EXPECT_TRUE(isRecordedAllocation(inBucket(3)));
}

// Lock array refused: the pool heads are not asked for. Pool heads refused:
// the lock array goes back (allocate, calloc, free).
INSTANTIATE_TEST_SUITE_P(EachArray, DesignRegistrySetUpRefused,
                         ::testing::Values(SetUpRefusal{lockArraySite, 1}, SetUpRefusal{poolHeadsSite, 3}));
