// The switch from dormant to active, driven through the tests' own JNIEnv.
#include "activation.h"
#include "platform.h"
#include "registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

void activate() { setInitialisationCompleteForWrappers(fakejni::env()); }

// Dormant means a new block is the runtime heap's: free() accepts it.
bool dormant() {
    void *p = dbgMalloc(8, "tests/probe:1", 1);
    bool fromRuntimeHeap = p != nullptr;
    std::free(p);
    return fromRuntimeHeap;
}

void expectCleanJni() {
    EXPECT_FALSE(fakejni::exceptionPending());
    EXPECT_EQ(fakejni::liveLocalRefs(), 0) << "local references left behind";
}

} // namespace

TEST(Activation, PropertyTrueWithACompleteHostActivates) {
    TestHostClient host = loadTestHost();
    fakejni::setProperty(enablingProperty, "true");
    activate();
    EXPECT_TRUE(wrappersServeFromHost(host));
    EXPECT_EQ(fakejni::propertiesRead(), enablingProperty);
    const FakeJniCalls &calls = fakejni::calls();
    EXPECT_EQ(calls.findClass, 1);
    EXPECT_EQ(calls.getStaticMethodID, 1);
    EXPECT_EQ(calls.newStringUTF, 1);
    EXPECT_EQ(calls.callStaticBooleanMethod, 1);
    EXPECT_EQ(calls.exceptionOccurred, 1);
    EXPECT_EQ(calls.exceptionDescribe, 0);
    EXPECT_EQ(calls.exceptionClear, 0);
    expectCleanJni();
}

struct PropertyCase {
    const char *name;
    const char *value; // null: absent
    bool activates;
};

std::ostream &operator<<(std::ostream &out, const PropertyCase &c) { return out << c.name; }

class ActivationProperty : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(ActivationProperty, DecidesWhetherTheHostIsEverAsked) {
    TestHostClient host = loadTestHost();
    if (GetParam().value) fakejni::setProperty(enablingProperty, GetParam().value);
    activate();
    expectCleanJni();
    EXPECT_EQ(fakejni::calls().exceptionDescribe, 0);
    if (GetParam().activates) {
        EXPECT_TRUE(wrappersServeFromHost(host));
    } else {
        EXPECT_TRUE(dormant());
        EXPECT_EQ(host.callCount(), 0u) << "a dormant outcome must not set anything up";
    }
}

