// Private to the containers: what each compression level byte means.
//
// A container stores the level byte as is; this table is the one place that turns it into
// an engine call. The dispatcher reads LevelInfo(level) and switches on Engine:
//
//   ekStore   copy the bytes (level 0)
//   ekZlib    ZLIBCompressBuf(..., uint8_t(Parameter)) / ZLIBDecompressBuf(estimate = size)
//   ekPPM     PPMCompressBuf(..., Parameter)           / PPMDecompressBuf(OutBytes = size)
//   ekBZip2   BZCompressBuf(..., Parameter)            / BZDecompressBuf(estimate = size)
//   ekInvalid fail, in the container's own failure form (bytes 10 to 255)
//
// Decompression takes no parameter: the engine alone decides, from the same grouping.
#ifndef MOX_CONTAINERS_LEVELS_H
#define MOX_CONTAINERS_LEVELS_H

#include <cstdint>

#include "mox/containers.h"

namespace mox {

enum TMOXEngineKind : uint8_t { ekStore, ekZlib, ekPPM, ekBZip2, ekInvalid };

struct TMOXLevelInfo {
    TMOXEngineKind Engine;
    // zlib level 0-9 (pass it as a byte), PPM level 1-3, or bzip2 block size in units of
    // 100,000 bytes; 0 for ekStore and ekInvalid.
    int32_t Parameter;
    // The block-size variable the level reads; never null.
    int32_t* BlockSize;
};

// Number of named levels; every byte from here up is ekInvalid.
inline constexpr int kMOXLevelCount = 10;

// A byte that names an engine (or moxNone). Every writer checks it before it writes: an
// unknown byte fails only at the first block, after a header no engine reads.
constexpr bool IsKnownLevel(uint8_t level) noexcept { return level < kMOXLevelCount; }

// The entry for any level byte; bytes 10 to 255 share one ekInvalid entry that reads
// DefaultMaxBlockSize. Thread-safe (constant data).
const TMOXLevelInfo& LevelInfo(uint8_t level) noexcept;

// The current value of the block-size variable of the level, read anew on each call. Not
// validated: callers check it before using it as a size.
int32_t BlockSizeForLevel(TMOXCompressionLevel level) noexcept;

}  // namespace mox

#endif  // MOX_CONTAINERS_LEVELS_H
