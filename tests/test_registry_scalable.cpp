// The scalable registry, driven from inside: what it asks the host for as
// addresses reach new parts of the map, pages that hold their granules inline
// and pages that grow a bitmap, zones unlinked and reused, the addresses it
// cannot hold, realloc seen from inside the host's call, memory that must not
// grow with what is no longer live, and readers racing zones that are being
// reused. Addresses are the test host's arena (placed host blocks where the
// host must own them) or synthetic ones, never dereferenced; nothing else is
// recorded in the process, so the map starts empty in every case.
#include "host_entry_points.h"
#include "registry.h"
#include "scalable/directory.h"
#include "registry_choice.h"
#include "scalable_fixture.h"
#include "scalable_layout.h"
#include "test_host_client.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

using namespace heapfunnel;
using scalable::arenaPageOffset;
using scalable::isRegionRequest;
using scalable::isSlabRequest;
using scalable::pageBytes;
using scalable::regionsPerPath;
using scalable::zoneSpan;

// The first record maps its region (64 bits) and takes the first slab; then
// zones and bitmaps (in a run of the recording thread's) come from that slab
// with nothing more asked.
TEST_F(ScalableRegistry, FirstRecordAsksForItsRegionAndOneSlabAndLaterRecordsCarveFromIt) {
    void *first = hostBlock(0);
    ASSERT_TRUE(recordAllocation(first));
    std::vector<TestHostCall> asked = requestsSince(0);
    ASSERT_EQ(asked.size(), regionsPerPath + 1);
    if (regionsPerPath == 1) {
        EXPECT_TRUE(isRegionRequest(asked[0]));
        EXPECT_EQ(asked[0].count * asked[0].size, regionBytes);
    }
    EXPECT_TRUE(isSlabRequest(asked.back())) << "zero-filled: an empty slot reads as nothing recorded";
    EXPECT_EQ(asked.back().count * asked.back().size, slabBytes);
    EXPECT_EQ(registryZonesLinked(), 1u);

    std::size_t from = host.callCount();
    std::vector<void *> blocks{first};
    for (unsigned page = 1; page < 4; ++page)
        for (unsigned g = 0; g < 8; ++g) blocks.push_back(hostBlock(page, 64 * g));
    blocks.push_back(hostBlock(0, 511));
    for (std::size_t i = 1; i < blocks.size(); ++i) ASSERT_TRUE(recordAllocation(blocks[i]));
    EXPECT_TRUE(requestsSince(from).empty());
    EXPECT_EQ(registryBitmapCount(), 3u) << "pages 1 to 3 hold eight each";
    for (void *p : blocks) EXPECT_TRUE(isRecordedAllocation(p));
    for (void *p : blocks) EXPECT_TRUE(forgetAllocation(p));
    for (void *p : blocks) EXPECT_FALSE(isRecordedAllocation(p));
    for (const TestHostCall &c : host.calls())
        EXPECT_TRUE(c.op != TEST_HOST_FREE || c.category != bookkeepingCategory) << "nothing goes back";
    for (void *p : blocks) hostEntryPoints.rawFree(p);
}

namespace {

struct PageFill {
    const char *name;
    std::vector<unsigned> granules; // recorded in this order, forgotten in reverse then shuffled
    std::size_t bitmaps;            // the page needs
};

std::ostream &operator<<(std::ostream &out, const PageFill &f) { return out << f.name; }

std::vector<unsigned> everyGranule() {
    std::vector<unsigned> all(granulesPerPage);
    for (unsigned g = 0; g < all.size(); ++g) all[g] = g;
    return all;
}

const PageFill pageFills[] = {
    {"One", {5}, 0},
    {"FirstAndLast", {0, 511}, 0},
    {"SixInline", {0, 1, 2, 63, 64, 511}, 0},
    {"SeventhGrowsABitmap", {0, 1, 2, 63, 64, 511, 300}, 1},
    {"WholePage", everyGranule(), 1},
};

class ScalablePageFill : public ScalableRegistry, public ::testing::WithParamInterface<PageFill> {};

} // namespace

