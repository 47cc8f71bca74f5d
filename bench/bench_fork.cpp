// What the active library adds to every fork(): with the design registry its
// prepare handler takes every stripe lock and its parent handler releases
// them (the child releases its own copies); the scalable registry's do
// nothing. Measured directly, and beside a whole fork() + _exit +
// waitpid of the same process, with the handlers in it, for scale.
#include "fake_jni.h"
#include "idle_thread.h"
#include "registry.h"

#include <heapfunnel/dbgmalloc.h>

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The stripe locks the handlers take: none with the scalable registry, which
// has no lock and whose handlers do nothing. HEAPFUNNEL_REGISTRY chooses.
std::int32_t stripeCount() {
    return std::strcmp(heapfunnel::registryName(), "design") == 0 ? heapfunnel::registryStripeCount() : 0;
}

void activate() {
    if (dlopen(BENCH_FAST_HOST, RTLD_NOW | RTLD_LOCAL) == nullptr) {
        std::fprintf(stderr, "bench_fork: %s\n", dlerror());
        std::exit(1);
    }
    fakejni::setProperty("com.zarnel.dbgmalloc", "true");
    setInitialisationCompleteForWrappers(fakejni::env());
    // Active means a new block carries the fast host's header: the size asked for.
    void *probe = dbgMalloc(40, "bench/fork:1", 7);
    bool fromHost = *reinterpret_cast<std::size_t *>(static_cast<unsigned char *>(probe) - 16) == 40;
    dbgFree(probe);
    if (!fromHost) {
        std::fprintf(stderr, "bench_fork: the library did not activate\n");
        std::exit(1);
    }
}

// The parent's side of the handlers: one lock pair per stripe.
void BM_ForkHandlers(benchmark::State &state) {
    for (auto _ : state) {
        heapfunnel::holdRegistry();
        heapfunnel::releaseRegistry();
    }
    state.counters["stripes"] = stripeCount();
}
BENCHMARK(BM_ForkHandlers);

// A whole fork() of this small process, handlers included.
void BM_ForkExitWait(benchmark::State &state) {
    for (auto _ : state) {
        pid_t child = fork();
        if (child == 0) _exit(0);
        if (child < 0) {
            state.SkipWithError("fork failed");
            break;
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
}
BENCHMARK(BM_ForkExitWait)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // Never single-threaded, as a virtual machine's process (idle_thread.h).
    // The child of each fork has only the forking thread; the idle one stays
    // in the parent, as a virtual machine's other threads would.
    bench::startIdleThread();
    activate();
    benchmark::AddCustomContext("stripes", std::to_string(stripeCount()));
    benchmark::AddCustomContext("registry", heapfunnel::registryName());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
