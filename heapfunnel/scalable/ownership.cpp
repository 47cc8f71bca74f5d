// The others' way of ownership.h: a thread that does not own a page's run
// changes its bits atomically, in the run's others' block.
#include "ownership.h"

#include "fast_path.h"
#include "path_counts.h"
#include "pool.h"

namespace heapfunnel::zonemap {

namespace {

// The run's others' block, made now if it has none: its offset from the
// run, or 0 when the host refused it. Two threads may make one at once; the
// one whose compare-exchange loses gives its block back, seen by nobody.
HEAPFUNNEL_NOINLINE std::uintptr_t makeOthers(RunHeader &run) {
    void *block = takeBlock();
    if (block == nullptr) return 0;
    // The block mirrors the run: a word's twin lies as far into it.
    std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(block) - reinterpret_cast<std::uintptr_t>(&run);
    std::uintptr_t none = 0;
    HEAPFUNNEL_SCHEDULE_POINT(othersBlockTaken);
    // Release: whoever reads the offset sees the block zero-filled.
    if (run.othersOffset.compare_exchange_strong(none, offset, std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
        return offset;
    returnBlock(block);
    return none;
}

// The run, when its owner ended, claimed for this thread.
bool claimed(RunHeader &run) {
    std::uintptr_t seen = run.owner.load(std::memory_order_relaxed);
    if (seen != abandonedRun) return false;
    HEAPFUNNEL_SCHEDULE_POINT(abandonedRunSeen);
    if (!run.owner.compare_exchange_strong(seen, platform::threadPointer(), std::memory_order_acquire,
                                           std::memory_order_relaxed))
        return false;
    HEAPFUNNEL_COUNT_PATH(claimedRun);
    noteOwned(run);
    return true;
}

} // namespace

void noteOwned(RunHeader &run) {
    run.nextOwned = static_cast<RunHeader *>(platform::threadValue());
    // Refused, the run stays this thread's pointer's when it ends.
    platform::setThreadValue(&run);
}

void abandonRuns(void *newest) {
    for (auto *run = static_cast<RunHeader *>(newest); run != nullptr;) {
        RunHeader *next = run->nextOwned;
        run->owner.store(abandonedRun, std::memory_order_release);
        run = next;
    }
    forgetThreadRun();
}

// The run's others' block's offset, made now if it has none; 0 when the
// host refused it.
std::uintptr_t othersOffsetMade(RunHeader &run) {
    std::uintptr_t offset = run.othersOffset.load(std::memory_order_acquire);
    return offset != 0 ? offset : makeOthers(run);
}

bool othersReady(RunHeader &run) { return othersOffsetMade(run) != 0; }

bool flipAsOther(RunHeader &run, BitmapWord &word, std::uintptr_t bit) {
    if (claimed(run)) {
        flipOwn(word, bit);
        return true;
    }
    std::uintptr_t offset = othersOffsetMade(run);
    if (offset == 0) return false;
    othersWord(word, offset).fetch_xor(bit, std::memory_order_release);
    return true;
}

KnownPage recordAsOther(RunHeader &run, BitmapWord &word, std::uintptr_t bit) {
    HEAPFUNNEL_COUNT_PATH(othersRecord);
    if (recordedBits(run, word) & bit) return KnownPage::done;
    return flipAsOther(run, word, bit) ? KnownPage::done : KnownPage::refused;
}

KnownPage forgetAsOther(RunHeader &run, BitmapWord &word, std::uintptr_t bit) {
    HEAPFUNNEL_COUNT_PATH(othersForget);
    if ((recordedBits(run, word) & bit) == 0) return KnownPage::notRecorded;
    return flipAsOther(run, word, bit) ? KnownPage::done : KnownPage::refused;
}

} // namespace heapfunnel::zonemap