// Every granule recorded in one page is found and each is forgotten alone,
// whatever the order; neighbours 8 bytes apart, the page's first and last
// granules, and the granules of the neighbouring pages are independent.
TEST_P(ScalablePageFill, EachGranuleIsFoundUntilItsOwnForget) {
    const std::vector<unsigned> &granules = GetParam().granules;
    auto address = [](unsigned g) { return at(granuleAt(0, 1, g)); };
    for (unsigned g : granules) ASSERT_TRUE(recordAllocation(address(g))) << g;
    EXPECT_EQ(registryBitmapCount(), GetParam().bitmaps);
    std::vector<bool> recorded(granulesPerPage, false);
    for (unsigned g : granules) recorded[g] = true;
    auto expectExactly = [&] {
        for (unsigned g = 0; g < granulesPerPage; ++g) ASSERT_EQ(isRecordedAllocation(address(g)), recorded[g]) << g;
        EXPECT_FALSE(isRecordedAllocation(at(granuleAt(0, 0, 511)))) << "the page below";
        EXPECT_FALSE(isRecordedAllocation(at(granuleAt(0, 2, 0)))) << "the page above";
    };
    expectExactly();
    std::vector<unsigned> order(granules.rbegin(), granules.rend());
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (unsigned g : order) {
        ASSERT_TRUE(forgetAllocation(address(g))) << g;
        EXPECT_FALSE(forgetAllocation(address(g))) << "forgotten twice: " << g;
        recorded[g] = false;
        if (g % 64 == 0) expectExactly();
    }
    expectExactly();
    EXPECT_EQ(registryZonesLinked(), 1u) << "the zone stays: for good with a bitmap, a while among the lately emptied without";
}

INSTANTIATE_TEST_SUITE_P(Pages, ScalablePageFill, ::testing::ValuesIn(pageFills),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScalableRegistry, NullIsRecordedWithoutStoringAndNeverFound) {
    EXPECT_TRUE(recordAllocation(nullptr));
    EXPECT_FALSE(isRecordedAllocation(nullptr));
    EXPECT_FALSE(forgetAllocation(nullptr));
    EXPECT_EQ(host.callCount(), 0u);
}

// The map holds one entry per address. A second record of a live address
// (its block went back to the host without a free that forgot it, and the
// host handed it out again) succeeds, inline and in a bitmap, asks the host
// for nothing, and one forget ends it; the page's other entries stay.
TEST_F(ScalableRegistry, ASecondRecordOfALiveAddressSucceedsAndOneForgetEndsIt) {
    for (unsigned inPage : {1u, 6u, 7u}) {
        std::uintptr_t page = granuleAt(inPage, 0, 0);
        for (unsigned g = 0; g < inPage; ++g) ASSERT_TRUE(recordAllocation(at(page + 8 * g)));
        std::size_t calls = host.callCount(), bitmaps = registryBitmapCount();
        EXPECT_TRUE(recordAllocation(at(page))) << inPage << " in the page";
        EXPECT_EQ(host.callCount(), calls);
        EXPECT_EQ(registryBitmapCount(), bitmaps) << "a full inline page takes no bitmap for it";
        EXPECT_TRUE(forgetAllocation(at(page)));
        EXPECT_FALSE(isRecordedAllocation(at(page)));
        EXPECT_FALSE(forgetAllocation(at(page)));
        for (unsigned g = 1; g < inPage; ++g) EXPECT_TRUE(forgetAllocation(at(page + 8 * g)));
    }
}

namespace {

struct Unmappable {
    const char *name;
    std::uintptr_t address;
};

std::ostream &operator<<(std::ostream &out, const Unmappable &u) { return out << u.name; }

std::vector<Unmappable> unmappableAddresses() {
    std::vector<Unmappable> out{{"OneByteIn", granuleAt(0, 0, 0) + 1}, {"FourBytesIn", granuleAt(0, 0, 0) + 4}};
    if (sizeof(void *) == 8) {
        std::uint64_t top = std::uint64_t{1} << mappedAddressBits;
        out.push_back({"AtTwoToTheFortyEight", static_cast<std::uintptr_t>(top)});
        out.push_back({"HighestAligned", static_cast<std::uintptr_t>(~std::uint64_t{7})});
        // Its page's low bits are the known page's: its tag must not match.
        out.push_back({"FarAboveTheMapOverTheKnownPage", static_cast<std::uintptr_t>(2 * top + granuleAt(0, 0, 8))});
    }
    return out;
}

// A page whose bitmap the directory knows, where most unmappable cases lie:
// what the map cannot hold is refused before the directory is asked.
void makeKnownPage(std::uintptr_t page) {
    for (unsigned g = 0; g < 8; ++g) ASSERT_TRUE(recordAllocation(at(page + 8 * g)));
    ASSERT_EQ(registryBitmapCount(), 1u);
}

class ScalableUnmappable : public ScalableRegistry, public ::testing::WithParamInterface<Unmappable> {};

} // namespace

