// Switching the library on in a test process, through the real activation
// entry point and the tests' own JNIEnv.
#pragma once

#include "fake_jni.h"
#include "test_host_client.h"

#include <heapfunnel/dbgmalloc.h>

inline const char *const enablingProperty = "com.zarnel.dbgmalloc";

// Loads the host variant, asks it for `processors`, and activates.
inline TestHostClient activateWith(HostVariant variant = HostVariant::Full, int processors = 4) {
    TestHostClient host = loadTestHost(variant);
    host.setProcessorCount(processors);
    fakejni::setProperty(enablingProperty, "true");
    setInitialisationCompleteForWrappers(fakejni::env());
    host.reset();
    return host;
}

// Whether a new dbgMalloc block comes from the host. Leaves no block behind.
inline bool wrappersServeFromHost(const TestHostClient &host) {
    void *p = dbgMalloc(8, "tests/probe:1", 1);
    bool fromHost = host.owns(p) != 0;
    dbgFree(p);
    return fromHost;
}
