// Level byte to engine call, in both directions.
#include "containers/level_dispatch.h"

#include <climits>
#include <cstring>
#include <new>

#include "engines/stream_length.h"
#include "mox/engines.h"

namespace mox {

namespace {

// Takes an engine's block even when the engine raised after allocating it.
struct TRawOut {
    void* p = nullptr;
    int32_t n = 0;
    ~TRawOut() { FreeMem(p); }
    TMemBlock Release() noexcept {
        TMemBlock b(static_cast<uint8_t*>(p));
        p = nullptr;
        return b;
    }
};

// Allocates even when size is 0, since DecompressByLevel lets an empty stored payload arrive with
// a null in; memcpy is skipped then, so in is never read.
bool CopyStored(const uint8_t* in, int32_t size, TEngineOutput& out) {
    TMemBlock copy(static_cast<uint8_t*>(GetMem(static_cast<size_t>(size))));
    if (size > 0) std::memcpy(copy.get(), in, static_cast<size_t>(size));
    out.data = std::move(copy);
    out.size = size;
    return true;
}

}  // namespace

bool CompressByLevel(uint8_t level, const uint8_t* in, int32_t size, int32_t minSize,
                     TEngineOutput& out) noexcept {
    // Cleared first, so every false return below leaves out empty.
    out = TEngineOutput{};
    if (in == nullptr || size <= 0) return false;
    const TMOXLevelInfo& call = LevelInfo(level);
    try {
        // The engine calls fill raw.p and raw.n through reference parameters; raw frees the block
        // on every path until Release hands it over.
        TRawOut raw;
        switch (call.Engine) {
            // moxNone returns straight away: minSize is not applied to a copy.
            case ekStore: return CopyStored(in, size, out);
            case ekZlib:
                ZLIBCompressBuf(in, size, raw.p, raw.n, static_cast<uint8_t>(call.Parameter));
                break;
            case ekPPM: PPMCompressBuf(in, size, raw.p, raw.n, call.Parameter); break;
            case ekBZip2: BZCompressBuf(in, size, raw.p, raw.n, call.Parameter); break;
            case ekInvalid: return false;
        }
        // With minSize 0 any non-empty engine result passes; with minSize 1000 a 1000-byte result
        // fails and a 1001-byte one passes.
        if (raw.p == nullptr || raw.n <= minSize) return false;
        out.size = raw.n;
        out.data = raw.Release();
        return true;
    } catch (const Exception&) {
    } catch (const std::bad_alloc&) {
    }
    // Reached only after a caught exception; raw's destructor has already freed any block the
    // engine left.
    out = TEngineOutput{};
    return false;
}

bool DecompressByLevel(uint8_t level, const uint8_t* in, int32_t size, int64_t recordedSize,
                       TEngineOutput& out) noexcept {
    out = TEngineOutput{};
    if (size < 0 || (in == nullptr && size > 0)) return false;
    const TMOXLevelInfo& call = LevelInfo(level);
    if (call.Engine == ekInvalid) return false;
    // The range is checked only for engines: a recordedSize of 3,000,000,000 fails at a zlib
    // level, while a moxNone payload is still copied, because expected is not used for ekStore.
    if (call.Engine != ekStore && (recordedSize < 0 || recordedSize > INT32_MAX))
        return false;
    const auto expected = static_cast<int32_t>(recordedSize);
    try {
        TRawOut raw;
        switch (call.Engine) {
            case ekStore: return CopyStored(in, size, out);
            case ekZlib: ZLIBDecompressBuf(in, size, expected, raw.p, raw.n); break;
            case ekPPM:
                // The PPM decoder reads raw.n as the size to produce and sets it to what it
                // produced, so any difference from the recorded size fails.
                raw.n = expected;
                PPMDecompressBuf(in, size, raw.p, raw.n);
                if (raw.n != expected) return false;
                break;
            case ekBZip2: BZDecompressBuf(in, size, expected, raw.p, raw.n); break;
            case ekInvalid: return false;
        }
        if (raw.p == nullptr || raw.n <= 0) return false;
        out.size = raw.n;
        out.data = raw.Release();
        return true;
    } catch (const Exception&) {
    } catch (const std::bad_alloc&) {
    }
    out = TEngineOutput{};
    return false;
}

int64_t StoredStreamLength(uint8_t level, const uint8_t* in, int32_t size, int64_t recordedSize) noexcept {
    // Gives -1 for bad arguments, an unknown level, and a PPM level whose recordedSize is outside
    // 1 to INT32_MAX, since the PPM length is found from the exact decoded size.
    if (size < 0 || (in == nullptr && size > 0)) return -1;
    switch (LevelInfo(level).Engine) {
        case ekStore: return size;
        case ekZlib: return ZLIBStreamLength(in, size);
        case ekPPM:
            return recordedSize > 0 && recordedSize <= INT32_MAX
                       ? PPMStreamLength(in, size, static_cast<int32_t>(recordedSize))
                       : -1;
        case ekBZip2: return BZStreamLength(in, size);
        case ekInvalid: break;
    }
    return -1;
}

}  // namespace mox
