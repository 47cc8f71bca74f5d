#include "host_entry_points.h"

#include "platform.h"

namespace heapfunnel {

// Looks up the virtual machine's allocator functions by symbol name and keeps them in one shared
// record, through which the registry calls them. The record is a zero-initialised global, so
// hostAllocatorComplete, which only inspects it, gives false until bindHostEntryPoints has
// succeeded.
HostEntryPoints hostEntryPoints;

namespace {

// Names as a 32-bit Windows compiler decorates stdcall exports, then as
// exported undecorated. Same order as the record's fields.
constexpr const char *decoratedNames[] = {
    "_JVM_RawAllocateInCategory@12", "_JVM_RawReallocInCategory@16", "_JVM_RawCallocInCategory@16",
    "_JVM_RawFree@4",                "_JVM_ActiveProcessorCount@0",
};
constexpr const char *plainNames[] = {
    "JVM_RawAllocateInCategory", "JVM_RawReallocInCategory", "JVM_RawCallocInCategory",
    "JVM_RawFree",               "JVM_ActiveProcessorCount",
};

// A missing symbol stores null and the pass goes on, so a record may end up partly filled.
void bindFrom(void *module, const char *const (&names)[5]) {
    using platform::findSymbol;
    hostEntryPoints.rawAllocate = reinterpret_cast<RawAllocateFn>(findSymbol(module, names[0]));
    hostEntryPoints.rawRealloc = reinterpret_cast<RawReallocFn>(findSymbol(module, names[1]));
    hostEntryPoints.rawCalloc = reinterpret_cast<RawCallocFn>(findSymbol(module, names[2]));
    hostEntryPoints.rawFree = reinterpret_cast<RawFreeFn>(findSymbol(module, names[3]));
    hostEntryPoints.activeProcessorCount =
        reinterpret_cast<ActiveProcessorCountFn>(findSymbol(module, names[4]));
}

} // namespace

void bindHostEntryPoints() {
    void *module = platform::findLoadedModule(platform::hostModuleName);
    if (module == nullptr) return;
    bindFrom(module, decoratedNames);
    // This pass overwrites all five fields, so the record never mixes names from both tables.
    if (hostEntryPoints.rawAllocate == nullptr) bindFrom(module, plainNames);
}

bool hostAllocatorComplete() {
    const HostEntryPoints &h = hostEntryPoints;
    // activeProcessorCount may be null: the registry's setUp then settles for 64 stripes.
    return h.rawAllocate && h.rawRealloc && h.rawCalloc && h.rawFree;
}

} // namespace heapfunnel
