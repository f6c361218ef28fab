// The PPM unit allocator's accounting, on unit indices: classes, edges, reserve release,
// splits, grows and cuts. When a request fails decides the stream's bytes after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "engines/ppm/allocator.h"

namespace {

using mox::ppm::ClassUnits;
using mox::ppm::TPPMAllocator;
using mox::ppm::UnitsClass;
using mox::ppm::UnitSize;

class PPMAllocator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.Open(1));
        a.Reset();
    }
    uint32_t Unit(uint32_t offset) const { return a.UnitOf(offset); }
    void FillGap() {
        while (a.LowEdgeUnit() != a.HighEdgeUnit()) ASSERT_NE(a.TakeContext(), 0u);
    }
    TPPMAllocator a;
};

TEST(PPMAllocatorTables, Classes) {
    const uint8_t expected[38] = {1,  2,  3,  4,  6,  8,  10, 12, 15, 18, 21, 24, 28,
                                  32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76, 80,
                                  84, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124, 128};
    for (int c = 0; c < 38; ++c) EXPECT_EQ(ClassUnits[c], expected[c]) << c;
    // The smallest class that holds n units, at n - 1.
    for (uint32_t n = 1; n <= 128; ++n) {
        uint32_t c = UnitsClass[n - 1];
        EXPECT_GE(ClassUnits[c], n);
        if (c > 0) EXPECT_LT(ClassUnits[c - 1], n);
    }
    EXPECT_EQ(UnitsClass[4], 4);    // 5 units -> 6
    EXPECT_EQ(UnitsClass[12], 8);   // 13 units -> 15
    EXPECT_EQ(UnitsClass[127], 37);
}

TEST_F(PPMAllocator, ResetOfOneMiB) {
    EXPECT_EQ(a.TotalUnits(), 52428u);
    EXPECT_EQ(a.LowEdgeUnit(), 16384u);
    EXPECT_EQ(a.HighEdgeUnit(), 52428u);
    EXPECT_EQ(a.HighEdgeUnit() - a.LowEdgeUnit(), 36044u);
    EXPECT_TRUE(a.ReserveHeld());
    // Runs come from the low edge by class, contexts from the high edge.
    EXPECT_EQ(Unit(a.Take(5)), 16384u);
    EXPECT_EQ(a.LowEdgeUnit(), 16390u);
    EXPECT_EQ(Unit(a.TakeContext()), 52427u);
    EXPECT_TRUE(a.ReserveHeld());
}

TEST_F(PPMAllocator, LowEdgeFailureReleasesReserveAndSplits) {
    FillGap();
    uint32_t b = a.Take(5);
    EXPECT_FALSE(a.ReserveHeld());
    // The highest reserve run is handed out first, split for 6 units: 120 units and then
    // 2 units are filed behind it.
    EXPECT_EQ(Unit(b), 127u * 128);
    EXPECT_EQ(Unit(a.FreeListHead(35)), 127u * 128 + 6);
    EXPECT_EQ(Unit(a.FreeListHead(1)), 127u * 128 + 126);
    EXPECT_EQ(Unit(a.FreeListHead(37)), 126u * 128);
    // A context with the edges met: class 0 is empty, so the 2-unit block is split.
    EXPECT_EQ(Unit(a.TakeContext()), 127u * 128 + 126);
    EXPECT_EQ(Unit(a.TakeContext()), 127u * 128 + 127);
    EXPECT_EQ(a.FreeListHead(0), 0u);
}

TEST_F(PPMAllocator, FullRunRequestFailsEvenAfterReserveRelease) {
    FillGap();
    EXPECT_EQ(a.Take(128), 0u);
    EXPECT_FALSE(a.ReserveHeld());
    // The released runs serve requests of the class below 128 units; once a 128-unit
    // block is free, a 128-unit request is served from the list.
    uint32_t b = a.Take(127);
    EXPECT_NE(b, 0u);
    a.Give(b, 128);
    EXPECT_EQ(a.Take(128), b);
}

TEST_F(PPMAllocator, Grow) {
    uint32_t b = a.Take(5);
    EXPECT_EQ(a.Grow(b, 5), b);  // 5 -> 6 units stays in its 6-unit block
    uint32_t c = a.Take(4);
    std::memset(a.Base() + c, 0xAB, 4 * UnitSize);
    uint32_t d = a.Grow(c, 4);  // 4 -> 5 units moves to a 6-unit block
    EXPECT_NE(d, c);
    for (uint32_t i = 0; i < 4 * UnitSize; ++i) ASSERT_EQ(a.Base()[d + i], 0xAB);
    EXPECT_EQ(a.FreeListHead(3), c);
}

TEST_F(PPMAllocator, GrowFailureKeepsTheBlock) {
    uint32_t b = a.Take(4);
    FillGap();
    // Use up every free run of the released reserve, then growing cannot be served.
    while (a.Take(128 - 1) != 0) {
    }
    while (a.Take(1) != 0) {
    }
    EXPECT_EQ(a.Grow(b, 4), 0u);
    EXPECT_EQ(a.FreeListHead(3), 0u);
}

TEST_F(PPMAllocator, Cut) {
    uint32_t b = a.Take(6);
    EXPECT_EQ(a.Cut(b, 6, 5), b);  // same class

    // Without a free 2-unit block the run is split in place: 124 and 2 units are filed.
    uint32_t big = a.Take(128);
    EXPECT_EQ(a.Cut(big, 128, 2), big);
    EXPECT_EQ(Unit(a.FreeListHead(36)), Unit(big) + 2);
    EXPECT_EQ(Unit(a.FreeListHead(1)), Unit(big) + 126);

    // With one, the data moves there and the whole run is freed.
    uint32_t two = a.Take(2);  // pops the 2-unit block just filed
    a.Give(two, 2);
    uint32_t other = a.Take(128);
    std::memset(a.Base() + other, 0x5C, 2 * UnitSize);
    uint32_t moved = a.Cut(other, 128, 2);
    EXPECT_EQ(moved, two);
    for (uint32_t i = 0; i < 2 * UnitSize; ++i) ASSERT_EQ(a.Base()[moved + i], 0x5C);
    EXPECT_EQ(a.FreeListHead(37), other);
}

TEST(PPMAllocatorOpen, Sizes) {
    TPPMAllocator a;
    EXPECT_FALSE(a.Open(0));
    EXPECT_FALSE(a.Open(257));
    ASSERT_TRUE(a.Open(256));
    EXPECT_EQ(a.TotalUnits(), uint32_t((uint64_t(256) << 20) / 20));
}

}  // namespace
