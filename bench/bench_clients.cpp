// Real native clients on the arms of arms.h, all over the same fast host:
// - Lua 5.4: one interpreter per thread, made by lua_newstate with a
//   lua_Alloc over the arm (a new block from the arm's malloc, a free to its
//   free, anything else to its realloc). An item is one run of a precompiled
//   chunk that builds 2,000 small tables of strings, joins them with
//   table.concat and drops them, with the collector left to itself.
// - libxml2: its memory functions (xmlMemSetup) dispatch to the arm of the
//   calling thread. An item is one parse of a generated document of about
//   350 KB with xmlReadMemory, freed with xmlFreeDoc.
// Every arm must get back exactly the blocks it gave: each thread counts what
// it hands out and takes back, and a run whose counts differ is an error.
//
// Besides arms.h's, the ceiling arm ("ceiling"): a build of the library that
// records nothing and hands every block freed or resized while active to the
// host (hf_bench_ceiling, bench/CMakeLists.txt), the bound any registry could
// reach. It is right here because every block a client frees on an arm was
// made on that arm while the build was active: a Lua state is made and
// closed on its arm, and prepareLibxml2 proves that libxml2 frees only the
// blocks of the arm it runs on. It is loaded only when its arm may run;
// BENCH_CEILING names another file for it, and empty leaves it out.
//
// And the counting arm ("counting"), only when --arms names it: the
// scalable registry built with HEAPFUNNEL_BENCH_COUNT_PATHS
// (hf_bench_counting), which counts the way each record, forget and realloc
// takes (heapfunnel/scalable/path_counts.h). Each of its runs carries what
// it counted in the JSON ("paths", the counts after the run less those
// before; scripts/bench_paths.py reads them). Its counters slow every
// operation, so its rates mean nothing; BENCH_COUNTING names another file.
//
// The JSON's context says which runtime heap the process ran on (the fast
// host's blocks are that heap's): the file its malloc comes from, set by
// LD_PRELOAD for another allocator (scripts/bench.sh, BENCH_CLIENTS_HOSTS),
// and the arenas it had at the end.
//
// The arms run in turns, in rounds: in each round, for each client and
// thread count, every arm runs once for a fixed time, in an order rotated by
// one arm each round, so that an arm and the host alone it is divided by
// run seconds apart and no arm always runs first. A run starts its threads,
// each pinned to a CPU of its own (by index, over the CPUs the process may
// use), sets its client up, starts them together, and stops them after the
// time; its rate is the items all threads finished over the time from the
// start to the end of the last item.
//
//   bench_clients [--rounds=R] [--seconds=T] [--threads=1,8,...]
//                 [--clients=Lua,Libxml2] [--arms=host_only,scalable,...]
//                 [--items=N] [--unpinned] [--out=FILE]
// Defaults: 15 rounds of 0.25 s runs; 1, 2, 4, 8 threads and one per CPU;
// both clients; every arm. --rounds=0 runs the set-up and its checks alone. --out writes every run as JSON
// (scripts/bench_report.py); errors go to stderr and the JSON too. --items
// runs each thread for N items instead of for a time, for counting
// instructions (scripts/bench-client-instructions.sh). --unpinned leaves
// the threads where the OS puts them, for runs that only count.
#include "arms.h"
#include "catalogue_xml.h"
#include "idle_thread.h"

#include <malloc.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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

// ---- Runs ----

using Clock = std::chrono::steady_clock;

// Items each thread runs when --items is given (then the run is not timed
// but counted: scripts/bench-client-instructions.sh), else 0.
std::int64_t fixedItems = 0;

// False with --unpinned.
bool pinThreads = true;

