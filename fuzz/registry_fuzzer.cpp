// The ownership registry against a model, checked after every step.
//
// The design registry: random sequences of record, ask and forget over a
// small set of synthetic addresses that collide in buckets and in stripes,
// checked against a multiset, and the node pools against a count of what each
// stripe was given. The host may refuse a node block when the input says so.
//
// The scalable registry: the same over synthetic addresses spread across the
// map (neighbouring granules, pages at a leaf's and a directory's edges,
// other directories, the top of the map), some not aligned to 8 bytes or
// above the map, which must be refused. The model is a multiset capped at 255
// entries per address, and every directory and leaf the registry asks the
// host for is checked against the distinct directory ranges and 4 KiB pages
// recorded so far. The host may refuse the first request of a record, or its
// leaf, when the input says so.
//
// Each input is a list of two-byte steps: the first byte picks the operation,
// the second the address. The registry lives for the whole process, so each
// input ends by forgetting what it recorded; the pools (the levels) it grew
// stay.
//
// HEAPFUNNEL_REGISTRY picks the registry and its model, as activation picks
// the registry (unset: the build's default). HEAPFUNNEL_FUZZ_PROCESSORS
// (default 4) is the host's processor count, which sizes the design registry
// once per process.
#include "host_entry_points.h"
#include "registry.h"
#include "registry_choice.h"
#include "test_host.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

extern "C" {
void testHostReset(void);
void testHostRefuseNext(int calls);
void testHostRefuseCallsite(const char *callsite, int times);
void testHostSetProcessorCount(int32_t count);
size_t testHostCallCount(void);
int testHostCallAt(size_t index, struct TestHostCall *out);
}

