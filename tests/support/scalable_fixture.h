// What the scalable registry's tests share: synthetic addresses, and a
// fixture that binds the test host and sets the registry up with nothing in
// it, so that every case starts from an empty map.
#pragma once

#include "host_entry_points.h"
#include "registry.h"
#include "registry_choice.h"
#include "scalable_layout.h"
#include "test_host_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace heapfunnel;
using scalable::arenaPageOffset;
using scalable::pageBytes;
using scalable::zoneSpan;

constexpr const char *blockSite = "tests/test_registry_scalable.cpp";
constexpr std::int32_t blockCategory = 5;

void *at(std::uintptr_t address) { return reinterpret_cast<void *>(address); }

// Synthetic addresses far from the arena and from each other's regions: the
// start of a 1 GiB region at 64 bits, of the upper half at 32.
constexpr std::uintptr_t synthetic = sizeof(void *) == 8 ? std::uintptr_t{1} << 44 : std::uintptr_t{0x80000000u};

std::uintptr_t granuleAt(std::uintptr_t zone, unsigned page, unsigned granule) {
    return synthetic + zone * zoneSpan + page * pageBytes + 8 * std::uintptr_t{granule};
}

class ScalableRegistry : public ::testing::Test {
protected:
    TestHostClient host;
    std::uintptr_t arena = 0;

    void SetUp() override {
        host = loadTestHost();
        bindHostEntryPoints();
        ASSERT_TRUE(hostAllocatorComplete());
        host.reset();
        ASSERT_TRUE(setUpRegistryUnderTest());
        ASSERT_EQ(host.callCount(), 0u) << "set-up asks the host for nothing";
        ASSERT_EQ(registrySlabCount() + registryRegionCount() + registryZonesLinked() + registryBitmapCount(), 0u);
        arena = host.arenaBase();
    }

    // Arena address of granule `granule` of page `page` (see arenaPageOffset).
    std::uintptr_t arenaAddress(unsigned page, unsigned granule = 0) const {
        return arena + arenaPageOffset(arena, page) + 8 * std::size_t{granule};
    }

    // A host block of `size` bytes placed at that address.
    void *hostBlock(unsigned page, unsigned granule = 0, std::size_t size = 8) {
        std::uintptr_t a = arenaAddress(page, granule);
        host.placeNext(a - arena);
        void *p = hostEntryPoints.rawAllocate(size, blockSite, blockCategory);
        EXPECT_EQ(p, at(a)) << "the host did not place the block";
        return p;
    }

    std::vector<TestHostCall> requestsSince(std::size_t from) const {
        std::vector<TestHostCall> all = host.calls(), out;
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].category == bookkeepingCategory) out.push_back(all[i]);
        return out;
    }

    std::int64_t bookkeepingBytes() const { return host.category(bookkeepingCategory).liveBytes; }

    // Uses up the slab (scalable::exhaustSlab) with synthetic pages of their
    // own, after a first record has taken it.
    std::uintptr_t exhaustSlab() {
        if (registrySlabCount() == 0) {
            EXPECT_TRUE(recordAllocation(at(exhaustBase)));
            EXPECT_TRUE(forgetAllocation(at(exhaustBase)));
        }
        return scalable::exhaustSlab(host, exhaustBase);
    }
    std::uintptr_t exhaustBase = synthetic + (std::uintptr_t{64} << 20);
};

} // namespace
