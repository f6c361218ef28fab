// The PPM range coder on its own: random interval sequences come back exactly, the
// decoder consumes exactly what the encoder wrote, and nothing reads past the input.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engines/ppm/range_coder.h"

namespace {

using mox::ppm::TPPMFault;
using mox::ppm::TPPMRangeDecoder;
using mox::ppm::TPPMRangeEncoder;

struct Interval {
    uint32_t lo, hi, total;  // total 0 marks the shift-by-14 variant
};

std::vector<Interval> RandomIntervals(uint32_t seed, size_t count) {
    std::mt19937 rng(seed);
    std::vector<Interval> r;
    for (size_t i = 0; i < count; ++i) {
        bool shift = rng() % 3 == 0;
        // Mostly small totals, some up to the 2^15 limit, and many skewed intervals, so
        // that forced settlements happen.
        uint32_t total = shift ? 1u << 14 : 1 + rng() % (rng() % 4 == 0 ? 32768 : 300);
        uint32_t lo = rng() % total;
        uint32_t hi = lo + 1 + (rng() % 2 ? 0 : rng() % (total - lo));
        r.push_back({lo, hi, shift ? 0u : total});
    }
    return r;
}

std::vector<uint8_t> EncodeAll(const std::vector<Interval>& intervals) {
    TPPMRangeEncoder rc(16, 0);
    for (const Interval& v : intervals) {
        if (v.total == 0)
            rc.EncodeShift14(v.lo, v.hi);
        else
            rc.Encode(v.lo, v.hi, v.total);
        rc.Normalize();
        // After normalisation the range is wide enough for any total up to 2^15.
        if (rc.Range < mox::ppm::CoderBottom) ADD_FAILURE() << "range " << rc.Range;
    }
    rc.Flush();
    return std::vector<uint8_t>(rc.Data(), rc.Data() + rc.Size());
}

TEST(PPMRangeCoder, RandomIntervalsDecodeExactly) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        auto intervals = RandomIntervals(seed, 20000);
        auto bytes = EncodeAll(intervals);
        // An exact-size copy: the sanitizers catch any read past the end.
        std::vector<uint8_t> exact(bytes);
        TPPMRangeDecoder rd(exact.data(), exact.size(), 0);
        for (const Interval& v : intervals) {
            uint32_t count = v.total == 0 ? rd.GetCountShift14() : rd.GetCount(v.total);
            ASSERT_GE(count, v.lo);
            ASSERT_LT(count, v.hi);
            rd.Remove(v.lo, v.hi);
            rd.Normalize();
        }
        // The decoder reads no flush: its start bytes and normalisation reads add up to
        // the coded length minus nothing.
        EXPECT_EQ(rd.Position(), exact.size());
    }
}

TEST(PPMRangeCoder, EmptySequenceIsTheFlushAlone) {
    TPPMRangeEncoder rc(1, 4);
    rc.Flush();
    ASSERT_EQ(rc.Size(), 8u);
    for (size_t i = 4; i < 8; ++i) EXPECT_EQ(rc.Data()[i], 0x00);
}

TEST(PPMRangeCoder, ForcedSettlement) {
    // Low just below a top-byte boundary with a range below 2^15: the range is cut to
    // end at the next multiple of 2^15, the settled byte goes out and the range is wide.
    TPPMRangeEncoder rc(1, 0);
    rc.Low = 0x12FFFF00u;
    rc.Range = 0x4000u;
    rc.Normalize();
    ASSERT_EQ(rc.Size(), 1u);
    EXPECT_EQ(rc.Data()[0], 0x12);
    EXPECT_EQ(rc.Low, 0xFFFF0000u);
    EXPECT_EQ(rc.Range, 0x10000u);
}

TEST(PPMRangeCoder, TruncatedInputReadsAllOnes) {
    const uint8_t two[2] = {0x12, 0x34};
    TPPMRangeDecoder rd(two, sizeof two, 0);
    EXPECT_EQ(rd.Code, 0xFFFFFFFFu);
    EXPECT_EQ(rd.Position(), 2u);
    const uint8_t four[4] = {0x12, 0x34, 0x56, 0x78};
    TPPMRangeDecoder full(four, sizeof four, 0);
    EXPECT_EQ(full.Code, 0x12345678u);
}

TEST(PPMRangeCoder, TotalAboveRangeFailsCleanly) {
    TPPMRangeEncoder rc(1, 0);
    rc.Range = 1000;
    EXPECT_THROW(rc.Encode(0, 1, 1001), TPPMFault);
    EXPECT_THROW(rc.Encode(0, 1, 0), TPPMFault);
    rc.Range = 1000;
    EXPECT_THROW(rc.Encode(5, 5, 10), TPPMFault);  // an empty interval would never settle

    const uint8_t bytes[4] = {};
    TPPMRangeDecoder rd(bytes, 4, 0);
    rd.Range = 1000;
    EXPECT_THROW(rd.GetCount(1001), TPPMFault);
    EXPECT_THROW(rd.GetCount(0), TPPMFault);
}

TEST(PPMRangeCoder, OutputGrowsPastTheFirstGuess) {
    auto intervals = RandomIntervals(99, 5000);
    auto bytes = EncodeAll(intervals);  // starts with 16 bytes of room
    EXPECT_GT(bytes.size(), 1000u);
}

}  // namespace
