// Writes what the host sees of the registry for one fixed sequence of
// record, ask and forget over addresses that collide in every way the table
// allows, and what each step answered. Built once per bucket table size;
// check_call_log.cmake runs both builds and requires identical output, since
// the table size must change nothing the host or a caller can observe.
//   registry_call_log PROCESSORS OUTPUT
#include "host_entry_points.h"
#include "registry.h"
#include "registry_choice.h"
#include "test_host_client.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace heapfunnel;

namespace {

std::uint64_t nextRandom(std::uint64_t &s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

void writeCall(std::FILE *out, const TestHostCall &c) {
    std::fprintf(out, "host op=%d count=%zu size=%zu site=%s category=%d refused=%d\n", c.op, c.count, c.size,
                 c.callsite, static_cast<int>(c.category), c.result == nullptr);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: registry_call_log PROCESSORS OUTPUT\n");
        return 2;
    }
    std::FILE *out = std::fopen(argv[2], "w");
    if (out == nullptr) return 2;
    TestHostClient host = loadTestHost();
    host.setProcessorCount(std::atoi(argv[1]));
    bindHostEntryPoints();
    host.reset();
    if (!setUpRegistryUnderTest()) return 1;
    std::fprintf(out, "stripes %d\n", static_cast<int>(registryStripeCount()));
    std::size_t logged = 0;
    for (TestHostCall c; host.callAt(logged, &c); ++logged) writeCall(out, c);

    // Addresses: bits 3 to 12 from a few values, so that they share stripes
    // and 1024-table buckets; bits 13 up from a few more, which share or
    // split buckets of a larger table; bits 0 to 2 vary too.
    std::vector<std::uintptr_t> addresses;
    std::uint64_t seed = 0x2545F4914F6CDD1Dull;
    for (int i = 0; i < 3000; ++i) {
        std::uintptr_t low = nextRandom(seed) % 160 * 8 + nextRandom(seed) % 8;
        std::uintptr_t high = nextRandom(seed) % 300;
        addresses.push_back(high << 13 | low);
    }
    std::vector<std::uintptr_t> live;
    for (int step = 0; step < 40000; ++step) {
        std::uint64_t r = nextRandom(seed);
        std::uintptr_t a = addresses[r % addresses.size()];
        int op = static_cast<int>(r >> 32) % 10;
        if (step % 997 == 0) host.refuseNext(1); // a node block refused now and then
        if (step > 20000 && op < 6 && !live.empty()) {
            // Second half: mostly forgets of live entries, so pools refill and drain.
            std::size_t i = (r >> 40) % live.size();
            a = live[i];
            live[i] = live.back();
            live.pop_back();
            std::fprintf(out, "forget %d\n", forgetAllocation(reinterpret_cast<void *>(a)));
        } else if (op < 5) {
            bool ok = recordAllocation(reinterpret_cast<void *>(a));
            if (ok) live.push_back(a);
            std::fprintf(out, "record %d\n", ok);
        } else if (op < 8) {
            std::fprintf(out, "ask %d\n", isRecordedAllocation(reinterpret_cast<void *>(a)));
        } else {
            bool had = forgetAllocation(reinterpret_cast<void *>(a));
            if (had)
                for (std::size_t i = 0; i < live.size(); ++i)
                    if (live[i] == a) {
                        live[i] = live.back();
                        live.pop_back();
                        break;
                    }
            std::fprintf(out, "forget-any %d\n", had);
        }
        std::fprintf(out, "stripe %u\n", stripeIndexOf(bucketIndexOf(a)));
        for (TestHostCall c; host.callAt(logged, &c); ++logged) writeCall(out, c);
    }
    return std::fclose(out) == 0 ? 0 : 2;
}