TEST_P(ScalableUnmappable, IsRefusedNeverFoundAndAsksNothing) {
    makeKnownPage(granuleAt(0, 0, 0));
    host.reset();
    void *a = at(GetParam().address);
    EXPECT_FALSE(recordAllocation(a));
    EXPECT_FALSE(isRecordedAllocation(a));
    EXPECT_FALSE(forgetAllocation(a));
    void *resized = nullptr;
    EXPECT_FALSE(reallocRecorded(a, 64, blockSite, blockCategory, &resized));
    EXPECT_EQ(host.callCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ScalableUnmappable, ::testing::ValuesIn(unmappableAddresses()),
                         [](const auto &info) { return std::string(info.param.name); });

// Pages that share a directory entry, both with a bitmap, recorded and
// forgotten in turn: each look answers for its own page, whichever the entry
// holds at the time. And page 0, full of entries, is never taken for null's.
TEST_F(ScalableRegistry, PagesSharingADirectoryEntryEachAnswerForTheirOwn) {
    // A page of the tag's span before and of the one after that maps to the
    // first's word.
    const std::uintptr_t span = std::uintptr_t{1} << zonemap::directoryTagShift;
    auto sharing = [span](std::uintptr_t page, int spans) {
        std::uintptr_t base = (page & ~(span - 1)) + static_cast<std::uintptr_t>(spans) * span;
        // Counted, not compared with the span's end, which is 0 for the top
        // span at 32 bits.
        for (std::uintptr_t i = 0; i < span / pageBytes; ++i)
            if (&zonemap::directoryEntryOf(base + i * pageBytes) == &zonemap::directoryEntryOf(page))
                return base + i * pageBytes;
        ADD_FAILURE() << "no page of that span shares the word";
        return base;
    };
    const std::uintptr_t first = granuleAt(0, 3, 0);
    const std::uintptr_t pages[] = {first, sharing(first, 1), sharing(first, -1)};
    for (std::uintptr_t page : pages)
        for (unsigned g = 0; g < 8; ++g) ASSERT_TRUE(recordAllocation(at(page + 16 * g)));
    ASSERT_EQ(registryBitmapCount(), 3u);
    for (unsigned round = 0; round < 3; ++round)
        for (unsigned i = 0; i < 3; ++i) {
            std::uintptr_t page = pages[(i + round) % 3], other = pages[(i + round + 1) % 3];
            EXPECT_TRUE(isRecordedAllocation(at(page + 16 * round))) << i << " round " << round;
            EXPECT_FALSE(isRecordedAllocation(at(page + 16 * round + 8))) << "a granule never recorded";
            EXPECT_TRUE(forgetAllocation(at(page + 16 * round)));
            EXPECT_FALSE(isRecordedAllocation(at(page + 16 * round)));
            EXPECT_TRUE(isRecordedAllocation(at(other + 16 * 7))) << "another page's entry, through the same entry";
        }
    for (unsigned g = 0; g < 8; ++g) EXPECT_TRUE(recordAllocation(at(8 + 8 * g)));
    EXPECT_FALSE(isRecordedAllocation(nullptr));
    EXPECT_FALSE(forgetAllocation(nullptr));
    EXPECT_TRUE(recordAllocation(nullptr));
    EXPECT_FALSE(isRecordedAllocation(nullptr));
    EXPECT_TRUE(isRecordedAllocation(at(8)));
}

// A refused region or slab fails the record with nothing kept but what was
// granted, and the next record asks again.
TEST_F(ScalableRegistry, RefusedRegionOrSlabFailsTheFirstRecordAndIsAskedForAgain) {
    std::uintptr_t a = granuleAt(0, 0, 0);
    if (regionsPerPath == 1) {
        host.refuseCallsite(scalable::regionSite, 1);
        EXPECT_FALSE(recordAllocation(at(a)));
        EXPECT_EQ(registryRegionCount(), 0u);
        EXPECT_EQ(host.category(bookkeepingCategory).liveBlocks, 0);
    }
    host.refuseCallsite(scalable::slabSite, 1);
    EXPECT_FALSE(recordAllocation(at(a)));
    EXPECT_FALSE(isRecordedAllocation(at(a)));
    EXPECT_EQ(registrySlabCount(), 0u);
    EXPECT_EQ(registryZonesLinked(), 0u);
    EXPECT_EQ(host.category(bookkeepingCategory).liveBlocks, static_cast<std::int64_t>(regionsPerPath));
    ASSERT_TRUE(recordAllocation(at(a)));
    EXPECT_EQ(registrySlabCount(), 1u);
    EXPECT_TRUE(forgetAllocation(at(a)));
}

// With the slab used up and the next refused, a page that would grow a
// bitmap (or a zone that would be linked) fails its record and keeps what it
// held; once the host grants, the same record succeeds.
TEST_F(ScalableRegistry, RefusedSlabWhenAPageGrowsItsBitmapFailsOnlyThatRecord) {
    std::uintptr_t failed = exhaustSlab();
    std::uintptr_t page = failed & ~std::uintptr_t{pageBytes - 1};
    std::int64_t before = host.category(bookkeepingCategory).liveBlocks;
    EXPECT_FALSE(isRecordedAllocation(at(failed)));
    for (std::uintptr_t g = page; g < failed; g += 8) EXPECT_TRUE(isRecordedAllocation(at(g)));
    EXPECT_EQ(host.category(bookkeepingCategory).liveBlocks, before) << "nothing kept from the refusal";
    ASSERT_TRUE(recordAllocation(at(failed)));
    EXPECT_EQ(host.category(bookkeepingCategory).liveBlocks, before + 1) << "one more slab";
    for (std::uintptr_t g = page; g <= failed; g += 8) EXPECT_TRUE(forgetAllocation(at(g)));
}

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
    unsigned neighbours; // other entries in the page: 0 inline, 7 a bitmap
    unsigned granule = 3; // of the block in its page; 0 is the field that reads as nothing
};

