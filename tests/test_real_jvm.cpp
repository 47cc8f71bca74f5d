// Activation against a real HotSpot virtual machine, created in this process
// through the invocation API. HotSpot exports JVM_ActiveProcessorCount but no
// categorised allocator, so activation must read the property through the
// real JNIEnv, bind what it finds when the property is true, and stay dormant
// either way. Only one virtual machine can be created per process, so every
// case runs in a process of its own.
#include "host_entry_points.h"

#include <heapfunnel/dbgmalloc.h>

#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// HotSpot's own doings are not this test's findings: it does not give
// everything back at DestroyJavaVM, and its synchronisation is invisible to
// ThreadSanitizer. Reports with a frame in its module are suppressed.
#if defined(__SANITIZE_ADDRESS__)
#define TEST_REAL_JVM_LEAK_CHECKED 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TEST_REAL_JVM_RACE_CHECKED 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TEST_REAL_JVM_LEAK_CHECKED 1
#endif
#if __has_feature(thread_sanitizer)
#define TEST_REAL_JVM_RACE_CHECKED 1
#endif
#endif
#ifdef TEST_REAL_JVM_LEAK_CHECKED
extern "C" const char *__lsan_default_suppressions() { return "leak:libjvm.so\nleak:libjava.so\n"; }
#endif
#ifdef TEST_REAL_JVM_RACE_CHECKED
extern "C" const char *__tsan_default_suppressions() { return "race:libjvm.so\n"; }
#endif

// Built without libjvm when the only JDK is of another pointer size (CMake
// names the reason): the invocation API then stays an unresolved weak
// reference, never called, since every case skips first.
#ifdef TEST_REAL_JVM_UNAVAILABLE
#pragma weak JNI_CreateJavaVM
#endif

namespace {

const char *const propertyName = "com.zarnel.dbgmalloc";

// Everything HotSpot prints through its own output routines comes here when
// the "vfprintf" option is given.
std::string jvmMessages;

jint JNICALL captureVfprintf(FILE *, const char *format, va_list args) {
    va_list sizing;
    va_copy(sizing, args);
    int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (length <= 0) return length;
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.pop_back();
    jvmMessages += text;
    return length;
}

// Sends fds 1 and 2 to a temporary file until finish(), so that whatever the
// virtual machine writes directly (Java's System.out and System.err, an
// exception description) is kept too. Nothing may report in between.
class OutputCapture {
  public:
    OutputCapture() {
        std::fflush(stdout);
        std::fflush(stderr);
        file_ = std::tmpfile();
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        dup2(fileno(file_), 1);
        dup2(fileno(file_), 2);
    }
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;
    ~OutputCapture() { finish(); }

    std::string finish() {
        if (file_ == nullptr) return text_;
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(savedOut_, 1);
        dup2(savedErr_, 2);
        close(savedOut_);
        close(savedErr_);
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text_.append(buffer, n);
        std::fclose(file_);
        file_ = nullptr;
        return text_;
    }

  private:
    std::FILE *file_ = nullptr;
    int savedOut_ = -1;
    int savedErr_ = -1;
    std::string text_;
};

// Records each Boolean.getBoolean call made through the JNI function table,
// by JVMTI's JNI function interception, and passes it on to the checked
// original, so -Xcheck:jni still sees every call.
struct PropertyRead {
    std::string name;
    bool result;
};
std::vector<PropertyRead> propertyReads;
jniNativeInterface originalFunctions;

jboolean JNICALL recordCallStaticBooleanMethod(JNIEnv *env, jclass cls, jmethodID method, ...) {
    va_list args;
    va_start(args, method);
    va_list peek;
    va_copy(peek, args);
    auto argument = static_cast<jstring>(va_arg(peek, jobject));
    va_end(peek);
    std::string name = "(not a string)";
    if (const char *chars = originalFunctions.GetStringUTFChars(env, argument, nullptr)) {
        name = chars;
        originalFunctions.ReleaseStringUTFChars(env, argument, chars);
    }
    jboolean result = originalFunctions.CallStaticBooleanMethodV(env, cls, method, args);
    va_end(args);
    propertyReads.push_back({name, result != JNI_FALSE});
    return result;
}

// Installs the recorder for the lifetime of the object.
class PropertyReadRecorder {
  public:
    explicit PropertyReadRecorder(JavaVM *vm) {
        if (vm->GetEnv(reinterpret_cast<void **>(&jvmti_), JVMTI_VERSION_1_2) != JNI_OK) return;
        jniNativeInterface *current = nullptr;
        if (jvmti_->GetJNIFunctionTable(&current) != JVMTI_ERROR_NONE) return;
        originalFunctions = *current;
        jvmti_->Deallocate(reinterpret_cast<unsigned char *>(current));
        jniNativeInterface recording = originalFunctions;
        recording.CallStaticBooleanMethod = recordCallStaticBooleanMethod;
        installed_ = jvmti_->SetJNIFunctionTable(&recording) == JVMTI_ERROR_NONE;
    }
    PropertyReadRecorder(const PropertyReadRecorder &) = delete;
    PropertyReadRecorder &operator=(const PropertyReadRecorder &) = delete;
    ~PropertyReadRecorder() {
        if (installed_) jvmti_->SetJNIFunctionTable(&originalFunctions);
        if (jvmti_ != nullptr) jvmti_->DisposeEnvironment();
    }
    bool installed() const { return installed_; }

