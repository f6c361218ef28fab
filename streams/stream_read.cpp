// Stream container: reading, seeking and the whole-content operations.
#include <algorithm>
#include <climits>
#include <cstring>

#include "mox/streams.h"
#include "streams/guards.h"

namespace mox {

// Copies up to Count content bytes from the current position, one block at a time through
// FetchBlock, and returns how many it copied; an empty block or a zero-length copy ends the read
// early with the bytes so far.
int32_t TMOXStream::Read(void* Buffer, int32_t Count) {
    RequireOutsideDataStream(FDataCalls, "TMOXStream", "Read");
    Refresh();
    DoOnProgress(0);
    // In raw mode the data stream is read directly, with no block logic.
    if (FRawMode) {
        const int32_t result = FFile->Read(Buffer, Count);
        DoOnProgress(100);
        return result;
    }
    // Seek may leave the position past the end, and a read from there yields nothing.
    if (FCurrentPos > FTrueSize) return 0;
    const int64_t bs = FHeader.BlockSize;
    if (FCurrentPos < FTrueSize) FCurrentHeader = static_cast<int32_t>(FCurrentPos / bs);
    // These are the blocks left from the current one, used only for progress steps: with 10 blocks
    // and block 6 current, each block adds 25.
    const double blocks = headers->ItemCount - FCurrentHeader;
    auto* out = static_cast<uint8_t*>(Buffer);
    int32_t result = 0;
    double progress = 0;
    while (FCurrentPos < FTrueSize && result < Count) {
        // The block is taken from the position after the report: a handler's read moves both,
        // and only the position is put back.
        DoOnProgress(progress);
        FCurrentHeader = static_cast<int32_t>(FCurrentPos / bs);
        const TBlockBytes block = FetchBlock(FCurrentHeader);
        if (block.size == 0) return result;
        // With a block size of 65536 and position 70000, the block is 1 and off is 4464, so at
        // most 61072 bytes come from it.
        const int64_t off = FCurrentPos % bs;
        // The opening checks make the block hold what its place in the content says; the
        // copy is bounded by what it holds all the same.
        const int64_t n = std::min({bs - off, int64_t(Count) - result, int64_t(FTrueSize) - FCurrentPos, block.size - off});
        if (n <= 0) return result;
        // A block without data pointer stands for zeros.
        if (block.data != nullptr) std::memcpy(out + result, block.data + off, size_t(n));
        else std::memset(out + result, 0, size_t(n));
        result += static_cast<int32_t>(n);
        if (result < Count) ++FCurrentHeader;
        FCurrentPos += static_cast<int32_t>(n);
        progress += 100 / blocks;
    }
    DoOnProgress(100);
    return result;
}

int64_t TMOXStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    RequireOutsideDataStream(FDataCalls, "TMOXStream", "Seek");
    Refresh();
    // Offsets outside the 32-bit range are refused before anything moves.
    if (Offset < INT32_MIN || Offset > INT32_MAX) throw ERangeError("TMOXStream.Seek - offset out of range.");
    if (FRawMode) {
        // The old position is kept so that a raw seek landing past INT32_MAX can be undone before
        // raising.
        const int64_t before = FFile->Seek(0, soCurrent);
        const int64_t result = FFile->Seek(Offset, Origin);
        if (result > INT32_MAX) {
            FFile->Seek(before, soBeginning);
            throw ERangeError("TMOXStream.Seek - position out of range.");
        }
        return result;
    }
    int64_t pos;
    switch (Origin) {
        case soBeginning: pos = Offset; break;
        case soCurrent: pos = int64_t(FCurrentPos) + Offset; break;
        case soEnd: pos = int64_t(FTrueSize) + Offset; break;
        // An unknown origin leaves the position where it is.
        default: pos = FCurrentPos; break;
    }
    // A negative target clamps to 0; a target past the end is kept.
    if (pos < 0) pos = 0;
    if (pos > INT32_MAX) throw ERangeError("TMOXStream.Seek - position out of range.");
    FCurrentPos = static_cast<int32_t>(pos);
    return FCurrentPos;
}

int64_t TMOXStream::GetSize() {
    Refresh();
    // Raw mode reports the data stream's own size, otherwise the content size.
    return FRawMode ? FFile->GetSize() : FTrueSize;
}

void TMOXStream::SaveToStream(TStream& Stream, bool IgnoreErrors) {
    RequireOutsideDataStream(FDataCalls, "TMOXStream", "SaveToStream");
    Refresh();
    TMOXBaseStream::SaveToStream(Stream, IgnoreErrors);
}

void TMOXStream::LoadFromStream(TStream& Stream) {
    // Loading replaces the content, so it needs the stream idle, while saving only needs to be
    // outside a data stream call.
    RequireIdle("TMOXStream", "LoadFromStream");
    Refresh();
    TMOXBaseStream::LoadFromStream(Stream);
}

void TMOXStream::SaveToFile(const UnicodeString& FileName) {
    RequireOutsideDataStream(FDataCalls, "TMOXStream", "SaveToFile");
    Refresh();
    TMOXBaseStream::SaveToFile(FileName);
}

void TMOXStream::LoadFromFile(const UnicodeString& FileName) {
    RequireIdle("TMOXStream", "LoadFromFile");
    Refresh();
    TMOXBaseStream::LoadFromFile(FileName);
}

}  // namespace mox
