// The block index: its capacity policy (observable through its public fields), spare-element
// reuse and FindPosition.
#include <gtest/gtest.h>

#include "mox/streams.h"

using namespace mox;

namespace {

// Fills the four record fields with consecutive values from the seed: Record(77) gives packedSize
// 77, trueSize 78, Crc32 79 and nextHeaderNo 80, so each field can be checked on its own.
TMOXHeader Record(uint32_t seed) { return TMOXHeader{seed, seed + 1, seed + 2, seed + 3}; }

}  // namespace

TEST(HeadersArray, StartsEmptyWithTheStepsOfItsPolicy) {
    TMOXHeadersArray a;
    EXPECT_EQ(a.AllocBy, 100);
    EXPECT_EQ(a.DeAllocBy, 100);
    EXPECT_EQ(a.MaxAllocBy, 10000);
    EXPECT_EQ(a.AllocItemCount, 0);
    EXPECT_EQ(a.ItemCount, 0);
    EXPECT_TRUE(a.Items.empty());
    EXPECT_TRUE(a.Positions.empty());
}

// The step doubles before it is used. AllocBy 100 becomes 200 and covers size 1; size 201 exceeds
// 200, so the step becomes 400 and capacity 600. After 6400 the doubled step of 12800 is held at
// MaxAllocBy, so 12600 + 10000 = 22600.
TEST(HeadersArray, GrowthDoublesTheStepBeforeUsingItUpToTheCap) {
    struct Step {
        int32_t newSize, alloc, allocBy;
    };
    // 1 -> 200 (step 200), 201 -> 600 (step 400), 601 -> 1400 (step 800), then 1600, 3200,
    // 6400 and the cap of 10,000.
    const Step steps[] = {{1, 200, 200},      {201, 600, 400},     {601, 1400, 800},
                          {1401, 3000, 1600}, {3001, 6200, 3200},  {6201, 12600, 6400},
                          {12601, 22600, 10000}, {22601, 32600, 10000}};
    TMOXHeadersArray a;
    for (const Step& s : steps) {
        a.SetSize(s.newSize);
        EXPECT_EQ(a.ItemCount, s.newSize);
        EXPECT_EQ(a.AllocItemCount, s.alloc) << s.newSize;
        EXPECT_EQ(a.AllocBy, s.allocBy) << s.newSize;
        EXPECT_EQ(a.Items.size(), size_t(s.alloc));
        EXPECT_EQ(a.Positions.size(), size_t(s.alloc));
    }
}

// From empty the step doubles to 200, but 0 + 200 falls short of 1000. Capacity becomes exactly
// 1000, and the step stays at 200 rather than doubling further.
TEST(HeadersArray, AJumpPastTheStepReservesExactlyWhatIsAsked) {
    TMOXHeadersArray a;
    a.SetSize(1000);
    EXPECT_EQ(a.AllocItemCount, 1000);
    EXPECT_EQ(a.AllocBy, 200);
}

// DeAllocBy is the shrink threshold. 600 - 450 = 150 spare exceeds 100, so storage is cut to 450
// and the threshold doubles to 200. Then 50 spare is kept. At size 0, the 450 spare exceed 200, so
// everything is freed.
TEST(HeadersArray, ShrinkReallocatesOnlyPastTheThresholdAndThenDoublesIt) {
    TMOXHeadersArray a;
    a.SetSize(1);
    a.SetSize(201);  // capacity 600
    a.SetSize(500);
    ASSERT_EQ(a.AllocItemCount, 600);
    a.SetSize(450);  // 150 spare > 100: cut
    EXPECT_EQ(a.AllocItemCount, 450);
    EXPECT_EQ(a.Items.size(), 450u);
    EXPECT_EQ(a.Positions.size(), 450u);
    EXPECT_EQ(a.DeAllocBy, 200);
    a.SetSize(400);  // 50 spare: kept
    EXPECT_EQ(a.ItemCount, 400);
    EXPECT_EQ(a.AllocItemCount, 450);
    EXPECT_EQ(a.DeAllocBy, 200);
    a.SetSize(0);
    EXPECT_EQ(a.ItemCount, 0);
    EXPECT_EQ(a.AllocItemCount, 0);
    EXPECT_TRUE(a.Items.empty());
}

