// Real native clients on the arms of arms.h, all over the same fast host:
// - Lua 5.4: one interpreter per benchmark thread, made by lua_newstate with
//   a lua_Alloc over the arm (a new block from the arm's malloc, a free to
//   its free, anything else to its realloc). An item is one run of a
//   precompiled chunk that builds 2,000 small tables of strings, joins them
//   with table.concat and drops them, with the collector left to itself.
// - libxml2: its memory functions (xmlMemSetup) dispatch to the arm of the
//   calling thread. An item is one parse of a generated document of about
//   350 KB with xmlReadMemory, freed with xmlFreeDoc.
// Every arm must get back exactly the blocks it gave: each thread counts what
// it hands out and takes back, and a run whose counts differ is reported as
// an error.
#include "arms.h"
#include "catalogue_xml.h"
#include "idle_thread.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <lua.hpp>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using namespace bench;

// ---- Every block back to the arm that gave it. ----

struct Tally {
    std::int64_t allocations = 0; // blocks handed out (malloc, strdup, realloc of null)
    std::int64_t frees = 0;       // blocks taken back
};

// One benchmark run: every thread adds its tally here once it has torn down
// its client; thread 0 then checks the sum and clears it for the next run.
struct RunBooks {
    std::atomic<std::int64_t> allocations{0}, frees{0};
    std::atomic<int> threadsDone{0};
} runBooks;

void settle(benchmark::State &state, const Tally &tally, const char *client) {
    runBooks.allocations.fetch_add(tally.allocations, std::memory_order_relaxed);
    runBooks.frees.fetch_add(tally.frees, std::memory_order_relaxed);
    runBooks.threadsDone.fetch_add(1, std::memory_order_acq_rel);
    if (state.thread_index() != 0) return;
    while (runBooks.threadsDone.load(std::memory_order_acquire) < state.threads()) std::this_thread::yield();
    std::int64_t allocations = runBooks.allocations.exchange(0), frees = runBooks.frees.exchange(0);
    runBooks.threadsDone.store(0);
    if (allocations != frees)
        state.SkipWithError((std::string(client) + ": the arm handed out " + std::to_string(allocations) +
                             " blocks and took back " + std::to_string(frees))
                                .c_str());
    auto items = static_cast<double>(state.iterations()) * state.threads();
    state.counters["blocks_per_item"] = items > 0 ? static_cast<double>(allocations) / items : 0;
}

// ---- Lua ----

// Builds 2,000 small tables of strings, joins each and then all of them, and
// returns the length of the whole, which is the same on every run.
constexpr const char *luaSource = R"lua(
local rows = {}
for i = 1, 2000 do
  local row = { "item", tostring(i), "kind" .. (i % 17), string.rep("x", i % 23), tostring(i * 7919) }
  rows[i] = table.concat(row, "-")
end
local joined = table.concat(rows, ",")
rows = nil
return #joined
)lua";

std::string luaChunk;           // luaSource compiled, as lua_dump writes it
lua_Integer luaExpected = 0;     // what the chunk returns

template <class Arm> struct LuaContext {
    Arm arm;
    Tally tally;
};

template <class Arm> void *luaAllocate(void *ud, void *ptr, std::size_t, std::size_t nsize) {
    auto *c = static_cast<LuaContext<Arm> *>(ud);
    if (nsize == 0) {
        if (ptr != nullptr) {
            c->arm.release(ptr);
            ++c->tally.frees;
        }
        return nullptr;
    }
    if (ptr == nullptr) {
        void *p = c->arm.alloc(nsize);
        c->tally.allocations += p != nullptr;
        return p;
    }
    return c->arm.resize(ptr, nsize);
}

// A state over `c` with the standard libraries and the chunk on its stack;
// null when any of it failed.
template <class Arm> lua_State *newLuaState(LuaContext<Arm> &c) {
    lua_State *L = lua_newstate(luaAllocate<Arm>, &c);
    if (L == nullptr) return nullptr;
    luaL_openlibs(L);
    if (luaL_loadbufferx(L, luaChunk.data(), luaChunk.size(), "=clients", "b") != LUA_OK) {
        lua_close(L);
        return nullptr;
    }
    return L;
}

// Runs the chunk once; false when it failed or returned something else.
bool runChunk(lua_State *L) {
    lua_pushvalue(L, -1);
    bool right = lua_pcall(L, 0, 1, 0) == LUA_OK && lua_isinteger(L, -1) && lua_tointeger(L, -1) == luaExpected;
    lua_pop(L, 1);
    return right;
}

