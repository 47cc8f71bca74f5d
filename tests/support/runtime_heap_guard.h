// For the child of a fork() made while other threads ran: from the call on,
// any use of the runtime heap (malloc, free and their family, operator new
// and delete) ends the process at once, with a message on standard error and
// the exit status given. A thread the child lacks may have held one of the
// heap's locks at the fork, and a sanitizer's heap takes none of them around
// fork(), so such a use hangs only now and then; this makes it fail every
// time. Under AddressSanitizer it is the runtime's malloc and free hooks;
// under ThreadSanitizer and without a sanitizer, the program that links
// runtime_heap_guard.cpp has wrappers of its own for the malloc family (and,
// under ThreadSanitizer, operator new and delete) that check first.
#pragma once

namespace heapguard {

// Call in the child, single-threaded, before anything else.
void forbidRuntimeHeap(int exitStatus);

} // namespace heapguard
