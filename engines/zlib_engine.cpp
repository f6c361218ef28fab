// zlib adapter: one buffer in, one newly allocated, exactly sized buffer out.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <libdeflate.h>

#include "engines/engine_block.h"
#include "engines/stream_length.h"
#include "mox/engines.h"

namespace mox {

namespace {

constexpr int64_t kMaxBytes = INT32_MAX;

// zlib's state comes from the library's allocator. A failure has to reach zlib as Z_NULL
// (it answers Z_MEM_ERROR); an exception must not cross zlib's C frames.
voidpf ZAlloc(voidpf, uInt items, uInt size) noexcept {
    try {
        return GetMem(size_t(items) * size);
    } catch (...) {
        return Z_NULL;
    }
}
void ZFree(voidpf, voidpf block) noexcept { FreeMem(block); }

// One zlib stream for the length of a call. The destructor ends a stream that an error or
// an exception left open and ignores what zlib says then: the first error is the one the
// caller sees, and no exception may leave while another is in flight.
class TZStream {
public:
    explicit TZStream(bool deflating) : FDeflating(deflating) {
        FRec.zalloc = ZAlloc;
        FRec.zfree = ZFree;
    }
    ~TZStream() {
        if (FOpen) FDeflating ? deflateEnd(&FRec) : inflateEnd(&FRec);
    }
    TZStream(const TZStream&) = delete;
    TZStream& operator=(const TZStream&) = delete;

    TZStreamRec* operator->() noexcept { return &FRec; }
    TZStreamRec* Rec() noexcept { return &FRec; }
    int Started(int code) noexcept {
        FOpen = code == Z_OK;
        return code;
    }
    int End() noexcept {
        FOpen = false;
        return FDeflating ? deflateEnd(&FRec) : inflateEnd(&FRec);
    }
    // Points the output at offset total_out of a block of size bytes.
    void SetOutput(void* block, int64_t size) noexcept {
        FRec.next_out = static_cast<Bytef*>(block) + FRec.total_out;
        FRec.avail_out = uInt(size - int64_t(FRec.total_out));
    }

private:
    TZStreamRec FRec{};
    bool FDeflating;
    bool FOpen = false;
};

// Compression reports through CCheck, except that zlib running out of memory is the
// runtime's out-of-memory exception, as for every other allocation of the library.
int CompressCheck(int code) {
    if (code == Z_MEM_ERROR) throw EOutOfMemory();
    return CCheck(code);
}

// libdeflate's decompressor holds its tables (some 10 KiB) and is costly to set up, so each
// thread keeps one for its life. A thread that cannot get one decodes through zlib.
libdeflate_decompressor* ThreadDecompressor() noexcept {
    struct TFree {
        void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
    };
    thread_local std::unique_ptr<libdeflate_decompressor, TFree> decompressor;
    if (!decompressor) decompressor.reset(libdeflate_alloc_decompressor());
    return decompressor.get();
}

// Decodes with libdeflate, about three times as fast as inflate. zlib's verdict is the one
// the contract describes, so anything short of a success here (damage, a request for a
// dictionary, more output than the block holds at INT32_MAX) is left to zlib, which then
// decides on its own. Neither decoder holds a distance to the header's window size (zlib
// opened for a 32 KiB window checks it only when built strict), so every header may go
// through here; zlib's verdict does not depend on where its output grew. Where libdeflate
// succeeds, zlib agrees, except on a few constructs no encoder writes that
// libdeflate reads and zlib refuses; a stream needs a crafted Adler-32 to carry one
// (engines.h lists them; fuzz/zlib_decompress_fuzz.cpp tells them apart). Ruling them out would take a second pass over
// every symbol, as long as the decoding itself.
// On success the block holds total bytes; otherwise it is a block of size bytes whose
// contents do not matter.
bool FastInflate(const uint8_t* in, int32_t inBytes, int64_t step, TEngineBlock& out,
                 int64_t& size, int64_t& total) {
    libdeflate_decompressor* d = ThreadDecompressor();
    if (d == nullptr) return false;
    for (;;) {
        size_t produced = 0;
        size_t consumed = 0;  // asks libdeflate to accept bytes after the stream, as zlib does
        const libdeflate_result r = libdeflate_zlib_decompress_ex(
            d, in, size_t(inBytes), out.Get(), size_t(size), &consumed, &produced);
        if (r == LIBDEFLATE_SUCCESS) {
            total = int64_t(produced);
            return true;
        }
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE || size >= kMaxBytes) return false;
        // The partial output is decoded again, so the block need not keep it.
        size = std::min(size + std::max(step, size), kMaxBytes);
        out.Replace(size_t(size));
    }
}

}  // namespace

void ZLIBCompressBuf(const void* InBuf, int32_t InBytes, void*& OutBuf, int32_t& OutBytes,
                     uint8_t Level) {
    OutBuf = nullptr;
    OutBytes = 0;
    if (InBytes < 0) CCheck(Z_STREAM_ERROR);

    // Input plus a tenth plus 267, rounded down to 256: above zlib's worst case, so the
    // growth below is a safety net. Near 2 GiB the first size is capped instead.
    int64_t size = (int64_t(InBytes) + InBytes / 10 + 267) & ~int64_t(255);
    size = std::min(size, kMaxBytes);
    // Every byte handed back is written by zlib, so the block need not start zeroed.
    TEngineBlock out(GetMem(size_t(size)));

    TZStream z(true);
    z->next_in = static_cast<Bytef*>(const_cast<void*>(InBuf));
    z->avail_in = uInt(InBytes);
    z.SetOutput(out.Get(), size);
    CompressCheck(z.Started(deflateInit(z.Rec(), Level)));
    while (CompressCheck(deflate(z.Rec(), Z_FINISH)) != Z_STREAM_END) {
        // A result beyond INT32_MAX cannot be returned: zlib's "no room" code.
        if (size >= kMaxBytes) CCheck(Z_BUF_ERROR);
        size = std::min(size + 256, kMaxBytes);
        out.Resize(size_t(size));
        z.SetOutput(out.Get(), size);
    }
    CompressCheck(z.End());

    const int64_t total = int64_t(z->total_out);
    out.CopyTo(size_t(total));
    OutBytes = int32_t(total);
    OutBuf = out.Release();
}

