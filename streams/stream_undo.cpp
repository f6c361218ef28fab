// The trailer of a store's copy, and the salvage's view of a data stream through it.
#include "streams/stream_undo.h"

#include <algorithm>
#include <cstring>

#include "containers/records.h"
#include "mox/containers.h"

namespace mox {

namespace {

constexpr uint8_t kSignature[8] = {'M', 'O', 'X', 'U', 'N', 'D', 'O', '1'};
constexpr int32_t kChecked = 116;  // the bytes the trailer's CRC covers

}  // namespace

void TUndoTrailer::Link(int64_t Record, int64_t Next) {
    if (PatchCount >= uint32_t(MOXUndoPatches)) throw Exception("TUndoTrailer.Link - too many patches.");
    auto& p = Patches[PatchCount++];
    p.At = static_cast<uint32_t>(Record + 12);
    p.Value = static_cast<uint32_t>(Next);
}

void StoreUndoTrailer(const TUndoTrailer& t, uint8_t* out) noexcept {
    std::memset(out, 0, MOXUndoTrailerSize);
    const uint32_t fields[] = {t.Sequence,    t.End,       t.ViewSize,  t.Count,
                               t.RangeAt,     t.RangeLength, t.RangeFrom, t.PatchCount};
    for (size_t i = 0; i < 8; ++i) StoreLE32(out + 4 * i, fields[i]);
    for (uint32_t i = 0; i < t.PatchCount && i < MOXUndoPatches; ++i) {
        StoreLE32(out + 32 + 8 * i, t.Patches[i].At);
        StoreLE32(out + 36 + 8 * i, t.Patches[i].Value);
    }
    StoreLE32(out + kChecked, CRC32(0, out, kChecked));
    std::memcpy(out + kChecked + 4, kSignature, sizeof kSignature);
}

bool LoadUndoTrailer(const uint8_t* in, TUndoTrailer& t) noexcept {
    if (std::memcmp(in + kChecked + 4, kSignature, sizeof kSignature) != 0) return false;
    if (LoadLE32(in + kChecked) != CRC32(0, in, kChecked)) return false;
    t.Sequence = LoadLE32(in);
    t.End = LoadLE32(in + 4);
    t.ViewSize = LoadLE32(in + 8);
    t.Count = LoadLE32(in + 12);
    t.RangeAt = LoadLE32(in + 16);
    t.RangeLength = LoadLE32(in + 20);
    t.RangeFrom = LoadLE32(in + 24);
    t.PatchCount = LoadLE32(in + 28);
    // Sound fields only: the view reads nothing outside the data stream, the copy lies
    // behind the view, and patches change block records, never the header.
    const int64_t copies = int64_t(t.End) - 2 * MOXUndoTrailerSize;
    if (t.End > uint32_t(INT32_MAX) || t.ViewSize < uint32_t(MOXStreamHeaderSize) || int64_t(t.ViewSize) > copies ||
        t.Count > uint32_t(INT32_MAX) || t.PatchCount > uint32_t(MOXUndoPatches))
        return false;
    if (t.RangeLength > 0 && (int64_t(t.RangeAt) + t.RangeLength > t.ViewSize || t.RangeFrom < t.ViewSize ||
                              int64_t(t.RangeFrom) + t.RangeLength > copies))
        return false;
    for (uint32_t i = 0; i < t.PatchCount; ++i) {
        t.Patches[i].At = LoadLE32(in + 32 + 8 * i);
        t.Patches[i].Value = LoadLE32(in + 36 + 8 * i);
        if (t.Patches[i].At < uint32_t(MOXStreamHeaderSize) || int64_t(t.Patches[i].At) + 4 > t.ViewSize) return false;
    }
    return true;
}

TUndoView::TUndoView(TStream& Source) : FSource(Source) {
    const int64_t size = FSource.GetSize();
    if (size < MOXStreamHeaderSize + 2 * MOXUndoTrailerSize || size > INT32_MAX) return;
    uint8_t header[MOXStreamHeaderSize];
    ReadSource(0, header, MOXStreamHeaderSize);
    // Only a store whose copy ends the data stream marks the header so: anywhere else the
    // last bytes may be a block's, shaped like a trailer by its content. Under level byte 0
    // every byte is raw data, the header's too.
    if (!HasStreamSignature(header, size) || header[27] != MOXStreamCopyBehind ||
        LoadStreamHeader(header).compressionLevel == moxNone)
        return;
    uint8_t tail[2 * MOXUndoTrailerSize];
    ReadSource(size - int64_t(sizeof tail), tail, sizeof tail);
    for (const uint8_t* slot : {tail, tail + MOXUndoTrailerSize}) {
        TUndoTrailer t;
        if (!LoadUndoTrailer(slot, t) || t.End != uint64_t(size)) continue;
        if (!FRestored || t.Sequence > FTrailer.Sequence) FTrailer = t;
        FRestored = true;
    }
}

void TUndoView::ReadSource(int64_t At, uint8_t* Buffer, int64_t Count) {
    FSource.Seek(At, soBeginning);
    FSource.ReadBuffer(Buffer, static_cast<int32_t>(Count));
}

int32_t TUndoView::Read(void* Buffer, int32_t Count) {
    if (!FRestored) return FSource.Read(Buffer, Count);
    const int64_t from = FPosition, to = std::min<int64_t>(FTrailer.ViewSize, FPosition + std::max(Count, 0));
    if (to <= from) return 0;
    auto* out = static_cast<uint8_t*>(Buffer);
    ReadSource(from, out, to - from);
    const TUndoTrailer& t = FTrailer;
    const int64_t lo = std::max<int64_t>(from, t.RangeAt), hi = std::min<int64_t>(to, int64_t(t.RangeAt) + t.RangeLength);
    if (lo < hi) ReadSource(t.RangeFrom + (lo - t.RangeAt), out + (lo - from), hi - lo);
    // A 4-byte little-endian value at `at`, as far as it falls inside [from, to).
    auto put = [&](int64_t at, uint32_t value) {
        uint8_t bytes[4];
        StoreLE32(bytes, value);
        for (int64_t i = std::max(at, from); i < std::min(at + 4, to); ++i) out[i - from] = bytes[i - at];
    };
    for (uint32_t i = 0; i < t.PatchCount; ++i) put(t.Patches[i].At, t.Patches[i].Value);
    put(12, t.Count);  // the header's block count
    FPosition = to;
    return static_cast<int32_t>(to - from);
}

int64_t TUndoView::Seek(int64_t Offset, TSeekOrigin Origin) {
    if (!FRestored) return FSource.Seek(Offset, Origin);
    const int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : int64_t(FTrailer.ViewSize);
    if (base + Offset < 0) throw EStreamError("Invalid stream position");
    return FPosition = base + Offset;
}

int64_t TUndoView::GetSize() { return FRestored ? int64_t(FTrailer.ViewSize) : FSource.GetSize(); }

void TUndoView::SetSize(int64_t) { throw EStreamError("MOXDecompressStream - the source is not written."); }

}  // namespace mox
