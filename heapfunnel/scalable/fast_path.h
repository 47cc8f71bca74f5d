// The scalable registry's common record and forget, inline where the
// exported functions call them: a block on a page whose bitmap the directory
// knows, on the thread that owns the page's run, takes two loads, a compare
// and one unlocked instruction. Everything else goes out of line.
#pragma once

#include "directory.h"
#include "ownership.h"
#include "path_counts.h"

#include <cstdint>

namespace heapfunnel::zonemap {

enum class KnownPage { done, notRecorded, refused, unknown };

// The same for a thread that does not own the page's run (ownership.h).
KnownPage recordAsOther(RunHeader &run, BitmapWord &word, std::uintptr_t bit);
KnownPage forgetAsOther(RunHeader &run, BitmapWord &word, std::uintptr_t bit);

// Where an address's page stands for the calling thread: known to the
// directory and its run this thread's (own), known and another's (others),
// or not known (unknown).
enum class Page { own, others, unknown };

// Finds `a`'s bitmap word and run on a known page; `a` is mappable.
inline Page pageOf(std::uintptr_t a, BitmapWord *&word, RunHeader *&run) {
    Bitmap *bitmap;
    if (!knownBitmap(a, bitmap)) return Page::unknown;
    word = &bitmapWordAt(bitmap, a);
    run = &runOf(bitmap);
    return ownedHere(*run) ? Page::own : Page::others;
}

// The owner's way, on a known page of this thread's run: a record, and a
// forget that is true when the address was recorded and now is not.
inline void recordOwn(RunHeader &run, BitmapWord &word, std::uintptr_t bit) {
    HEAPFUNNEL_COUNT_PATH(ownRecord);
    if ((recordedBits(run, word) & bit) == 0) flipOwn(word, bit);
}
inline bool forgetOwn(RunHeader &run, BitmapWord &word, std::uintptr_t bit) {
    HEAPFUNNEL_COUNT_PATH(ownForget);
    if ((recordedBits(run, word) & bit) == 0) return false;
    flipOwn(word, bit);
    return true;
}

// Records `a` when its page is known. An address the map cannot hold is left
// to the general way, which refuses it. A second record of a recorded
// address changes nothing.
inline KnownPage recordOnKnownPage(std::uintptr_t a) {
    BitmapWord *word;
    RunHeader *run;
    if (!mappable(a)) return KnownPage::unknown;
    switch (pageOf(a, word, run)) {
    case Page::own: break;
    case Page::others: return recordAsOther(*run, *word, bitAt(a));
    case Page::unknown: return KnownPage::unknown;
    }
    recordOwn(*run, *word, bitAt(a));
    return KnownPage::done;
}

// Forgets `a` when its page is known; an address the map cannot hold was
// never recorded.
inline KnownPage forgetOnKnownPage(std::uintptr_t a) {
    BitmapWord *word;
    RunHeader *run;
    if (!mappable(a)) return KnownPage::notRecorded;
    switch (pageOf(a, word, run)) {
    case Page::own: break;
    case Page::others: return forgetAsOther(*run, *word, bitAt(a));
    case Page::unknown: return KnownPage::unknown;
    }
    return forgetOwn(*run, *word, bitAt(a)) ? KnownPage::done : KnownPage::notRecorded;
}

} // namespace heapfunnel::zonemap

namespace heapfunnel::scalable {

// What a free is to do with a block.
enum class Freed { toHost, toRuntimeHeap, kept };

// The record and forget that the directory was asked about and does not
// know, out of line (operations.cpp).
bool recordPastDirectory(void *address);
Freed forgetPastDirectory(void *address);

// Records `address`: true when it is recorded, false when the host refused
// what the entry needs.
inline bool recordBlock(void *address) {
    switch (zonemap::recordOnKnownPage(reinterpret_cast<std::uintptr_t>(address))) {
    case zonemap::KnownPage::done: return true;
    case zonemap::KnownPage::unknown: break;
    default: return false;
    }
    return recordPastDirectory(address);
}

// Forgets `address` and says where the block goes. `kept` only when the
// host refused the memory that forgetting it on another thread's page takes:
// the block then stays recorded and is not freed at all, since freeing it
// while its address reads as the host's could send a later block at that
// address to the wrong heap.
inline Freed forgetBlock(void *address) {
    switch (zonemap::forgetOnKnownPage(reinterpret_cast<std::uintptr_t>(address))) {
    case zonemap::KnownPage::done: return Freed::toHost;
    case zonemap::KnownPage::notRecorded: return Freed::toRuntimeHeap;
    case zonemap::KnownPage::refused: return Freed::kept;
    case zonemap::KnownPage::unknown: break;
    }
    return forgetPastDirectory(address);
}

// The exported functions' common block, with every other case left to the
// caller's way out of line, so that the common one saves no register and
// makes no call. `done` when `address` is recorded now, on a known page of
// this thread's; `unknown` when the map cannot hold it or the directory does
// not know its page (recordPastDirectory's case); `others` for a known page
// of another thread's (recordBlock's).
enum class OwnPage { done, unknown, others };
inline OwnPage recordedOnOwnPage(void *address) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    zonemap::BitmapWord *word;
    zonemap::RunHeader *run;
    if (!zonemap::mappable(a)) return OwnPage::unknown;
    switch (zonemap::pageOf(a, word, run)) {
    case zonemap::Page::own: break;
    case zonemap::Page::others: return OwnPage::others;
    case zonemap::Page::unknown: return OwnPage::unknown;
    }
    zonemap::recordOwn(*run, *word, zonemap::bitAt(a));
    return OwnPage::done;
}

// Forgets `address` on a known page of this thread's: toHost or
// toRuntimeHeap (an address the map cannot hold was never recorded). Past
// that, *page says which way out of line the caller takes, as for a record.
inline Freed forgottenOnOwnPage(void *address, OwnPage *page) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    zonemap::BitmapWord *word;
    zonemap::RunHeader *run;
    if (!zonemap::mappable(a)) return Freed::toRuntimeHeap;
    switch (zonemap::pageOf(a, word, run)) {
    case zonemap::Page::own: break;
    case zonemap::Page::others: *page = OwnPage::others; return Freed::kept;
    case zonemap::Page::unknown: *page = OwnPage::unknown; return Freed::kept;
    }
    return zonemap::forgetOwn(*run, *word, zonemap::bitAt(a)) ? Freed::toHost : Freed::toRuntimeHeap;
}

} // namespace heapfunnel::scalable
