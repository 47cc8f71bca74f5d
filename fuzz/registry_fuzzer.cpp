// The ownership registry against a model: random sequences of record, ask and
// forget over a small set of synthetic addresses that collide in buckets and
// in stripes, checked after every step against a multiset, and the node pools
// against a count of what each stripe was given. The host may refuse a node
// block when the input says so.
//
// Each input is a list of two-byte steps: the first byte picks the operation,
// the second the address. The registry lives for the whole process, so each
// input ends by forgetting what it recorded; the pools it grew stay.
//
// HEAPFUNNEL_FUZZ_PROCESSORS (default 4) is the host's processor count, which
// sizes the registry once per process.
#include "host_entry_points.h"
#include "registry.h"
#include "test_host.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <vector>

extern "C" {
void testHostReset(void);
void testHostRefuseNext(int calls);
void testHostSetProcessorCount(int32_t count);
size_t testHostCallCount(void);
int testHostCallAt(size_t index, struct TestHostCall *out);
}

namespace {

using heapfunnel::bucketIndexOf;

// Few choices per field, so that most addresses share a bucket or a stripe
// with others: all low bits matter to the registry, the bucket bits pick the
// list, and the high bits tell apart addresses in one list. High 0, bucket 0,
// low 0 is null.
constexpr std::uintptr_t lows[] = {0, 1, 4, 7};
constexpr unsigned buckets[] = {0, 1, 64, 65, 128, 512, 63, 1023};
// Above the bucket bits (bit 13 up in the default build), so that the high
// choices collide in a bucket whatever the table size.
constexpr unsigned highShift = 3 + heapfunnel::bucketBits;
constexpr std::uintptr_t highs[] = {0, 1, 2, std::uintptr_t{0x7ffffffff} & (UINTPTR_MAX >> highShift)};
constexpr std::size_t addressChoices = 4 * 8 * 4;

std::uintptr_t addressOf(unsigned choice) {
    choice %= addressChoices;
    return highs[choice >> 5] << highShift | std::uintptr_t{buckets[(choice >> 2) & 7]} << 3 | lows[choice & 3];
}

int32_t stripes;
int32_t nodesPerBlock;
// Nodes each stripe was given by the host, over the whole process.
std::unordered_map<unsigned, std::int64_t> granted;

unsigned stripeOf(std::uintptr_t a) { return bucketIndexOf(a) & static_cast<unsigned>(stripes - 1); }

[[noreturn]] void mismatch(const char *what, std::uintptr_t a) {
    std::fprintf(stderr, "registry disagrees with the model: %s at %#llx\n", what,
                 static_cast<unsigned long long>(a));
    std::abort();
}

struct Model {
    std::unordered_multiset<std::uintptr_t> entries;
    std::unordered_map<unsigned, std::int64_t> liveInStripe;

    bool has(std::uintptr_t a) const { return entries.count(a) != 0; }

    void checkAgrees(std::uintptr_t a) const {
        if (heapfunnel::isRecordedAllocation(reinterpret_cast<void *>(a)) != (a != 0 && has(a)))
            mismatch("isRecordedAllocation", a);
    }

    // The touched address and every other choice in its bucket.
    void checkBucketOf(std::uintptr_t a) const {
        for (unsigned c = 0; c < addressChoices; ++c) {
            std::uintptr_t other = addressOf(c);
            if (bucketIndexOf(other) == bucketIndexOf(a)) checkAgrees(other);
        }
    }

    void checkAll() const {
        for (unsigned c = 0; c < addressChoices; ++c) checkAgrees(addressOf(c));
    }
};

// A node-block request the host saw since `from`, and whether it was granted.
int nodeBlockRequestsSince(std::size_t from) {
    int n = 0;
    for (std::size_t i = from, end = testHostCallCount(); i < end; ++i) {
        TestHostCall call{};
        testHostCallAt(i, &call);
        if (call.op == TEST_HOST_ALLOCATE && call.category == heapfunnel::bookkeepingCategory) ++n;
    }
    return n;
}

void record(Model &m, std::uintptr_t a, bool refuse) {
    std::size_t before = testHostCallCount();
    if (refuse) testHostRefuseNext(1);
    bool ok = heapfunnel::recordAllocation(reinterpret_cast<void *>(a));
    testHostRefuseNext(0);
    int requests = nodeBlockRequestsSince(before);
    if (a == 0) {
        if (!ok || requests != 0) mismatch("record of null", a);
        return;
    }
    unsigned s = stripeOf(a);
    bool needsBlock = m.liveInStripe[s] == granted[s];
    if (requests != (needsBlock ? 1 : 0)) mismatch("node block asked for when not needed, or not asked for", a);
    if (ok != (!needsBlock || !refuse)) mismatch("recordAllocation result", a);
    if (!ok) return;
    if (needsBlock) granted[s] += nodesPerBlock;
    m.entries.insert(a);
    ++m.liveInStripe[s];
}

void forget(Model &m, std::uintptr_t a) {
    bool expected = a != 0 && m.has(a);
    if (heapfunnel::forgetAllocation(reinterpret_cast<void *>(a)) != expected) mismatch("forgetAllocation", a);
    if (!expected) return;
    m.entries.erase(m.entries.find(a));
    --m.liveInStripe[stripeOf(a)];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *text = std::getenv("HEAPFUNNEL_FUZZ_PROCESSORS");
    testHostSetProcessorCount(text != nullptr ? std::atoi(text) : 4);
    heapfunnel::bindHostEntryPoints();
    if (!heapfunnel::hostAllocatorComplete() || !heapfunnel::setUpRegistry()) {
        std::fprintf(stderr, "registry fuzzer: cannot bind the host or set up the registry\n");
        std::abort();
    }
    stripes = heapfunnel::registryStripeCount();
    nodesPerBlock = 1024 / stripes;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    testHostReset(); // keeps the host's call log short
    Model m;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        std::uint8_t op = data[i];
        std::uintptr_t a = addressOf(data[i + 1]);
        switch (op & 7) {
        case 0:
        case 1:
        case 2: record(m, a, false); break;
        case 3: record(m, a, true); break; // the host refuses a node block if one is needed
        case 4: m.checkAgrees(a); break;
        default: forget(m, a); break;
        }
        m.checkBucketOf(a);
    }
    m.checkAll();
    // Back to empty for the next input; what the model holds must all go.
    std::vector<std::uintptr_t> left(m.entries.begin(), m.entries.end());
    for (std::uintptr_t a : left) forget(m, a);
    m.checkAll();
    return 0;
}
