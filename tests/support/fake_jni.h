// A JNIEnv of the tests' own: a function table with just the eight functions
// that activation may use, over a small table of system properties. Every
// other slot is null, so a call that activation should not make crashes.
#pragma once

#include <jni.h>

#include <string>

struct FakeJniFailures {
    bool classMissing = false;     // FindClass gives null, NoClassDefFoundError pending
    bool methodMissing = false;    // GetStaticMethodID gives null, NoSuchMethodError pending
    bool newStringFails = false;   // NewStringUTF gives null, OutOfMemoryError pending
    bool getBooleanThrows = false; // getBoolean throws (and reports true, which must be ignored)
};

struct FakeJniCalls {
    int findClass = 0, getStaticMethodID = 0, newStringUTF = 0, callStaticBooleanMethod = 0,
        deleteLocalRef = 0, exceptionOccurred = 0, exceptionDescribe = 0, exceptionClear = 0;
    int total() const {
        return findClass + getStaticMethodID + newStringUTF + callStaticBooleanMethod + deleteLocalRef +
               exceptionOccurred + exceptionDescribe + exceptionClear;
    }
};

namespace fakejni {

JNIEnv *env();
void setProperty(const std::string &name, const std::string &value);
void clearProperties();
FakeJniFailures &failures();
const FakeJniCalls &calls();
void resetCalls();
bool exceptionPending();
// The property names getBoolean was asked for, in order, joined by ','.
const std::string &propertiesRead();
// Local references handed out and not yet deleted.
int liveLocalRefs();

} // namespace fakejni
