// What the memory benchmark's host (memory_host.cpp) tells the program that
// loaded it: its books, read with memoryHostBooks.
#pragma once

#include <cstdint>

namespace bench {

inline constexpr std::int32_t bookkeepingCategory = 24;

struct MemoryHostBooks {
    // Blocks in any category but 24: given out (malloc, calloc, a realloc
    // that moved) and taken back (free, the old block of a realloc that moved).
    std::uint64_t blocks;
    std::uint64_t frees;
    // Category 24, the registry's own memory: blocks given and taken back,
    // the bytes it holds now and the bytes it has ever been given.
    std::uint64_t bookkeepingBlocks;
    std::uint64_t bookkeepingFrees;
    std::uint64_t bookkeepingBytesHeld;
    std::uint64_t bookkeepingBytesEver;
    // Frees of addresses this host never gave out (left alone, not freed).
    std::uint64_t foreignFrees;
};

using MemoryHostBooksFunction = void (*)(MemoryHostBooks *);
inline constexpr const char *memoryHostBooksSymbol = "memoryHostBooks";

} // namespace bench