namespace design {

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

int initialize() {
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

int testOneInput(const std::uint8_t *data, std::size_t size) {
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

} // namespace design

namespace scalable {

namespace {

using heapfunnel::directoryBits;
using heapfunnel::directoryLevels;
using heapfunnel::leafShift;
using heapfunnel::maxEntriesPerAddress;

constexpr const char *directorySite = "heapfunnel/registry_scalable:directory";
constexpr const char *leafSite = "heapfunnel/registry_scalable:leaf";

// An address choice is one byte, two bits per field: the granule in its page
// (a leaf's first granules and its last), the page in its lowest directory
// (its first pages and its last), the lowest directory (neighbours, another
// upper directory, the top of the map), and what is added to make it
// unmappable (nothing, twice as often as the rest). Choice 0 is null.
constexpr std::uintptr_t granules[] = {0, 1, 2, 511};
constexpr std::uintptr_t pages[] = {0, 1, 2, 4095};
#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr std::uintptr_t directories[] = {0, std::uintptr_t{1} << 24, std::uintptr_t{1} << 36,
                                          (std::uintptr_t{1} << 48) - (std::uintptr_t{1} << 24)};
constexpr std::uintptr_t unmappable[] = {0, 0, 4, std::uintptr_t{1} << 48};
#else
constexpr std::uintptr_t directories[] = {0, std::uintptr_t{1} << 24, 0x7F000000u, 0xFF000000u};
constexpr std::uintptr_t unmappable[] = {0, 0, 4, 1};
#endif
constexpr unsigned addressChoices = 256;

std::uintptr_t addressOf(unsigned choice) {
    choice %= addressChoices;
    return directories[(choice >> 4) & 3] + (pages[(choice >> 2) & 3] << leafShift) + granules[choice & 3] * 8 +
           unmappable[choice >> 6];
}

bool mappable(std::uintptr_t a) {
    if ((a & 7) != 0) return false;
    return static_cast<std::uint64_t>(a) >> heapfunnel::mappedAddressBits == 0;
}

// The key of the directory at `level` (1, the one under the root, to
// directoryLevels) that maps `a`, and of its leaf.
std::uint64_t directoryKey(std::uintptr_t a, unsigned level) {
    return static_cast<std::uint64_t>(a) >> (leafShift + (directoryLevels - level + 1) * directoryBits);
}
std::uint64_t leafKey(std::uintptr_t a) { return static_cast<std::uint64_t>(a) >> leafShift; }

// What the registry was given over the whole process: it never gives back.
std::unordered_set<std::uint64_t> directoriesGranted[directoryLevels + 1];
std::unordered_set<std::uint64_t> leavesGranted;

[[noreturn]] void mismatch(const char *what, std::uintptr_t a) {
    std::fprintf(stderr, "registry disagrees with the model: %s at %#llx\n", what,
                 static_cast<unsigned long long>(a));
    std::abort();
}

void checkLevels() {
    std::size_t directories = 0;
    for (unsigned level = 1; level <= directoryLevels; ++level) directories += directoriesGranted[level].size();
    if (heapfunnel::registryDirectoryCount() != directories) mismatch("registryDirectoryCount", 0);
    if (heapfunnel::registryLeafCount() != leavesGranted.size()) mismatch("registryLeafCount", 0);
}

struct Model {
    std::unordered_map<std::uintptr_t, unsigned> entries; // address to its count, never 0

    unsigned count(std::uintptr_t a) const {
        auto it = entries.find(a);
        return it == entries.end() ? 0 : it->second;
    }

    void checkAgrees(std::uintptr_t a) const {
        if (heapfunnel::isRecordedAllocation(reinterpret_cast<void *>(a)) != (count(a) != 0))
            mismatch("isRecordedAllocation", a);
    }

    // The touched address, its neighbouring granules and the unaligned
    // addresses inside its granule.
    void checkAround(std::uintptr_t a) const {
        std::uintptr_t granule = a & ~std::uintptr_t{7};
        for (std::uintptr_t other : {granule - 8, granule, granule + 4, granule + 8}) checkAgrees(other);
    }

    void checkAll() const {
        for (unsigned c = 0; c < addressChoices; ++c) checkAgrees(addressOf(c));
    }
};

enum class Refuse { Nothing, FirstRequest, Leaf };

// One record, and the exact requests the host must have seen for it: a
// directory for each level whose range nothing recorded before reached, then
// a leaf for a page new to the map, top down; the first refused ends them.
void record(Model &m, std::uintptr_t a, Refuse refuse) {
    struct Expected {
        unsigned level; // 0 for the leaf
        std::uint64_t key;
        bool granted;
    };
    Expected expected[directoryLevels + 1];
    std::size_t requests = 0;
    bool ok = a == 0;
    bool held = a != 0 && mappable(a) && m.count(a) < maxEntriesPerAddress;
    if (held) {
        for (unsigned level = 1; level <= directoryLevels; ++level)
            if (!directoriesGranted[level].count(directoryKey(a, level)))
                expected[requests++] = {level, directoryKey(a, level), true};
        if (!leavesGranted.count(leafKey(a))) expected[requests++] = {0, leafKey(a), true};
        if (refuse == Refuse::FirstRequest && requests != 0) {
            expected[0].granted = false;
            requests = 1;
        } else if (refuse == Refuse::Leaf && requests != 0 && expected[requests - 1].level == 0) {
            expected[requests - 1].granted = false;
        }
        ok = requests == 0 || expected[requests - 1].granted;
    }

    std::size_t before = testHostCallCount();
    if (refuse == Refuse::FirstRequest) testHostRefuseNext(1);
    if (refuse == Refuse::Leaf) testHostRefuseCallsite(leafSite, 1);
    bool recorded = heapfunnel::recordAllocation(reinterpret_cast<void *>(a));
    testHostRefuseNext(0);
    testHostRefuseCallsite(leafSite, 0);

    if (recorded != ok) mismatch("recordAllocation result", a);
    if (testHostCallCount() - before != requests) mismatch("number of requests to the host", a);
    for (std::size_t i = 0; i < requests; ++i) {
        TestHostCall call{};
        testHostCallAt(before + i, &call);
        bool leaf = expected[i].level == 0;
        if (call.op != TEST_HOST_CALLOC || call.category != heapfunnel::bookkeepingCategory ||
            std::strcmp(call.callsite, leaf ? leafSite : directorySite) != 0)
            mismatch(leaf ? "leaf request" : "directory request", a);
        if (call.count * call.size != (leaf ? heapfunnel::leafBytes : heapfunnel::directoryBytes))
            mismatch("size of a request", a);
        if ((call.result != nullptr) != expected[i].granted) mismatch("refusal of a request", a);
        // What was granted stays published, even when the record failed.
        if (expected[i].granted)
            (leaf ? leavesGranted : directoriesGranted[expected[i].level]).insert(expected[i].key);
    }
    if (ok && a != 0) ++m.entries[a];
    checkLevels();
}

void forget(Model &m, std::uintptr_t a) {
    unsigned had = m.count(a);
    if (heapfunnel::forgetAllocation(reinterpret_cast<void *>(a)) != (had != 0)) mismatch("forgetAllocation", a);
    if (had == 1)
        m.entries.erase(a);
    else if (had > 1)
        --m.entries[a];
}

} // namespace

int initialize() {
    heapfunnel::bindHostEntryPoints();
    testHostReset();
    if (!heapfunnel::hostAllocatorComplete() || !heapfunnel::setUpRegistry() || testHostCallCount() != 0) {
        std::fprintf(stderr, "registry fuzzer: cannot bind the host, or set-up asked it for something\n");
        std::abort();
    }
    return 0;
}

int testOneInput(const std::uint8_t *data, std::size_t size) {
    testHostReset(); // keeps the host's call log short
    Model m;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        std::uint8_t op = data[i];
        std::uintptr_t a = addressOf(data[i + 1]);
        switch (op & 7) {
        case 0:
        case 1: record(m, a, Refuse::Nothing); break;
        case 2: record(m, a, Refuse::FirstRequest); break;
        case 3: record(m, a, Refuse::Leaf); break;
        case 4: m.checkAgrees(a); break;
        case 7:
            // Enough records to reach the cap of one address in two steps.
            for (int n = 0; n < 128; ++n) record(m, a, Refuse::Nothing);
            break;
        default: forget(m, a); break;
        }
        m.checkAround(a);
    }
    m.checkAll();
    // Back to empty for the next input; what the model holds must all go.
    std::vector<std::pair<std::uintptr_t, unsigned>> left(m.entries.begin(), m.entries.end());
    for (auto [a, n] : left)
        for (unsigned k = 0; k < n; ++k) forget(m, a);
    m.checkAll();
    return 0;
}

} // namespace scalable

namespace {
int (*testOneInput)(const std::uint8_t *data, std::size_t size);
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Selected before set-up, which each model's initialize does.
    heapfunnel::activeRegistry = registryUnderTest();
    if (underDesignRegistry()) {
        testOneInput = design::testOneInput;
        return design::initialize();
    }
    testOneInput = scalable::testOneInput;
    return scalable::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return testOneInput(data, size);
}
