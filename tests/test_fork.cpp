// fork() while other threads are inside the active library. The child has
// only the forking thread, so a stripe lock that another thread held at that
// moment would stay held in the child forever; each child therefore records
// and forgets an address in every stripe (with the scalable registry, which
// has no lock, in pages that make it ask the host for leaves), and a child
// that does not finish in time fails the test instead of hanging it.
#include "activation.h"
#include "registry.h"
#include "registry_choice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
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

// Exit codes of a child that finished but found the registry wrong.
enum ChildFault { NotPlaced = 2, NotRecorded = 3, NotReleased = 4 };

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

// The design: one block in each stripe, placed in the host's arena so that
// bucket s (and so stripe s) is hit for every s (the arena is aligned to
// 8192). The scalable registry takes no lock, so the child is at risk only
// where the registry asks the host: one block in each of 64 pages of the
// host's arena, which the parent never records in, so that each asks the
// host for a leaf (and the first for directories, when the parent's blocks
// never reached the arena's 16 MiB).
unsigned placesInTheChild() {
    return underDesignRegistry() ? static_cast<unsigned>(heapfunnel::registryStripeCount()) : 64;
}
std::size_t placeInTheChild(unsigned s) {
    return underDesignRegistry() ? std::size_t{s} * 8 : std::size_t{s} * 4096 + std::size_t{s} * 8;
}

// In the child: every place above recorded and then forgotten.
[[noreturn]] void allocateThroughEveryStripe(const TestHostClient &host) {
    const unsigned places = placesInTheChild();
    const std::uintptr_t arena = host.arenaBase();
    for (unsigned s = 0; s < places; ++s) {
        std::size_t offset = placeInTheChild(s);
        host.placeNext(offset);
        void *p = dbgMalloc(8, "tests/test_fork.cpp:child", 6);
        if (reinterpret_cast<std::uintptr_t>(p) != arena + offset) _exit(NotPlaced);
        if (!heapfunnel::isRecordedAllocation(p)) _exit(NotRecorded);
        dbgFree(p);
        if (host.owns(p) || heapfunnel::isRecordedAllocation(p)) _exit(NotReleased);
    }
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
        if (child == 0) allocateThroughEveryStripe(host);
        int status = waitWithDeadline(child);
        if (status != 0) {
            ADD_FAILURE() << "child " << i << (status == -1 ? " hung, killed at the deadline"
                                                            : " exited with " + std::to_string(status));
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
TEST(ScalableFork, ChildOfABusyProcessRecordsInFreshLeaves) { forkFromABusyProcess(); }
