// fork() while other threads are inside the active library. The child has
// only the forking thread, so a lock that another thread held at that moment
// would stay held in the child for ever: the registry's stripe locks, which
// the library's fork handlers guard, and the runtime heap's, which nothing
// guards when the heap is a sanitizer's. Each child therefore forbids itself
// the runtime heap (runtime_heap_guard.h), then records, checks and forgets
// blocks where the registry has to ask the host for memory: with the design
// registry, in every stripe until its node pool runs dry; with the scalable
// one, in fresh zones, fresh 1 GiB ranges and a page that needs a bitmap
// once the slab is used up. A child that does not finish in time
// fails the test instead of hanging it.
#include "activation.h"
#include "registry.h"
#include "registry_choice.h"
#include "runtime_heap_guard.h"
#include "scalable_layout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int workerCount = 8;
constexpr int forkCount = 200;
// Far beyond what a child needs (a few milliseconds), also under sanitizers
// on a loaded machine: only a child stuck on a lock reaches it.
constexpr auto childDeadline = std::chrono::seconds(20);

// Exit codes of a child that failed.
enum ChildFault {
    NotPlaced = 2,          // the host did not place the block where asked
    NotRecorded = 3,        // a block from the host is not recorded
    NotReleased = 4,        // a freed block is still the host's or still recorded
    HostNeverAsked = 5,     // the child's records did not make the registry ask the host
    TouchedRuntimeHeap = 6, // set by the guard
};

const char *describe(int status) {
    switch (status) {
    case NotPlaced: return "the host did not place a block where asked";
    case NotRecorded: return "a block from the host was not recorded";
    case NotReleased: return "a freed block stayed the host's or stayed recorded";
    case HostNeverAsked: return "its records did not make the registry ask the host often enough";
    case TouchedRuntimeHeap: return "it used the runtime heap (see its message above)";
    default: return "it failed";
    }
}

// Full-speed traffic through the registry: a ring of blocks per thread, each
// step freeing, reallocating or replacing one.
void churn(std::atomic<bool> &stop, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<void *> ring(64, nullptr);
    while (!stop.load(std::memory_order_relaxed)) {
        void *&slot = ring[random() % ring.size()];
        switch (random() % 3) {
        case 0:
            dbgFree(slot);
            slot = dbgMalloc(16 + random() % 240, "tests/test_fork.cpp:malloc", 5);
            break;
        case 1:
            if (void *moved = dbgRealloc(slot, 16 + random() % 480, "tests/test_fork.cpp:realloc", 5))
                slot = moved;
            break;
        default:
            dbgFree(slot);
            slot = nullptr;
        }
    }
    for (void *p : ring) dbgFree(p);
}

// Requests the registry made of the host (its category) among the calls the
// host logged from index `from` on. In the child only the child's thread
// calls, so they are the child's records'.
unsigned registryRequestsSince(const TestHostClient &host, std::size_t from) {
    unsigned requests = 0;
    TestHostCall call;
    for (std::size_t i = from; host.callAt(i, &call); ++i)
        if (call.op != TEST_HOST_FREE && call.category == heapfunnel::bookkeepingCategory) ++requests;
    return requests;
}

// In the child: a block of the host's placed at the arena's `offset`, and
// recorded. True when recording it made the registry ask the host.
bool recordPlaced(const TestHostClient &host, std::size_t offset, void *&block) {
    std::size_t from = host.callCount();
    host.placeNext(offset);
    block = dbgMalloc(8, "tests/test_fork.cpp:child", 6);
    if (reinterpret_cast<std::uintptr_t>(block) != host.arenaBase() + offset) _exit(NotPlaced);
    if (!heapfunnel::isRecordedAllocation(block)) _exit(NotRecorded);
    return registryRequestsSince(host, from) != 0;
}

void forget(const TestHostClient &host, void *block) {
    if (!heapfunnel::isRecordedAllocation(block)) _exit(NotRecorded);
    dbgFree(block);
    if (host.owns(block) || heapfunnel::isRecordedAllocation(block)) _exit(NotReleased);
}

constexpr std::size_t arenaBytes = std::size_t{1} << 20; // the test host's, aligned to 8192

// In each stripe in turn, blocks that stay recorded until the stripe's node
// pool, whatever the parent left in it, is empty and the registry asks the
// host for a node block; then all of them forgotten. An address's stripe
// comes from its bits 3 to 12, which the arena's alignment leaves to the
// offset.
void recordWhereTheDesignAsks(const TestHostClient &host) {
    constexpr std::size_t slotsPerBucket = arenaBytes / 8192;
    // More than a pool holds after the parent's few hundred live blocks.
    static void *held[4096];
    const std::uintptr_t arena = host.arenaBase();
    for (std::int32_t stripe = 0; stripe < heapfunnel::registryStripeCount(); ++stripe) {
        std::size_t count = 0;
        bool asked = false;
        for (unsigned bucket = 0; !asked && bucket < heapfunnel::designBucketCount; ++bucket) {
            std::uintptr_t first = arena + std::size_t{bucket} * 8;
            if (heapfunnel::stripeIndexOf(heapfunnel::bucketIndexOf(first)) != static_cast<unsigned>(stripe))
                continue;
            for (std::size_t slot = 0; !asked && slot < slotsPerBucket; ++slot) {
                if (count == sizeof held / sizeof *held) _exit(HostNeverAsked);
                asked = recordPlaced(host, slot * 8192 + std::size_t{bucket} * 8, held[count++]);
            }
        }
        if (!asked) _exit(HostNeverAsked);
        for (std::size_t i = 0; i < count; ++i) forget(host, held[i]);
    }
}

