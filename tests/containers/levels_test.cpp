// The level byte: engine, parameter and block-size variable for all 256 values.
#include <gtest/gtest.h>

#include <vector>

#include "containers/level_dispatch.h"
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

// A stored block is one stream and nothing more: the decoders pass over bytes behind a
// stream's end, so the length is what tells a block from a short stream planted in content.
TEST(Levels, StoredStreamLengthIsWhereTheStreamEnds) {
    std::vector<uint8_t> plain(50000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i % 251 == 0 ? i * 7 : "a stream"[i % 8]);
    for (int level = 0; level < 10; ++level) {
        SCOPED_TRACE(level);
        TEngineOutput packed;
        ASSERT_TRUE(CompressByLevel(uint8_t(level), plain.data(), int32_t(plain.size()), 0, packed));
        std::vector<uint8_t> stored(packed.data.get(), packed.data.get() + packed.size);
        const auto n = int32_t(stored.size());
        EXPECT_EQ(StoredStreamLength(uint8_t(level), stored.data(), n, int64_t(plain.size())), n);
        // Bytes behind the end are not the stream's. zlib and bzip2 streams end in a checksum:
        // one cut short or damaged is none. A PPM stream has no end of its own: its decoder
        // reads what is there, and the block's checksum judges what it decodes.
        std::vector<uint8_t> longer = stored;
        longer.insert(longer.end(), {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
        const int64_t behind = StoredStreamLength(uint8_t(level), longer.data(), int32_t(longer.size()), int64_t(plain.size()));
        EXPECT_EQ(behind, level == moxNone ? n + 9 : n);
        const TMOXEngineKind engine = LevelInfo(uint8_t(level)).Engine;
        if (engine == ekZlib || engine == ekBZip2) {
            EXPECT_EQ(StoredStreamLength(uint8_t(level), stored.data(), n - 1, int64_t(plain.size())), -1);
            std::vector<uint8_t> damaged = stored;
            for (size_t i = 8; i < damaged.size(); i += 97) damaged[i] ^= 0x5A;
            EXPECT_NE(StoredStreamLength(uint8_t(level), damaged.data(), n, int64_t(plain.size())), n);
        }
    }
    EXPECT_EQ(StoredStreamLength(10, plain.data(), 100, 100), -1);
}

}  // namespace
}  // namespace mox
