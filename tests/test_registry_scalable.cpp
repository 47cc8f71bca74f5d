// The scalable registry, driven from inside: which directories and leaves it
// asks the host for as addresses reach new parts of the map, the addresses
// it cannot hold, the one-byte counts, and realloc seen from inside the
// host's call. Addresses are the test host's arena (placed host blocks where
// the host must own them) or synthetic ones, never dereferenced; nothing else
// is recorded in the process, so the map starts empty in every case.
#include "host_entry_points.h"
#include "registry.h"
#include "registry_choice.h"
#include "scalable_layout.h"
#include "test_host_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace heapfunnel;
using scalable::arenaPageOffset;
using scalable::directorySite;
using scalable::directorySpan;
using scalable::isDirectoryRequest;
using scalable::isLeafRequest;
using scalable::leafSite;

namespace {

constexpr const char *blockSite = "tests/test_registry_scalable.cpp";
constexpr std::int32_t blockCategory = 5;

void *at(std::uintptr_t address) { return reinterpret_cast<void *>(address); }

// What the host is asked for, written out per pointer width rather than
// derived from the header, so that a change of layout shows up as a change
// of what the host sees.
struct Figures {
    std::size_t directoriesPerPath; // directories under the root
    std::size_t directoryEntries, directoryEntryBytes;
    std::size_t leafBytes;
};
constexpr Figures figures32{1, 4096, 4, 512};
constexpr Figures figures64{2, 4096, 8, 512};
static_assert(sizeof(void *) == 4 || sizeof(void *) == 8);
constexpr const Figures &figures = sizeof(void *) == 4 ? figures32 : figures64;

class ScalableRegistry : public ::testing::Test {
protected:
    TestHostClient host;
    std::uintptr_t arena = 0;

    void SetUp() override {
        host = loadTestHost();
        bindHostEntryPoints();
        ASSERT_TRUE(hostAllocatorComplete());
        host.reset();
        ASSERT_TRUE(setUpRegistryUnderTest());
        ASSERT_EQ(host.callCount(), 0u) << "set-up asks the host for nothing";
        ASSERT_EQ(registryDirectoryCount(), 0u);
        ASSERT_EQ(registryLeafCount(), 0u);
        arena = host.arenaBase();
    }

    // Arena address of granule `granule` of page `page` (see arenaPageOffset).
    std::uintptr_t arenaAddress(unsigned page, unsigned granule = 0) const {
        return arena + arenaPageOffset(arena, page) + 8 * std::size_t{granule};
    }

    // A host block of `size` bytes placed at that address.
    void *hostBlock(unsigned page, unsigned granule = 0, std::size_t size = 8) {
        std::uintptr_t a = arenaAddress(page, granule);
        host.placeNext(a - arena);
        void *p = hostEntryPoints.rawAllocate(size, blockSite, blockCategory);
        EXPECT_EQ(p, at(a)) << "the host did not place the block";
        return p;
    }

    // The registry's own requests (category 24) logged from call `from` on.
    std::vector<TestHostCall> requestsSince(std::size_t from) const {
        std::vector<TestHostCall> all = host.calls(), out;
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].category == bookkeepingCategory) out.push_back(all[i]);
        return out;
    }

    // Records `a`, expecting it to ask for `directories` directories and
    // `leaves` leaves, in that order, each of the sizes above.
    void expectRecordAsks(std::uintptr_t a, std::size_t directories, std::size_t leaves) {
        SCOPED_TRACE(testing::Message() << "record of " << std::hex << a);
        std::size_t from = host.callCount();
        ASSERT_TRUE(recordAllocation(at(a)));
        std::vector<TestHostCall> asked = requestsSince(from);
        ASSERT_EQ(asked.size(), directories + leaves);
        for (std::size_t i = 0; i < asked.size(); ++i) {
            const TestHostCall &c = asked[i];
            EXPECT_EQ(c.op, TEST_HOST_CALLOC) << "zero-filled: an empty level reads as nothing recorded";
            EXPECT_NE(c.result, nullptr);
            if (i < directories) {
                EXPECT_STREQ(c.callsite, directorySite);
                EXPECT_EQ(c.count, figures.directoryEntries);
                EXPECT_EQ(c.size, figures.directoryEntryBytes);
            } else {
                EXPECT_STREQ(c.callsite, leafSite);
                EXPECT_EQ(c.count * c.size, figures.leafBytes);
            }
        }
    }
};

} // namespace

