/*
 * Simulates just enough of a Java virtual machine for native code to look up a class and method
 * and read a boolean property. Handles are plain pointers to Object, cast to JNI types on the way
 * out and back on the way in. Tests set properties and failure switches first, pass the result of
 * env() to the code under test, then read the counters, the pending flag and the live references.
 * All of that state is shared by the whole process and has no lock.
 */
#include "fake_jni.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace {

struct Object {
    std::string text; // the string's value, or the class or throwable name
};

Object booleanClass{"java/lang/Boolean"};
Object getBooleanMethod{"getBoolean"};
Object pendingThrowable{};

std::map<std::string, std::string> properties;
FakeJniFailures failureSwitches;
FakeJniCalls callCounts;
std::string namesRead;
bool pending = false;
// A set holds an object once, so two lookups of the class add one entry and a single delete
// removes it.
std::set<Object *> localRefs;

JNINativeInterface_ table{};
JNIEnv_ environment{};

jobject newLocalRef(Object *o) {
    localRefs.insert(o);
    return reinterpret_cast<jobject>(o);
}

void raise(const char *name) {
    pending = true;
    pendingThrowable.text = name;
}

jclass JNICALL findClass(JNIEnv *, const char *name) {
    ++callCounts.findClass;
    if (failureSwitches.classMissing || std::string(name) != booleanClass.text) {
        raise("java/lang/NoClassDefFoundError");
        return nullptr;
    }
    return static_cast<jclass>(newLocalRef(&booleanClass));
}

jmethodID JNICALL getStaticMethodID(JNIEnv *, jclass cls, const char *name, const char *signature) {
    ++callCounts.getStaticMethodID;
    if (failureSwitches.methodMissing || reinterpret_cast<Object *>(cls) != &booleanClass ||
        std::string(name) != "getBoolean" || std::string(signature) != "(Ljava/lang/String;)Z") {
        raise("java/lang/NoSuchMethodError");
        return nullptr;
    }
    // Method IDs are not references in JNI, so this one stays out of localRefs.
    return reinterpret_cast<jmethodID>(&getBooleanMethod);
}

jstring JNICALL newStringUTF(JNIEnv *, const char *text) {
    ++callCounts.newStringUTF;
    if (failureSwitches.newStringFails) {
        raise("java/lang/OutOfMemoryError");
        return nullptr;
    }
    // The new Object lives until deleteLocalRef gets it; until then liveLocalRefs counts it.
    return static_cast<jstring>(newLocalRef(new Object{text}));
}

// Boolean.getBoolean: true when the property exists and equals "true",
// ignoring case.
jboolean JNICALL callStaticBooleanMethod(JNIEnv *, jclass cls, jmethodID method, ...) {
    ++callCounts.callStaticBooleanMethod;
    if (reinterpret_cast<Object *>(cls) != &booleanClass ||
        reinterpret_cast<Object *>(method) != &getBooleanMethod)
        return JNI_FALSE;
    va_list args;
    va_start(args, method);
    auto *name = reinterpret_cast<Object *>(va_arg(args, jstring));
    va_end(args);
    // Noted before the throw switch is tested, so a read that throws is listed too; reads of a and
    // then b give "a,b".
    namesRead += (namesRead.empty() ? "" : ",") + name->text;
    if (failureSwitches.getBooleanThrows) {
        raise("java/lang/SecurityException");
        // True together with a pending exception: a caller that skips the exception check would
        // take the property as set.
        return JNI_TRUE;
    }
    auto it = properties.find(name->text);
    if (it == properties.end()) return JNI_FALSE;
    std::string value = it->second;
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value == "true" ? JNI_TRUE : JNI_FALSE;
}

void JNICALL deleteLocalRef(JNIEnv *, jobject ref) {
    ++callCounts.deleteLocalRef;
    auto *o = reinterpret_cast<Object *>(ref);
    // An unknown, null or already deleted reference stops here, which prevents a second delete.
    if (localRefs.erase(o) == 0) return;
    // The class and the throwable are static objects; only strings came from new.
    if (o != &booleanClass && o != &pendingThrowable) delete o;
}

jthrowable JNICALL exceptionOccurred(JNIEnv *) {
    ++callCounts.exceptionOccurred;
    return pending ? static_cast<jthrowable>(newLocalRef(&pendingThrowable)) : nullptr;
}

void JNICALL exceptionDescribe(JNIEnv *) { ++callCounts.exceptionDescribe; }

void JNICALL exceptionClear(JNIEnv *) {
    ++callCounts.exceptionClear;
    pending = false;
}

} // namespace

namespace fakejni {

JNIEnv *env() {
    // Table entries not assigned here stay null.
    table.FindClass = findClass;
    table.GetStaticMethodID = getStaticMethodID;
    table.NewStringUTF = newStringUTF;
    table.CallStaticBooleanMethod = callStaticBooleanMethod;
    table.DeleteLocalRef = deleteLocalRef;
    table.ExceptionOccurred = exceptionOccurred;
    table.ExceptionDescribe = exceptionDescribe;
    table.ExceptionClear = exceptionClear;
    environment.functions = &table;
    return &environment;
}

void setProperty(const std::string &name, const std::string &value) { properties[name] = value; }
void clearProperties() { properties.clear(); }
FakeJniFailures &failures() { return failureSwitches; }
const FakeJniCalls &calls() { return callCounts; }
void resetCalls() { callCounts = FakeJniCalls{}; }
bool exceptionPending() { return pending; }
const std::string &propertiesRead() { return namesRead; }
int liveLocalRefs() { return static_cast<int>(localRefs.size()); }

} // namespace fakejni
