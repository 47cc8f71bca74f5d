// The ownership registry against a model, checked after every step.
//
// The design registry: random sequences of record, ask and forget over a
// small set of synthetic addresses that collide in buckets and in stripes,
// checked against a multiset, and the node pools against a count of what each
// stripe was given. The host may refuse a node block when the input says so.
//
// The scalable registry: the same over synthetic addresses spread across the
// map (neighbouring granules, enough of one page's to make it grow a bitmap,
// pages at a zone's edges, the next zone, another region, the top of the
// map), some not aligned to 8 bytes or above the map, which must be refused.
// The model is a set (one entry per address), with the zones that must be
// linked and the pages that must have grown a bitmap derived from it; the
// host is asked only for slabs and regions, and when it refuses, the record
// that asked fails and keeps nothing.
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

using heapfunnel::pageShift;
using heapfunnel::zoneShift;

constexpr const char *slabSite = "heapfunnel/registry_scalable:slab";
constexpr const char *regionSite = "heapfunnel/registry_scalable:region";

// An address choice is one byte: three bits for the granule in its page
// (seven neighbours and the last), two for the page in its zone (its first
// pages and its last), two for the zone (the next one, another region, the
// top of the map), and one that moves a choice to the neighbouring zone's
// last page. Choice 0 is null. Unmappable addresses come from the
// operation's byte.
constexpr std::uintptr_t granules[] = {0, 1, 2, 3, 4, 5, 6, 511};
constexpr std::uintptr_t pages[] = {0, 1, 62, 63};
#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr std::uintptr_t zones[] = {std::uintptr_t{1} << 40, (std::uintptr_t{1} << 40) + (1u << zoneShift),
                                    std::uintptr_t{1} << 36, (std::uintptr_t{1} << 48) - (2u << zoneShift)};
constexpr std::uintptr_t unmappable[] = {4, std::uintptr_t{1} << 48};
#else
constexpr std::uintptr_t zones[] = {0x40000000u, 0x40000000u + (1u << zoneShift), 0x7F000000u,
                                    0xFFFFFFFFu - (2u << zoneShift) + 1};
constexpr std::uintptr_t unmappable[] = {4, 1};
#endif
constexpr unsigned addressChoices = 256;

std::uintptr_t addressOf(unsigned choice) {
    choice %= addressChoices;
    if (choice == 0) return 0;
    std::uintptr_t a = zones[(choice >> 5) & 3] + (pages[(choice >> 3) & 3] << pageShift) + granules[choice & 7] * 8;
    return (choice & 0x80) != 0 ? a - (std::uintptr_t{1} << pageShift) : a;
}

bool mappable(std::uintptr_t a) {
    if ((a & 7) != 0) return false;
    return static_cast<std::uint64_t>(a) >> heapfunnel::mappedAddressBits == 0;
}

std::uint64_t pageKey(std::uintptr_t a) { return static_cast<std::uint64_t>(a) >> pageShift; }
std::uint64_t zoneKey(std::uintptr_t a) { return static_cast<std::uint64_t>(a) >> zoneShift; }

// Pages that grew a bitmap, and so pin their zones, for the whole process.
std::unordered_set<std::uint64_t> bitmapPages;

[[noreturn]] void mismatch(const char *what, std::uintptr_t a) {
    std::fprintf(stderr, "registry disagrees with the model: %s at %#llx\n", what,
                 static_cast<unsigned long long>(a));
    std::abort();
}

struct Model {
    std::unordered_set<std::uintptr_t> entries;
    std::unordered_map<std::uint64_t, unsigned> perPage;

    void checkAgrees(std::uintptr_t a) const {
        if (heapfunnel::isRecordedAllocation(reinterpret_cast<void *>(a)) != (entries.count(a) != 0))
            mismatch("isRecordedAllocation", a);
    }

    // The touched address, its neighbouring granules and the unaligned
    // addresses inside its granule.
    void checkAround(std::uintptr_t a) const {
        std::uintptr_t granule = a & ~std::uintptr_t{7};
        for (std::uintptr_t other : {granule - 8, granule, granule + 4, granule + 8}) checkAgrees(other);
    }