TEST(HeadersArray, SpareElementsKeepTheirRecordsUntilOverwritten) {
    TMOXHeadersArray a;
    for (uint32_t i = 0; i < 150; ++i) a.AppendItem(Record(10 * i), 1000 + i);
    // 150 appends grew capacity once, to 200. Keeping 80 spare stays under the threshold of 100,
    // so the old records at 120 to 149 survive.
    a.SetSize(120);  // 80 spare, within the threshold: nothing reallocated
    ASSERT_EQ(a.AllocItemCount, 200);
    a.SetSize(140);  // taken back as they were
    // Record i had packedSize 10*i and position 1000 + i, so index 130 still holds 1300 and 1130.
    EXPECT_EQ(a.Items[130].packedSize, 1300u);
    EXPECT_EQ(a.Positions[130], 1130);
    a.SetSize(120);
    a.AppendItem(Record(77), 5000);  // reuses spare element 120 completely
    EXPECT_EQ(a.ItemCount, 121);
    EXPECT_EQ(a.Items[120].packedSize, 77u);
    EXPECT_EQ(a.Items[120].trueSize, 78u);
    EXPECT_EQ(a.Items[120].Crc32, 79u);
    EXPECT_EQ(a.Items[120].nextHeaderNo, 80u);
    EXPECT_EQ(a.Positions[120], 5000);
    // Elements a growth adds are zero.
    a.SetSize(300);
    EXPECT_EQ(a.Items[250].packedSize, 0u);
    EXPECT_EQ(a.Positions[250], 0);
}

TEST(HeadersArray, NegativeSizeIsRefused) {
    TMOXHeadersArray a;
    a.SetSize(3);
    // The refused size leaves the count untouched, at 3.
    EXPECT_THROW(a.SetSize(-1), ERangeError);
    EXPECT_EQ(a.ItemCount, 3);
}

// An offset before the first record, or an empty index, maps to 0. Offsets are unsigned, so
// 0xFFFFFFFF falls after the last record at 900.
TEST(HeadersArray, FindPositionGivesTheLastRecordAtOrBeforeAnOffset) {
    TMOXHeadersArray a;
    EXPECT_EQ(a.FindPosition(0), 0);
    EXPECT_EQ(a.FindPosition(5000), 0);
    a.AppendItem(Record(1), 128);
    a.AppendItem(Record(2), 500);
    a.AppendItem(Record(3), 900);
    const std::pair<uint32_t, int32_t> cases[] = {{0, 0},   {127, 0},  {128, 0},    {499, 0},
                                                  {500, 1}, {899, 1},  {900, 2},    {5000, 2},
                                                  {0xFFFFFFFFu, 2}};
    for (auto [pos, index] : cases) EXPECT_EQ(a.FindPosition(pos), index) << pos;
}

TEST(HeadersArray, FindPositionAgreesWithALinearScanOverLongIndexes) {
    // Sizes sit on and around powers of two. Positions 128 + 37i + i² strictly increase, with
    // growing gaps.
    for (int32_t n : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 100, 257}) {
        TMOXHeadersArray a;
        for (int32_t i = 0; i < n; ++i) a.AppendItem(Record(i), uint32_t(128 + 37 * i + i * i));
        a.SetSize(n);
        // The bound runs 10 bytes past the last record's position, so offsets beyond the end are
        // covered too.
        for (uint32_t pos = 0; pos < uint32_t(128 + 37 * n + n * n + 10); ++pos) {
            int32_t expect = 0;
            // The reference result is the last index whose position is at or before pos, or 0 when
            // none is.
            for (int32_t i = 0; i < n; ++i)
                if (uint32_t(a.Positions[i]) <= pos) expect = i;
            ASSERT_EQ(a.FindPosition(pos), expect) << n << " " << pos;
        }
    }
}
