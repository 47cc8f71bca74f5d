// Many threads allocating, reallocating and freeing through all eight
// allocation functions while another thread switches the library on, with
// blocks handed between threads so most are freed on a thread that did not
// allocate them. Contents are stamped from address and size and checked
// before every free and after every realloc; at the end the host's books must
// show nothing misrouted and nothing left outside the registry's own memory.
//
// Runs for HEAPFUNNEL_STRESS_SECONDS (default 2) seconds of traffic. Each
// thread's choices come from std::mt19937 seeded with its index.
#include "activation.h"
#include "registry.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t categories[] = {3, 5, 11};
constexpr const char *sites[] = {"tests/test_stress.cpp:malloc", "tests/test_stress.cpp:calloc",
                                 "tests/test_stress.cpp:realloc", "tests/test_stress.cpp:strdup",
                                 "tests/test_stress.cpp:raw"};

enum class Kind : std::uint8_t {
    Recorded, // dbgMalloc, dbgCalloc, dbgRealloc, dbgStrdup: freed with dbgFree
    Os,       // malloc_OS: freed with dbgFree
    RawHost,  // dbgRawMalloc while active: freed with dbgRawFree
    RawDormant, // dbgRawMalloc while dormant: see releaseRawDormant
};

struct Block {
    unsigned char *p;
    std::size_t size;
    Kind kind;
    bool beforeActivation; // allocated before the switch began
};

// The cookie of a block: every byte follows from its address and size, so a
// block whose bytes are someone else's, or moved without its contents, shows.
std::uint64_t cookieOf(const void *p, std::size_t size) {
    std::uint64_t x = reinterpret_cast<std::uintptr_t>(p) ^ (size * 0x9e3779b97f4a7c15ull);
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 29;
    return x;
}

unsigned char stampByte(std::uint64_t cookie, std::size_t i) {
    return static_cast<unsigned char>((cookie >> ((i & 7) * 8)) + i);
}

void stamp(unsigned char *p, std::size_t size) {
    std::uint64_t c = cookieOf(p, size);
    for (std::size_t i = 0; i < size; ++i) p[i] = stampByte(c, i);
}

// Whether the first `bytes` of the block hold the stamp made for (at, size).
bool holdsStamp(const unsigned char *p, std::size_t bytes, const void *at, std::size_t size) {
    std::uint64_t c = cookieOf(at, size);
    for (std::size_t i = 0; i < bytes; ++i)
        if (p[i] != stampByte(c, i)) return false;
    return true;
}

struct Totals {
    std::atomic<std::int64_t> operations{0}, frees{0}, handedOver{0}, crossings{0}, refused{0},
        corruptions{0}, misrecorded{0};
};

struct Shared {
    TestHostClient host;
    std::chrono::steady_clock::time_point end;
    std::array<std::atomic<Block *>, 256> exchange{};
    // Taken shared around a dormant raw block's dbgRawFree, exclusively by the
    // activating thread to mark the switch as begun (see releaseRawDormant).
    std::shared_mutex switchGate;
    bool switchBegun = false;              // under switchGate
    std::atomic<bool> switchBegunSeen{false}; // the same, for cheap reads
    std::atomic<bool> activated{false};       // set once activation returned
    Totals totals;
};

void reportCorruption(Shared &s, const char *what, const Block &b, unsigned thread) {
    ++s.totals.corruptions;
    ADD_FAILURE() << what << " at " << static_cast<void *>(b.p) << " size " << b.size << " thread " << thread;
}

// Recorded exactly when the host owns it: checked while one thread alone
// holds the block, so neither can change under the check. The registry is
// asked only once activation has returned: callers reach it only through an
// active library, and before that its sizes are still being written.
void checkOwnership(Shared &s, const Block &b) {
    bool owned = s.host.owns(b.p) != 0;
    bool registryReady = s.activated.load(std::memory_order_acquire);
    bool recorded = registryReady && heapfunnel::isRecordedAllocation(b.p);
    bool expectOwned = b.kind == Kind::RawHost || (b.kind == Kind::Recorded && recorded);
    if (b.kind == Kind::Recorded && !registryReady) expectOwned = owned;
    if (owned != expectOwned || (b.kind != Kind::Recorded && recorded)) {
        ++s.totals.misrecorded;
        ADD_FAILURE() << "block " << static_cast<void *>(b.p) << " kind " << int(b.kind) << " owned " << owned
                      << " recorded " << recorded;
    }
}

