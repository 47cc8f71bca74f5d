// A page slot's forms and how each is read and changed:
// - 0: nothing recorded in the page;
// - odd: inline, bits 1 to 3 the count, then a 10-bit field per entry (the
//   granule, and above it a bit set while a realloc holds the entry's place);
// - even and non-zero: the address of the page's bitmap, one bit a granule.
// Pure functions of a slot value; who may write a bitmap's bits, and how, is
// ownership.h's.
#pragma once

#include "map.h"

#include <bit>

namespace heapfunnel::zonemap {

inline constexpr unsigned fieldBits = pageShift - granuleShift + 1;
inline constexpr Word heldBit = Word{1} << (fieldBits - 1);
inline constexpr Word fieldMask = (Word{1} << fieldBits) - 1;
inline constexpr unsigned inlineCountShift = 1;
inline constexpr unsigned inlineFirstShift = 4;
static_assert(inlineFirstShift + inlineCapacity * fieldBits <= 64, "inline entries must fit a slot");

// Inline slots.
inline bool isInline(Word slot) { return (slot & 1) != 0; }
inline bool isBitmap(Word slot) { return slot != 0 && !isInline(slot); }
inline unsigned inlineCount(Word slot) { return static_cast<unsigned>(slot >> inlineCountShift) & 7; }
constexpr unsigned fieldShift(unsigned i) { return inlineFirstShift + i * fieldBits; }
inline Word inlineField(Word slot, unsigned i) { return (slot >> fieldShift(i)) & fieldMask; }

// All fields at once, as lanes of one word: a lane of slot ^ field is zero
// where the field matches. Adding each lane's low bits to all ones carries
// into its top bit unless they are zero, and never out of the lane.
constexpr Word laneOnes(Word value) {
    Word lanes = 0;
    for (unsigned i = 0; i < inlineCapacity; ++i) lanes |= value << fieldShift(i);
    return lanes;
}
inline constexpr Word laneLow = laneOnes(fieldMask >> 1), laneTop = laneOnes(heldBit), laneUnit = laneOnes(1);
// The top bits of the first n lanes, for n entries.
inline constexpr Word usedLanes[inlineCapacity + 1] = {
    0,
    laneTop & ((Word{1} << fieldShift(1)) - 1),
    laneTop & ((Word{1} << fieldShift(2)) - 1),
    laneTop & ((Word{1} << fieldShift(3)) - 1),
    laneTop & ((Word{1} << fieldShift(4)) - 1),
    laneTop & ((Word{1} << fieldShift(5)) - 1),
    laneTop,
};
static_assert(inlineCapacity == 6, "usedLanes lists every count");

// At 32 bits, field by field from the slot's two halves: the lanes of one
// 64-bit word cost a 64-bit multiply and spill registers there.
inline unsigned inlinePositionByHalves(Word slot, Word field) {
    auto low = static_cast<std::uint32_t>(slot), high = static_cast<std::uint32_t>(slot >> 32);
    auto f = static_cast<std::uint32_t>(field);
    constexpr std::uint32_t mask = static_cast<std::uint32_t>(fieldMask);
    static_assert(fieldShift(2) < 32 && fieldShift(3) >= 32 && fieldShift(5) + fieldBits <= 64,
                  "two fields in the low half, one across, three in the high half");
    const unsigned n = inlineCount(slot);
    const std::uint32_t fields[inlineCapacity] = {
        (low >> fieldShift(0)) & mask,
        (low >> fieldShift(1)) & mask,
        (low >> fieldShift(2) | high << (32 - fieldShift(2))) & mask,
        (high >> (fieldShift(3) - 32)) & mask,
        (high >> (fieldShift(4) - 32)) & mask,
        (high >> (fieldShift(5) - 32)) & mask,
    };
    for (unsigned i = 0; i < n; ++i)
        if (fields[i] == f) return i;
    return inlineCapacity;
}

// The position of the field `field` (a granule, held or not), or inlineCapacity.
inline unsigned inlinePosition(Word slot, Word field) {
    if constexpr (sizeof(void *) == 4) return inlinePositionByHalves(slot, field);
    Word x = slot ^ field * laneUnit;
    Word zero = ~(((x & laneLow) + laneLow) | x) & usedLanes[inlineCount(slot)];
    if (zero == 0) return inlineCapacity;
    return (static_cast<unsigned>(std::countr_zero(zero)) - inlineFirstShift - (fieldBits - 1)) / fieldBits;
}
// The slot (empty or inline, not full) with `field` added last.
inline Word withField(Word slot, Word field) {
    unsigned n = slot == 0 ? 0 : inlineCount(slot);
    Word base = slot == 0 ? Word{1} : slot & ~(Word{7} << inlineCountShift);
    return base | Word{n + 1} << inlineCountShift | field << fieldShift(n);
}
// The slot without the field at `position`: the last one takes its place.
inline Word withoutPosition(Word slot, unsigned position) {
    unsigned n = inlineCount(slot);
    if (n == 1) return 0;
    Word last = inlineField(slot, n - 1);
    Word cleared = slot & ~(fieldMask << fieldShift(n - 1)) & ~(fieldMask << fieldShift(position)) &
                   ~(Word{7} << inlineCountShift);
    if (position != n - 1) cleared |= last << fieldShift(position);
    return cleared | Word{n - 1} << inlineCountShift;
}
inline Word withFieldAt(Word slot, unsigned position, Word field) {
    return (slot & ~(fieldMask << fieldShift(position))) | field << fieldShift(position);
}

// Bitmap slots.
using BitmapWord = std::atomic<std::uintptr_t>;
inline constexpr unsigned bitsPerWord = sizeof(std::uintptr_t) * 8;
struct alignas(cacheLine) Bitmap {
    BitmapWord words[granulesPerPage / bitsPerWord];
};
static_assert(sizeof(Bitmap) == bitmapBytes && BitmapWord::is_always_lock_free, "bitmaps are one line");

inline Bitmap *bitmapOf(Word slot) { return reinterpret_cast<Bitmap *>(static_cast<std::uintptr_t>(slot)); }
inline BitmapWord &bitmapWord(Bitmap *b, unsigned granule) { return b->words[granule / bitsPerWord]; }
inline std::uintptr_t bitOf(unsigned granule) { return std::uintptr_t{1} << (granule % bitsPerWord); }

// The same, from the address itself, for the directory's paths: fewer steps
// than through its granule.
inline constexpr unsigned wordShift = granuleShift + (sizeof(std::uintptr_t) == 8 ? 6 : 5);
inline BitmapWord &bitmapWordAt(Bitmap *b, std::uintptr_t a) {
    return b->words[(a >> wordShift) & (granulesPerPage / bitsPerWord - 1)];
}
inline std::uintptr_t bitAt(std::uintptr_t a) { return std::uintptr_t{1} << ((a >> granuleShift) % bitsPerWord); }

} // namespace heapfunnel::zonemap
