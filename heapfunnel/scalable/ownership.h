// Who may write which bits of a page's bitmap, so that the thread that owns
// a page records and forgets its blocks with plain stores and no locked
// instruction.
//
// Bitmaps are carved from runs of 4 KiB, each run for one thread: its owner,
// named in the run's header line by its thread pointer. A page's bitmap has
// two sets of bits a granule:
// - its own line, written only by the run's owner, with one unlocked
//   instruction (flipOwn);
// - a line of the run's "others" block, written by every other thread with
//   an atomic xor. Made the first time a thread other than the owner changes
//   a bit of the run (pool.cpp), and never given back; until then every
//   such bit is 0.
// A granule is recorded when its two bits differ, and every record or forget
// flips one of them: the owner's bit on the owner's thread, the others' bit
// on any other.
//
// Why no update is lost:
// - A word of the owner's set has one writer, so its plain store loses
//   nothing; a word of the others' set is written only atomically. Neither
//   writer ever writes the other's word.
// - One address's records and forgets never race: an address has one owner
//   at a time, and the hand-offs that move a block between threads, and the
//   host's own synchronisation when it takes a block back and gives it out
//   again, order them. So each flip reads both bits of its address as the
//   last flip left them, and decides from them whether to flip at all (a
//   second record of a recorded address changes nothing; a forget of one not
//   recorded finds it so). Those same hand-offs carry the others' block: the
//   thread that flipped an address's others' bit made the block, with
//   release order, before it flipped.
// - The owner reads the others' block with acquire order, so a block it
//   sees made is zero-filled for it; one it does not see yet holds no bit of
//   an address it was handed.
//
// Owners change hands only when a thread ends:
// - As a thread that owns runs ends, the OS runs abandonRuns on it (a
//   thread-end callback, platform.h), which stores abandonedRun as each
//   run's owner with release order, after its last flip. The first thread
//   that then takes the others' way on such a run claims it with a
//   compare-exchange (acquire): one claimer wins, it sees every store of the
//   ended owner, and no thread can take the run for its own before that, as
//   no thread's pointer is abandonedRun. So a page whose blocks a later
//   thread uses (the C library hands an ended thread's arena to the next
//   thread) goes back to plain stores.
// - The ending thread reads each run's link to the next before it gives
//   the run up, since a claimer may link the run into its own list at once.
// - An owner that ends without the callback (it could not be set up, or
//   the OS does not run it) keeps its runs. A later thread that gets its
//   thread pointer becomes the owner: the C library reuses a thread pointer
//   only once the thread that had it is gone, and the hand-over (its stack
//   and control block, back through the C library's or the OS's own locks)
//   orders every store of the old thread before the new one starts. Runs
//   whose pointer is never reused keep their bits; every change there goes
//   the others' way.
//
// The cases at the edges:
// - Pages whose blocks several threads record: each thread but the owner
//   takes the others' way, atomically, and all of them may meet on a word.
// - fork(): the child's copy of a word is either before or after any one
//   instruction of another thread, so it holds every bit as some moment
//   left it; the forking thread keeps its thread pointer and its runs, and
//   a thread the child starts may inherit an ended thread's pointer, as
//   above.
// - A signal handler on the owner's thread that records or forgets between
//   the owner's load of a word and its store: the store is the one unlocked
//   xor instruction, which reads the word afresh, so nothing the handler
//   flipped in between is overwritten. The handler cannot flip the
//   interrupted address itself: the interrupted call holds it.
#pragma once

#include "platform.h"
#include "schedule_points.h"
#include "slots.h"

#include <atomic>
#include <cstdint>

