// The copy a store of the stream container keeps while it overwrites stored bytes, and the
// view through which a salvage reads the container as a copy describes it. Private to the
// stream classes.
//
// A store that overwrites stored bytes first copies the bytes its next step overwrites behind
// the data stream's new end, then writes a trailer at the very end that says how to read a
// whole content (before or after the store) from what the data stream then holds: its bytes
// up to a size, one range read from the copy instead, a few block records' offsets of the next
// record replaced, and the block count. Two trailer slots take turns, each with a sequence
// number, so that a step's trailer never overwrites the one in charge until it is whole. Once
// the first is whole the header's mark says that trailers end the data stream; once the new
// chain is whole, the header takes its count under another mark, and only then is the copy
// cut off. So the mark that sends a salvage to a trailer stands only while the store's own
// trailers end the data stream. Content can make a block's last bytes look like a trailer,
// and records like a chain's: a salvage follows a trailer by that mark and the trailer's own
// checks alone, and decides nothing from stored content.
//
// Trailer, 128 bytes, integers little-endian: sequence @0, data stream size it was written
// for @4, view size @8, block count @12, range: view offset @16, length @20, copy offset @24;
// patch count @28, patches (record offset, value) @32; CRC32 of bytes 0-115 @116, "MOXUNDO1"
// @120.
#ifndef MOX_STREAMS_STREAM_UNDO_H
#define MOX_STREAMS_STREAM_UNDO_H

#include <cstdint>

#include "mox/rtl.h"

namespace mox {

constexpr int32_t MOXUndoTrailerSize = 128;
constexpr int32_t MOXUndoPatches = 4;

struct TUndoTrailer {
    uint32_t Sequence = 0;
    uint32_t End = 0;       // the data stream's size, the trailers included
    uint32_t ViewSize = 0;  // the view holds the data stream's first ViewSize bytes
    uint32_t Count = 0;     // the block count the view's header carries
    uint32_t RangeAt = 0, RangeLength = 0, RangeFrom = 0;  // view bytes read from the copy
    uint32_t PatchCount = 0;
    struct {
        uint32_t At = 0;  // offset of a 4-byte field (a record's next offset)
        uint32_t Value = 0;
    } Patches[MOXUndoPatches];

    // Adds a patch of the record at Record: its next record lies at Next.
    void Link(int64_t Record, int64_t Next);
};

void StoreUndoTrailer(const TUndoTrailer& t, uint8_t* out) noexcept;  // 128 bytes
// False when the 128 bytes are no whole trailer, or one whose ranges do not fit End.
bool LoadUndoTrailer(const uint8_t* in, TUndoTrailer& t) noexcept;

// A read-only view of a marked container's data stream as its last sound trailer describes
// it; the data stream itself, unchanged, when it holds none (or no container marked as having
// a copy behind it).
class TUndoView final : public TStream {
public:
    explicit TUndoView(TStream& Source);
    // A sound trailer was found: the view is what it describes.
    bool Restored() const noexcept { return FRestored; }

    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t GetSize() override;
    void SetSize(int64_t) override;

private:
    void ReadSource(int64_t At, uint8_t* Buffer, int64_t Count);

    TStream& FSource;
    TUndoTrailer FTrailer;
    bool FRestored = false;
    int64_t FPosition = 0;
};

}  // namespace mox

#endif  // MOX_STREAMS_STREAM_UNDO_H