// The scalable registry asks the host for a region (at 64 bits) the first
// time a block lands in a 1 GiB range of addresses, and for a slab when the
// current one is used up; the pool that zones and bitmaps come from is under
// a lock, which the library's fork handlers guard. So the child records,
// checks and forgets: a block in every zone of the host's arena, which the
// parent never records in, so that each links a zone from the pool; entries
// in fresh 1 GiB ranges, each of which asks for a region; and, once the
// slab is used up, a block of the arena whose page needs a bitmap, which
// asks for a slab.
constexpr unsigned freshRegions = sizeof(void *) == 8 ? 16 : 0;

void recordWhereTheScalableAsks(const TestHostClient &host) {
    unsigned asking = 0;
    for (std::size_t offset = 0; offset < arenaBytes; offset += scalable::zoneSpan / 2) {
        void *block = nullptr;
        recordPlaced(host, offset, block);
        forget(host, block);
    }
    for (unsigned r = 0; r < freshRegions; ++r) {
        // Shifted at 64 bits: at 32 the loop never runs, and its constant must not overflow.
        void *entry = reinterpret_cast<void *>(static_cast<std::uintptr_t>((std::uint64_t{1} << 45) + (std::uint64_t{r} << 30)));
        std::size_t from = host.callCount();
        if (!heapfunnel::recordAllocation(entry) || !heapfunnel::isRecordedAllocation(entry)) _exit(NotRecorded);
        asking += registryRequestsSince(host, from) != 0;
        if (!heapfunnel::forgetAllocation(entry) || heapfunnel::isRecordedAllocation(entry)) _exit(NotReleased);
    }
    // Six entries in one page of the arena, then the slab used up by
    // entries far from anything real, then a seventh block in that page.
    std::uintptr_t page = host.arenaBase() + 4096;
    for (unsigned g = 100; g < 106; ++g)
        if (!heapfunnel::recordAllocation(reinterpret_cast<void *>(page + 8 * g))) _exit(NotRecorded);
    std::uintptr_t synthetic = sizeof(void *) == 8 ? std::uintptr_t{1} << 44 : std::uintptr_t{0x80000000u};
    scalable::exhaustSlab(host, synthetic);
    void *block = nullptr;
    asking += recordPlaced(host, 4096, block);
    forget(host, block);
    for (unsigned g = 100; g < 106; ++g)
        if (!heapfunnel::forgetAllocation(reinterpret_cast<void *>(page + 8 * g))) _exit(NotReleased);
    if (asking < freshRegions + 1) _exit(HostNeverAsked);
}

[[noreturn]] void runChild(const TestHostClient &host) {
    heapguard::forbidRuntimeHeap(TouchedRuntimeHeap);
    if (underDesignRegistry())
        recordWhereTheDesignAsks(host);
    else
        recordWhereTheScalableAsks(host);
    _exit(0);
}

// Waits for the child until the deadline; a child still running then is
// killed. The child's exit status, or -1 when it had to be killed.
int waitWithDeadline(pid_t child) {
    auto deadline = std::chrono::steady_clock::now() + childDeadline;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

namespace {

void forkFromABusyProcess() {
    TestHostClient host = activateWith(HostVariant::Full, 4);
    ASSERT_TRUE(wrappersServeFromHost(host));

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < workerCount; ++i) workers.emplace_back(churn, std::ref(stop), i + 1);

    int finished = 0;
    std::int64_t badFrees = 0;
    for (int i = 0; i < forkCount; ++i) {
        // The reset keeps the host's call log short (every child copies it);
        // it clears the counters too, so they are summed first.
        TestHostStats seen = host.currentStats();
        badFrees += seen.foreignFrees + seen.doubleFrees;
        host.reset();
        pid_t child = fork();
        ASSERT_NE(child, -1) << "fork failed";
        if (child == 0) runChild(host);
        int status = waitWithDeadline(child);
        if (status != 0) {
            ADD_FAILURE() << "child " << i
                          << (status == -1 ? std::string(" hung, killed at the deadline")
                                           : " exited with " + std::to_string(status) + ": " + describe(status));
            break;
        }
        ++finished;
    }

    stop = true;
    for (std::thread &t : workers) t.join();
    EXPECT_EQ(finished, forkCount);
    // The parent's side of every fork released the stripes too: it goes on.
    EXPECT_TRUE(wrappersServeFromHost(host));
    TestHostStats seen = host.currentStats();
    EXPECT_EQ(badFrees + seen.foreignFrees + seen.doubleFrees, 0) << "frees that reached the wrong heap";
    // Per-category books survive the resets: nothing the workers made is left.
    EXPECT_EQ(host.category(5).liveBlocks, 0);
}

} // namespace

TEST(DesignFork, ChildOfABusyProcessAllocatesThroughEveryStripe) { forkFromABusyProcess(); }
TEST(ScalableFork, ChildOfABusyProcessRecordsWhereTheMapAsksTheHost) { forkFromABusyProcess(); }
