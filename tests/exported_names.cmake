# The nine functions the library exports, sorted: what every export check
# compares against, whatever tool read the names.
set(heapfunnel_exported_names dbgCalloc dbgFree dbgMalloc dbgRawFree dbgRawMalloc dbgRealloc dbgStrdup
  malloc_OS setInitialisationCompleteForWrappers)