INSTANTIATE_TEST_SUITE_P(Values, ActivationProperty,
                         ::testing::Values(PropertyCase{"True", "true", true},
                                           PropertyCase{"TrueAnyCase", "TRUE", true},
                                           PropertyCase{"False", "false", false},
                                           PropertyCase{"Yes", "yes", false},
                                           PropertyCase{"Empty", "", false},
                                           PropertyCase{"Absent", nullptr, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Each JNI step that can fail leaves an exception that activation describes
// and clears; the steps after it are skipped and the library stays dormant.
struct JniFailureCase {
    const char *name;
    bool FakeJniFailures::*failure;
    int getStaticMethodID, newStringUTF, callStaticBooleanMethod;
};

std::ostream &operator<<(std::ostream &out, const JniFailureCase &c) { return out << c.name; }

class ActivationJniFailure : public ::testing::TestWithParam<JniFailureCase> {};

TEST_P(ActivationJniFailure, DescribesAndClearsTheExceptionAndStaysDormant) {
    const JniFailureCase &c = GetParam();
    TestHostClient host = loadTestHost();
    fakejni::setProperty(enablingProperty, "true");
    fakejni::failures().*c.failure = true;
    activate();
    const FakeJniCalls &calls = fakejni::calls();
    EXPECT_EQ(calls.findClass, 1);
    EXPECT_EQ(calls.getStaticMethodID, c.getStaticMethodID);
    EXPECT_EQ(calls.newStringUTF, c.newStringUTF);
    EXPECT_EQ(calls.callStaticBooleanMethod, c.callStaticBooleanMethod);
    EXPECT_EQ(calls.exceptionDescribe, 1);
    EXPECT_EQ(calls.exceptionClear, 1);
    expectCleanJni();
    EXPECT_TRUE(dormant());
    EXPECT_EQ(host.callCount(), 0u);

    // Once the fault is gone, a later call reads the property again and activates.
    fakejni::failures() = FakeJniFailures{};
    activate();
    expectCleanJni();
    EXPECT_TRUE(wrappersServeFromHost(host));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ActivationJniFailure,
    ::testing::Values(JniFailureCase{"ClassMissing", &FakeJniFailures::classMissing, 0, 0, 0},
                      JniFailureCase{"MethodMissing", &FakeJniFailures::methodMissing, 1, 0, 0},
                      JniFailureCase{"NewStringFails", &FakeJniFailures::newStringFails, 1, 1, 0},
                      // getBoolean answers true but throws: the answer is not trusted.
                      JniFailureCase{"GetBooleanThrows", &FakeJniFailures::getBooleanThrows, 1, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Activation, SecondCallAfterADormantOutcomeReadsThePropertyAgain) {
    TestHostClient host = loadTestHost();
    fakejni::setProperty(enablingProperty, "false");
    activate();
    EXPECT_TRUE(dormant());
    fakejni::setProperty(enablingProperty, "true");
    activate();
    EXPECT_EQ(fakejni::propertiesRead(), std::string(enablingProperty) + "," + enablingProperty);
    EXPECT_TRUE(wrappersServeFromHost(host));
}

TEST(Activation, CallWhileActiveTouchesNoJniFunction) {
    TestHostClient host = activateWith();
    fakejni::resetCalls();
    fakejni::setProperty(enablingProperty, "false");
    activate();
    EXPECT_EQ(fakejni::calls().total(), 0);
    EXPECT_EQ(host.callCount(), 0u) << "nothing is set up twice";
    EXPECT_TRUE(wrappersServeFromHost(host)) << "there is no way back to dormant";
}

// Compiled into this program, the library's pin falls on the program itself,
// which is never unloaded: it succeeds, and activation goes on as before.
TEST(Activation, PinningAProgramThatHasTheLibraryLinkedInSucceeds) {
    EXPECT_TRUE(heapfunnel::platform::pinLibrary());
    TestHostClient host = activateWith();
    EXPECT_TRUE(wrappersServeFromHost(host));
}

TEST(Activation, ModuleAbsentStaysDormantAndRetriesLater) {
    fakejni::setProperty(enablingProperty, "true");
    activate();
    expectCleanJni();
    EXPECT_TRUE(dormant());
    // The module appears later: the next call binds it.
    TestHostClient host = loadTestHost();
    activate();
    EXPECT_TRUE(wrappersServeFromHost(host));
}

TEST(Activation, HostWithoutRawFreeStaysDormant) {
    TestHostClient host = loadTestHost(HostVariant::WithoutFree);
    fakejni::setProperty(enablingProperty, "true");
    activate();
    EXPECT_TRUE(dormant());
    EXPECT_EQ(host.callCount(), 0u) << "an incomplete host must not be asked for the registry";
}

TEST(DesignActivation, HostWithoutProcessorCountActivatesWithSixtyFourStripes) {
    TestHostClient host = loadTestHost(HostVariant::WithoutProcessorCount);
    fakejni::setProperty(enablingProperty, "true");
    activate();
    EXPECT_TRUE(wrappersServeFromHost(host));
    EXPECT_EQ(heapfunnel::registryStripeCount(), 64);
    std::vector<TestHostCall> calls = host.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].size, 64 * heapfunnel::stripeLockBytes);
    EXPECT_EQ(calls[1].count, 64u);
}

TEST(DesignActivation, RegistryIsSizedFromTheHostsProcessorCount) {
    TestHostClient host = loadTestHost();
    host.setProcessorCount(40);
    fakejni::setProperty(enablingProperty, "true");
    activate();
    EXPECT_TRUE(wrappersServeFromHost(host));
    EXPECT_EQ(heapfunnel::registryStripeCount(), 128);
}

namespace {

struct SetUpCase {
    const char *name;
    HostVariant variant;
    int processors; // reported by the full host
};

std::ostream &operator<<(std::ostream &out, const SetUpCase &c) { return out << c.name; }

class ScalableActivationSetUp : public ::testing::TestWithParam<SetUpCase> {};

} // namespace

// The scalable registry asks the host for nothing until the first block is
// recorded, whatever the processor count and whether the host reports one;
// that first block then maps its region (at 64 bits) and takes a slab.
TEST_P(ScalableActivationSetUp, AsksTheHostForNothingUntilTheFirstRecord) {
    TestHostClient host = loadTestHost(GetParam().variant);
    host.setProcessorCount(GetParam().processors);
    fakejni::setProperty(enablingProperty, "true");
    activate();
    EXPECT_EQ(host.callCount(), 0u);
    EXPECT_EQ(heapfunnel::registrySlabCount() + heapfunnel::registryRegionCount(), 0u);
    EXPECT_TRUE(wrappersServeFromHost(host));
    EXPECT_EQ(heapfunnel::registrySlabCount(), 1u);
    EXPECT_EQ(heapfunnel::registryRegionCount(), sizeof(void *) == 8 ? 1u : 0u);
    EXPECT_EQ(host.category(heapfunnel::bookkeepingCategory).liveBlocks,
              static_cast<std::int64_t>(heapfunnel::registryRegionCount() + 1));
}

INSTANTIATE_TEST_SUITE_P(Hosts, ScalableActivationSetUp,
                         ::testing::Values(SetUpCase{"FourProcessors", HostVariant::Full, 4},
                                           SetUpCase{"FortyProcessors", HostVariant::Full, 40},
                                           SetUpCase{"WithoutProcessorCount", HostVariant::WithoutProcessorCount, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

// The registry is chosen by HEAPFUNNEL_REGISTRY at activation. These cases
// set the variable themselves (CTest runs them once, not per registry).
namespace {

void setRegistryVariable(const char *value) { // null: unset
#if defined(_WIN32)
    SetEnvironmentVariableA("HEAPFUNNEL_REGISTRY", value);
#else
    if (value != nullptr)
        setenv("HEAPFUNNEL_REGISTRY", value, 1);
    else
        unsetenv("HEAPFUNNEL_REGISTRY");
#endif
}

// What the host saw of set-up tells the registries apart: the design asks for
// its lock array first; the scalable registry asks for nothing.
const char *registrySeenAtActivation(const TestHostClient &host) {
    std::vector<TestHostCall> calls = host.calls();
    if (calls.empty()) return "scalable";
    return std::strcmp(calls[0].callsite, "heapfunnel/dbgmalloc:679") == 0 ? "design" : "unknown";
}

struct ChoiceCase {
    const char *name;
    const char *value;  // null: unset
    const char *chosen; // null: the library stays dormant
};

std::ostream &operator<<(std::ostream &out, const ChoiceCase &c) { return out << c.name; }

class RegistryChoice : public ::testing::TestWithParam<ChoiceCase> {};

} // namespace

TEST_P(RegistryChoice, VariableNamesTheRegistryOrKeepsTheLibraryDormant) {
    const ChoiceCase &c = GetParam();
    TestHostClient host = loadTestHost();
    fakejni::setProperty(enablingProperty, "true");
    setRegistryVariable(c.value);
    activate();
    expectCleanJni();
    if (c.chosen != nullptr) {
        EXPECT_STREQ(heapfunnel::registryName(), c.chosen);
        EXPECT_STREQ(registrySeenAtActivation(host), c.chosen);
        EXPECT_TRUE(wrappersServeFromHost(host));
        return;
    }
    EXPECT_TRUE(dormant());
    EXPECT_EQ(host.callCount(), 0u) << "an unknown registry must not be set up";
    EXPECT_EQ(fakejni::propertiesRead(), enablingProperty);

    // Put right, the variable is read again by the next call, which activates.
    setRegistryVariable("scalable");
    activate();
    EXPECT_STREQ(heapfunnel::registryName(), "scalable");
    EXPECT_TRUE(wrappersServeFromHost(host));
}

INSTANTIATE_TEST_SUITE_P(
    Values, RegistryChoice,
    ::testing::Values(ChoiceCase{"NamedDesign", "design", "design"}, ChoiceCase{"NamedScalable", "scalable", "scalable"},
                      ChoiceCase{"UnsetIsTheBuildsDefault", nullptr, TEST_DEFAULT_REGISTRY},
                      ChoiceCase{"EmptyIsTheBuildsDefault", "", TEST_DEFAULT_REGISTRY},
                      ChoiceCase{"Misspelt", "scaleable", nullptr}, ChoiceCase{"OtherCase", "Design", nullptr},
                      ChoiceCase{"TrailingSpace", "design ", nullptr},
                      ChoiceCase{"NotAscii", "d\xc3\xa9sign", nullptr},
                      ChoiceCase{"TooLongForTheBuffer", "designdesigndesigndesigndesigndesign", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The choice is made once: after activation, neither a changed variable nor
// another activation call changes the registry or asks the host anything.
TEST(RegistryChoiceHolds, ForTheProcesssLifeWhateverTheVariableSaysLater) {
    TestHostClient host = loadTestHost();
    fakejni::setProperty(enablingProperty, "true");
    setRegistryVariable("design");
    activate();
    ASSERT_STREQ(heapfunnel::registryName(), "design");
    void *before = dbgMalloc(24, "tests/choice:1", 1);
    ASSERT_TRUE(host.owns(before));
    host.reset();
    for (const char *value : {"scalable", "unknown", ""}) {
        SCOPED_TRACE(value);
        setRegistryVariable(value);
        activate();
        EXPECT_STREQ(heapfunnel::registryName(), "design");
        EXPECT_EQ(host.callCount(), 0u);
    }
    EXPECT_TRUE(heapfunnel::isRecordedAllocation(before)) << "the design's entries are still there";
    dbgFree(before);
    EXPECT_FALSE(host.owns(before));
    EXPECT_TRUE(wrappersServeFromHost(host));
}