TEST_F(ScalableRegistry, FirstRecordInAFreshPageAsksForOneLeafAndTheFirstTimeTheDirectoriesAboveIt) {
    void *first = hostBlock(0);
    expectRecordAsks(reinterpret_cast<std::uintptr_t>(first), figures.directoriesPerPath, 1);
    EXPECT_EQ(registryDirectoryCount(), figures.directoriesPerPath);
    EXPECT_EQ(registryLeafCount(), 1u);

    void *samePage = hostBlock(0, 300);
    expectRecordAsks(reinterpret_cast<std::uintptr_t>(samePage), 0, 0);
    void *nextPage = hostBlock(1);
    expectRecordAsks(reinterpret_cast<std::uintptr_t>(nextPage), 0, 1);
    EXPECT_EQ(registryLeafCount(), 2u);

    for (void *p : {first, samePage, nextPage}) EXPECT_TRUE(isRecordedAllocation(p));
    for (void *p : {first, samePage, nextPage}) EXPECT_TRUE(forgetAllocation(p));
    for (void *p : {first, samePage, nextPage}) EXPECT_FALSE(isRecordedAllocation(p));
    for (const TestHostCall &c : host.calls()) EXPECT_NE(c.op, TEST_HOST_FREE) << "levels are never given back";
}

namespace {

struct MapStep {
    std::uintptr_t address;
    std::size_t directories, leaves; // what its record asks for
};

std::ostream &operator<<(std::ostream &out, const MapStep &s) { return out << std::hex << s.address; }

// Synthetic addresses far from anything this process allocates, recorded in
// order. The lowest directory maps 16 MiB, the one above it (64-bit only)
// 64 GiB; the map ends at 2^48 at 64 bits and covers everything at 32.
constexpr std::uintptr_t mib16 = std::uintptr_t{1} << 24;
#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr std::uintptr_t base64 = std::uintptr_t{0x123} << 36;
constexpr std::uintptr_t gib64 = std::uintptr_t{1} << 36;
const MapStep mapSteps[] = {
    {base64, 2, 1},
    {base64 + 8, 0, 0},
    {base64 + 4096 - 8, 0, 0},       // the leaf's last granule
    {base64 + 4096, 0, 1},           // the next page
    {base64 + mib16 - 8, 0, 1},      // the lowest directory's last page
    {base64 + mib16, 1, 1},          // the next lowest directory
    {base64 + gib64 - 8, 1, 1},      // the last 16 MiB under the same upper directory
    {base64 + gib64, 2, 1},          // the next root entry
    {(std::uintptr_t{1} << 48) - 8, 2, 1}, // the top of the map
    {8, 2, 1},                       // the bottom
};
#else
constexpr std::uintptr_t base32 = 0x50000000u;
const MapStep mapSteps[] = {
    {base32, 1, 1},
    {base32 + 8, 0, 0},
    {base32 + 4096 - 8, 0, 0},
    {base32 + 4096, 0, 1},
    {base32 + mib16 - 8, 0, 1},
    {base32 + mib16, 1, 1},
    {0xFFFFFFF8u, 1, 1}, // the top of the address space
    {8, 1, 1},
};
#endif

} // namespace

