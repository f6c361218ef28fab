// The PPM buffer functions and the stream format: a little-endian header word with the
// model order, the model memory and the variant, then the range coder's bytes for the
// input and a final end-of-data escape. Each call owns its whole engine.
#include <cstring>

#include "engines/engine_block.h"
#include "engines/ppm/model.h"
#include "engines/stream_length.h"
#include "mox/engines.h"

namespace mox {

uint8_t PPM_MO[4] = {0, 2, 5, 13};
uint8_t PPM_SA[4] = {0, 10, 25, 100};

namespace ppm {
namespace {

constexpr uint32_t HeaderBytes = 4;
constexpr uint32_t Variant = 6;  // 'G' - 'A'

uint32_t HeaderWord(int32_t order, uint32_t mib) {
    return uint32_t(order - 1) | ((mib - 1) << 4) | (Variant << 12);
}

// Codes len bytes into a block that grows as needed. Returns the block (caller frees it
// with FreeMem) and its used size; nullptr when the model memory cannot be had.
uint8_t* EncodeBlock(const uint8_t* in, size_t len, int32_t order, uint32_t mib, size_t& size) {
    TPPMRangeEncoder rc(len + len / 20 + 50, HeaderBytes);
    StoreLE32(rc.Data(), HeaderWord(order, mib));
    TPPMModel model(order, mib, len);
    if (!model.MemoryOpen()) return nullptr;
    model.Reset();
    model.EncodeAll(rc, in, len);
    rc.Flush();
    size = rc.Size();
    return rc.Release();
}

// Decodes into out (capacity bytes); the number of bytes decoded, or 0 for a bad header,
// missing model memory or a stream that decodes to more than capacity. used, when given,
// receives the number of input bytes the decoder read: the stream's length, since it reads
// exactly the bytes the encoder wrote.
size_t DecodeBlock(const uint8_t* in, size_t len, uint8_t* out, size_t capacity, size_t* used = nullptr) {
    if (len < HeaderBytes) return 0;
    uint32_t h = LoadLE32(in);
    if (h < (Variant << 12) || h > ((Variant << 12) | 0xFFF)) return 0;
    int32_t order = int32_t(h & 15) + 1;
    uint32_t mib = ((h >> 4) & 255) + 1;
    if (order < MinModelOrder) return 0;
    TPPMModel model(order, mib, capacity);
    if (!model.MemoryOpen()) return 0;
    TPPMRangeDecoder rc(in, len, HeaderBytes);
    model.Reset();
    size_t n = model.DecodeAll(rc, out, capacity);
    if (used) *used = rc.Position();
    return n > capacity ? 0 : n;
}

[[noreturn]] void CompressionError() { throw Exception("PPM Compression error"); }
[[noreturn]] void DecompressionError() { throw Exception("PPM Decompression error"); }

}  // namespace
}  // namespace ppm

void PPMCompressBuf(const void* InBuf, int32_t InBytes, void*& OutBuf, int32_t& OutBytes, int32_t Level) {
    OutBuf = nullptr;
    OutBytes = 0;
    if (InBytes < 0 || (InBuf == nullptr && InBytes > 0)) ppm::CompressionError();
    if (Level < 1) Level = 1;
    if (Level > 3) Level = 3;
    const int32_t order = PPM_MO[Level];
    const uint32_t mib = PPM_SA[Level];
    if (order < ppm::MinModelOrder || order > ppm::MaxModelOrder || mib < 1 || mib > 256)
        ppm::CompressionError();
    size_t size = 0;
    uint8_t* block;
    try {
        block = ppm::EncodeBlock(static_cast<const uint8_t*>(InBuf), size_t(InBytes), order, mib, size);
    } catch (const ppm::TPPMFault&) {
        ppm::CompressionError();
    }
    if (block == nullptr) ppm::CompressionError();
    if (size > size_t(INT32_MAX)) {
        FreeMem(block);
        ppm::CompressionError();
    }
    void* out = block;
    try {
        ReallocMem(out, size);
    } catch (...) {
        FreeMem(out);
        throw;
    }
    OutBuf = out;
    OutBytes = int32_t(size);
}

void PPMDecompressBuf(const void* InBuf, int32_t InBytes, void*& OutBuf, int32_t& OutBytes) {
    OutBuf = nullptr;
    if (OutBytes <= 0) throw Exception("PPM DecpmpressBuf: OutSize must be set");
    if (InBytes < 0 || (InBuf == nullptr && InBytes > 0)) {
        OutBytes = 0;
        ppm::DecompressionError();
    }
    const size_t capacity = size_t(OutBytes);
    OutBytes = 0;
    void* out = AllocMem(capacity);
    size_t n;
    try {
        n = ppm::DecodeBlock(static_cast<const uint8_t*>(InBuf), size_t(InBytes),
                             static_cast<uint8_t*>(out), capacity);
    } catch (const ppm::TPPMFault&) {
        n = 0;
    } catch (...) {
        FreeMem(out);
        throw;
    }
    if (n == 0) {
        FreeMem(out);
        ppm::DecompressionError();
    }
    OutBuf = out;
    OutBytes = int32_t(n);
}

int64_t PPMStreamLength(const void* InBuf, int32_t InBytes, int32_t OutBytes) noexcept {
    if (InBytes < 0 || OutBytes <= 0 || (InBuf == nullptr && InBytes > 0)) return -1;
    try {
        TEngineBlock out(GetMem(size_t(OutBytes)));
        size_t used = 0;
        const size_t n = ppm::DecodeBlock(static_cast<const uint8_t*>(InBuf), size_t(InBytes),
                                          static_cast<uint8_t*>(out.Get()), size_t(OutBytes), &used);
        return n == 0 ? -1 : int64_t(used);
    } catch (...) {
        return -1;
    }
}

}  // namespace mox