void ZLIBDecompressBuf(const void* InBuf, int32_t InBytes, int32_t OutEstimate, void*& OutBuf,
                       int32_t& OutBytes) {
    OutBuf = nullptr;
    OutBytes = 0;
    if (InBytes < 0 || OutEstimate < 0) return;

    // Growth step: the input length rounded up to 256.
    const int64_t step = (int64_t(InBytes) + 255) & ~int64_t(255);
    int64_t size = OutEstimate != 0 ? OutEstimate : step;
    // Deflate expands at most 1032-fold (a 258-byte match in two bits): a larger estimate
    // cannot be right and is not allocated up front. A true size beyond it is still reached
    // by growing.
    size = std::min({size, int64_t(InBytes) * 1032 + 1024, kMaxBytes});
    TEngineBlock out(GetMem(size_t(size)));

    int64_t total = 0;
    if (FastInflate(static_cast<const uint8_t*>(InBuf), InBytes, step, out, size, total)) {
        if (total != size) out.Resize(size_t(total));
        OutBytes = int32_t(total);
        OutBuf = out.Release();
        return;
    }

    TZStream z(false);
    z->next_in = static_cast<Bytef*>(const_cast<void*>(InBuf));
    z->avail_in = uInt(InBytes);
    z.SetOutput(out.Get(), size);
    int r = z.Started(inflateInit(z.Rec()));
    if (r == Z_MEM_ERROR) throw EOutOfMemory();
    if (r != Z_OK) return;
    for (;;) {
        r = inflate(z.Rec(), Z_NO_FLUSH);
        if (r == Z_STREAM_END) break;
        if (r == Z_MEM_ERROR) throw EOutOfMemory();
        // Damage, a cut stream, a request for a preset dictionary: the empty result. Z_OK
        // with room left means the input ran out before the stream's end.
        if (r != Z_OK || z->avail_out != 0) return;
        if (size >= kMaxBytes) return;
        // Grows by at least the step and at least doubles, so a small input that expands
        // a lot costs few reallocations; the result is the same.
        size = std::min(size + std::max(step, size), kMaxBytes);
        out.Resize(size_t(size));
        z.SetOutput(out.Get(), size);
    }
    if (z.End() != Z_OK) return;

    total = int64_t(z->total_out);
    out.Resize(size_t(total));
    OutBytes = int32_t(total);
    OutBuf = out.Release();
}

int32_t CCheck(int32_t Code) {
    if (Code < 0) throw ECompressionError("error " + std::to_string(Code));
    return Code;
}

int32_t DCheck(int32_t Code) {
    if (Code < 0) throw EDecompressionError("error");
    return Code;
}

void debugStr(const char*) {}

// The records' module is an address that stays inside this library: an exported object
// may be copied into the program that uses it, and its address would then name the program.
namespace {
constinit const char kModuleAnchor = 0;
}
constinit const TResStringRec _sTargetBufferTooSmall{&kModuleAnchor, 65520};
constinit const TResStringRec _sInvalidStreamOp{&kModuleAnchor, 65521};

void* ZlibAllocMem(void*, int32_t Items, int32_t Size) {
    const int64_t bytes = int64_t(Items) * Size;
    if (bytes <= 0 || bytes > kMaxBytes) return nullptr;
    try {
        return AllocMem(size_t(bytes));
    } catch (const EOutOfMemory&) {
        return nullptr;
    }
}

void ZlibFreeMem(void*, void* Block) { FreeMem(Block); }

void ZlibFillMem(void* Dest, uint8_t Fill, int32_t Count) {
    if (Count > 0) std::memset(Dest, Fill, size_t(Count));
}

void ZlibCopyMem(void* Dest, const void* Source, int32_t Count) {
    if (Count > 0) std::memmove(Dest, Source, size_t(Count));
}

int64_t ZLIBStreamLength(const void* InBuf, int32_t InBytes) noexcept {
    if (InBytes < 0 || (InBuf == nullptr && InBytes > 0)) return -1;
    try {
        TZStream z(false);
        z->next_in = static_cast<Bytef*>(const_cast<void*>(InBuf));
        z->avail_in = uInt(InBytes);
        if (z.Started(inflateInit(z.Rec())) != Z_OK) return -1;
        // The output is not kept: only where the stream ends counts.
        Bytef sink[16384];
        for (;;) {
            z->next_out = sink;
            z->avail_out = uInt(sizeof sink);
            const int r = inflate(z.Rec(), Z_NO_FLUSH);
            if (r == Z_STREAM_END) return int64_t(InBytes) - int64_t(z->avail_in);
            if (r != Z_OK) return -1;
        }
    } catch (...) {
        return -1;
    }
}

}  // namespace mox