// Every record asks for exactly the levels its address lacks; afterwards the
// registry's counts of what it obtained match the host's category-24 books.
TEST_F(ScalableRegistry, RecordsAcrossTheMapAskForExactlyTheLevelsTheyLack) {
    for (const MapStep &s : mapSteps) {
        ASSERT_EQ(s.address & 7, 0u);
        expectRecordAsks(s.address, s.directories, s.leaves);
    }
    std::size_t directories = 0, leaves = 0;
    for (const TestHostCall &c : host.calls()) {
        EXPECT_NE(c.op, TEST_HOST_FREE);
        EXPECT_EQ(c.category, bookkeepingCategory);
        directories += isDirectoryRequest(c);
        leaves += isLeafRequest(c);
    }
    EXPECT_EQ(registryDirectoryCount(), directories);
    EXPECT_EQ(registryLeafCount(), leaves);
    TestHostCategory books = host.category(bookkeepingCategory);
    EXPECT_EQ(books.liveBlocks, static_cast<std::int64_t>(directories + leaves));
    EXPECT_EQ(books.liveBytes, static_cast<std::int64_t>(directories * figures.directoryEntries *
                                                             figures.directoryEntryBytes +
                                                         leaves * figures.leafBytes));

    for (const MapStep &s : mapSteps) {
        EXPECT_TRUE(isRecordedAllocation(at(s.address))) << s;
        EXPECT_TRUE(forgetAllocation(at(s.address))) << s;
        EXPECT_FALSE(isRecordedAllocation(at(s.address))) << s;
    }
}

namespace {

struct NeighbourPair {
    const char *name;
    unsigned page, granule; // of the lower address; the other is 8 bytes above
};

std::ostream &operator<<(std::ostream &out, const NeighbourPair &p) { return out << p.name; }

class ScalableNeighbours : public ScalableRegistry, public ::testing::WithParamInterface<NeighbourPair> {};

} // namespace

// Addresses 8 bytes apart have counts of their own, inside one leaf and
// across the boundary between two.
TEST_P(ScalableNeighbours, AddressesEightBytesApartAreIndependent) {
    std::uintptr_t low = arenaAddress(GetParam().page, GetParam().granule);
    std::uintptr_t high = low + 8;
    ASSERT_TRUE(recordAllocation(at(low)));
    EXPECT_TRUE(isRecordedAllocation(at(low)));
    EXPECT_FALSE(isRecordedAllocation(at(high)));
    EXPECT_FALSE(forgetAllocation(at(high)));
    ASSERT_TRUE(recordAllocation(at(high)));
    ASSERT_TRUE(recordAllocation(at(high)));
    EXPECT_TRUE(forgetAllocation(at(low)));
    EXPECT_FALSE(isRecordedAllocation(at(low)));
    EXPECT_TRUE(isRecordedAllocation(at(high))) << "forgetting one must leave its neighbour";
    EXPECT_TRUE(forgetAllocation(at(high)));
    EXPECT_TRUE(forgetAllocation(at(high)));
    EXPECT_FALSE(isRecordedAllocation(at(high)));
    EXPECT_FALSE(isRecordedAllocation(at(low - 8)));
}

