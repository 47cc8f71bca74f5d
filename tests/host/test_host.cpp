// A categorised allocator standing in for the virtual machine's. Every block
// it hands out from the runtime heap has a header in front, so a host block
// given to the runtime heap's free is an interior pointer (which
// AddressSanitizer and glibc reject), and a runtime block given to
// JVM_RawFree is not in its live table and is counted as a foreign free.
//
// Like a virtual machine's allocator, it keeps no pointer to what it hands
// out: its books, its released set and its call log hold every address
// disguised (see Hidden), so that a leak checker's scan finds no reference to
// a host block here. A block that its taker drops is then reported as leaked,
// as it would be in a real process. The control functions hand back real
// addresses.
//
// Like a virtual machine's allocator, it is also safe across fork() whatever
// the runtime heap is: a sanitizer's heap takes no lock around fork(), so a
// child of a busy process can find one of its locks held for ever. The books
// therefore live in memory of their own from the kernel (BooksHeap), and in
// a fork child every block comes from mappings made there, never from the
// runtime heap.
#include "test_host.h"

#include <jni.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <sys/mman.h>
#endif

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#if defined(_WIN32)
// Each variant's .def file alone decides what is exported and under which
// names (tests/host/test_host_exports.cmake).
#define TEST_HOST_ENTRY
#define TEST_HOST_CONTROL extern "C"
#else
#define TEST_HOST_ENTRY JNIEXPORT
#define TEST_HOST_CONTROL extern "C" __attribute__((visibility("default")))
#endif