// A dormant raw block came from the runtime heap, which dbgRawFree serves only
// while the library is dormant; once the switch has begun dbgRawFree would
// hand it to the host, so from then on it goes to the runtime heap's free()
// directly. The gate keeps "still dormant" true for the whole dbgRawFree.
void releaseRawDormant(Shared &s, const Block &b) {
    {
        std::shared_lock<std::shared_mutex> gate(s.switchGate);
        if (!s.switchBegun) {
            dbgRawFree(b.p);
            return;
        }
    }
    std::free(b.p);
}

void releaseBlock(Shared &s, const Block &b, unsigned thread) {
    if (!holdsStamp(b.p, b.size, b.p, b.size)) reportCorruption(s, "stamp changed before free", b, thread);
    checkOwnership(s, b);
    if (b.beforeActivation && s.activated.load(std::memory_order_acquire)) ++s.totals.crossings;
    switch (b.kind) {
    case Kind::Recorded:
    case Kind::Os: dbgFree(b.p); break;
    case Kind::RawHost: dbgRawFree(b.p); break;
    case Kind::RawDormant: releaseRawDormant(s, b); break;
    }
    ++s.totals.frees;
}

class Worker {
public:
    Worker(Shared &shared, unsigned index) : s(shared), random(index), id(index) {}

    void run() {
        std::uint64_t round = 0;
        while ((round & 63) != 0 || std::chrono::steady_clock::now() < s.end) {
            step();
            ++round;
        }
        for (Block &b : mine) release(b);
        mine.clear();
        s.totals.operations += static_cast<std::int64_t>(round);
    }

private:
    Shared &s;
    std::mt19937 random;
    unsigned id;
    std::vector<Block> mine;

