// On-disk records of the buffer, huge-file and stream containers: one place that turns each
// record into bytes and back, field by field, little-endian. Private to the library.
#ifndef MOX_CONTAINERS_RECORDS_H
#define MOX_CONTAINERS_RECORDS_H

#include <cstdint>

#include "mox/containers.h"
#include "mox/streams.h"

namespace mox {

// ---------------------------------------------------------------------------------------
// Buffer container header: 24 bytes, then extraSize skipped bytes, then packedSize bytes.

constexpr int32_t MOXBufferHeaderSize = 24;
constexpr uint8_t MOXBufferSignature[4] = {'Q', 'T', 'Z', 'B'};

struct TMOXBufferHeader {
    uint32_t packedSize = 0;       // offset 4
    uint32_t trueSize = 0;         // offset 8
    uint32_t crc32 = 0;            // offset 12
    uint8_t compressionLevel = 0;  // offset 16
    uint8_t crcMode = 0;           // offset 17: nonzero means crc32 holds the checksum
    uint8_t encMethod = 0;         // offset 18: nonzero means the payload is encrypted
    uint8_t hashMethod = 0;        // offset 19: written, never read
    uint32_t extraSize = 0;        // offset 20
};
using pMOXBufferHeader = TMOXBufferHeader*;

// Writes the signature and every field into 24 bytes.
void StoreBufferHeader(const TMOXBufferHeader& h, uint8_t* out) noexcept;
// Reads the fields of 24 bytes; the caller has checked the signature and the length.
TMOXBufferHeader LoadBufferHeader(const uint8_t* in) noexcept;
// True when the size bytes at p begin with "QTZB".
bool HasBufferSignature(const uint8_t* p, int64_t size) noexcept;

// ---------------------------------------------------------------------------------------
// Huge-file container header: 128 bytes at offset 0, then CustomHeaderSize bytes, then
// buffer containers back to back.

constexpr int32_t MOXHugeFileHeaderSize = 128;
constexpr int32_t MOXControlBlockSize = 100;
constexpr uint8_t MOXHugeFileSignature[4] = {'Q', 'T', 'Z', 'H'};
constexpr float MOXFormatVersion = 5.93f;  // stored as 8F C2 BD 40

struct TMOXHugeFileHeader {
    float version = MOXFormatVersion;  // offset 4; written, never tested
    uint8_t EncMethod = 0;             // offset 8: nonzero means a password check block
    uint32_t crc32 = 0;                // offset 9 (unaligned): CRC32 of the plain check block
    uint8_t compressionLevel = 0;      // offset 13
    int32_t CustomHeaderSize = 0;      // offset 14 (unaligned)
    uint8_t controlBlock[MOXControlBlockSize] = {};  // offset 28; 18-27 are reserved zeros
};

void StoreHugeFileHeader(const TMOXHugeFileHeader& h, uint8_t* out) noexcept;  // 128 bytes
// Reads the fields of 128 bytes; the signature is tested with HasHugeFileSignature.
TMOXHugeFileHeader LoadHugeFileHeader(const uint8_t* in) noexcept;
bool HasHugeFileSignature(const uint8_t* p, int64_t size) noexcept;

// ---------------------------------------------------------------------------------------
// Stream container: a 128-byte header at offset 0, then CustomHeaderSize bytes of the
// program, then a chain of 16-byte block records, each followed by its stored bytes.

constexpr int32_t MOXStreamHeaderSize = 128;
constexpr int32_t MOXBlockRecordSize = 16;
constexpr uint8_t MOXStreamSignature[4] = {'Q', 'T', 'Z', 'B'};

// Writes every field into 128 bytes: the signature as the record holds it, the version as
// its float bits, the unaligned CustomHeaderSize at 23. Load then Store gives back the
// bytes loaded.
void StoreStreamHeader(const TMOXStreamHeader& h, uint8_t* out) noexcept;
TMOXStreamHeader LoadStreamHeader(const uint8_t* in) noexcept;
// True when the size bytes at p can hold a stream container header and begin with "QTZB"
// (fewer than 128 bytes are never a stream container). A buffer container has the same
// signature: only the stream container's own checks tell them apart.
bool HasStreamSignature(const uint8_t* p, int64_t size) noexcept;
// A header as a new container gets it: signature, version 5.93, the level, block size and
// gap; no blocks, no password (Crc32, EncMethod and controlBlock zero).
TMOXStreamHeader NewStreamHeader(TMOXCompressionLevel level, int32_t blockSize,
                                 int32_t customHeaderSize) noexcept;
// The reserved byte of the header (offset 27) while a store that may leave the chain
// inconsistent is under way; 0 once it has ended. Readers refuse any other value than 0.
constexpr uint8_t MOXStreamBeingWritten = 1;
// The same while a store's copy of what it overwrites, with its trailer, ends the data
// stream: only then does a salvage look for a trailer there.
constexpr uint8_t MOXStreamCopyBehind = 2;
// The same once the store's chain is whole and its count stored, while it cuts the copy off:
// the data stream may end in the copy or in the last block, and no trailer is looked for.
constexpr uint8_t MOXStreamCopyCut = 3;

void StoreBlockRecord(const TMOXHeader& r, uint8_t* out) noexcept;  // 16 bytes
TMOXHeader LoadBlockRecord(const uint8_t* in) noexcept;

}  // namespace mox

#endif  // MOX_CONTAINERS_RECORDS_H
