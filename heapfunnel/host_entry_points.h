// The virtual machine's categorised allocator, as five entry points looked up
// by name in its already-loaded module.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>

namespace heapfunnel {

// The host's entry points use the JNI calling convention (stdcall on 32-bit
// Windows, hence the @N decorations).
using RawAllocateFn = void *(JNICALL *)(std::size_t size, const char *callsite, jint category);
using RawReallocFn = void *(JNICALL *)(void *address, std::size_t size, const char *callsite,
                                       jint category);
using RawCallocFn = void *(JNICALL *)(std::size_t count, std::size_t size, const char *callsite,
                                      jint category);
using RawFreeFn = void(JNICALL *)(void *address);
using ActiveProcessorCountFn = jint(JNICALL *)();

struct HostEntryPoints {
    RawAllocateFn rawAllocate;
    RawReallocFn rawRealloc;
    RawCallocFn rawCalloc;
    RawFreeFn rawFree;
    ActiveProcessorCountFn activeProcessorCount;
};

// Written only by bindHostEntryPoints, which activation calls before it
// publishes wrappersEnabled; everyone else reads it only after seeing that
// flag set, so plain fields are race-free.
extern HostEntryPoints hostEntryPoints;

// Fills hostEntryPoints from the loaded module, decorated names first, then
// plain names if the decorated allocate is missing. Leaves the record
// untouched when the module is not loaded.
void bindHostEntryPoints();

// True when the four allocation entry points are all bound.
bool hostAllocatorComplete();

} // namespace heapfunnel