    std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); }

    std::size_t pickSize() {
        // Mostly small, some a few pages, a few large enough for mmap.
        std::uint32_t r = pick(100);
        if (r < 80) return 1 + pick(256);
        if (r < 98) return 257 + pick(16384);
        return 128 * 1024 + pick(64 * 1024);
    }

    void corrupted(const char *what, const Block &b) { reportCorruption(s, what, b, id); }

    // Read once the allocation has returned: true certainly means it
    // finished before the switch began.
    bool beforeSwitch() const { return !s.switchBegunSeen.load(std::memory_order_acquire); }

    void adopt(unsigned char *p, std::size_t size, Kind kind) {
        bool before = beforeSwitch();
        if (p == nullptr) {
            ++s.totals.refused;
            return;
        }
        stamp(p, size);
        mine.push_back(Block{p, size, kind, before});
    }

    void allocate() {
        std::size_t size = pickSize();
        int32_t category = categories[pick(3)];
        switch (pick(6)) {
        case 0: adopt(static_cast<unsigned char *>(dbgMalloc(size, sites[0], category)), size, Kind::Recorded); break;
        case 1: {
            std::size_t count = 1 + pick(8);
            auto *p = static_cast<unsigned char *>(dbgCalloc(count, size, sites[1], category));
            if (p != nullptr)
                for (std::size_t i = 0; i < count * size; ++i)
                    if (p[i] != 0) {
                        corrupted("calloc block not zeroed", Block{p, count * size, Kind::Recorded, false});
                        break;
                    }
            adopt(p, count * size, Kind::Recorded);
            break;
        }
        case 2: adopt(static_cast<unsigned char *>(dbgRealloc(nullptr, size, sites[2], category)), size, Kind::Recorded); break;
        case 3: {
            std::string text(size - 1, '\0');
            for (char &c : text) c = static_cast<char>('a' + pick(26));
            char *copy = dbgStrdup(text.c_str(), sites[3], category);
            if (copy != nullptr && std::strcmp(copy, text.c_str()) != 0)
                corrupted("strdup copy differs", Block{reinterpret_cast<unsigned char *>(copy), size, Kind::Recorded, false});
            adopt(reinterpret_cast<unsigned char *>(copy), text.size() + 1, Kind::Recorded);
            break;
        }
        case 4: {
            auto *p = static_cast<unsigned char *>(dbgRawMalloc(size, sites[4], category));
            // Which heap gave it is the host's to say: a raw block is never
            // recorded, and the switch may happen during the call.
            Kind kind = p != nullptr && s.host.owns(p) ? Kind::RawHost : Kind::RawDormant;
            adopt(p, size, kind);
            break;
        }
        default: adopt(static_cast<unsigned char *>(malloc_OS(size)), size, Kind::Os); break;
        }
    }

    void reallocate(Block &b) {
        std::size_t size = pickSize();
        if (!holdsStamp(b.p, b.size, b.p, b.size)) corrupted("stamp changed before realloc", b);
        auto *q = static_cast<unsigned char *>(dbgRealloc(b.p, size, sites[2], categories[pick(3)]));
        if (q == nullptr) {
            // Refused: the old block must be untouched and still its owner's.
            ++s.totals.refused;
            if (!holdsStamp(b.p, b.size, b.p, b.size)) corrupted("stamp changed by a refused realloc", b);
            return;
        }
        std::size_t kept = b.size < size ? b.size : size;
        if (!holdsStamp(q, kept, b.p, b.size)) corrupted("realloc lost contents", Block{q, size, b.kind, b.beforeActivation});
        b.p = q;
        b.size = size;
        b.kind = Kind::Recorded; // a malloc_OS block resized is still freed with dbgFree
        stamp(q, size);
    }

    void release(const Block &b) { releaseBlock(s, b, id); }

    void releaseAt(std::size_t i) {
        release(mine[i]);
        mine[i] = mine.back();
        mine.pop_back();
    }

    // Puts one of this thread's blocks in a random slot and takes whatever
    // was there, so blocks wander between threads.
    void handOver() {
        Block *offered = nullptr;
        if (!mine.empty()) {
            std::size_t i = pick(static_cast<std::uint32_t>(mine.size()));
            offered = new Block(mine[i]);
            mine[i] = mine.back();
            mine.pop_back();
        }
        Block *taken = s.exchange[pick(static_cast<std::uint32_t>(s.exchange.size()))].exchange(
            offered, std::memory_order_acq_rel);
        if (taken != nullptr) {
            ++s.totals.handedOver;
            mine.push_back(*taken);
            delete taken;
        }
    }

    void step() {
        std::uint32_t r = pick(100);
        if (mine.size() > 48 || (r < 25 && !mine.empty())) {
            releaseAt(pick(static_cast<std::uint32_t>(mine.size())));
        } else if (r < 60) {
            allocate();
        } else if (r < 75 && !mine.empty()) {
            Block &b = mine[pick(static_cast<std::uint32_t>(mine.size()))];
            if (b.kind == Kind::Recorded || b.kind == Kind::Os) reallocate(b);
        } else {
            handOver();
        }
    }
};

double stressSeconds() {
    const char *text = std::getenv("HEAPFUNNEL_STRESS_SECONDS");
    double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0 ? seconds : 2.0;
}

struct StressCase {
    unsigned threads;
    int processors;
    std::uint32_t refusePerMillion;
};