    // Zones linked: those holding an entry and those pinned by a bitmap, and
    // some of those lately emptied.
    // Bitmaps: the pages that ever held seven entries at once.
    void checkShape() const {
        std::unordered_set<std::uint64_t> linked;
        for (std::uintptr_t a : entries) linked.insert(zoneKey(a));
        for (std::uint64_t page : bitmapPages) linked.insert(page >> (zoneShift - pageShift));
        // Zones that emptied lately may stay linked a while.
        std::size_t zones = heapfunnel::registryZonesLinked();
        if (zones < linked.size() || zones > linked.size() + heapfunnel::lateEmptyZones)
            mismatch("registryZonesLinked", 0);
        if (heapfunnel::registryBitmapCount() != bitmapPages.size()) mismatch("registryBitmapCount", 0);
    }

    void checkAll() const {
        for (unsigned c = 0; c < addressChoices; ++c) checkAgrees(addressOf(c));
        checkShape();
    }
};

// One record, refused by the host at its first request when `refuse` says
// so. Whether a record asks the host depends on the slab's state, which the
// model does not follow; what it checks is that a record asks for nothing
// but slabs and regions, and fails exactly when what it asked was refused
// (or the address is unmappable).
void record(Model &m, std::uintptr_t a, bool refuse) {
    std::size_t before = testHostCallCount();
    if (refuse) testHostRefuseNext(1);
    bool recorded = heapfunnel::recordAllocation(reinterpret_cast<void *>(a));
    testHostRefuseNext(0);
    std::size_t requests = testHostCallCount() - before;
    bool refused = false;
    for (std::size_t i = 0; i < requests; ++i) {
        TestHostCall call{};
        testHostCallAt(before + i, &call);
        bool slab = std::strcmp(call.callsite, slabSite) == 0;
        if (call.op != TEST_HOST_CALLOC || call.category != heapfunnel::bookkeepingCategory ||
            (!slab && std::strcmp(call.callsite, regionSite) != 0))
            mismatch("a request other than a slab or a region", a);
        if (call.count * call.size != (slab ? heapfunnel::slabBytes : heapfunnel::regionBytes))
            mismatch("size of a request", a);
        refused = refused || call.result == nullptr;
    }
    if (refused && requests != 1) mismatch("asked again after a refusal", a);
    // An address recorded already stays recorded, once, and needs nothing.
    bool fresh = a != 0 && mappable(a) && m.entries.count(a) == 0;
    bool again = a != 0 && m.entries.count(a) != 0;
    if (again && requests != 0) mismatch("a request for an address recorded already", a);
    bool ok = a == 0 || again || (fresh && !refused);
    if (recorded != ok) mismatch("recordAllocation result", a);
    if (ok && fresh) {
        m.entries.insert(a);
        if (++m.perPage[pageKey(a)] == heapfunnel::inlineCapacity + 1) bitmapPages.insert(pageKey(a));
    }
    m.checkShape();
}

void forget(Model &m, std::uintptr_t a) {
    bool had = m.entries.count(a) != 0;
    if (heapfunnel::forgetAllocation(reinterpret_cast<void *>(a)) != had) mismatch("forgetAllocation", a);
    if (had) {
        m.entries.erase(a);
        --m.perPage[pageKey(a)];
    }
    m.checkShape();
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
        if ((op >> 4) == 15) a += unmappable[(op >> 3) & 1];
        switch (op & 7) {
        case 0:
        case 1: record(m, a, false); break;
        case 2: record(m, a, true); break;
        case 3:
            // The whole run of neighbours in the address's page: enough to
            // grow a bitmap.
            for (std::uintptr_t g = 0; g < 8; ++g) record(m, (a & ~std::uintptr_t{(1u << pageShift) - 1}) + 8 * g, false);
            break;
        case 4: m.checkAgrees(a); break;
        default: forget(m, a); break;
        }
        m.checkAround(a);
    }
    m.checkAll();
    // Back to empty for the next input; what the model holds must all go.
    std::vector<std::uintptr_t> left(m.entries.begin(), m.entries.end());
    for (std::uintptr_t a : left) forget(m, a);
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