std::ostream &operator<<(std::ostream &out, const ReallocCase &c) { return out << c.name; }

class ScalableRealloc : public ScalableRegistry, public ::testing::WithParamInterface<ReallocCase> {};

const ReallocCase reallocCases[] = {
    {"Moves", false, false, 0},         {"InPlace", true, false, 0},         {"Refused", false, true, 0},
    {"MovesFromABitmap", false, false, 7}, {"InPlaceInABitmap", true, false, 7}, {"RefusedInABitmap", false, true, 7},
    {"InPlaceAtGranuleZero", true, false, 0, 0}, {"RefusedAtGranuleZero", false, true, 0, 0},
    {"MovesAtGranuleZero", false, false, 0, 0},
};

} // namespace

// A moved block's old address is gone from the registry before the host
// releases it, and the new one is left for the caller to record; in place
// or refused, the entry is there afterwards as before, and so are the
// neighbours' entries.
TEST_P(ScalableRealloc, OldAddressIsForgottenOnlyWhenTheHostMovedTheBlock) {
    const ReallocCase &c = GetParam();
    void *p = hostBlock(7, c.granule, 64);
    ASSERT_TRUE(recordAllocation(p));
    std::vector<void *> neighbours;
    for (unsigned i = 0; i < c.neighbours; ++i) neighbours.push_back(hostBlock(7, 20 + i));
    for (void *n : neighbours) ASSERT_TRUE(recordAllocation(n));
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
    for (void *n : neighbours) EXPECT_TRUE(isRecordedAllocation(n));
    if (!c.inPlace && !c.refused) {
        ASSERT_NE(resized, nullptr);
        ASSERT_NE(resized, p);
        EXPECT_EQ(recordedOnRelease.load(), 0) << "found recorded once the host had released it";
        EXPECT_FALSE(isRecordedAllocation(p));
        EXPECT_FALSE(isRecordedAllocation(resized)) << "the caller records the new address";
        hostEntryPoints.rawFree(resized);
    } else {
        EXPECT_EQ(recordedOnRelease.load(), -1);
        EXPECT_EQ(resized, c.refused ? nullptr : p);
        EXPECT_TRUE(forgetAllocation(p));
        EXPECT_FALSE(isRecordedAllocation(p));
        hostEntryPoints.rawFree(p);
    }
    for (void *n : neighbours) {
        EXPECT_TRUE(forgetAllocation(n));
        hostEntryPoints.rawFree(n);
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ScalableRealloc, ::testing::ValuesIn(reallocCases),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// Inside the host's realloc, once it has released the old block: the page
// fills up to a bitmap, and the old address is handed out again and recorded
// by someone else, as a host and another thread may do.
std::uintptr_t reusedPage = 0;
std::atomic<int> reusedRecorded{-1};
void fillPageAndRecordAgain(void *released) {
    for (unsigned g = 100; g < 106; ++g) recordAllocation(at(reusedPage + 8 * g));
    reusedRecorded.store(recordAllocation(released) ? 1 : 0, std::memory_order_relaxed);
}

} // namespace

// A realloc holds its inline entry's place without counting it as recorded;
// when the page grows a bitmap meanwhile and the released address is recorded
// anew, the moved block's old entry is gone and the new record is the only
// one left.
TEST_F(ScalableRegistry, ReallocMovingWhileThePageFillsAndItsAddressIsRecordedAgain) {
    void *p = hostBlock(7, 3, 64);
    ASSERT_TRUE(recordAllocation(p));
    reusedPage = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{pageBytes - 1};
    // The page's bitmap comes from this thread's run, made here beforehand:
    // the test host cannot be asked for a slab from inside its own realloc.
    for (unsigned g = 0; g <= inlineCapacity; ++g) ASSERT_TRUE(recordAllocation(at(granuleAt(0, 0, g))));
    for (unsigned g = 0; g <= inlineCapacity; ++g) ASSERT_TRUE(forgetAllocation(at(granuleAt(0, 0, g))));
    const std::size_t bitmapsBefore = registryBitmapCount();
    host.reallocInPlace(0);
    host.onReallocRelease(fillPageAndRecordAgain);
    void *resized = nullptr;
    ASSERT_TRUE(reallocRecorded(p, 4096, blockSite, blockCategory, &resized));
    host.onReallocRelease(nullptr);
    ASSERT_NE(resized, nullptr);
    EXPECT_EQ(reusedRecorded.load(), 1) << "the released address, held, must not count as recorded";
    EXPECT_EQ(registryBitmapCount(), bitmapsBefore + 1);
    EXPECT_TRUE(isRecordedAllocation(p)) << "the new record";
    EXPECT_TRUE(forgetAllocation(p));
    EXPECT_FALSE(isRecordedAllocation(p)) << "one entry only";
    for (unsigned g = 100; g < 106; ++g) EXPECT_TRUE(forgetAllocation(at(reusedPage + 8 * g)));
    hostEntryPoints.rawFree(resized);
}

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

#if !defined(_WIN32)
namespace {

// What the signal handler of the case below flips: the upper half of the
// page's first bitmap word, each granule in turn, and how it left them. Only
// the handler touches these, always on the one thread it interrupts; the
// join orders them before the checks.
std::uintptr_t signalledPage = 0;
constexpr unsigned wordGranules = sizeof(std::uintptr_t) * 8;
constexpr unsigned handlersFirst = wordGranules / 2, handlersCount = wordGranules / 2;
bool handlerLeftRecorded[handlersCount];
unsigned handlerMisreads = 0;
std::atomic<unsigned> handlerFlips{0}; // also read by the signalling thread, to pace itself

void flipInHandler(int) {
    unsigned flips = handlerFlips.load(std::memory_order_relaxed);
    unsigned i = flips % handlersCount;
    void *a = at(signalledPage + 8 * (handlersFirst + i));
    bool recorded = handlerLeftRecorded[i];
    if (isRecordedAllocation(a) != recorded) ++handlerMisreads;
    if (!(recorded ? forgetAllocation(a) : recordAllocation(a))) ++handlerMisreads;
    handlerLeftRecorded[i] = !recorded;
    handlerFlips.store(flips + 1, std::memory_order_relaxed);
}

} // namespace

// The thread that owns a page's run records and forgets granules of the
// lower half of its first word in a loop (those above the seven that grew
// the bitmap), while a signal handler on that same thread, raised many
// times from another, records and forgets the upper half. The owner's flip is one instruction, so a handler that runs
// between the owner's look at the word and its flip loses nothing, and the
// flip loses nothing of the handler's. A build with schedule points or a
// thread sanitizer splits the flip into a load and a store, which a handler
// can fall between: this runs without either. Each signal is sent once the
// one before was handled (pending ones would merge), for a bounded stretch.
TEST_F(ScalableRegistry, ASignalHandlerOnTheOwnersThreadFlipsItsWordWithoutLoss) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the flip is a load and a store under a thread sanitizer";
#endif
    constexpr unsigned signals = 10000;
    constexpr auto longest = std::chrono::milliseconds(400);
    signalledPage = granuleAt(1, 0, 0);
    struct sigaction action {}, previous {};
    action.sa_handler = flipInHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> ready{false}, stop{false};
    long ownMisreads = 0, ownRounds = 0;
    std::thread owner([&] {
        for (unsigned g = 0; g <= inlineCapacity; ++g) EXPECT_TRUE(recordAllocation(at(signalledPage + 8 * g)));
        ready.store(true);
        while (!stop.load(std::memory_order_relaxed)) {
            for (unsigned g = 8; g < handlersFirst; ++g) {
                void *a = at(signalledPage + 8 * g);
                if (!recordAllocation(a) || !isRecordedAllocation(a)) ++ownMisreads;
                if (!forgetAllocation(a) || isRecordedAllocation(a)) ++ownMisreads;
            }
            ++ownRounds;
        }
    });
    while (!ready.load()) std::this_thread::yield();
    const auto end = std::chrono::steady_clock::now() + longest;
    unsigned sent = 0;
    for (; sent < signals && std::chrono::steady_clock::now() < end; ++sent) {
        ASSERT_EQ(pthread_kill(owner.native_handle(), SIGUSR1), 0);
        while (handlerFlips.load(std::memory_order_relaxed) == sent && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
    }
    stop.store(true);
    owner.join();
    ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);
    EXPECT_EQ(registryBitmapCount(), 1u);
    EXPECT_GT(handlerFlips.load(), 0u);
    EXPECT_EQ(handlerMisreads, 0u);
    EXPECT_EQ(ownMisreads, 0);
    for (unsigned g = 0; g < granulesPerPage; ++g) {
        bool expected = g <= inlineCapacity ||
                        (g >= handlersFirst && g < handlersFirst + handlersCount && handlerLeftRecorded[g - handlersFirst]);
        EXPECT_EQ(isRecordedAllocation(at(signalledPage + 8 * g)), expected) << "granule " << g;
    }
    std::printf("signalled owner: %u signals sent, %u handled, %ld rounds of its own\n", sent,
                handlerFlips.load(), ownRounds);
}
#endif