// Every thread of a run waits here once its client is set up.
struct Start {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    void arrive() {
        ready.fetch_add(1, std::memory_order_acq_rel);
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    // Once `done` items are finished: at the timer, or at --items.
    bool stopped(std::int64_t done) const {
        return fixedItems > 0 ? done >= fixedItems : stop.load(std::memory_order_relaxed);
    }
};

struct ThreadOutcome {
    std::int64_t items = 0;
    Clock::time_point end;
    Tally tally;
    bool right = true;
};

struct RunResult {
    std::int64_t items = 0;
    double seconds = 0;
    double blocksPerItem = 0;
    std::string error; // empty for a right run
};

// Runs `body(start, outcome)` on `threads` pinned threads for `seconds`.
template <class Body> RunResult timedRun(int threads, double seconds, const char *client, Body body) {
    Start start;
    std::vector<ThreadOutcome> outcomes(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            if (!pinThreads) return body(start, outcomes[static_cast<std::size_t>(t)]);
            Pinned pin(t);
            body(start, outcomes[static_cast<std::size_t>(t)]);
        });
    while (start.ready.load(std::memory_order_acquire) < threads) std::this_thread::yield();
    Clock::time_point begin = Clock::now();
    start.go.store(true, std::memory_order_release);
    if (fixedItems == 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    start.stop.store(true, std::memory_order_relaxed);
    for (std::thread &t : pool) t.join();
    RunResult r;
    Tally total;
    Clock::time_point end = begin;
    bool right = true;
    for (const ThreadOutcome &o : outcomes) {
        r.items += o.items;
        total.allocations += o.tally.allocations;
        total.frees += o.tally.frees;
        end = std::max(end, o.end);
        right = right && o.right;
    }
    r.seconds = std::chrono::duration<double>(end - begin).count();
    r.blocksPerItem = r.items > 0 ? static_cast<double>(total.allocations) / static_cast<double>(r.items) : 0;
    if (!right) r.error = std::string(client) + ": a client could not be set up or an item went wrong";
    if (total.allocations != total.frees)
        r.error = std::string(client) + ": the arm handed out " + std::to_string(total.allocations) +
                  " blocks and took back " + std::to_string(total.frees);
    return r;
}

// The state is made, used and closed on its thread. Out of line, as is
// xmlThread, so that a profiler can name what one thread of a run does.
template <class Arm> __attribute__((noinline)) void luaThread(const Arm &arm, Start &start, ThreadOutcome &o) {
    LuaContext<Arm> c{arm, {}};
    lua_State *L = newLuaState(c);
    o.right = L != nullptr;
    start.arrive();
    do {
        if (o.right) o.right = runChunk(L);
        ++o.items;
    } while (o.right && !start.stopped(o.items));
    o.end = Clock::now();
    if (L != nullptr) lua_close(L);
    o.tally = c.tally;
}

template <class Arm> RunResult luaRun(const Arm &arm, int threads, double seconds) {
    return timedRun(threads, seconds, "Lua", [&arm](Start &s, ThreadOutcome &o) { luaThread(arm, s, o); });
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
std::size_t setUpBlocks = 0; // blocks libxml2's set-up keeps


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
// leaves before the thread ends, as the threads of a run do, must free only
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
    setUpBlocks = kept;
}

template <class Arm> __attribute__((noinline)) void xmlThread(const Arm &arm, Start &start, ThreadOutcome &o) {
    ArmOps ops = opsOf(&arm);
    xmlTally = {};
    xmlArm = &ops;
    start.arrive();
    do {
        xmlDocPtr doc = parseDocument();
        o.right = o.right && doc != nullptr && xmlDocGetRootElement(doc) != nullptr;
        xmlFreeDoc(doc);
        ++o.items;
    } while (o.right && !start.stopped(o.items));
    o.end = Clock::now();
    xmlArm = nullptr;
    o.tally = xmlTally;
}

template <class Arm> RunResult xmlRun(const Arm &arm, int threads, double seconds) {
    RunResult r =
        timedRun(threads, seconds, "libxml2", [&arm](Start &s, ThreadOutcome &o) { xmlThread(arm, s, o); });
    // A free reaching setUpArm during the run would be a block of some arm
    // freed outside it.
    if (setUpArm.foreign->load() != 0) r.error = "libxml2: a block was freed outside its arm";
    return r;
}

// ---- Rounds ----

struct ArmEntry {
    std::string name;
    std::function<RunResult(const std::string &client, int threads, double seconds)> run;
    const Library *library = nullptr; // the build behind a library's arm
};

template <class Arm> ArmEntry armEntry(const std::string &name, Arm arm, const Library *library = nullptr) {
    return {name,
            [arm](const std::string &client, int threads, double seconds) {
                return client == "Lua" ? luaRun(arm, threads, seconds) : xmlRun(arm, threads, seconds);
            },
            library};
}

constexpr const char *ceilingName = "ceiling";
constexpr const char *countingName = "counting";

// The JSON names of the counting build's ways, in heapfunnel/scalable/
// path_counts.h's order.
constexpr const char *pathNames[] = {"own_record",    "own_forget",     "own_realloc",    "others_record",
                                     "others_forget", "others_realloc", "claimed_runs",   "general_record",
                                     "general_forget", "general_realloc"};
constexpr std::int32_t pathNameCount = static_cast<std::int32_t>(std::size(pathNames));

// The build's counts of each way now; empty for a build that does not count.
std::vector<std::uint64_t> pathCountsOf(const Library *l) {
    if (l == nullptr || l->pathCounts == nullptr) return {};
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(pathNameCount));
    std::int32_t n = l->pathCounts(counts.data(), pathNameCount);
    if (n == 0) return {};
    if (n != pathNameCount)
        fail(l->name + " counts " + std::to_string(n) + " ways, bench_clients knows " + std::to_string(pathNameCount));
    return counts;
}