void prepareLua() {
    lua_State *L = luaL_newstate();
    if (L == nullptr) fail("no Lua state");
    luaL_openlibs(L);
    if (luaL_loadstring(L, luaSource) != LUA_OK) fail(std::string("Lua chunk: ") + lua_tostring(L, -1));
    auto writer = [](lua_State *, const void *p, std::size_t size, void *to) {
        static_cast<std::string *>(to)->append(static_cast<const char *>(p), size);
        return 0;
    };
    if (lua_dump(L, writer, &luaChunk, 1) != 0) fail("cannot dump the Lua chunk");
    if (lua_pcall(L, 0, 1, 0) != LUA_OK || !lua_isinteger(L, -1)) fail("the Lua chunk failed");
    luaExpected = lua_tointeger(L, -1);
    lua_close(L);
}

// The state is made, used and closed on the benchmark thread, pinned first.
template <class Arm> void luaClient(benchmark::State &state, Arm arm) {
    Pinned pin(state.thread_index());
    LuaContext<Arm> c{arm, {}};
    lua_State *L = newLuaState(c);
    bool right = L != nullptr;
    for (auto _ : state)
        if (right) right = runChunk(L);
    if (L != nullptr) lua_close(L);
    state.SetItemsProcessed(state.iterations());
    if (!right) state.SkipWithError("Lua: the state could not be made or the chunk went wrong");
    settle(state, c.tally, "Lua");
}

// ---- libxml2 ----

// An arm behind plain function pointers, for the trampolines libxml2 calls.
struct ArmOps {
    const void *arm;
    void *(*alloc)(const void *, std::size_t);
    void *(*resize)(const void *, void *, std::size_t);
    void (*release)(const void *, void *);
    char *(*duplicate)(const void *, const char *);
};

template <class Arm> ArmOps opsOf(const Arm *arm) {
    return {arm,
            [](const void *a, std::size_t n) { return static_cast<const Arm *>(a)->alloc(n); },
            [](const void *a, void *p, std::size_t n) { return static_cast<const Arm *>(a)->resize(p, n); },
            [](const void *a, void *p) { static_cast<const Arm *>(a)->release(p); },
            [](const void *a, const char *s) { return static_cast<const Arm *>(a)->duplicate(s); }};
}

// The runtime heap, with every block it gives remembered: libxml2's own
// set-up runs on one of these, and a free of a block it never gave is
// counted (and the block left alone, since it belongs to some other arm).
struct TrackingArm {
    std::mutex *mutex;
    std::unordered_set<void *> *live;
    std::atomic<std::int64_t> *foreign;

    void *alloc(std::size_t n) const {
        void *p = std::malloc(n);
        std::lock_guard<std::mutex> guard(*mutex);
        if (p != nullptr) live->insert(p);
        return p;
    }
    void *resize(void *p, std::size_t n) const {
        if (p == nullptr) return alloc(n);
        std::lock_guard<std::mutex> guard(*mutex);
        if (live->erase(p) == 0) {
            ++*foreign;
            return nullptr;
        }
        void *q = std::realloc(p, n);
        live->insert(q != nullptr ? q : p);
        return q;
    }
    void release(void *p) const {
        std::lock_guard<std::mutex> guard(*mutex);
        if (live->erase(p) != 0)
            std::free(p);
        else
            ++*foreign;
    }
    char *duplicate(const char *s) const {
        std::size_t bytes = std::strlen(s) + 1;
        return copyText(alloc(bytes), s, bytes);
    }
    std::size_t liveCount() const {
        std::lock_guard<std::mutex> guard(*mutex);
        return live->size();
    }
};

TrackingArm newTrackingArm() {
    return {new std::mutex, new std::unordered_set<void *>, new std::atomic<std::int64_t>{0}};
}

// libxml2's set-up, and any thread outside a run, use setUpArm.
TrackingArm setUpArm = newTrackingArm();
ArmOps setUpOps = opsOf(&setUpArm);

thread_local const ArmOps *xmlArm = nullptr;
thread_local Tally xmlTally;

inline const ArmOps *currentXmlArm() { return xmlArm != nullptr ? xmlArm : &setUpOps; }

void xmlFreeTrampoline(void *p) {
    if (p == nullptr) return;
    const ArmOps *a = currentXmlArm();
    a->release(a->arm, p);
    ++xmlTally.frees;
}
void *xmlMallocTrampoline(std::size_t n) {
    const ArmOps *a = currentXmlArm();
    void *p = a->alloc(a->arm, n);
    xmlTally.allocations += p != nullptr;
    return p;
}
void *xmlReallocTrampoline(void *p, std::size_t n) {
    const ArmOps *a = currentXmlArm();
    void *q = a->resize(a->arm, p, n);
    xmlTally.allocations += p == nullptr && q != nullptr;
    return q;
}
char *xmlStrdupTrampoline(const char *s) {
    const ArmOps *a = currentXmlArm();
    char *p = a->duplicate(a->arm, s);
    xmlTally.allocations += p != nullptr;
    return p;
}

std::string xmlDocument;
int xmlItems = 0;