// Each thread carves its bitmaps from a run of its own, however many threads
// there are: 300 live threads (more than a table of 256 has entries, so
// some of them would share one) take turns, each growing one bitmap a turn
// on a page of its own, sixteen turns each, so that every thread's next
// bitmap comes after 299 other threads' bitmaps. The runs they need are one
// a thread (63 bitmaps each), in the slabs those and the zones take. Were a
// thread's run found by a table of threads that two threads share an entry
// of, each of the two would start a run for every bitmap.
// POSIX threads only: 300 threads taking 4,800 turns are minutes of a
// Windows build's time under Wine, and the registry's code here is the
// same on every OS.
#if !defined(_WIN32)
TEST_F(ScalableRegistry, EveryThreadKeepsCarvingFromItsOwnRunWhateverTheThreadCount) {
    constexpr unsigned threads = 300, turns = 16;
    std::vector<std::unique_ptr<std::binary_semaphore>> go, done;
    for (unsigned t = 0; t < threads; ++t) {
        go.push_back(std::make_unique<std::binary_semaphore>(0));
        done.push_back(std::make_unique<std::binary_semaphore>(0));
    }
    std::atomic<unsigned> refused{0};
    struct Turns {
        unsigned t;
        std::vector<std::unique_ptr<std::binary_semaphore>> *go, *done;
        std::atomic<unsigned> *refused;
        void operator()() const {
            for (unsigned turn = 0; turn < turns; ++turn) {
                (*go)[t]->acquire();
                for (unsigned g = 0; g <= inlineCapacity; ++g)
                    if (!recordAllocation(at(granuleAt(t, turn, g)))) refused->fetch_add(1);
                (*done)[t]->release();
            }
        }
    };
    std::vector<Turns> work;
    for (unsigned t = 0; t < threads; ++t) work.push_back({t, &go, &done, &refused});
    // Small stacks, so that 300 threads fit a 32-bit process under a sanitizer.
    std::vector<pthread_t> pool(threads);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 << 10), 0);
    for (unsigned t = 0; t < threads; ++t)
        ASSERT_EQ(pthread_create(
                      &pool[t], &attr,
                      [](void *w) -> void * {
                          (*static_cast<Turns *>(w))();
                          return nullptr;
                      },
                      &work[t]),
                  0);
    pthread_attr_destroy(&attr);
    for (unsigned turn = 0; turn < turns; ++turn)
        for (unsigned t = 0; t < threads; ++t) {
            go[t]->release();
            done[t]->acquire();
        }
    for (pthread_t th : pool) pthread_join(th, nullptr);
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(registryBitmapCount(), std::size_t{threads} * turns);
    // A run a thread (4 KiB) and a zone a thread (576 bytes), in slabs of
    // 256 KiB, with two more for what a slab's end leaves.
    const std::size_t bytes = threads * (4096 + zoneBytes);
    EXPECT_LE(registrySlabCount(), bytes / slabBytes + 2) << "a thread started runs it did not fill";
    for (unsigned t = 0; t < threads; ++t)
        for (unsigned turn = 0; turn < turns; ++turn)
            for (unsigned g = 0; g <= inlineCapacity; ++g) EXPECT_TRUE(forgetAllocation(at(granuleAt(t, turn, g))));
}
#endif

