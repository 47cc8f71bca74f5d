// What the active library adds to every fork(): its prepare handler takes
// every stripe lock and its parent handler releases them (the child releases
// its own copies). Measured directly, and beside a whole fork() + _exit +
// waitpid of the same process, with the handlers in it, for scale.
#include "fake_jni.h"
#include "registry.h"

#include <heapfunnel/dbgmalloc.h>

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void activate() {
    if (dlopen(BENCH_FAST_HOST, RTLD_NOW | RTLD_LOCAL) == nullptr) {
        std::fprintf(stderr, "bench_fork: %s\n", dlerror());
        std::exit(1);
    }
    fakejni::setProperty("com.zarnel.dbgmalloc", "true");
    setInitialisationCompleteForWrappers(fakejni::env());
    if (heapfunnel::registryStripeCount() == 0) {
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
    state.counters["stripes"] = heapfunnel::registryStripeCount();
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
    activate();
    benchmark::AddCustomContext("stripes", std::to_string(heapfunnel::registryStripeCount()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
