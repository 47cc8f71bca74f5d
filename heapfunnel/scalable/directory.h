// Pages known to have a bitmap, direct-mapped by page number: the common
// record, forget and lookup of a small-block heap go straight to the bit,
// with no walk from the root. A bitmap never leaves its page once published,
// and its zone never leaves its link, so an entry, once right, stays right;
// an entry of another page is told apart by its tag. Filled only from a
// bitmap slot whose link was read again unchanged (or by the thread that
// published it), so no entry is ever another life's.
#pragma once

#include "map.h"
#include "slots.h"

namespace heapfunnel::zonemap {

// 2^18 entries of one word: 2 MiB of zero pages at 64 bits, 1 MiB at 32,
// resident only where pages with bitmaps fall (a word per such page, and
// the mix below keeps a heap's neighbouring pages on neighbouring words).
// Fewer took each other's words between a dozen threads' heaps. An entry holds the bitmap's
// address shifted right by 6, and below it the address bits of the page
// above the index, plus one, as the tag: an empty entry's tag, 0, is no
// page's. At 64 bits a bitmap must lie below 2^47 to be noted (every user
// address on x86_64 and 64-bit Windows does).
inline constexpr unsigned directoryBits = 18;
inline constexpr std::size_t directoryEntries = std::size_t{1} << directoryBits;
inline constexpr unsigned directoryTagShift = pageShift + directoryBits;
inline constexpr unsigned directoryTagBits = sizeof(void *) == 8 ? 23 : 3;
inline constexpr std::uintptr_t directoryTagMask = (std::uintptr_t{1} << directoryTagBits) - 1;
static_assert((Word{1} << (mappedAddressBits - directoryTagShift)) <= directoryTagMask,
              "every mappable page's tag, plus one, fits");

extern std::atomic<std::uintptr_t> directory[directoryEntries];

inline std::uintptr_t directoryTagOf(std::uintptr_t a) { return (a >> directoryTagShift) + 1; }
// The index: the page's low bits, mixed with its tag. Heaps that start at
// the same offset of different spans (glibc gives each arena 64 MiB) would
// otherwise share every word and take it from each other on every look; for
// a given tag the mix is one to one, so the tag still names the page.
inline std::atomic<std::uintptr_t> &directoryEntryOf(std::uintptr_t a) {
    auto mix = static_cast<std::uint32_t>(a >> directoryTagShift) * 0x9E3779B1u;
    return directory[((a >> pageShift) ^ mix) & (directoryEntries - 1)];
}

// `a` is mappable: above the mapped range its tag would spill into the
// address.
// True, with the bitmap in *bitmap, when the directory knows `a`'s page.
inline bool knownBitmap(std::uintptr_t a, Bitmap *&bitmap) {
    std::uintptr_t entry = directoryEntryOf(a).load(std::memory_order_acquire) ^ directoryTagOf(a);
    if ((entry & directoryTagMask) != 0) return false;
    bitmap = reinterpret_cast<Bitmap *>(entry >> directoryTagBits << 6);
    return true;
}

// Notes that `bitmap` is the bitmap of `a`'s page for good. Release, so that
// a reader of the entry sees the bitmap's bits as they were published. Page
// 0 is never noted, so that null needs no test of its own before the
// directory is read.
inline void noteBitmap(std::uintptr_t a, Bitmap *bitmap) {
    auto b = reinterpret_cast<std::uintptr_t>(bitmap) >> 6;
    if ((b >> (sizeof(std::uintptr_t) * 8 - directoryTagBits)) != 0 || (a >> pageShift) == 0) return;
    // Noted already (most often): the line is left clean for the other
    // threads that read it.
    std::uintptr_t entry = b << directoryTagBits | directoryTagOf(a);
    std::atomic<std::uintptr_t> &word = directoryEntryOf(a);
    if (word.load(std::memory_order_relaxed) != entry) word.store(entry, std::memory_order_release);
}

} // namespace heapfunnel::zonemap