// A zone whose last entry goes is unlinked and kept; the next zone to be
// linked, anywhere, reuses it, so a churn of large blocks over ever new
// addresses costs the zones its live blocks occupy, not those it ever
// touched. The bound is what 1,000 live blocks can need at most: a zone
// each, carved from slabs, and the regions of the span.
TEST_F(ScalableRegistry, LargeBlockChurnOverFreshAddressesKeepsTheMemoryOfTheLiveBlocks) {
    constexpr std::size_t live = 1000, replacements = 200000;
    // Blocks of 64 KiB to 4 MiB, as the C library maps them: 16 bytes into a
    // page, anywhere in 8 GiB at 64 bits (eight regions), 1 GiB at 32.
    constexpr std::uintptr_t span = sizeof(void *) == 8 ? std::uintptr_t{8} << 30 : std::uintptr_t{1} << 30;
    std::mt19937_64 random(11);
    auto fresh = [&] { return synthetic + (random() % (span / pageBytes)) * pageBytes + 16; };
    std::vector<std::uintptr_t> blocks;
    while (blocks.size() < live) {
        std::uintptr_t a = fresh();
        if (isRecordedAllocation(at(a))) continue; // live already: pick again
        ASSERT_TRUE(recordAllocation(at(a)));
        blocks.push_back(a);
    }
    std::size_t zonesPerSlab = slabBytes / zoneBytes - 1; // less one for the slab's alignment
    std::size_t regions = sizeof(void *) == 8 ? span >> 30 : 0;
    std::int64_t bound = static_cast<std::int64_t>(regions * regionBytes +
                                                   ((live + lateEmptyZones) / zonesPerSlab + 2) * slabBytes);
    std::int64_t afterFill = bookkeepingBytes();
    EXPECT_LE(afterFill, bound);
    for (std::size_t i = 0; i < replacements; ++i) {
        std::size_t k = random() % live;
        ASSERT_TRUE(forgetAllocation(at(blocks[k])));
        std::uintptr_t a;
        do a = fresh();
        while (isRecordedAllocation(at(a)));
        ASSERT_TRUE(recordAllocation(at(a)));
        blocks[k] = a;
    }
    EXPECT_LE(registryZonesLinked(), live + lateEmptyZones);
    EXPECT_LE(bookkeepingBytes(), bound) << "the registry's memory grew with blocks that are gone";
    for (std::uintptr_t a : blocks) ASSERT_TRUE(forgetAllocation(at(a)));
    EXPECT_LE(registryZonesLinked(), lateEmptyZones) << "only the lately emptied stay";
    std::printf("large-block churn: %zu live, %zu replaced; category 24 %lld bytes after filling, %lld at the "
                "end (bound %lld), %zu slabs, %zu regions\n",
                live, replacements, static_cast<long long>(afterFill), static_cast<long long>(bookkeepingBytes()),
                static_cast<long long>(bound), registrySlabCount(), registryRegionCount());
}

