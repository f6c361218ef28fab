// The legacy buffer format: level byte, three zero bytes, uncompressed size, engine output.
#include <cstring>

#include "containers/level_dispatch.h"
#include "mox/containers.h"

namespace mox {

namespace {

constexpr int32_t kLegacyHeaderSize = 8;

// The writer never had the zlibMax, ppmFastest and bzip2 levels; readers accept them all.
bool LegacyWriterAccepts(uint8_t level) noexcept { return level <= ppmMax; }

}  // namespace

bool MOXCompressBuffer(const void* inBuf, int32_t inSize, void*& outBuf, int32_t& outSize,
                       TMOXCompressionLevel Level) {
    if (inBuf == nullptr) throw Exception("MOXCompressBuffer - inBuf = nil");
    if (inSize <= 0 || !LegacyWriterAccepts(Level)) return false;

    TEngineOutput data;
    if (!CompressByLevel(Level, static_cast<const uint8_t*>(inBuf), inSize, 0, data)) return false;
    const int64_t total = int64_t{kLegacyHeaderSize} + data.size;
    if (total > INT32_MAX) return false;

    auto* out = static_cast<uint8_t*>(GetMem(static_cast<size_t>(total)));
    out[0] = Level;
    out[1] = out[2] = out[3] = 0;
    StoreLE32(out + 4, static_cast<uint32_t>(inSize));
    std::memcpy(out + kLegacyHeaderSize, data.data.get(), static_cast<size_t>(data.size));
    outBuf = out;
    outSize = static_cast<int32_t>(total);
    return true;
}

bool MOXDecompressBuffer(const void* inBuf, int32_t inSize, void*& outBuf, int32_t& outSize) {
    if (inBuf == nullptr || inSize < kLegacyHeaderSize) return false;
    const auto* in = static_cast<const uint8_t*>(inBuf);
    const uint8_t level = in[0];
    const auto recordedSize = static_cast<int32_t>(LoadLE32(in + 4));
    // 0 is refused by the format; a negative size was never written, stored data included.
    if (recordedSize <= 0) return false;

    TEngineOutput data;
    if (!DecompressByLevel(level, in + kLegacyHeaderSize, inSize - kLegacyHeaderSize, recordedSize, data))
        return false;
    outBuf = data.data.release();
    outSize = data.size;
    return true;
}

}  // namespace mox