  private:
    jvmtiEnv *jvmti_ = nullptr;
    bool installed_ = false;
};

// System.getProperty(name), or nothing when it is not set. The second value
// is false when the lookup itself failed.
std::pair<std::optional<std::string>, bool> systemProperty(JNIEnv *env, const char *name) {
    jclass system = env->FindClass("java/lang/System");
    if (system == nullptr) return {std::nullopt, false};
    jmethodID getProperty =
        env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    jstring key = getProperty ? env->NewStringUTF(name) : nullptr;
    jobject value = key ? env->CallStaticObjectMethod(system, getProperty, key) : nullptr;
    bool ok = !env->ExceptionCheck();
    if (!ok) env->ExceptionClear();
    std::optional<std::string> text;
    if (ok && value != nullptr) {
        const char *chars = env->GetStringUTFChars(static_cast<jstring>(value), nullptr);
        if (chars != nullptr) {
            text = chars;
            env->ReleaseStringUTFChars(static_cast<jstring>(value), chars);
        } else {
            ok = false;
        }
    }
    if (value) env->DeleteLocalRef(value);
    if (key) env->DeleteLocalRef(key);
    env->DeleteLocalRef(system);
    return {text, ok && getProperty != nullptr && key != nullptr};
}

// A dormant library hands out runtime-heap blocks: malloc_usable_size and
// free accept them (under AddressSanitizer, anything else is reported).
// Returns the failures, one per line.
std::string checkEveryFunctionServesTheRuntimeHeap() {
    std::string failures;
    auto fail = [&](const std::string &what) { failures += what + "\n"; };
    const char *site = "tests/test_real_jvm.cpp";

    struct Block {
        const char *function;
        void *address;
        std::size_t bytes;
    };
    std::vector<Block> blocks;
    blocks.push_back({"dbgMalloc", dbgMalloc(100, site, 1), 100});
    blocks.push_back({"dbgCalloc", dbgCalloc(10, 12, site, 1), 120});
    blocks.push_back({"dbgStrdup", dbgStrdup("heapfunnel", site, 1), 11});
    blocks.push_back({"dbgRawMalloc", dbgRawMalloc(40, site, 1), 40});
    blocks.push_back({"malloc_OS", malloc_OS(30), 30});
    void *grown = dbgMalloc(16, site, 1);
    if (grown) std::memcpy(grown, "0123456789abcdef", 16);
    grown = dbgRealloc(grown, 5000, site, 1);
    blocks.push_back({"dbgRealloc", grown, 5000});

    for (const Block &b : blocks) {
        if (b.address == nullptr) {
            fail(std::string(b.function) + " gave null");
            continue;
        }
        if (malloc_usable_size(b.address) < b.bytes)
            fail(std::string(b.function) + " block is not a runtime-heap block of its size");
    }
    if (auto *c = static_cast<unsigned char *>(blocks[1].address))
        for (int i = 0; i < 120; ++i)
            if (c[i] != 0) {
                fail("dbgCalloc block not zeroed");
                break;
            }
    if (blocks[2].address && std::strcmp(static_cast<char *>(blocks[2].address), "heapfunnel") != 0)
        fail("dbgStrdup copy differs");
    if (grown && std::memcmp(grown, "0123456789abcdef", 16) != 0) fail("dbgRealloc lost the contents");
    if (dbgStrdup(nullptr, site, 1) != nullptr) fail("dbgStrdup(null) is not null");

    // Runtime-heap blocks go back through whichever free the caller picks.
    std::free(blocks[0].address);
    dbgFree(blocks[1].address);
    std::free(blocks[2].address);
    dbgRawFree(blocks[3].address);
    dbgFree(blocks[4].address);
    std::free(grown);
    dbgFree(std::malloc(8));
    dbgRawFree(std::malloc(8));
    dbgFree(nullptr);
    return failures;
}

struct RealJvmCase {
    const char *name;
    bool propertyOption;      // -Dcom.zarnel.dbgmalloc=true given
    bool bindsProcessorCount; // activation got as far as binding
};

std::ostream &operator<<(std::ostream &out, const RealJvmCase &c) { return out << c.name; }

// What one activation against the virtual machine showed, gathered while the
// output was captured and judged afterwards.
struct Outcome {
    jint created = JNI_ERR;
    bool recorderInstalled = false;
    bool exceptionPending = true;
    std::optional<std::string> property;
    bool propertyLookupOk = false;
    heapfunnel::HostEntryPoints bound{};
    std::string heapFailures;
    jint destroyed = JNI_ERR;
    std::string output;
};

Outcome activateInRealJvm(const RealJvmCase &c) {
    std::vector<std::string> texts = {"-Xcheck:jni", "-Xrs", "-XX:-UsePerfData", "-Xmx64m",
                                      "-XX:+UseSerialGC"};
    if (c.propertyOption) texts.push_back(std::string("-D") + propertyName + "=true");
    std::vector<JavaVMOption> options;
    for (std::string &t : texts) options.push_back({t.data(), nullptr});
    options.push_back({const_cast<char *>("vfprintf"), reinterpret_cast<void *>(captureVfprintf)});
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_10;
    args.nOptions = static_cast<jint>(options.size());
    args.options = options.data();
    args.ignoreUnrecognized = JNI_FALSE;

    Outcome outcome;
    OutputCapture capture;
    JavaVM *vm = nullptr;
    JNIEnv *env = nullptr;
    outcome.created = JNI_CreateJavaVM(&vm, reinterpret_cast<void **>(&env), &args);
    if (outcome.created == JNI_OK) {
        {
            PropertyReadRecorder recorder(vm);
            outcome.recorderInstalled = recorder.installed();
            setInitialisationCompleteForWrappers(env);
        }
        outcome.exceptionPending = env->ExceptionCheck() != JNI_FALSE;
        outcome.bound = heapfunnel::hostEntryPoints;
        std::tie(outcome.property, outcome.propertyLookupOk) = systemProperty(env, propertyName);
        // The virtual machine is still running: allocations keep working.
        outcome.heapFailures = checkEveryFunctionServesTheRuntimeHeap();
        outcome.destroyed = vm->DestroyJavaVM();
    }
    outcome.output = capture.finish() + jvmMessages;
    return outcome;
}

bool mentionsWarning(const std::string &text) {
    std::string lower = text;
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower.find("warning") != std::string::npos;
}

class RealJvm : public ::testing::TestWithParam<RealJvmCase> {};

} // namespace