// Cycles that fill a span densely with small blocks of a different size mix
// each time, forget 99% and keep 1%: pages that grew a bitmap keep it, so
// the map's memory is bounded by the span (a bitmap a page, a zone per 64
// pages), never by the cycles or the blocks ever recorded. This is also how
// many separate host blocks the bookkeeping takes per MiB of recorded heap:
// slabs, not a block per page.
TEST_F(ScalableRegistry, FragmentationCyclesStayWithinTheMapOfTheSpan) {
    constexpr std::uintptr_t span = std::uintptr_t{16} << 20; // 16 MiB: 4096 pages, 64 zones
    struct Mix {
        unsigned smallest, largest;
    };
    constexpr Mix mixes[] = {{16, 64}, {64, 256}, {16, 512}, {256, 1024}, {16, 128}, {512, 2048}};
    std::mt19937_64 random(3);
    std::vector<std::uintptr_t> kept;
    std::size_t pages = span / pageBytes, zones = span / zoneSpan;
    std::size_t mapBytes = pages * bitmapBytes + zones * zoneBytes;
    std::int64_t bound = static_cast<std::int64_t>(regionsPerPath * regionBytes + (mapBytes / slabBytes + 2) * slabBytes);
    std::int64_t afterFirst = 0;
    for (const Mix &mix : mixes) {
        std::vector<std::uintptr_t> cycle;
        for (std::uintptr_t a = 0; a < span;) {
            std::uintptr_t size = mix.smallest + 8 * (random() % ((mix.largest - mix.smallest) / 8 + 1));
            // Kept ones stay, and are not taken again.
            if (!isRecordedAllocation(at(synthetic + a))) {
                ASSERT_TRUE(recordAllocation(at(synthetic + a)));
                cycle.push_back(synthetic + a);
            }
            a += size;
        }
        std::shuffle(cycle.begin(), cycle.end(), random);
        for (std::size_t i = 0; i < cycle.size(); ++i) {
            if (i % 100 == 0)
                kept.push_back(cycle[i]);
            else
                ASSERT_TRUE(forgetAllocation(at(cycle[i])));
        }
        EXPECT_LE(bookkeepingBytes(), bound) << "mix " << mix.smallest << " to " << mix.largest;
        if (afterFirst == 0) afterFirst = bookkeepingBytes();
        std::size_t requests = 0;
        for (const TestHostCall &c : host.calls()) requests += c.category == bookkeepingCategory;
        EXPECT_LE(requests, regionsPerPath + mapBytes / slabBytes + 2) << "bookkeeping taken in slabs";
    }
    EXPECT_LE(registryBitmapCount(), pages);
    std::printf("fragmentation cycles: %zu kept; category 24 %lld bytes after the first cycle, %lld after the "
                "last (bound %lld); %zu bitmaps for %zu pages\n",
                kept.size(), static_cast<long long>(afterFirst), static_cast<long long>(bookkeepingBytes()),
                static_cast<long long>(bound), registryBitmapCount(), pages);
    for (std::uintptr_t a : kept) ASSERT_TRUE(forgetAllocation(at(a)));
}

