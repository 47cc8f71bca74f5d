// Thousands of short-lived threads, a few at a time, each recording and
// forgetting a few blocks through the wrappers and then exiting, some
// leaving a block in a shared exchange for a later thread to free. The
// registry's own memory (the host's category 24) must not grow with the
// number of threads that ever ran: it is measured after the first wave, and
// the later waves may add only a small fixed slack. At the end every block
// has gone back to its heap.
//
// The host places every block in its arena, in slots that the test hands out
// last-freed first, so that the addresses the registry sees stay within the
// same few pages however many threads run: only the thread count varies.
// (On the runtime heap's own addresses, the scalable registry's memory
// follows the pages the heap spreads over as it fragments, which with glibc
// grows for a few thousand threads and then levels off; that is the heap's
// footprint, not the threads.)
#include "activation.h"
#include "registry.h"
#include "registry_choice.h"
#include "scalable_layout.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>


namespace {

constexpr int32_t churnCategory = 8;
constexpr const char *sites[] = {"tests/test_thread_churn.cpp:malloc", "tests/test_thread_churn.cpp:calloc",
                                 "tests/test_thread_churn.cpp:strdup", "tests/test_thread_churn.cpp:realloc"};
constexpr const char *text = "a short-lived thread's text";

constexpr unsigned waves = 4;
constexpr unsigned threadsPerWave = 1000;
constexpr unsigned atOnce = 4;
constexpr std::size_t exchangeSlots = 64;

// Arena slots: 520 bytes apart (8-aligned, and not a power of two, so that
// neighbouring slots fall in different buckets and stripes of the design),
// holding any block of up to 512 bytes.
constexpr std::size_t slotBytes = 520;
constexpr std::size_t slotCount = 900; // under 512 KiB, from the arena's first whole zone on (scalable_layout.h)
constexpr std::size_t largestBlock = 512;

// Slots in use at once: at most five per living thread (its three blocks,
// the one its realloc moves to, and the one it took out of the exchange)
// and the exchange's 64. Handed out last-freed first, the slots ever used
// are the lowest ones, as many as were ever in use at once. The first wave
// fills the exchange, so a later wave can reach further only by blocks in
// flight, atOnce * 5 slots at most, and each can make the registry obtain at
// most one unit more: a node block (the design at 64 stripes: 256 bytes at
// most), or for the scalable registry nothing at all: the first record took
// a slab with room for 4096 bitmaps, and the slots span 115 pages in three
// zones at most, all of them mapped in the first wave. Hence the slack. A registry that kept even a
// few bytes per thread would exceed it within the 3000 threads of the later
// waves.
constexpr std::size_t maxInFlight = atOnce * 5;
constexpr std::int64_t slackBytes = static_cast<std::int64_t>(maxInFlight) * 512;

// Each block starts with a word derived from its own address, so a block
// freed by another thread is checked to be whole and still the one handed
// over.
std::uint64_t cookieOf(const void *p) { return reinterpret_cast<std::uintptr_t>(p) * 0x9e3779b97f4a7c15ull; }

void stamp(void *p) {
    std::uint64_t c = cookieOf(p);
    std::memcpy(p, &c, sizeof c);
}

bool holds(const void *p, std::uint64_t cookie) {
    std::uint64_t c = 0;
    std::memcpy(&c, p, sizeof c);
    return c == cookie;
}

struct Shared {
    TestHostClient host;
    std::uintptr_t slotsBase = 0; // the first slot's address
    std::mutex slotsMutex;
    std::vector<std::size_t> freeSlots; // arena offsets, last freed on top
    std::size_t slotsInUse = 0, deepestUse = 0;
    std::array<std::atomic<void *>, exchangeSlots> exchange{};
    std::atomic<std::int64_t> blocks{0}, handedOver{0}, failures{0};
};

void fail(Shared &s, const char *what) {
    s.failures.fetch_add(1, std::memory_order_relaxed);
    ADD_FAILURE() << what;
}

// Reserves a slot and has the host place its next block there. Placements
// are taken in order by whichever thread allocates next, so a thread may get
// another's slot; every slot queued is reserved either way.
bool placeNext(Shared &s) {
    std::size_t offset;
    {
        std::lock_guard<std::mutex> lock(s.slotsMutex);
        if (s.freeSlots.empty()) return false;
        offset = s.freeSlots.back();
        s.freeSlots.pop_back();
        if (++s.slotsInUse > s.deepestUse) s.deepestUse = s.slotsInUse;
    }
    s.host.placeNext(offset);
    return true;
}

// Once the block at `p` has gone back to the host.
void releaseSlot(Shared &s, const void *p) {
    std::size_t offset = reinterpret_cast<std::uintptr_t>(p) - s.host.arenaBase();
    std::lock_guard<std::mutex> lock(s.slotsMutex);
    s.freeSlots.push_back(offset);
    --s.slotsInUse;
}

void *placed(Shared &s, void *p) {
    if (p == nullptr) {
        fail(s, "the host refused nothing, yet a call gave null");
        return nullptr;
    }
    auto a = reinterpret_cast<std::uintptr_t>(p);
    if (a < s.slotsBase || (a - s.slotsBase) % slotBytes != 0 || !s.host.owns(p)) {
        fail(s, "a block is not the host's, in one of the slots");
        return nullptr;
    }
    s.blocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void freeBlock(Shared &s, void *p) {
    if (!holds(p, cookieOf(p))) fail(s, "a block's contents changed before its free");
    dbgFree(p);
    releaseSlot(s, p);
}

// One thread's life: a block of each recorded kind, one moved by realloc,
// most freed at once; two threads in three leave one in the exchange and
// free whatever an earlier thread left in that slot.
void live(Shared &s, unsigned index) {
    std::mt19937 random(index);
    auto size = [&](std::size_t most) { return static_cast<std::size_t>(16 + random() % (most - 15)); };
    if (!placeNext(s) || !placeNext(s) || !placeNext(s)) return fail(s, "out of slots");
    void *a = placed(s, dbgMalloc(size(200), sites[0], churnCategory));
    void *b = placed(s, dbgCalloc(1 + random() % 2, size(200), sites[1], churnCategory));
    char *c = static_cast<char *>(placed(s, dbgStrdup(text, sites[2], churnCategory)));
    if (a == nullptr || b == nullptr || c == nullptr) return;
    stamp(a);
    stamp(b);
    stamp(c);
    if (!placeNext(s)) return fail(s, "out of slots");
    void *moved = placed(s, dbgRealloc(a, size(largestBlock), sites[3], churnCategory));
    if (moved == nullptr) return;
    releaseSlot(s, a); // the host moved the block and released the old one
    if (!holds(moved, cookieOf(a))) fail(s, "realloc lost the contents");
    stamp(moved);
    freeBlock(s, b);
    freeBlock(s, c);
    if (index % 3 == 0) return freeBlock(s, moved);
    void *left = s.exchange[random() % s.exchange.size()].exchange(moved, std::memory_order_acq_rel);
    if (left != nullptr) {
        s.handedOver.fetch_add(1, std::memory_order_relaxed);
        freeBlock(s, left);
    }
}

// One wave: `threadsPerWave` threads, at most `atOnce` alive at a time.
void runWave(Shared &s, unsigned wave) {
    std::array<std::thread, atOnce> running;
    for (unsigned i = 0; i < threadsPerWave; ++i) {
        std::thread &slot = running[i % atOnce];
        if (slot.joinable()) slot.join();
        slot = std::thread(live, std::ref(s), wave * threadsPerWave + i);
    }
    for (std::thread &t : running)
        if (t.joinable()) t.join();
}

} // namespace

TEST(ThreadChurn, RegistryMemoryDoesNotGrowWithTheThreadsThatEverRan) {
    Shared s;
    s.host = activateWith(HostVariant::Full, 4);
    ASSERT_TRUE(wrappersServeFromHost(s.host));
    s.host.reallocInPlace(0); // every realloc moves, to a slot of its own
    std::size_t first = underDesignRegistry() ? 0 : scalable::arenaPageOffset(s.host.arenaBase(), 0);
    static_assert(slotCount * slotBytes < 512 * 1024 && slotBytes >= largestBlock);
    s.slotsBase = s.host.arenaBase() + first;
    s.freeSlots.reserve(slotCount); // no runtime-heap allocation once threads run
    for (std::size_t i = slotCount; i-- > 0;) s.freeSlots.push_back(first + i * slotBytes);

    std::int64_t badFrees = 0;
    std::int64_t perWave[waves] = {};
    std::size_t deepestAfterFirstWave = 0;
    for (unsigned wave = 0; wave < waves; ++wave) {
        runWave(s, wave);
        perWave[wave] = s.host.category(heapfunnel::bookkeepingCategory).liveBytes;
        if (wave == 0) deepestAfterFirstWave = s.deepestUse;
        // The reset keeps the host's call log from growing with the threads;
        // it clears the counters too, so they are summed first.
        TestHostStats seen = s.host.currentStats();
        badFrees += seen.foreignFrees + seen.doubleFrees;
        s.host.reset();
    }
    // What is still in the exchange is freed here, by a thread that
    // allocated none of it.
    for (std::atomic<void *> &slot : s.exchange)
        if (void *p = slot.exchange(nullptr, std::memory_order_acq_rel)) freeBlock(s, p);

    TestHostStats stats = s.host.currentStats();
    badFrees += stats.foreignFrees + stats.doubleFrees;
    TestHostCategory bookkeeping = s.host.category(heapfunnel::bookkeepingCategory);
    std::printf("thread churn (%s registry): %u threads in %u waves, %u at once; %lld blocks, %lld handed to a "
                "later thread; deepest use of the slots %zu after the first wave, %zu at the end; category 24 "
                "after each wave: %lld, %lld, %lld, %lld bytes (%lld blocks at the end, slack %lld); %lld "
                "foreign or double frees; %lld live outside category 24\n",
                heapfunnel::registryName(), waves * threadsPerWave, waves, atOnce,
                static_cast<long long>(s.blocks.load()), static_cast<long long>(s.handedOver.load()),
                deepestAfterFirstWave, s.deepestUse, static_cast<long long>(perWave[0]),
                static_cast<long long>(perWave[1]), static_cast<long long>(perWave[2]),
                static_cast<long long>(perWave[3]), static_cast<long long>(bookkeeping.liveBlocks),
                static_cast<long long>(slackBytes), static_cast<long long>(badFrees),
                static_cast<long long>(stats.liveBlocks - bookkeeping.liveBlocks));

    EXPECT_EQ(s.failures.load(), 0);
    EXPECT_EQ(s.blocks.load(), 4 * static_cast<std::int64_t>(waves * threadsPerWave)) << "every thread ran";
    EXPECT_LE(perWave[waves - 1] - perWave[0], slackBytes)
        << "the registry's memory grew with the threads after the first wave";
    EXPECT_LE(s.deepestUse, exchangeSlots + maxInFlight) << "the premise of the slack";
    EXPECT_EQ(badFrees, 0) << "frees that reached the wrong heap";
    EXPECT_EQ(s.host.category(churnCategory).liveBlocks, 0) << "a block was never freed";
    EXPECT_EQ(stats.liveBlocks, bookkeeping.liveBlocks) << "host blocks outside category 24 still live";
    EXPECT_GT(s.handedOver.load(), 0) << "no block crossed threads";
    EXPECT_EQ(s.slotsInUse, 0u);
}
