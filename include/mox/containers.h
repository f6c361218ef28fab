// mox containers: compression levels, the container checksum, and the buffer, legacy
// and huge-file container formats with their public functions.
#ifndef MOX_CONTAINERS_H
#define MOX_CONTAINERS_H

#include <cstdint>

#include "mox/rtl.h"

namespace mox {

// ---------------------------------------------------------------------------------------
// Compression levels

// One byte, stored as is in every container header. The numbering is part of the stored
// format (3 and 4 are PPM levels while 5 is zlib). Bytes 10 to 255 have no name; every
// container refuses them.
enum TMOXCompressionLevel : uint8_t {
    moxNone = 0,      // stored
    zlibFastest = 1,  // zlib level 1
    zlibNormal = 2,   // zlib level 5
    ppmNormal = 3,    // PPM level 2
    ppmMax = 4,       // PPM level 3
    zlibMax = 5,      // zlib level 9
    ppmFastest = 6,   // PPM level 1
    bzipFastest = 7,  // bzip2 blocks of 200,000 bytes
    bzipNormal = 8,   // bzip2 blocks of 600,000 bytes
    bzipMax = 9,      // bzip2 blocks of 900,000 bytes
};

// Uncompressed bytes per stream block or huge-file chunk, by level group. Process-wide and
// unsynchronised: set them before work starts. Read anew whenever a block size is needed.
extern int32_t BlockSizeForFastest;  // 524,288: levels 1, 6, 7
extern int32_t BlockSizeForNormal;   // 1,048,576: levels 2, 3, 8
extern int32_t BlockSizeForMax;      // 1,572,864: levels 4, 5, 9
extern int32_t DefaultMaxBlockSize;  // 1,048,576: level 0 and 10-255

// ---------------------------------------------------------------------------------------
// Checksum

// Continues a CRC over the reflected polynomial 0xEDB88320 from Start across Count bytes.
// Neither start nor result is inverted, so with Start 0 "123456789" gives 0x2DFD2D88 (the
// common CRC-32 would be 0xCBF43926). Chains: CRC32(CRC32(0, a), b) is the CRC of a then b.
// A Count of 0 returns Start. Thread-safe.
uint32_t CRC32(uint32_t Start, const void* Buf, uint32_t Count) noexcept;

}  // namespace mox

#endif  // MOX_CONTAINERS_H