TEST_P(RealJvm, ActivationReadsThePropertyAndStaysDormant) {
#ifdef TEST_REAL_JVM_UNAVAILABLE
    GTEST_SKIP() << "needs a real JVM: " TEST_REAL_JVM_UNAVAILABLE;
#endif
    // HotSpot's module is linked in, has the processor count and lacks the
    // allocator: that is what makes the two outcomes distinguishable.
    ASSERT_NE(dlsym(RTLD_DEFAULT, "JVM_ActiveProcessorCount"), nullptr);
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "JVM_RawAllocateInCategory"), nullptr)
        << "this virtual machine has a categorised allocator; the test expects none";

    const RealJvmCase &c = GetParam();
    Outcome outcome = activateInRealJvm(c);
    SCOPED_TRACE("virtual machine output:\n" + outcome.output);
    ASSERT_EQ(outcome.created, JNI_OK);

    // The property went through the real JNIEnv, once, by name.
    ASSERT_TRUE(outcome.recorderInstalled);
    ASSERT_EQ(propertyReads.size(), 1u);
    EXPECT_EQ(propertyReads[0].name, propertyName);
    EXPECT_EQ(propertyReads[0].result, c.propertyOption);
    ASSERT_TRUE(outcome.propertyLookupOk);
    if (c.propertyOption)
        EXPECT_EQ(outcome.property, std::optional<std::string>("true"));
    else
        EXPECT_EQ(outcome.property, std::nullopt);

    // With the property true activation binds from libjvm.so and finds no
    // allocator; otherwise it never looks.
    auto processorCount = reinterpret_cast<heapfunnel::ActiveProcessorCountFn>(
        dlsym(RTLD_DEFAULT, "JVM_ActiveProcessorCount"));
    EXPECT_EQ(outcome.bound.activeProcessorCount, c.bindsProcessorCount ? processorCount : nullptr);
    EXPECT_EQ(outcome.bound.rawAllocate, nullptr);
    EXPECT_EQ(outcome.bound.rawRealloc, nullptr);
    EXPECT_EQ(outcome.bound.rawCalloc, nullptr);
    EXPECT_EQ(outcome.bound.rawFree, nullptr);

    EXPECT_FALSE(outcome.exceptionPending);
    EXPECT_FALSE(mentionsWarning(outcome.output)) << "-Xcheck:jni or the virtual machine warned";
    EXPECT_EQ(outcome.output.find("Exception"), std::string::npos) << "an exception was described";
    EXPECT_EQ(outcome.heapFailures, "");
    EXPECT_EQ(outcome.destroyed, JNI_OK);
}

INSTANTIATE_TEST_SUITE_P(Property, RealJvm,
                         ::testing::Values(RealJvmCase{"True", true, true},
                                           RealJvmCase{"Absent", false, false}),
                         [](const auto &info) { return std::string(info.param.name); });
