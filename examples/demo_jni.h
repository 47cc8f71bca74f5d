// A minimal JNIEnv for a host that has no Java virtual machine of its own to
// hand heapfunnel: it answers Boolean.getBoolean from a table of system
// properties. Its function table fills only the eight functions that
// setInitialisationCompleteForWrappers uses; every other slot is null.
//
// Single-threaded: use it from the thread that activates the library.
#pragma once

#include <jni.h>

namespace demojni {

// Sets a system property that Boolean.getBoolean will see.
void setProperty(const char *name, const char *value);

// The environment. Valid for the life of the process.
JNIEnv *env();

// Local references handed out and not yet deleted: a well-behaved caller
// leaves none.
int liveLocalRefs();

// Whether a Java exception is pending.
bool exceptionPending();

} // namespace demojni