// What a run counted: `after` less `before`, as a JSON object.
std::string pathsJson(const std::vector<std::uint64_t> &before, const std::vector<std::uint64_t> &after) {
    std::string json = "{";
    for (std::size_t i = 0; i < after.size(); ++i)
        json += std::string(i ? ", " : "") + "\"" + pathNames[i] + "\": " + std::to_string(after[i] - before[i]);
    return json + "}";
}

std::vector<ArmEntry> allArms() {
    std::vector<ArmEntry> arms;
    arms.push_back(armEntry("host_only", HostArm{}));
    // The ceiling next to the host alone, the other bound it is read against.
    for (const Library &l : libraries)
        if (l.name == ceilingName) arms.push_back(armEntry(l.name, LibraryArm{&l}, &l));
    for (const Library &l : libraries)
        if (l.name != ceilingName) arms.push_back(armEntry(l.name, LibraryArm{&l}, &l));
    arms.push_back(armEntry("global_mutex", globalMutexArm()));
    arms.push_back(armEntry("tbb", tbbArm()));
    arms.push_back(armEntry("cuckoo", cuckooArm()));
    arms.push_back(armEntry("malloc", MallocArm{}));
    return arms;
}

std::string jsonText(const std::string &text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out += '\\';
        if (static_cast<unsigned char>(ch) >= 0x20) out += ch;
    }
    return out + "\"";
}

