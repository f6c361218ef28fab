// The level byte: engine, parameter and block-size variable for all 256 values.
#include <gtest/gtest.h>

#include "containers/levels.h"
#include "mox/containers.h"

namespace mox {
namespace {

TEST(Levels, EngineAndParameterOfEveryByte) {
    struct Row {
        TMOXCompressionLevel level;
        TMOXEngineKind engine;
        int32_t parameter;
    } rows[] = {
        {moxNone, ekStore, 0},    {zlibFastest, ekZlib, 1}, {zlibNormal, ekZlib, 5},
        {ppmNormal, ekPPM, 2},    {ppmMax, ekPPM, 3},       {zlibMax, ekZlib, 9},
        {ppmFastest, ekPPM, 1},   {bzipFastest, ekBZip2, 2}, {bzipNormal, ekBZip2, 6},
        {bzipMax, ekBZip2, 9},
    };
    for (int b = 0; b < 256; ++b) {
        const TMOXLevelInfo& info = LevelInfo(uint8_t(b));
        if (b < 10) {
            EXPECT_EQ(rows[b].level, b);
            EXPECT_EQ(info.Engine, rows[b].engine) << b;
            EXPECT_EQ(info.Parameter, rows[b].parameter) << b;
        } else {
            EXPECT_EQ(info.Engine, ekInvalid) << b;
            EXPECT_EQ(info.Parameter, 0) << b;
        }
        EXPECT_NE(info.BlockSize, nullptr) << b;
    }
}

// Restores the process-wide variables whatever the test does to them.
class BlockSizes : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = {DefaultMaxBlockSize, BlockSizeForFastest, BlockSizeForNormal, BlockSizeForMax};
    }
    void TearDown() override {
        DefaultMaxBlockSize = saved_[0];
        BlockSizeForFastest = saved_[1];
        BlockSizeForNormal = saved_[2];
        BlockSizeForMax = saved_[3];
    }
    static int32_t Expected(int b, int32_t fastest) {
        switch (b) {
            case 1: case 6: case 7: return fastest;
            case 2: case 3: case 8: return 1048576;
            case 4: case 5: case 9: return 1572864;
            default: return 1048576;  // 0 and 10-255
        }
    }
    std::array<int32_t, 4> saved_{};
};

TEST_F(BlockSizes, InitialValuesAndAChangedVariable) {
    EXPECT_EQ(DefaultMaxBlockSize, 1048576);
    EXPECT_EQ(BlockSizeForFastest, 524288);
    EXPECT_EQ(BlockSizeForNormal, 1048576);
    EXPECT_EQ(BlockSizeForMax, 1572864);
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(BlockSizeForLevel(TMOXCompressionLevel(b)), Expected(b, 524288)) << b;

    BlockSizeForFastest = 65536;  // read anew on every call
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(BlockSizeForLevel(TMOXCompressionLevel(b)), Expected(b, 65536)) << b;

    DefaultMaxBlockSize = 4096;
    EXPECT_EQ(BlockSizeForLevel(moxNone), 4096);
    EXPECT_EQ(BlockSizeForLevel(TMOXCompressionLevel(200)), 4096);
    EXPECT_EQ(BlockSizeForLevel(zlibNormal), 1048576);
}

}  // namespace
}  // namespace mox
