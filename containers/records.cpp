// Byte codecs of the buffer-container and huge-file headers.
#include "containers/records.h"

#include <cstring>

namespace mox {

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
    return p != nullptr && size >= 4 && std::memcmp(p, MOXBufferSignature, 4) == 0;
}

void StoreHugeFileHeader(const TMOXHugeFileHeader& h, uint8_t* out) noexcept {
    std::memset(out, 0, MOXHugeFileHeaderSize);
    std::memcpy(out, MOXHugeFileSignature, 4);
    StoreLEFloat(out + 4, h.version);
    out[8] = h.EncMethod;
    StoreLE32(out + 9, h.crc32);
    out[13] = h.compressionLevel;
    StoreLE32(out + 14, static_cast<uint32_t>(h.CustomHeaderSize));
    std::memcpy(out + 28, h.controlBlock, MOXControlBlockSize);
}

TMOXHugeFileHeader LoadHugeFileHeader(const uint8_t* in) noexcept {
    TMOXHugeFileHeader h;
    h.version = LoadLEFloat(in + 4);
    h.EncMethod = in[8];
    h.crc32 = LoadLE32(in + 9);
    h.compressionLevel = in[13];
    h.CustomHeaderSize = static_cast<int32_t>(LoadLE32(in + 14));
    std::memcpy(h.controlBlock, in + 28, MOXControlBlockSize);
    return h;
}

bool HasHugeFileSignature(const uint8_t* p, int64_t size) noexcept {
    return p != nullptr && size >= 4 && std::memcmp(p, MOXHugeFileSignature, 4) == 0;
}

}  // namespace mox