void runStress(const StressCase &c) {
    Shared s;
    // Loaded before the traffic starts, as the virtual machine's module is
    // loaded before any native module runs; nothing asks it anything yet.
    s.host = loadTestHost();
    s.host.setProcessorCount(c.processors);
    s.host.reset();
    fakejni::setProperty(enablingProperty, "true");
    auto total = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(stressSeconds()));
    auto start = std::chrono::steady_clock::now();
    s.end = start + total;

    std::vector<std::thread> threads;
    for (unsigned i = 0; i < c.threads; ++i)
        threads.emplace_back([&s, i] { Worker(s, i).run(); });

    // Halfway through, one thread switches the library on. The fake JNIEnv is
    // not thread-safe; this is the only thread that uses it. activateWith is
    // not used because its reset of the host's counters would hide anything
    // the workers did wrong around the switch.
    std::thread activator([&] {
        std::this_thread::sleep_until(start + total / 2);
        if (c.refusePerMillion != 0) s.host.refuseRandomly(c.refusePerMillion, 0x5eed);
        {
            std::unique_lock<std::shared_mutex> gate(s.switchGate);
            s.switchBegun = true;
            s.switchBegunSeen.store(true, std::memory_order_release);
        }
        // Refusals may hit the registry's arrays; activation then stays
        // dormant and is tried again, as a virtual machine could.
        for (int attempt = 0; attempt < 100 && !s.activated.load(); ++attempt) {
            setInitialisationCompleteForWrappers(fakejni::env());
            void *probe = dbgRawMalloc(1, "tests/test_stress.cpp:probe", 1);
            bool active = probe != nullptr && s.host.owns(probe);
            if (active)
                dbgRawFree(probe);
            else
                std::free(probe); // the runtime heap's: activation did not take
            if (active) s.activated.store(true, std::memory_order_release);
        }
    });

    activator.join();
    for (std::thread &t : threads) t.join();
    s.host.refuseRandomly(0, 0);
    // What is still in the exchange is freed here, on a thread that allocated
    // none of it.
    for (std::atomic<Block *> &slot : s.exchange) {
        if (Block *b = slot.exchange(nullptr, std::memory_order_acq_rel)) {
            releaseBlock(s, *b, c.threads);
            delete b;
        }
    }

    const Totals &t = s.totals;
    TestHostStats stats = s.host.currentStats();
    TestHostCategory bookkeeping = s.host.category(heapfunnel::bookkeepingCategory);
    std::printf("stress: %u threads, %lld operations, %lld frees, %lld handed over, %lld freed after the switch "
                "having been allocated before it, %lld refused; host: %lld allocations, %lld frees, %lld "
                "refusals, %lld foreign frees, %lld double frees, %lld live blocks (%lld in category 24)\n",
                c.threads, static_cast<long long>(t.operations), static_cast<long long>(t.frees),
                static_cast<long long>(t.handedOver), static_cast<long long>(t.crossings),
                static_cast<long long>(t.refused), static_cast<long long>(stats.allocations),
                static_cast<long long>(stats.frees), static_cast<long long>(stats.refusals),
                static_cast<long long>(stats.foreignFrees), static_cast<long long>(stats.doubleFrees),
                static_cast<long long>(stats.liveBlocks), static_cast<long long>(bookkeeping.liveBlocks));

    ASSERT_TRUE(s.activated.load()) << "the library never switched on";
    EXPECT_EQ(t.corruptions.load(), 0);
    EXPECT_EQ(t.misrecorded.load(), 0);
    EXPECT_EQ(stats.foreignFrees, 0);
    EXPECT_EQ(stats.doubleFrees, 0);
    EXPECT_EQ(stats.liveBlocks, bookkeeping.liveBlocks) << "host blocks outside category 24 still live";
    for (int32_t category : categories) {
        EXPECT_EQ(s.host.category(category).liveBlocks, 0) << category;
    }
    // The run must have been the one described: traffic on both sides of the
    // switch, blocks crossing threads and crossing the switch.
    EXPECT_GT(stats.allocations, 0);
    EXPECT_GT(t.handedOver.load(), 0);
    EXPECT_GT(t.crossings.load(), 0);
    if (c.refusePerMillion != 0) {
        EXPECT_GT(stats.refusals, 0);
    }
}

} // namespace

TEST(Stress, EightThreadsAllFunctionsAcrossTheSwitch) { runStress({8, 4, 0}); }

// 64 processors give 128 stripes of eight nodes per block, so node blocks are
// asked for often, under contention.
TEST(Stress, EightThreadsWithManyStripes) { runStress({8, 64, 0}); }

// The host refuses one request in fifty once the switch has begun, including
// the registry's node blocks and, possibly, its arrays during activation.
TEST(Stress, EightThreadsWithTheHostRefusingAtRandom) { runStress({8, 4, 20000}); }