namespace heapfunnel::zonemap {

inline constexpr std::size_t runBytes = 4096;
inline constexpr std::size_t linesPerRun = runBytes / cacheLine;
inline constexpr std::size_t bitmapsPerRun = linesPerRun - 1;

// A run's first line; its bitmaps take the other lines, one a line. (A
// header at a line that moved with the run's place, so that a thread's
// headers would not all share one set of the first-level cache, was
// measured and changed no client.)
struct alignas(cacheLine) RunHeader {
    // The thread pointer of the thread whose bitmaps these are; set before
    // any of them is published, never changed but as ownership.h says.
    std::atomic<std::uintptr_t> owner;
    // From a bitmap word to its word in the others' block, in bytes; 0 until
    // the block is made.
    std::atomic<std::uintptr_t> othersOffset;
    // The owner's run before this one, for it to give them all up as it
    // ends; read and written by the owner alone.
    RunHeader *nextOwned;
    // Lines carved so far, the header's included; under the pool's lock.
    std::uint32_t carved;
};
static_assert(sizeof(RunHeader) == cacheLine && sizeof(Bitmap) == cacheLine, "a run is lines");

// The owner of a run whose thread ended: no thread's pointer.
inline constexpr std::uintptr_t abandonedRun = registryAbandonedRun;

inline RunHeader &runOf(const void *inRun) {
    return *reinterpret_cast<RunHeader *>(reinterpret_cast<std::uintptr_t>(inRun) & ~(runBytes - 1));
}

inline bool ownedHere(const RunHeader &run) {
    return run.owner.load(std::memory_order_relaxed) == platform::threadPointer();
}

inline BitmapWord &othersWord(BitmapWord &own, std::uintptr_t offset) {
    return *reinterpret_cast<BitmapWord *>(reinterpret_cast<std::uintptr_t>(&own) + offset);
}

// The recorded granules of a bitmap word: its two sets told apart.
inline std::uintptr_t recordedBits(const RunHeader &run, BitmapWord &word) {
    std::uintptr_t bits = word.load(std::memory_order_acquire);
    if (std::uintptr_t offset = run.othersOffset.load(std::memory_order_acquire))
        bits ^= othersWord(word, offset).load(std::memory_order_acquire);
    return bits;
}

// The owner flips `bit` of a word of its own set: one unlocked instruction.
// A test build that stops between the load and the store models a plain
// store at its worst.
inline void flipOwn(BitmapWord &word, std::uintptr_t bit) {
#if defined(HEAPFUNNEL_SCHEDULE_POINTS) || defined(__SANITIZE_THREAD__)
    std::uintptr_t seen = word.load(std::memory_order_relaxed);
    HEAPFUNNEL_SCHEDULE_POINT(ownWordRead);
    word.store(seen ^ bit, std::memory_order_relaxed);
#elif defined(__GNUC__)
    // The "memory" clobber keeps the store where the program put it among the
    // caller's other accesses, as a relaxed store would stay.
    __asm__ __volatile__("xor %1, %0" : "+m"(word) : "r"(bit) : "memory");
#else
#error "no unlocked read-modify-write for this compiler"
#endif
}

// Any other thread flips `bit` of the others' word for `word`, making the
// run's others' block first if there is none. False, with nothing changed,
// when the host refused the block.
bool flipAsOther(RunHeader &run, BitmapWord &word, std::uintptr_t bit);

// The run has an others' block, made now if it had none; false when the host
// refused it.
bool othersReady(RunHeader &run);

// A run this thread now owns, to give up as it ends.
void noteOwned(RunHeader &run);
// The OS's callback as a thread ends: gives up every run it owns.
void abandonRuns(void *newest);

// Sets a granule of a bitmap that nobody else can see yet, in the owner's
// set, whoever the owner is: its publication orders this before any other
// access.
inline void fillUnpublished(Bitmap *b, unsigned granule) {
    BitmapWord &word = bitmapWord(b, granule);
    word.store(word.load(std::memory_order_relaxed) | bitOf(granule), std::memory_order_relaxed);
}

// Flips `bit` of `word` the way this thread may.
inline bool flipBit(BitmapWord &word, std::uintptr_t bit) {
    RunHeader &run = runOf(&word);
    if (!ownedHere(run)) return flipAsOther(run, word, bit);
    flipOwn(word, bit);
    return true;
}

// Records granule `granule` of bitmap `b` unless it is recorded: Added's
// bit, duplicate or refused, as the callers count them.
enum class BitSet { set, wasSet, refused };
inline BitSet setGranule(Bitmap *b, unsigned granule) {
    BitmapWord &word = bitmapWord(b, granule);
    if (recordedBits(runOf(b), word) & bitOf(granule)) return BitSet::wasSet;
    return flipBit(word, bitOf(granule)) ? BitSet::set : BitSet::refused;
}
inline bool granuleRecorded(Bitmap *b, unsigned granule) {
    return (recordedBits(runOf(b), bitmapWord(b, granule)) & bitOf(granule)) != 0;
}
// Forgets a granule the caller found recorded and holds. False when the
// host refused the others' block, and the granule is still recorded.
inline bool clearGranule(Bitmap *b, unsigned granule) { return flipBit(bitmapWord(b, granule), bitOf(granule)); }

} // namespace heapfunnel::zonemap
