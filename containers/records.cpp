// Byte codecs of the buffer-container, huge-file and stream-container records.
#include "containers/records.h"

#include <cstring>

namespace mox {

// Fills all 24 bytes: signature at 0-3, the sizes and CRC at 4, 8 and 12, the four flag bytes at
// 16-19 and extraSize at 20-23, so out must hold at least 24 bytes.
void StoreBufferHeader(const TMOXBufferHeader& h, uint8_t* out) noexcept {
    std::memcpy(out, MOXBufferSignature, 4);
    StoreLE32(out + 4, h.packedSize);
    StoreLE32(out + 8, h.trueSize);
    StoreLE32(out + 12, h.crc32);
    out[16] = h.compressionLevel;
    out[17] = h.crcMode;
    out[18] = h.encMethod;
    out[19] = h.hashMethod;
    StoreLE32(out + 20, h.extraSize);
}

TMOXBufferHeader LoadBufferHeader(const uint8_t* in) noexcept {
    TMOXBufferHeader h;
    // Bytes 0-3 are not read, so the signature must be tested with HasBufferSignature before
    // loading.
    h.packedSize = LoadLE32(in + 4);
    h.trueSize = LoadLE32(in + 8);
    h.crc32 = LoadLE32(in + 12);
    h.compressionLevel = in[16];
    h.crcMode = in[17];
    h.encMethod = in[18];
    h.hashMethod = in[19];
    h.extraSize = LoadLE32(in + 20);
    return h;
}

bool HasBufferSignature(const uint8_t* p, int64_t size) noexcept {
    // Only 4 bytes are required, not 24, so a true result does not make LoadBufferHeader safe on
    // its own; the caller checks the length too.
    return p != nullptr && size >= 4 && std::memcmp(p, MOXBufferSignature, 4) == 0;
}

void StoreHugeFileHeader(const TMOXHugeFileHeader& h, uint8_t* out) noexcept {
    // Zeroing the whole record first keeps the reserved bytes 18-27 zero, because none of the
    // fields written below reaches them.
    std::memset(out, 0, MOXHugeFileHeaderSize);
    std::memcpy(out, MOXHugeFileSignature, 4);
    StoreLEFloat(out + 4, h.version);
    out[8] = h.EncMethod;
    // crc32 at 9 and CustomHeaderSize at 14-17 are unaligned, and the 100-byte control block at 28
    // ends exactly at byte 128.
    StoreLE32(out + 9, h.crc32);
    out[13] = h.compressionLevel;
    StoreLE32(out + 14, static_cast<uint32_t>(h.CustomHeaderSize));
    std::memcpy(out + 28, h.controlBlock, MOXControlBlockSize);
}

TMOXHugeFileHeader LoadHugeFileHeader(const uint8_t* in) noexcept {
    TMOXHugeFileHeader h;
    // Neither the signature nor the reserved bytes 18-27 are read, so a record with nonzero
    // reserved bytes still loads.
    h.version = LoadLEFloat(in + 4);
    h.EncMethod = in[8];
    h.crc32 = LoadLE32(in + 9);
    h.compressionLevel = in[13];
    h.CustomHeaderSize = static_cast<int32_t>(LoadLE32(in + 14));
    std::memcpy(h.controlBlock, in + 28, MOXControlBlockSize);
    return h;
}

bool HasHugeFileSignature(const uint8_t* p, int64_t size) noexcept {
    // Needs only 4 bytes, unlike HasStreamSignature; a caller that then loads the header checks
    // for 128 bytes itself, as IsMOXFileEncrypted does.
    return p != nullptr && size >= 4 && std::memcmp(p, MOXHugeFileSignature, 4) == 0;
}

void StoreStreamHeader(const TMOXStreamHeader& h, uint8_t* out) noexcept {
    // No memset is needed here, because the fields written below cover every byte from 0 to 127,
    // including the unaligned CustomHeaderSize at 23-26.
    std::memcpy(out, h.signature, 4);
    StoreLE32(out + 4, static_cast<uint32_t>(h.BlockSize));
    StoreLE32(out + 8, static_cast<uint32_t>(h.Crc32));
    StoreLE32(out + 12, static_cast<uint32_t>(h.NumBlocks));
    StoreLEFloat(out + 16, h.version);
    out[20] = h.compressionLevel;
    out[21] = h.CrcMode;
    out[22] = h.EncMethod;
    StoreLE32(out + 23, static_cast<uint32_t>(h.CustomHeaderSize));
    out[27] = h.reserved;
    std::memcpy(out + 28, h.controlBlock, MOXControlBlockSize);
}

TMOXStreamHeader LoadStreamHeader(const uint8_t* in) noexcept {
    TMOXStreamHeader h;
    // The signature is copied instead of checked, which is what lets Store after Load give back
    // the same bytes.
    std::memcpy(h.signature, in, 4);
    h.BlockSize = static_cast<int32_t>(LoadLE32(in + 4));
    h.Crc32 = static_cast<int32_t>(LoadLE32(in + 8));
    h.NumBlocks = static_cast<int32_t>(LoadLE32(in + 12));
    h.version = LoadLEFloat(in + 16);
    h.compressionLevel = in[20];
    h.CrcMode = in[21];
    h.EncMethod = in[22];
    h.CustomHeaderSize = static_cast<int32_t>(LoadLE32(in + 23));
    h.reserved = in[27];
    std::memcpy(h.controlBlock, in + 28, MOXControlBlockSize);
    return h;
}

bool HasStreamSignature(const uint8_t* p, int64_t size) noexcept {
    return p != nullptr && size >= MOXStreamHeaderSize && std::memcmp(p, MOXStreamSignature, 4) == 0;
}

TMOXStreamHeader NewStreamHeader(TMOXCompressionLevel level, int32_t blockSize,
                                 int32_t customHeaderSize) noexcept {
    // Fields not set here, NumBlocks among them, keep the defaults of TMOXStreamHeader.
    TMOXStreamHeader h;
    std::memcpy(h.signature, MOXStreamSignature, 4);
    h.BlockSize = blockSize;
    h.version = MOXFormatVersion;
    h.compressionLevel = level;
    h.CustomHeaderSize = customHeaderSize;
    return h;
}

void StoreBlockRecord(const TMOXHeader& r, uint8_t* out) noexcept {
    // Four little-endian words in this order at 0, 4, 8 and 12; LoadBlockRecord reads them back
    // from the same offsets.
    StoreLE32(out, r.packedSize);
    StoreLE32(out + 4, r.trueSize);
    StoreLE32(out + 8, r.Crc32);
    StoreLE32(out + 12, r.nextHeaderNo);
}

TMOXHeader LoadBlockRecord(const uint8_t* in) noexcept {
    TMOXHeader r;
    r.packedSize = LoadLE32(in);
    r.trueSize = LoadLE32(in + 4);
    r.Crc32 = LoadLE32(in + 8);
    r.nextHeaderNo = LoadLE32(in + 12);
    return r;
}

}  // namespace mox
