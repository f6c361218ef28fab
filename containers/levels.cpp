#include "containers/levels.h"

namespace mox {

int32_t DefaultMaxBlockSize = 1048576;
int32_t BlockSizeForFastest = 524288;
int32_t BlockSizeForNormal = 1048576;
int32_t BlockSizeForMax = 1572864;

namespace {

// Indexed by the stored level byte: the numbering is the stored format, not a grouping.
const TMOXLevelInfo kLevels[kMOXLevelCount] = {
    {ekStore, 0, &DefaultMaxBlockSize},  // moxNone
    {ekZlib, 1, &BlockSizeForFastest},   // zlibFastest
    {ekZlib, 5, &BlockSizeForNormal},    // zlibNormal
    {ekPPM, 2, &BlockSizeForNormal},     // ppmNormal
    {ekPPM, 3, &BlockSizeForMax},        // ppmMax
    {ekZlib, 9, &BlockSizeForMax},       // zlibMax
    {ekPPM, 1, &BlockSizeForFastest},    // ppmFastest
    {ekBZip2, 2, &BlockSizeForFastest},  // bzipFastest
    {ekBZip2, 6, &BlockSizeForNormal},   // bzipNormal
    {ekBZip2, 9, &BlockSizeForMax},      // bzipMax
};
const TMOXLevelInfo kInvalidLevel = {ekInvalid, 0, &DefaultMaxBlockSize};

}  // namespace

const TMOXLevelInfo& LevelInfo(uint8_t level) noexcept {
    return level < kMOXLevelCount ? kLevels[level] : kInvalidLevel;
}

int32_t BlockSizeForLevel(TMOXCompressionLevel level) noexcept {
    return *LevelInfo(level).BlockSize;
}

}  // namespace mox