namespace {

constexpr std::size_t headerBytes = 16;
constexpr std::size_t arenaBytes = 1 << 20;
constexpr std::int32_t bookkeepingCategory = 24;

#if !defined(_WIN32)
// Maps `bytes` of fresh zero-filled memory; null when the kernel refuses.
void *mapFresh(std::size_t bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Memory for the books, in mappings of their own: power-of-two classes of 16
// to 4096 bytes, each with a free list, carved from 1 MiB mappings that are
// never returned; larger requests are mappings of their own. Used only with
// the books' lock held, which the forking thread holds across fork(), so a
// child always inherits it whole.
class BooksHeap {
public:
    void *allocate(std::size_t bytes) {
        if (bytes > largestClass) {
            void *p = mapFresh(pageRounded(bytes));
            if (p == nullptr) std::abort();
            return p;
        }
        unsigned c = classOf(bytes);
        if (Free *f = free_[c]) {
            free_[c] = f->next;
            return f;
        }
        std::size_t slot = smallestClass << c;
        if (left_ < slot) {
            next_ = static_cast<unsigned char *>(mapFresh(chunkBytes));
            if (next_ == nullptr) std::abort();
            left_ = chunkBytes;
        }
        void *p = next_;
        next_ += slot;
        left_ -= slot;
        return p;
    }

    void release(void *p, std::size_t bytes) {
        if (bytes > largestClass) {
            munmap(p, pageRounded(bytes));
            return;
        }
        unsigned c = classOf(bytes);
        free_[c] = new (p) Free{free_[c]};
    }

private:
    struct Free {
        Free *next;
    };
    static constexpr std::size_t smallestClass = 16, largestClass = 4096, pageBytes = 4096;
    static constexpr std::size_t chunkBytes = std::size_t{1} << 20;
    static constexpr unsigned classCount = 9; // 16 << 8 == 4096

    static unsigned classOf(std::size_t bytes) {
        unsigned c = 0;
        while ((smallestClass << c) < bytes) ++c;
        return c;
    }
    static std::size_t pageRounded(std::size_t bytes) { return (bytes + pageBytes - 1) & ~(pageBytes - 1); }

    Free *free_[classCount] = {};
    unsigned char *next_ = nullptr; // the rest of the current chunk
    std::size_t left_ = 0;
};

BooksHeap booksHeap; // constant-initialised: usable before any constructor runs

template <class T> struct BooksAllocator {
    using value_type = T;
    BooksAllocator() noexcept = default;
    template <class U> BooksAllocator(const BooksAllocator<U> &) noexcept {}
    T *allocate(std::size_t n) { return static_cast<T *>(booksHeap.allocate(n * sizeof(T))); }
    void deallocate(T *p, std::size_t n) noexcept { booksHeap.release(p, n * sizeof(T)); }
    template <class U> bool operator==(const BooksAllocator<U> &) const noexcept { return true; }
    template <class U> bool operator!=(const BooksAllocator<U> &) const noexcept { return false; }
};
#else
// No fork() on Windows: the books may use the runtime heap.
template <class T> using BooksAllocator = std::allocator<T>;
#endif

template <class K, class V>
using BooksMap = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>, BooksAllocator<std::pair<const K, V>>>;
template <class K> using BooksSet = std::unordered_set<K, std::hash<K>, std::equal_to<K>, BooksAllocator<K>>;
template <class K, class V>
using BooksOrderedMap = std::map<K, V, std::less<K>, BooksAllocator<std::pair<const K, V>>>;
template <class T> using BooksVector = std::vector<T, BooksAllocator<T>>;
template <class T> using BooksDeque = std::deque<T, BooksAllocator<T>>;
using BooksString = std::basic_string<char, std::char_traits<char>, BooksAllocator<char>>;

// An address as the host keeps it. LeakSanitizer takes any word that holds
// an address inside a live block for a pointer to it, integers included, so
// the address is stored XORed with a key that makes it point nowhere: at 64
// bits the key's top bits make every user-space address non-canonical; at 32
// bits there is no spare bit, and the key moves the high part of the address
// space, where the heap's mappings lie, down below the sanitizer's shadow.
using Hidden = std::uintptr_t;
constexpr Hidden disguiseKey =
    sizeof(void *) == 8 ? static_cast<Hidden>(0xF0E1D2C3B4A59687ull) : static_cast<Hidden>(0xF0E1D2C3u);

Hidden hide(const void *p) { return reinterpret_cast<std::uintptr_t>(p) ^ disguiseKey; }
void *reveal(Hidden h) { return reinterpret_cast<void *>(h ^ disguiseKey); }

// TestHostCall with its two addresses disguised.
struct LoggedCall {
    int op;
    std::size_t count, size;
    char callsite[sizeof TestHostCall::callsite];
    std::int32_t category;
    Hidden address, result;
};

// Where a block's memory came from.
enum class Source : unsigned char {
    RuntimeHeap, // malloc or calloc, with the header in front
    Arena,       // placed by testHostPlaceNext
    ChildMapping // a mapping made in a fork child, with the header in front
};

struct Block {
    std::size_t size;     // bytes the caller asked for
    std::size_t capacity; // bytes usable in place
    std::int32_t category;
    Source source;
};

struct Host {
    std::mutex mutex;
    BooksMap<Hidden, Block> live;
    BooksSet<Hidden> released; // freed, not handed out again since
    BooksVector<LoggedCall> log;
    BooksOrderedMap<std::int32_t, TestHostCategory> categories;
    TestHostStats stats{};
    int refuseNext = 0;
    BooksString refusedCallsite;
    int refusedCallsiteTimes = 0;
    std::uint32_t refusePerMillion = 0;
    std::mt19937_64 random;
    std::int32_t processorCount = 4;
    bool reallocInPlace = false;
    BooksDeque<std::size_t> placements;
    TestHostReleasedHook reallocReleased = nullptr;
    // In a fork child: the runtime heap is the parent's copy, which a thread
    // the child lacks may have held, so blocks come from mappings made here
    // and a block from the runtime heap is never given back to it.
    bool inForkChild = false;
    unsigned char *childNext = nullptr; // the rest of the current child mapping
    std::size_t childLeft = 0;
};

#if !defined(_WIN32)
// A host that is safe across fork(), as the runtime heap is: the forking
// thread holds the books' lock across the copy, so a child never inherits it
// held by a thread it does not have. Registered when the module is loaded,
// before the library can be activated, so its prepare handler runs after the
// library's: the order in which a registry stripe lock and this lock nest.
void holdBooks();
void releaseBooks();
void enterForkChild();
#endif

Host &host() {
    static Host *h = [] {
        Host *created = new Host; // never destroyed: frees may come during exit
#if !defined(_WIN32)
        pthread_atfork(holdBooks, releaseBooks, enterForkChild);
#endif
        return created;
    }();
    return *h;
}

#if !defined(_WIN32)
void holdBooks() { host().mutex.lock(); }
void releaseBooks() { host().mutex.unlock(); }
void enterForkChild() {
    host().inForkChild = true;
    host().mutex.unlock();
}

[[gnu::constructor]] void registerForkHandlersAtLoad() { host(); }
#endif

alignas(8192) unsigned char arena[arenaBytes];

void logCall(Host &h, int op, std::size_t count, std::size_t size, const char *callsite,
             std::int32_t category, void *address, void *result) {
    LoggedCall call{};
    call.op = op;
    call.count = count;
    call.size = size;
    if (callsite != nullptr) std::strncpy(call.callsite, callsite, sizeof call.callsite - 1);
    call.category = category;
    call.address = hide(address);
    call.result = hide(result);
    h.log.push_back(call);
}

bool refuse(Host &h, const char *callsite) {
    bool refused = false;
    if (h.refuseNext > 0) {
        --h.refuseNext;
        refused = true;
    } else if (h.refusedCallsiteTimes != 0 && callsite != nullptr && h.refusedCallsite == callsite) {
        if (h.refusedCallsiteTimes > 0) --h.refusedCallsiteTimes;
        refused = true;
    } else if (h.refusePerMillion != 0 && h.random() % 1000000 < h.refusePerMillion) {
        refused = true;
    }
    if (refused) ++h.stats.refusals;
    return refused;
}

void track(Host &h, void *p, const Block &b) {
    Hidden a = hide(p);
    h.live[a] = b;
    h.released.erase(a);
    TestHostCategory &c = h.categories[b.category];
    ++c.liveBlocks;
    c.liveBytes += static_cast<std::int64_t>(b.size);
    ++c.totalBlocks;
    c.totalBytes += static_cast<std::int64_t>(b.size);
    ++h.stats.liveBlocks;
    h.stats.liveBytes += static_cast<std::int64_t>(b.size);
    ++h.stats.allocations;
}

void untrack(Host &h, Hidden a, const Block &b) {
    TestHostCategory &c = h.categories[b.category];
    --c.liveBlocks;
    c.liveBytes -= static_cast<std::int64_t>(b.size);
    --h.stats.liveBlocks;
    h.stats.liveBytes -= static_cast<std::int64_t>(b.size);
    h.live.erase(a);
    h.released.insert(a);
}

// Classifies a free or realloc of an address the host does not hold.
void countBadRelease(Host &h, void *p) {
    if (h.released.count(hide(p)))
        ++h.stats.doubleFrees;
    else
        ++h.stats.foreignFrees;
}

#if !defined(_WIN32)
// `bytes` of zero-filled memory from mappings made in the fork child, handed
// out once each: a child is short-lived and gives nothing back.
unsigned char *fromChildMapping(Host &h, std::size_t bytes) {
    bytes = (bytes + 15) & ~std::size_t{15};
    if (h.childLeft < bytes) {
        std::size_t mapped = bytes > arenaBytes ? bytes : arenaBytes;
        h.childNext = static_cast<unsigned char *>(mapFresh(mapped));
        if (h.childNext == nullptr) {
            h.childLeft = 0;
            return nullptr;
        }
        h.childLeft = mapped;
    }
    unsigned char *p = h.childNext;
    h.childNext += bytes;
    h.childLeft -= bytes;
    return p;
}
#endif

void *obtain(Host &h, std::size_t size, std::int32_t category, bool zero) {
    if (category != bookkeepingCategory && !h.placements.empty()) {
        std::size_t offset = h.placements.front();
        h.placements.pop_front();
        if (offset + size > arenaBytes) return nullptr;
        void *p = arena + offset;
        if (zero) std::memset(p, 0, size);
        track(h, p, Block{size, size, category, Source::Arena});
        return p;
    }
    std::size_t capacity = size == 0 ? 1 : size;
    unsigned char *base = nullptr;
    Source source = Source::RuntimeHeap;
#if !defined(_WIN32)
    if (h.inForkChild) {
        base = fromChildMapping(h, headerBytes + capacity); // zero-filled already
        source = Source::ChildMapping;
    } else
#endif
        base = static_cast<unsigned char *>(zero ? std::calloc(1, headerBytes + capacity)
                                                 : std::malloc(headerBytes + capacity));
    if (base == nullptr) return nullptr;
    std::memcpy(base, "test-host-block", headerBytes);
    void *p = base + headerBytes;
    track(h, p, Block{size, capacity, category, source});
    return p;
}

void release(const Host &h, const Block &b, void *p) {
    if (b.source == Source::RuntimeHeap && !h.inForkChild)
        std::free(static_cast<unsigned char *>(p) - headerBytes);
}

} // namespace

extern "C" {

TEST_HOST_ENTRY void *JNICALL JVM_RawAllocateInCategory(std::size_t size, const char *callsite,
                                                        jint category) {
    Host &h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    void *p = refuse(h, callsite) ? nullptr : obtain(h, size, category, false);
    logCall(h, TEST_HOST_ALLOCATE, 1, size, callsite, category, nullptr, p);
    return p;
}

TEST_HOST_ENTRY void *JNICALL JVM_RawCallocInCategory(std::size_t count, std::size_t size,
                                                      const char *callsite, jint category) {
    Host &h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    void *p = nullptr;
    bool overflows = size != 0 && count > SIZE_MAX / size;
    if (!overflows && !refuse(h, callsite)) p = obtain(h, count * size, category, true);
    logCall(h, TEST_HOST_CALLOC, count, size, callsite, category, nullptr, p);
    return p;
}

TEST_HOST_ENTRY void *JNICALL JVM_RawReallocInCategory(void *address, std::size_t size,
                                                       const char *callsite, jint category) {
    Host &h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    void *result = nullptr;
    if (address == nullptr) {
        result = refuse(h, callsite) ? nullptr : obtain(h, size, category, false);
    } else if (auto it = h.live.find(hide(address)); it == h.live.end()) {
        countBadRelease(h, address);
    } else if (!refuse(h, callsite)) {
        Block old = it->second;
        if (h.reallocInPlace && size <= old.capacity) {
            untrack(h, it->first, old);
            track(h, address, Block{size, old.capacity, category, old.source});
            --h.stats.allocations;
            result = address;
        } else if ((result = obtain(h, size, category, false)) != nullptr) {
            std::memcpy(result, address, old.size < size ? old.size : size);
            untrack(h, hide(address), old);
            release(h, old, address);
            if (h.reallocReleased) h.reallocReleased(address);
        }
    }
    logCall(h, TEST_HOST_REALLOC, 1, size, callsite, category, address, result);
    return result;
}

#ifndef TEST_HOST_WITHOUT_FREE
TEST_HOST_ENTRY void JNICALL JVM_RawFree(void *address) {
    Host &h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    logCall(h, TEST_HOST_FREE, 0, 0, nullptr, 0, address, nullptr);
    if (address == nullptr) return;
    auto it = h.live.find(hide(address));
    if (it == h.live.end()) {
        countBadRelease(h, address);
        return;
    }
    Block b = it->second;
    untrack(h, it->first, b);
    ++h.stats.frees;
    release(h, b, address);
}
#endif

#ifndef TEST_HOST_WITHOUT_PROCESSOR_COUNT
TEST_HOST_ENTRY jint JNICALL JVM_ActiveProcessorCount() {
    Host &h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.processorCount;
}
#endif

} // extern "C"

TEST_HOST_CONTROL void testHostReset() {
    Host &h = host();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.log.clear();
    h.refuseNext = 0;
    h.refusedCallsiteTimes = 0;
    h.refusePerMillion = 0;
    h.placements.clear();
    std::int64_t liveBlocks = h.stats.liveBlocks, liveBytes = h.stats.liveBytes;
    h.stats = TestHostStats{};
    h.stats.liveBlocks = liveBlocks;
    h.stats.liveBytes = liveBytes;
}

TEST_HOST_CONTROL void testHostRefuseNext(int calls) {
    std::lock_guard<std::mutex> lock(host().mutex);
    host().refuseNext = calls;
}

TEST_HOST_CONTROL void testHostRefuseCallsite(const char *callsite, int times) {
    std::lock_guard<std::mutex> lock(host().mutex);
    host().refusedCallsite = callsite;
    host().refusedCallsiteTimes = times;
}

TEST_HOST_CONTROL void testHostRefuseRandomly(std::uint32_t perMillion, std::uint64_t seed) {
    std::lock_guard<std::mutex> lock(host().mutex);
    host().refusePerMillion = perMillion;
    host().random.seed(seed);
}

TEST_HOST_CONTROL void testHostSetProcessorCount(std::int32_t count) {
    std::lock_guard<std::mutex> lock(host().mutex);
    host().processorCount = count;
}

TEST_HOST_CONTROL void testHostReallocInPlace(int inPlace) {
    std::lock_guard<std::mutex> lock(host().mutex);
    host().reallocInPlace = inPlace != 0;
}

TEST_HOST_CONTROL void testHostPlaceNext(std::size_t arenaOffset) {
    std::lock_guard<std::mutex> lock(host().mutex);
    host().placements.push_back(arenaOffset);
}

TEST_HOST_CONTROL std::uintptr_t testHostArenaBase() { return reinterpret_cast<std::uintptr_t>(arena); }

TEST_HOST_CONTROL std::size_t testHostCallCount() {
    std::lock_guard<std::mutex> lock(host().mutex);
    return host().log.size();
}

TEST_HOST_CONTROL int testHostCallAt(std::size_t index, TestHostCall *out) {
    std::lock_guard<std::mutex> lock(host().mutex);
    if (index >= host().log.size()) return 0;
    const LoggedCall &call = host().log[index];
    *out = TestHostCall{};
    out->op = call.op;
    out->count = call.count;
    out->size = call.size;
    std::memcpy(out->callsite, call.callsite, sizeof out->callsite);
    out->category = call.category;
    out->address = reveal(call.address);
    out->result = reveal(call.result);
    return 1;
}

TEST_HOST_CONTROL void testHostStats(TestHostStats *out) {
    std::lock_guard<std::mutex> lock(host().mutex);
    *out = host().stats;
}

TEST_HOST_CONTROL void testHostCategoryStats(std::int32_t category, TestHostCategory *out) {
    std::lock_guard<std::mutex> lock(host().mutex);
    auto it = host().categories.find(category);
    *out = it == host().categories.end() ? TestHostCategory{} : it->second;
}

TEST_HOST_CONTROL int testHostOwns(const void *address) {
    std::lock_guard<std::mutex> lock(host().mutex);
    return host().live.count(hide(address)) ? 1 : 0;
}

TEST_HOST_CONTROL void testHostOnReallocRelease(TestHostReleasedHook hook) {
    std::lock_guard<std::mutex> lock(host().mutex);
    host().reallocReleased = hook;
}
