// A module built with the MSVC ABI (clang-cl, no C runtime, linked only
// against heapfunnel.lib) calls the nine functions through that import
// library, dormant and then active; the test host's books show where each
// block went. This program is mingw-built and loads the module at run time,
// as a virtual machine loads a native module.
#include "fake_jni.h"
#include "test_host_client.h"

#include "msvc_consumer.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <vector>

namespace {

constexpr std::int32_t consumerCategory = 7;
constexpr std::int32_t bookkeepingCategory = 24;

struct Consumer {
    ConsumerAllocateFn allocate;
    ConsumerFreeFn release;
    ConsumerActivateFn activate;
};

Consumer loadConsumer() {
    HMODULE module = LoadLibraryA(MSVC_CONSUMER_DLL);
    if (module == nullptr) {
        ADD_FAILURE() << "cannot load " << MSVC_CONSUMER_DLL << ", error " << GetLastError();
        return {};
    }
    // Through void (*)(), which any function pointer type converts from.
    auto symbol = [&](const char *name) { return reinterpret_cast<void (*)()>(GetProcAddress(module, name)); };
    return {reinterpret_cast<ConsumerAllocateFn>(symbol("consumerAllocate")),
            reinterpret_cast<ConsumerFreeFn>(symbol("consumerFree")),
            reinterpret_cast<ConsumerActivateFn>(symbol("consumerActivate"))};
}

std::vector<void *> hostFamily(const ConsumerBlocks &b) {
    return {b.malloced, b.calloced, b.strduped, b.realloced, b.raw};
}

// The host's calls outside its own bookkeeping, frees left out.
std::vector<TestHostCall> consumerCalls(const TestHostClient &host) {
    std::vector<TestHostCall> out;
    for (const TestHostCall &c : host.calls())
        if (c.op != TEST_HOST_FREE && c.category != bookkeepingCategory) out.push_back(c);
    return out;
}

class MsvcConsumer : public ::testing::Test {
protected:
    void SetUp() override {
        consumer = loadConsumer();
        ASSERT_NE(consumer.allocate, nullptr);
        ASSERT_NE(consumer.release, nullptr);
        ASSERT_NE(consumer.activate, nullptr);
        // Loaded, but the library stays dormant until activation.
        host = loadTestHost(HostVariant::Full);
        host.reset();
    }
    void activate() {
        fakejni::setProperty("com.zarnel.dbgmalloc", "true");
        consumer.activate(fakejni::env());
        host.reset();
    }
    Consumer consumer{};
    TestHostClient host{};
};

TEST_F(MsvcConsumer, DormantCallsServeFromTheRuntimeHeap) {
    ConsumerBlocks b{};
    ASSERT_EQ(consumer.allocate(&b, consumerCategory), 0) << "the consumer's line that failed";
    for (void *p : hostFamily(b)) EXPECT_FALSE(host.owns(p));
    EXPECT_FALSE(host.owns(b.os));
    consumer.release(&b);
    EXPECT_EQ(host.callCount(), 0u);
}

TEST_F(MsvcConsumer, ActiveCallsReachTheHostWithTheirSitesAndCategory) {
    ConsumerBlocks early{};
    ASSERT_EQ(consumer.allocate(&early, consumerCategory), 0);
    // A raw block goes back in the state that gave it: dormant, to the runtime heap.
    ConsumerBlocks earlyRaw{};
    earlyRaw.raw = early.raw;
    consumer.release(&earlyRaw);
    early.raw = nullptr;
    activate();
    ASSERT_EQ(fakejni::calls().callStaticBooleanMethod, 1) << "activation went through the consumer";

    ConsumerBlocks b{};
    ASSERT_EQ(consumer.allocate(&b, consumerCategory), 0) << "the consumer's line that failed";
    for (void *p : hostFamily(b)) EXPECT_TRUE(host.owns(p));
    EXPECT_FALSE(host.owns(b.os)) << "malloc_OS is always the runtime heap's";
    EXPECT_EQ(host.category(consumerCategory).liveBlocks, 5);

    // Sizes, sites and category as the consumer passed them: the calling
    // convention and the import library's bindings agree with the DLL.
    struct Expected {
        int op;
        std::size_t count, size;
        const char *site;
    };
    const Expected expected[] = {
        {TEST_HOST_ALLOCATE, 1, 24, consumerSiteMalloc}, {TEST_HOST_CALLOC, 4, 8, consumerSiteCalloc},
        {TEST_HOST_ALLOCATE, 1, 5, consumerSiteStrdup},  {TEST_HOST_ALLOCATE, 1, 16, consumerSiteMalloc},
        {TEST_HOST_REALLOC, 1, 256, consumerSiteRealloc}, {TEST_HOST_ALLOCATE, 1, 40, consumerSiteRaw},
    };
    std::vector<TestHostCall> calls = consumerCalls(host);
    ASSERT_EQ(calls.size(), std::size(expected));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(expected[i].site);
        EXPECT_EQ(calls[i].op, expected[i].op);
        EXPECT_EQ(calls[i].count, expected[i].count);
        EXPECT_EQ(calls[i].size, expected[i].size);
        EXPECT_STREQ(calls[i].callsite, expected[i].site);
        EXPECT_EQ(calls[i].category, consumerCategory);
    }

    // Every block goes back to its own heap: the active ones to the host,
    // the dormant ones and malloc_OS's to the runtime heap.
    consumer.release(&b);
    consumer.release(&early);
    TestHostStats stats = host.currentStats();
    EXPECT_EQ(host.category(consumerCategory).liveBlocks, 0);
    EXPECT_EQ(stats.foreignFrees, 0);
    EXPECT_EQ(stats.doubleFrees, 0);
}

} // namespace
