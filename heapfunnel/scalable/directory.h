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

// 2^14 entries of one word: 128 KiB of zero pages at 64 bits, 64 KiB at 32,
// resident only where pages with bitmaps fall. An entry holds the bitmap's
// address shifted right by 6, and above it the address bits of the page
// above the index, as the tag. At 64 bits a bitmap must lie below 2^47 to be
// noted (every user address on x86_64 and 64-bit Windows does).
inline constexpr unsigned directoryBits = 14;
inline constexpr std::size_t directoryEntries = std::size_t{1} << directoryBits;
inline constexpr unsigned directoryTagShift = pageShift + directoryBits;
inline constexpr unsigned directoryPointerBits = sizeof(void *) == 8 ? 41 : 26;
inline constexpr std::uintptr_t directoryPointerMask = (std::uintptr_t{1} << directoryPointerBits) - 1;
static_assert(directoryPointerBits + (mappedAddressBits - directoryTagShift) <= sizeof(std::uintptr_t) * 8,
              "an entry holds a bitmap's address and its page's tag");

extern std::atomic<std::uintptr_t> directory[directoryEntries];

inline std::atomic<std::uintptr_t> &directoryEntryOf(std::uintptr_t a) {
    return directory[(a >> pageShift) & (directoryEntries - 1)];
}

// The bitmap of `a`'s page when the directory knows it, else null (an empty
// entry reads as a null bitmap whatever its tag). An address above the
// mapped range has a tag no entry holds.
inline Bitmap *knownBitmap(std::uintptr_t a) {
    std::uintptr_t entry = directoryEntryOf(a).load(std::memory_order_acquire);
    if ((entry >> directoryPointerBits) != (a >> directoryTagShift)) return nullptr;
    return reinterpret_cast<Bitmap *>((entry & directoryPointerMask) << 6);
}

// Notes that `bitmap` is the bitmap of `a`'s page for good. Release, so that
// a reader of the entry sees the bitmap's bits as they were published. Page
// 0 is never noted, so that null needs no test of its own before the
// directory is read.
inline void noteBitmap(std::uintptr_t a, Bitmap *bitmap) {
    auto b = reinterpret_cast<std::uintptr_t>(bitmap);
    if ((b >> 6 & ~directoryPointerMask) != 0 || (a >> pageShift) == 0) return;
    directoryEntryOf(a).store((a >> directoryTagShift) << directoryPointerBits | b >> 6, std::memory_order_release);
}

} // namespace heapfunnel::zonemap