// The runtime heap: the file whose malloc the process binds first, which is
// also what the fast host binds (a preloaded allocator leads the global
// scope every object is linked against), with its arena count as it stands
// (glibc makes arenas as threads contend, up to MALLOC_ARENA_MAX).
// jemalloc answers through mallctl, and proves the fast host's blocks are
// its own by the bytes it counts for this thread across one; glibc's
// malloc_info lists one heap per arena.
std::string runtimeHeapJson() {
    std::string json = "{\"malloc\": ";
    Dl_info info{};
    void *m = dlsym(RTLD_DEFAULT, "malloc");
    json += m != nullptr && dladdr(m, &info) != 0 && info.dli_fname ? jsonText(info.dli_fname) : "null";
    long arenas = -1;
    const char *hostThrough = "null";
    using Mallctl = int (*)(const char *, void *, std::size_t *, void *, std::size_t);
    if (auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"))) {
        // The arenas threads are given; arenas.narenas also counts the one
        // kept for blocks past opt.oversize_threshold (8 MiB).
        unsigned n = 0;
        std::size_t bytes = sizeof n;
        if (mallctl("opt.narenas", &n, &bytes, nullptr, 0) == 0) arenas = n;
        std::uint64_t before = 0, after = 0;
        bytes = sizeof before;
        if (mallctl("thread.allocated", &before, &bytes, nullptr, 0) == 0) {
            void *block = host.allocate(4096, callsite, category);
            mallctl("thread.allocated", &after, &bytes, nullptr, 0);
            host.release(block);
            hostThrough = after - before >= 4096 ? "true" : "false";
        }
    } else {
        char *text = nullptr;
        std::size_t size = 0;
        if (std::FILE *f = open_memstream(&text, &size)) {
            bool listed = malloc_info(0, f) == 0;
            std::fclose(f);
            if (listed) {
                arenas = 0;
                for (const char *at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++arenas;
            }
            std::free(text);
        }
    }
    json += ", \"arenas\": " + (arenas >= 0 ? std::to_string(arenas) : std::string("null"));
    json += ", \"host_blocks_from_it\": " + std::string(hostThrough);
    for (const char *name : {"MALLOC_CONF", "MALLOC_ARENA_MAX", "LD_PRELOAD"}) {
        const char *value = std::getenv(name);
        json += std::string(", ") + jsonText(name) + ": " + (value != nullptr ? jsonText(value) : "null");
    }
    return json + "}";
}

std::vector<std::string> split(const std::string &list) {
    std::vector<std::string> items;
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) items.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return items;
}

} // namespace