xmlDocPtr parseDocument() {
    return xmlReadMemory(xmlDocument.data(), static_cast<int>(xmlDocument.size()), "generated.xml", nullptr,
                         XML_PARSE_NONET);
}

// Parses and frees the document once, checking what was parsed.
void parseAndCheck(const char *where) {
    xmlDocPtr doc = parseDocument();
    if (doc == nullptr || countElements(xmlDocGetRootElement(doc), "item") != xmlItems)
        fail(std::string("libxml2 did not parse the document ") + where);
    xmlFreeDoc(doc);
}

// The trampolines go in once, before xmlInitParser, so that every thread's
// copy of libxml2's memory functions is theirs. libxml2 keeps what its
// set-up allocates until xmlCleanupParser (never called here), so the set-up
// and a first parse on the main thread and on another thread (whatever
// libxml2 makes lazily) run on setUpArm. Then the proof: a parse with a
// fresh tracking arm on the main thread and on a new thread, which the arm
// leaves before the thread ends, as benchmark threads do, must free only
// blocks that arm gave, all of them, and never reach setUpArm's. Only then
// is it safe to give libxml2 to the host-only arm, whose free cannot take a
// runtime-heap block.
void prepareLibxml2() {
    if (xmlMemSetup(xmlFreeTrampoline, xmlMallocTrampoline, xmlReallocTrampoline, xmlStrdupTrampoline) != 0)
        fail("xmlMemSetup refused the memory functions");
    xmlInitParser();
    // About 350 KB.
    xmlDocument = generatedCatalogue("heapfunnel benchmarks", 1 << 30, 350 * 1000, xmlItems);
    parseAndCheck("at set-up");
    std::thread([] { parseAndCheck("at set-up, on a second thread"); }).join();
    std::size_t kept = setUpArm.liveCount();

    TrackingArm proof = newTrackingArm();
    ArmOps proofOps = opsOf(&proof);
    auto parseWithProof = [&proofOps](const char *where) {
        xmlArm = &proofOps;
        parseAndCheck(where);
        xmlArm = nullptr;
    };
    parseWithProof("in the ownership check");
    std::thread(parseWithProof, "in the ownership check, on a second thread").join();
    if (proof.liveCount() != 0 || *proof.foreign != 0 || *setUpArm.foreign != 0 || setUpArm.liveCount() != kept)
        fail("libxml2 keeps or frees blocks across documents: " + std::to_string(proof.liveCount()) +
             " left of the checking arm, " + std::to_string(proof.foreign->load()) + " foreign frees in it, " +
             std::to_string(setUpArm.foreign->load()) + " outside any arm");
    benchmark::AddCustomContext("libxml2_document_bytes", std::to_string(xmlDocument.size()));
    benchmark::AddCustomContext("libxml2_setup_blocks", std::to_string(kept));
}

template <class Arm> void xmlClient(benchmark::State &state, Arm arm) {
    Pinned pin(state.thread_index());
    ArmOps ops = opsOf(&arm);
    xmlTally = {};
    xmlArm = &ops;
    bool right = true;
    for (auto _ : state) {
        xmlDocPtr doc = parseDocument();
        right = right && doc != nullptr && xmlDocGetRootElement(doc) != nullptr;
        xmlFreeDoc(doc);
    }
    xmlArm = nullptr;
    state.SetItemsProcessed(state.iterations());
    if (!right) state.SkipWithError("libxml2: a parse failed");
    // A free reaching setUpArm during the run would be a block of some arm
    // freed outside it.
    if (setUpArm.foreign->load() != 0) state.SkipWithError("libxml2: a block was freed outside its arm");
    settle(state, xmlTally, "libxml2");
}

// ---- Registration ----

template <class Arm> void registerClients(const std::string &name, Arm arm) {
    for (int threads : threadCounts()) {
        benchmark::RegisterBenchmark(("Clients/Lua/" + name).c_str(), luaClient<Arm>, arm)
            ->Threads(threads)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("Clients/Libxml2/" + name).c_str(), xmlClient<Arm>, arm)
            ->Threads(threads)
            ->UseRealTime();
    }
}

void registerAll() {
    registerClients("host_only", HostArm{});
    for (const Library &l : libraries) registerClients(l.name, LibraryArm{&l});
    registerClients("global_mutex", globalMutexArm());
    registerClients("tbb", tbbArm());
    registerClients("cuckoo", cuckooArm());
    registerClients("malloc", MallocArm{});
}

} // namespace

int main(int argc, char **argv) {
    // Never single-threaded, as a virtual machine's process (idle_thread.h).
    startIdleThread();
    // BENCH_LIBRARIES as for bench_active: "name=path," for each build.
    loadAll(BENCH_LIBRARIES);
    findCpus();
    for (const Library &l : libraries) benchmark::AddCustomContext("registry:" + l.name, l.registry);
    prepareLua();
    prepareLibxml2();
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
