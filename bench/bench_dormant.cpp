// Benchmark 1: the dormant library against the runtime heap it forwards to.
// Its own process, because activation is one-way and this one never
// activates. Each size runs both arms next to each other.
#include "idle_thread.h"

#include <heapfunnel/dbgmalloc.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void RuntimeHeap(benchmark::State &state) {
    auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void *p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void Dormant(benchmark::State &state) {
    auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void *p = dbgMalloc(size, "bench/dormant:1", 3);
        benchmark::DoNotOptimize(p);
        dbgFree(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark *b) {
    for (long size = 16; size <= 4096; size *= 2) b->Arg(size);
}

BENCHMARK(RuntimeHeap)->Apply(sizes);
BENCHMARK(Dormant)->Apply(sizes);

} // namespace

int main(int argc, char **argv) {
    // Never single-threaded, as a virtual machine's process: otherwise glibc
    // skips the arena lock's atomics for the sizes that miss its cache
    // (idle_thread.h).
    bench::startIdleThread();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