int main(int argc, char **argv) {
    // Never single-threaded, as a virtual machine's process (idle_thread.h).
    startIdleThread();
    // BENCH_LIBRARIES as for bench_active: "name=path," for each build.
    loadAll(BENCH_LIBRARIES);
    findCpus();
    int rounds = 15;
    double seconds = 0.25;
    std::vector<int> threads = threadCounts();
    std::vector<std::string> clients{"Lua", "Libxml2"}, armNames;
    std::string outPath;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&a](const char *name) -> const char * {
            std::size_t n = std::strlen(name);
            return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char *v = value("--rounds=")) {
            rounds = std::atoi(v);
        } else if (const char *v = value("--seconds=")) {
            seconds = std::atof(v);
        } else if (const char *v = value("--threads=")) {
            threads.clear();
            for (const std::string &t : split(v)) threads.push_back(std::atoi(t.c_str()));
        } else if (const char *v = value("--clients=")) {
            clients = split(v);
        } else if (const char *v = value("--arms=")) {
            armNames = split(v);
        } else if (const char *v = value("--out=")) {
            outPath = v;
        } else if (a == "--unpinned") {
            pinThreads = false;
        } else if (const char *v = value("--items=")) {
            fixedItems = std::atoll(v);
            if (fixedItems < 1) fail("--items must be 1 or more");
        } else {
            fail("unknown argument " + a + " (--rounds, --seconds, --threads, --clients, --arms, --items, --unpinned, "
                 "--out)");
        }
    }
    // No rounds: the set-up and its checks alone.
    if (rounds < 0 || !(seconds > 0)) fail("--rounds must be 0 or more and --seconds more than 0");
    for (const std::string &c : clients)
        if (c != "Lua" && c != "Libxml2") fail("--clients: Lua and Libxml2, not " + c);
    for (int t : threads)
        if (t < 1) fail("--threads: counts of at least 1");
    if (armNames.empty() || std::find(armNames.begin(), armNames.end(), ceilingName) != armNames.end()) {
        const char *ceiling = std::getenv("BENCH_CEILING") ? std::getenv("BENCH_CEILING") : BENCH_CEILING;
        if (*ceiling != '\0') loadLibrary(ceilingName, ceiling);
    }
    if (std::find(armNames.begin(), armNames.end(), countingName) != armNames.end()) {
        const char *counting = std::getenv("BENCH_COUNTING") ? std::getenv("BENCH_COUNTING") : BENCH_COUNTING;
        loadLibrary(countingName, counting, "scalable");
        if (pathCountsOf(&libraries.back()).empty()) fail(std::string(counting) + " counts no ways");
    }
    std::vector<ArmEntry> arms = allArms();
    if (!armNames.empty()) {
        std::vector<ArmEntry> chosen;
        for (const std::string &n : armNames) {
            auto it = std::find_if(arms.begin(), arms.end(), [&n](const ArmEntry &e) { return e.name == n; });
            if (it == arms.end()) fail("--arms: no arm named " + n);
            chosen.push_back(*it);
        }
        arms = chosen;
    }
    prepareLua();
    prepareLibxml2();

    std::string runs, errors;
    int errorCount = 0;
    Clock::time_point began = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (const std::string &client : clients)
            for (int t : threads)
                for (std::size_t k = 0; k < arms.size(); ++k) {
                    std::size_t position = k;
                    const ArmEntry &arm = arms[(k + static_cast<std::size_t>(round)) % arms.size()];
                    std::vector<std::uint64_t> before = pathCountsOf(arm.library);
                    RunResult r = arm.run(client, t, seconds);
                    std::vector<std::uint64_t> after = pathCountsOf(arm.library);
                    char line[512];
                    std::snprintf(line, sizeof line,
                                  "%s{\"client\": \"%s\", \"arm\": \"%s\", \"threads\": %d, \"round\": %d, "
                                  "\"position\": %zu, \"items\": %lld, \"seconds\": %.6f, \"rate\": %.6g, "
                                  "\"blocks_per_item\": %.3f, \"error\": %s",
                                  runs.empty() ? "\n  " : ",\n  ", client.c_str(), arm.name.c_str(), t, round,
                                  position, static_cast<long long>(r.items), r.seconds,
                                  r.seconds > 0 ? static_cast<double>(r.items) / r.seconds : 0.0,
                                  r.blocksPerItem, r.error.empty() ? "null" : jsonText(r.error).c_str());
                    runs += line;
                    if (!after.empty()) runs += ", \"paths\": " + pathsJson(before, after);
                    runs += "}";
                    if (!r.error.empty()) {
                        std::string where = client + "/" + arm.name + "/threads:" + std::to_string(t) +
                                            ", round " + std::to_string(round) + ": " + r.error;
                        std::fprintf(stderr, "bench_clients: ERROR %s\n", where.c_str());
                        errors += (errorCount++ ? ", " : "") + jsonText(where);
                    }
                }
        std::fprintf(stderr, "bench_clients: round %d of %d done, %.0f s\n", round + 1, rounds,
                     std::chrono::duration<double>(Clock::now() - began).count());
    }

    std::string context = "{\"rounds\": " + std::to_string(rounds) + ", \"seconds\": " + std::to_string(seconds) +
                          ", \"cpus\": [";
    for (std::size_t i = 0; i < cpus.size(); ++i) context += (i ? ", " : "") + std::to_string(cpus[i]);
    context += "], \"libxml2_document_bytes\": " + std::to_string(xmlDocument.size()) +
               ", \"libxml2_setup_blocks\": " + std::to_string(setUpBlocks) + ", \"registries\": {";
    for (std::size_t i = 0; i < libraries.size(); ++i)
        context += (i ? ", " : "") + jsonText(libraries[i].name) + ": " + jsonText(libraries[i].registry);
    context += "}, \"arms\": [";
    for (std::size_t i = 0; i < arms.size(); ++i) context += (i ? ", " : "") + jsonText(arms[i].name);
    context += "], \"runtime_heap\": " + runtimeHeapJson() + "}";
    std::string json = "{\"context\": " + context + ",\n \"errors\": [" + errors + "],\n \"runs\": [" + runs + "\n]}\n";
    if (!outPath.empty()) {
        std::FILE *f = std::fopen(outPath.c_str(), "w");
        if (f == nullptr || std::fputs(json.c_str(), f) < 0 || std::fclose(f) != 0) fail("cannot write " + outPath);
    } else {
        std::fputs(json.c_str(), stdout);
    }
    std::fprintf(stderr, "bench_clients: %d runs, %d with an error\n",
                 rounds * static_cast<int>(clients.size() * threads.size() * arms.size()), errorCount);
    return 0;
}