// Threads recording in the same fresh zones at once race to link each zone:
// one is linked, the others go back to the pool, and every thread's entry is
// found. They share pages too, so inline slots race to grow bitmaps.
TEST_F(ScalableRegistry, ThreadsRacingForFreshZonesAndPagesEachFindTheirEntries) {
    constexpr unsigned threads = 8, zones = 16, pagesPerZone = 4;
    std::atomic<unsigned> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            ready.fetch_add(1, std::memory_order_relaxed);
            while (ready.load(std::memory_order_relaxed) < threads) std::this_thread::yield();
            for (unsigned z = 0; z < zones; ++z)
                for (unsigned p = 0; p < pagesPerZone; ++p)
                    if (!recordAllocation(at(granuleAt(z, p, t)))) failures.fetch_add(1, std::memory_order_relaxed);
        });
    for (std::thread &t : running) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(registryZonesLinked(), zones);
    EXPECT_EQ(registryBitmapCount(), zones * pagesPerZone) << "eight entries a page";
    for (unsigned z = 0; z < zones; ++z)
        for (unsigned p = 0; p < pagesPerZone; ++p)
            for (unsigned t = 0; t < threads; ++t) {
                EXPECT_TRUE(forgetAllocation(at(granuleAt(z, p, t))));
                EXPECT_FALSE(isRecordedAllocation(at(granuleAt(z, p, t))));
            }
}

// The hidden reader: a thread looking up an address that is not recorded, in
// a zone whose last entry another thread is forgetting, while that zone is
// reused at once for another 256 KiB whose entry sits at the very slot and
// granule the reader is reading. A churner records and forgets one entry in
// each of 68 zones in turn, so that every zone, once emptied, is pushed out
// of the lately emptied, unlinked and reused for a zone further on: 64
// zones get their entry at page 5, granule 9, and the readers' four at page
// 0, granule 0. Readers ask for page 5, granule 9 of their own zone, which
// is never recorded, and must never find it or forget it. Runs under
// ThreadSanitizer too.
TEST_F(ScalableRegistry, ReadersOfUnrecordedAddressesNeverSeeAReusedZonesEntries) {
    constexpr unsigned churners = 2, readers = 4, rounds = 400000;
    constexpr unsigned churnZones = 64, readerZones = 4, firstReaderZone = 1000;
    std::atomic<bool> done{false};
    std::atomic<long> falseFinds{0}, failures{0}, lookups{0};
    std::vector<std::thread> running;
    for (unsigned c = 0; c < churners; ++c)
        running.emplace_back([&, c] {
            for (unsigned r = 0; r < rounds; ++r) {
                unsigned i = r % (churnZones + readerZones);
                // Churner c takes every other zone, so the two never share an address.
                if (i % churners != c) continue;
                void *a = i < churnZones ? at(granuleAt(i, 5, 9)) : at(granuleAt(firstReaderZone + i - churnZones, 0, 0));
                if (!recordAllocation(a) || !forgetAllocation(a)) failures.fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (unsigned t = 0; t < readers; ++t)
        running.emplace_back([&, t] {
            void *never = at(granuleAt(firstReaderZone + t % readerZones, 5, 9));
            long found = 0, asked = 0;
            while (!done.load(std::memory_order_relaxed)) {
                found += isRecordedAllocation(never);
                found += forgetAllocation(never);
                ++asked;
            }
            falseFinds.fetch_add(found, std::memory_order_relaxed);
            lookups.fetch_add(asked, std::memory_order_relaxed);
        });
    for (unsigned c = 0; c < churners; ++c) running[c].join();
    done.store(true);
    for (unsigned t = churners; t < running.size(); ++t) running[t].join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(falseFinds.load(), 0);
    EXPECT_LE(registryZonesLinked(), lateEmptyZones);
    EXPECT_LE(registrySlabCount(), 1u) << "the zones were reused, not made anew";
    std::printf("hidden reader: %u rounds per churner, %ld lookups\n", rounds, lookups.load());
}