INSTANTIATE_TEST_SUITE_P(Pairs, ScalableNeighbours,
                         ::testing::Values(NeighbourPair{"InOneLeaf", 2, 40},
                                           NeighbourPair{"AcrossTwoLeaves", 3, 511}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScalableRegistry, NullIsRecordedWithoutStoringAndNeverFound) {
    EXPECT_TRUE(recordAllocation(nullptr));
    EXPECT_FALSE(isRecordedAllocation(nullptr));
    EXPECT_FALSE(forgetAllocation(nullptr));
    EXPECT_EQ(host.callCount(), 0u) << "null must not take a leaf";
    EXPECT_EQ(registryLeafCount(), 0u);
}

TEST_F(ScalableRegistry, AddressRecordedTwiceIsFoundUntilForgottenTwice) {
    void *p = at(arenaAddress(4, 9));
    ASSERT_TRUE(recordAllocation(p));
    ASSERT_TRUE(recordAllocation(p));
    EXPECT_TRUE(forgetAllocation(p));
    EXPECT_TRUE(isRecordedAllocation(p));
    EXPECT_TRUE(forgetAllocation(p));
    EXPECT_FALSE(isRecordedAllocation(p));
    EXPECT_FALSE(forgetAllocation(p));
}

// One count byte per address: the 256th entry cannot be held, so its record
// fails (the caller then gives the block back) and the 255 stay, without
// spilling into the neighbouring count.
TEST_F(ScalableRegistry, TheTwoHundredFiftySixthRecordOfOneAddressIsRefusedAndTheCountStaysAt255) {
    void *p = at(arenaAddress(5, 100));
    void *neighbour = at(arenaAddress(5, 101));
    ASSERT_TRUE(recordAllocation(neighbour));
    for (unsigned i = 0; i < maxEntriesPerAddress; ++i) ASSERT_TRUE(recordAllocation(p)) << i;
    std::size_t calls = host.callCount();
    EXPECT_FALSE(recordAllocation(p));
    EXPECT_EQ(host.callCount(), calls) << "a full count asks the host for nothing";
    for (unsigned i = 0; i < maxEntriesPerAddress; ++i) {
        ASSERT_TRUE(isRecordedAllocation(p)) << i;
        ASSERT_TRUE(forgetAllocation(p)) << i;
    }
    EXPECT_FALSE(isRecordedAllocation(p));
    EXPECT_FALSE(forgetAllocation(p));
    EXPECT_TRUE(forgetAllocation(neighbour));
    EXPECT_FALSE(forgetAllocation(neighbour)) << "the neighbour held one entry, no more";
}

namespace {

struct Unmappable {
    const char *name;
    std::uintptr_t offset; // from a recorded arena address, or
    bool absolute;         // an absolute address
};

std::ostream &operator<<(std::ostream &out, const Unmappable &u) { return out << u.name; }

class ScalableUnmappable : public ScalableRegistry, public ::testing::WithParamInterface<Unmappable> {};

const Unmappable unmappable[] = {
    {"ArenaPlusFour", 4, false},
    {"ArenaPlusOne", 1, false},
    {"ArenaPlusSeven", 7, false},
#if UINTPTR_MAX > 0xFFFFFFFFu
    {"TwoToTheFortyEight", std::uintptr_t{1} << 48, true},
    {"AboveTwoToTheFortyEight", (std::uintptr_t{1} << 48) + 4096, true},
    {"TopOfTheAddressSpace", ~std::uintptr_t{7}, true},
#endif
};

} // namespace

// An address that is not aligned to 8 bytes, or lies above the map, is never
// recorded and never found, and costs the host nothing. An unaligned one is
// not confused with the recorded address at the start of its granule.
TEST_P(ScalableUnmappable, IsRefusedNeverFoundAndAsksNothing) {
    const Unmappable &u = GetParam();
    std::uintptr_t aligned = arenaAddress(6, 20);
    ASSERT_TRUE(recordAllocation(at(aligned)));
    std::uintptr_t a = u.absolute ? u.offset : aligned + u.offset;
    std::size_t calls = host.callCount();
    EXPECT_FALSE(recordAllocation(at(a)));
    EXPECT_FALSE(isRecordedAllocation(at(a)));
    EXPECT_FALSE(forgetAllocation(at(a)));
    void *resized = nullptr;
    EXPECT_FALSE(reallocRecorded(at(a), 64, blockSite, blockCategory, &resized));
    EXPECT_EQ(host.callCount(), calls);
    EXPECT_TRUE(forgetAllocation(at(aligned)));
    EXPECT_FALSE(forgetAllocation(at(aligned))) << "the aligned address kept its one entry";
}

INSTANTIATE_TEST_SUITE_P(Addresses, ScalableUnmappable, ::testing::ValuesIn(unmappable),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

struct Refusal {
    const char *name;
    bool mapFirst;            // page 0 recorded (directories and a leaf) beforehand
    const char *refusedSite;  // refused once
    std::uintptr_t beyond;    // added to page 1's address
    std::size_t granted;      // requests granted before the refused one
    std::size_t retryDirectories, retryLeaves;
};

std::ostream &operator<<(std::ostream &out, const Refusal &r) { return out << r.name; }

class ScalableRefusal : public ScalableRegistry, public ::testing::WithParamInterface<Refusal> {};

const Refusal refusals[] = {
    // Nothing mapped: the first directory is refused, so nothing is published.
    {"FirstDirectory", false, directorySite, 0, 0, figures.directoriesPerPath, 1},
    // Directories there, the page's leaf refused.
    {"Leaf", true, leafSite, 0, 0, 0, 1},
    // Nothing mapped: every directory granted, then the leaf refused; the
    // directories stay published.
    {"LeafUnderFreshDirectories", false, leafSite, 0, figures.directoriesPerPath, 0, 1},
#if UINTPTR_MAX > 0xFFFFFFFFu
    // The upper directory there, the lowest one for 16 MiB further refused.
    {"LowestDirectoryUnderAGrantedOne", true, directorySite, directorySpan, 0, 1, 1},
#endif
};

} // namespace

// A refused request fails the record and leaves what was granted before it
// published; the next record of the address asks only for what is missing.
TEST_P(ScalableRefusal, FailsTheRecordKeepsWhatWasGrantedAndIsAskedForAgain) {
    const Refusal &r = GetParam();
    if (r.mapFirst) {
        ASSERT_TRUE(recordAllocation(at(arenaAddress(0))));
    }
    std::uintptr_t a = arenaAddress(1) + r.beyond;
    if (r.beyond != 0) {
        // 16 MiB up, or down where up would leave the arena's upper directory.
        auto upper = [&](std::uintptr_t x) { return static_cast<std::uint64_t>(x) >> 36; };
        if (upper(a) != upper(arenaAddress(0))) a = arenaAddress(1) - r.beyond;
        ASSERT_EQ(upper(a), upper(arenaAddress(0)));
    }
    std::size_t directories = registryDirectoryCount(), leaves = registryLeafCount();
    std::size_t from = host.callCount();
    host.refuseCallsite(r.refusedSite, 1);
    EXPECT_FALSE(recordAllocation(at(a)));
    std::vector<TestHostCall> asked = requestsSince(from);
    ASSERT_EQ(asked.size(), r.granted + 1);
    EXPECT_STREQ(asked.back().callsite, r.refusedSite);
    EXPECT_EQ(asked.back().result, nullptr);
    EXPECT_FALSE(isRecordedAllocation(at(a)));
    EXPECT_EQ(registryDirectoryCount(), directories + r.granted);
    EXPECT_EQ(registryLeafCount(), leaves);

    expectRecordAsks(a, r.retryDirectories, r.retryLeaves);
    EXPECT_TRUE(isRecordedAllocation(at(a)));
    EXPECT_TRUE(forgetAllocation(at(a)));
    for (const TestHostCall &c : host.calls()) EXPECT_NE(c.op, TEST_HOST_FREE) << "nothing to give back";
    EXPECT_EQ(host.category(bookkeepingCategory).liveBlocks,
              static_cast<std::int64_t>(registryDirectoryCount() + registryLeafCount()));
}

INSTANTIATE_TEST_SUITE_P(Requests, ScalableRefusal, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// Whether the old address was found recorded from inside the host's realloc,
// once the host had released it: -1 when the host never released it.
std::atomic<int> recordedOnRelease{-1};
void probeReleased(void *released) {
    recordedOnRelease.store(isRecordedAllocation(released) ? 1 : 0, std::memory_order_relaxed);
}

struct ReallocCase {
    const char *name;
    bool inPlace, refused;
    unsigned records; // entries of the old address before the call
};

std::ostream &operator<<(std::ostream &out, const ReallocCase &c) { return out << c.name; }

class ScalableRealloc : public ScalableRegistry, public ::testing::WithParamInterface<ReallocCase> {};

const ReallocCase reallocCases[] = {
    {"Moves", false, false, 1},
    {"InPlace", true, false, 1},
    {"Refused", false, true, 1},
    // The count is put back as it was, not set to one.
    {"InPlaceRecordedTwice", true, false, 2},
    {"RefusedRecordedTwice", false, true, 2},
};

} // namespace

// A moved block's old address is gone from the registry before the host
// releases it, and the new one is left for the caller to record; in place
// or refused, the entries are there afterwards as before.
TEST_P(ScalableRealloc, OldAddressIsForgottenOnlyWhenTheHostMovedTheBlock) {
    const ReallocCase &c = GetParam();
    void *p = hostBlock(7, 3, 64);
    for (unsigned i = 0; i < c.records; ++i) ASSERT_TRUE(recordAllocation(p));
    host.reallocInPlace(c.inPlace ? 1 : 0);
    host.onReallocRelease(probeReleased);
    if (c.refused) host.refuseNext(1);
    std::size_t from = host.callCount();
    void *resized = at(1);
    ASSERT_TRUE(reallocRecorded(p, c.inPlace ? 32 : 4096, blockSite, blockCategory, &resized));
    host.onReallocRelease(nullptr);

    std::vector<TestHostCall> calls = host.calls();
    ASSERT_EQ(calls.size(), from + 1) << "the host's realloc alone";
    EXPECT_EQ(calls[from].op, TEST_HOST_REALLOC);
    EXPECT_EQ(calls[from].address, p);
    EXPECT_EQ(calls[from].result, resized);
    if (!c.inPlace && !c.refused) {
        ASSERT_NE(resized, nullptr);
        ASSERT_NE(resized, p);
        EXPECT_EQ(recordedOnRelease.load(), 0) << "found recorded once the host had released it";
        EXPECT_FALSE(isRecordedAllocation(p));
        EXPECT_FALSE(isRecordedAllocation(resized)) << "the caller records the new address";
        hostEntryPoints.rawFree(resized);
        return;
    }
    EXPECT_EQ(recordedOnRelease.load(), -1);
    EXPECT_EQ(resized, c.refused ? nullptr : p);
    for (unsigned i = 0; i < c.records; ++i) {
        EXPECT_TRUE(isRecordedAllocation(p)) << i;
        EXPECT_TRUE(forgetAllocation(p)) << i;
    }
    EXPECT_FALSE(isRecordedAllocation(p));
    hostEntryPoints.rawFree(p);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ScalableRealloc, ::testing::ValuesIn(reallocCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScalableRegistry, ReallocOfAnUnrecordedAddressAsksTheHostNothing) {
    void *p = hostBlock(8);
    void *neighbour = hostBlock(8, 1);
    ASSERT_TRUE(recordAllocation(neighbour));
    std::size_t from = host.callCount();
    void *resized = nullptr;
    EXPECT_FALSE(reallocRecorded(p, 64, blockSite, blockCategory, &resized));
    EXPECT_FALSE(reallocRecorded(nullptr, 64, blockSite, blockCategory, &resized));
    EXPECT_EQ(resized, nullptr);
    EXPECT_EQ(host.callCount(), from);
    EXPECT_TRUE(forgetAllocation(neighbour));
}

// Threads recording in the same fresh pages at once race to publish each
// leaf: one leaf per page is kept, the others go straight back, and every
// thread's entry is found in the leaf that was kept.
TEST_F(ScalableRegistry, ThreadsRacingForFreshLeavesEachFindTheirEntries) {
    ASSERT_TRUE(recordAllocation(at(arenaAddress(9)))); // the directories, so only leaves race
    std::size_t leavesBefore = registryLeafCount();
    constexpr unsigned threads = 8, pages = 32, firstPage = 10;
    std::atomic<unsigned> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            ready.fetch_add(1, std::memory_order_relaxed);
            while (ready.load(std::memory_order_relaxed) < threads) std::this_thread::yield();
            for (unsigned page = firstPage; page < firstPage + pages; ++page)
                if (!recordAllocation(at(arenaAddress(page, t)))) failures.fetch_add(1, std::memory_order_relaxed);
        });
    for (std::thread &t : running) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(registryLeafCount(), leavesBefore + pages);

    std::size_t granted = 0, returned = 0;
    for (const TestHostCall &c : host.calls()) {
        granted += isLeafRequest(c) && c.result != nullptr;
        returned += c.op == TEST_HOST_FREE;
    }
    EXPECT_EQ(granted - returned, registryLeafCount()) << "a leaf that lost the race must go back";
    EXPECT_EQ(host.category(bookkeepingCategory).liveBlocks,
              static_cast<std::int64_t>(registryDirectoryCount() + registryLeafCount()));
    for (unsigned page = firstPage; page < firstPage + pages; ++page)
        for (unsigned t = 0; t < threads; ++t) {
            EXPECT_TRUE(forgetAllocation(at(arenaAddress(page, t)))) << page << " " << t;
            EXPECT_FALSE(isRecordedAllocation(at(arenaAddress(page, t))));
        }
}
