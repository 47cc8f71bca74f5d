/*
 * Answers, without a virtual machine, the JNI calls needed to evaluate Boolean.getBoolean on a
 * property. A caller takes the environment from env(), finds the class, then the method, makes a
 * string of the property's name and calls. The answer comes from the property map as it stands at
 * that call, so setProperty must run earlier. A failed lookup returns null and leaves an exception
 * pending until it is cleared. All state is shared and unlocked, so calls must not overlap.
 */
#include "demo_jni.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <strings.h>

namespace demojni {
namespace {

// Everything the environment hands out is one of these; a jclass, jstring,
// jthrowable or jmethodID is a pointer to one.
struct Object {
    std::string text; // a string's value, or a class, method or throwable name
};

Object booleanClass{"java/lang/Boolean"};
Object getBooleanMethod{"getBoolean"};
Object pendingThrowable;
bool pending = false;

std::map<std::string, std::string> properties;
// A set, not a count per object: finding the class twice leaves one entry, and one delete removes
// it.
std::set<Object *> localRefs;

JNINativeInterface_ table;
JNIEnv_ environment;

jobject newLocalRef(Object *o) {
    localRefs.insert(o);
    return reinterpret_cast<jobject>(o);
}

Object *objectOf(const void *ref) { return static_cast<Object *>(const_cast<void *>(ref)); }

void raise(const char *throwableClass) {
    pendingThrowable.text = throwableClass;
    pending = true;
}

jclass JNICALL findClass(JNIEnv *, const char *name) {
    if (booleanClass.text != name) {
        raise("java/lang/NoClassDefFoundError");
        return nullptr;
    }
    return static_cast<jclass>(newLocalRef(&booleanClass));
}

jmethodID JNICALL getStaticMethodID(JNIEnv *, jclass cls, const char *name, const char *signature) {
    if (objectOf(cls) != &booleanClass || getBooleanMethod.text != name ||
        std::string(signature) != "(Ljava/lang/String;)Z") {
        raise("java/lang/NoSuchMethodError");
        return nullptr;
    }
    return reinterpret_cast<jmethodID>(&getBooleanMethod);
}

jstring JNICALL newStringUTF(JNIEnv *, const char *text) {
    // The new Object belongs to the caller's reference; deleteLocalRef is what frees it.
    return static_cast<jstring>(newLocalRef(new Object{text}));
}

// The variadic form: heapfunnel calls through the function table, where the
// method's arguments follow the method ID.
jboolean JNICALL callStaticBooleanMethod(JNIEnv *, jclass cls, jmethodID method, ...) {
    if (objectOf(cls) != &booleanClass || objectOf(method) != &getBooleanMethod) {
        raise("java/lang/NoSuchMethodError");
        return JNI_FALSE;
    }
    va_list args;
    va_start(args, method);
    jstring name = va_arg(args, jstring);
    va_end(args);
    if (name == nullptr) return JNI_FALSE;
    // Boolean.getBoolean: the property exists and is "true", in any case.
    auto it = properties.find(objectOf(name)->text);
    return it != properties.end() && strcasecmp(it->second.c_str(), "true") == 0 ? JNI_TRUE : JNI_FALSE;
}

void JNICALL deleteLocalRef(JNIEnv *, jobject ref) {
    Object *o = objectOf(ref);
    // Null, or a reference already deleted, is not in the set and stops here, so no string is
    // deleted twice.
    if (localRefs.erase(o) == 0) return;
    // The class and the throwable are static objects; only strings came from new.
    if (o != &booleanClass && o != &pendingThrowable) delete o;
}

jthrowable JNICALL exceptionOccurred(JNIEnv *) {
    // This reference counts as live too, and exceptionClear does not drop it: the caller must
    // delete it.
    return pending ? static_cast<jthrowable>(newLocalRef(&pendingThrowable)) : nullptr;
}

void JNICALL exceptionDescribe(JNIEnv *) {
    if (pending) std::fprintf(stderr, "demo JNIEnv: pending %s\n", pendingThrowable.text.c_str());
}

void JNICALL exceptionClear(JNIEnv *) { pending = false; }

} // namespace

void setProperty(const char *name, const char *value) { properties[name] = value; }

JNIEnv *env() {
    // Entries not set here stay null, as the table is static, so a caller may use only these
    // eight.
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

int liveLocalRefs() { return static_cast<int>(localRefs.size()); }

bool exceptionPending() { return pending; }

} // namespace demojni
