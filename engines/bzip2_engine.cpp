// bzip2 adapter over libbz2's one-call functions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "engines/engine_block.h"
#include "engines/stream_length.h"
#include "mox/engines.h"

namespace mox {

namespace {

constexpr int64_t kMaxBytes = INT32_MAX;

int BZCompressCheck(int code) {
    if (code < 0) throw EBZCompressionError("error " + std::to_string(code));
    return code;
}

int BZDecompressCheck(int code) {
    if (code < 0) throw EBZDecompressionError("error " + std::to_string(code));
    return code;
}

// libbz2 refuses a null source even when it is empty; an empty input is empty wherever it
// points.
char* SourceOf(const void* buf, int32_t bytes) noexcept {
    static char empty = 0;
    return buf == nullptr && bytes == 0 ? &empty : static_cast<char*>(const_cast<void*>(buf));
}

}  // namespace

void BZCompressBuf(const void* InBuf, int32_t InBytes, void*& OutBuf, int32_t& OutBytes,
                   int32_t BlockSize100k) {
    OutBuf = nullptr;
    OutBytes = 0;
    if (InBytes < 0) BZCompressCheck(BZ_PARAM_ERROR);

    // bzip2's documented worst case, 1 % plus 600 bytes, so the stream always fits (halves
    // round to even). Capped near 2 GiB, where only a stream that does not fit fails.
    const double bound = std::nearbyint(double(InBytes) * 1.01) + 600.0;
    const int64_t size = std::min(int64_t(bound), kMaxBytes);
    TEngineBlock out(GetMem(size_t(size)));

    unsigned int written = unsigned(size);
    BZCompressCheck(BZ2_bzBuffToBuffCompress(static_cast<char*>(out.Get()), &written,
                                             SourceOf(InBuf, InBytes), unsigned(InBytes),
                                             BlockSize100k, 0, 0));
    OutBytes = int32_t(written);
    OutBuf = out.Release();
}

void BZDecompressBuf(const void* InBuf, int32_t InBytes, int32_t OutEstimate, void*& OutBuf,
                     int32_t& OutBytes) {
    OutBuf = nullptr;
    OutBytes = 0;
    if (InBytes < 0 || OutEstimate < 0) BZDecompressCheck(BZ_PARAM_ERROR);

    // Growth step: ten times the input, rounded up to 64 KiB.
    const int64_t step = (int64_t(InBytes) * 10 + 65535) & ~int64_t(65535);
    int64_t size = std::min(OutEstimate != 0 ? int64_t(OutEstimate) : step, kMaxBytes);
    // Size 0 gives no block, which libbz2 refuses with BZ_PARAM_ERROR.
    TEngineBlock out(GetMem(size_t(size)));
    for (;;) {
        unsigned int written = unsigned(size);
        const int r = BZ2_bzBuffToBuffDecompress(static_cast<char*>(out.Get()), &written,
                                                 SourceOf(InBuf, InBytes), unsigned(InBytes), 0, 0);
        if (r != BZ_OUTBUFF_FULL) {
            BZDecompressCheck(r);
            OutBytes = int32_t(written);
            break;
        }
        // Each round decodes the whole input again, so the output at least doubles; a
        // result beyond INT32_MAX cannot be returned.
        if (size >= kMaxBytes) BZDecompressCheck(BZ_OUTBUFF_FULL);
        size = std::min(size + std::max(step, size), kMaxBytes);
        out.Replace(size_t(size));
    }
    OutBuf = out.Release();
}

void BZInternalError(int32_t Code) {
    throw EBZip2Error("Compression Error " + std::to_string(Code));
}

void* BZGetMem(int32_t Size) { return Size > 0 ? GetMem(size_t(Size)) : nullptr; }

void BZFreeMem(void* Block) { FreeMem(Block); }

void BZFillMem(void* Dest, uint8_t Fill, int32_t Count) {
    if (Count > 0) std::memset(Dest, Fill, size_t(Count));
}

void BZCopyMem(void* Dest, const void* Source, int32_t Count) {
    if (Count > 0) std::memmove(Dest, Source, size_t(Count));
}

int64_t BZStreamLength(const void* InBuf, int32_t InBytes) noexcept {
    if (InBytes < 0 || (InBuf == nullptr && InBytes > 0)) return -1;
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return -1;
    s.next_in = SourceOf(InBuf, InBytes);
    s.avail_in = unsigned(InBytes);
    // The output is not kept: only where the stream ends counts.
    char sink[16384];
    int64_t length = -1;
    for (;;) {
        s.next_out = sink;
        s.avail_out = unsigned(sizeof sink);
        const int r = BZ2_bzDecompress(&s);
        if (r == BZ_STREAM_END) length = int64_t(InBytes) - int64_t(s.avail_in);
        // BZ_OK with room left over: the input ran out before the stream's end.
        if (r != BZ_OK || s.avail_out != 0) break;
    }
    BZ2_bzDecompressEnd(&s);
    return length;
}

}  // namespace mox
