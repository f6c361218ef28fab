// Stream container: writing and resizing. Every block involved is re-packed (or, when only
// its place changes, found) in memory first; only then do bytes reach the data stream, and
// the in-memory state is replaced only when they all did. A store keeps a copy of every
// stored byte it overwrites behind the data stream's end until it is done (stream_undo.h).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "containers/level_dispatch.h"
#include "containers/records.h"
#include "mox/streams.h"
#include "streams/guards.h"
#include "streams/plain_data.h"
#include "streams/stream_undo.h"

namespace mox {

// One block of the new chain: re-packed (stored holds its new bytes) or moved as it is
// (its bytes are still at oldPosition). oldPosition is where the block's record stands in the
// old chain; a new block has none and keeps its own position there.
struct TMOXStream::TPlacedBlock {
    int32_t index = 0;
    TMOXHeader record;
    int64_t position = 0;
    int64_t oldPosition = 0;
    TMemBlock stored;
};

namespace {

[[noreturn]] void SizeLimit(const char* operation) {
    throw Exception(std::string("TMOXStream.") + operation + " - container size limit (2 GiB) exceeded.");
}

[[noreturn]] void MissingBlock() { throw EReadError("Stream read error"); }

// Moves and copies go in pieces of about this size: large enough that the system calls cost
// little beside the bytes, small enough that a piece stays in the processor's cache between
// its read, its copy and its write.
constexpr int64_t kPiece = int64_t(1) << 18;
// Zero bytes in front of a store's copy: a walk that goes on behind the old chain never takes
// a copied record for one of the container's.
constexpr int64_t kCopyPad = MOXBlockRecordSize;

const uint8_t kZeros[65536] = {};

// Writes at offsets of the data stream; an offset past the end gets zeros up to it first.
class TPlacer {
public:
    explicit TPlacer(TMOXBaseStream& file) : FFile(file), FSize(file.GetSize()) {}

    void Put(int64_t offset, const void* a, int32_t na, const void* b = nullptr, int32_t nb = 0) {
        if (offset > FSize) Clear(FSize, offset);
        FFile.Seek(offset, soBeginning);
        FFile.WriteBuffer(a, na);
        if (nb > 0) FFile.WriteBuffer(b, nb);
        FSize = std::max(FSize, offset + na + nb);
    }

    // Zeros over [from, to), whatever the data stream held there or growing it put there.
    void Clear(int64_t from, int64_t to) {
        FFile.Seek(from, soBeginning);
        for (int64_t at = from; at < to; at += int64_t(sizeof kZeros))
            FFile.WriteBuffer(kZeros, static_cast<int32_t>(std::min<int64_t>(sizeof kZeros, to - at)));
        FSize = std::max(FSize, to);
    }

    void Get(int64_t offset, void* buffer, int32_t n) {
        FFile.Seek(offset, soBeginning);
        FFile.ReadBuffer(buffer, n);
    }

    int64_t Size() const noexcept { return FSize; }

private:
    TMOXBaseStream& FFile;
    int64_t FSize;
};

}  // namespace

// The room a store needs and its way back. The data stream is grown to the store's new end
// before anything is written, so that a full disk refuses the store there, with nothing
// changed; a store that fails before it overwrites a stored byte is taken back whole.
class TMOXStream::TRoom {
public:
    TRoom(TMOXStream& owner, int64_t newEnd)
        : FOwner(owner), FOldSize(owner.FFile->GetSize()), FMarkedBefore(owner.FMarkStored) {
        if (newEnd <= FOldSize) return;
        try {
            FOwner.FFile->SetSize(newEnd);
        } catch (...) {
            try {
                if (FOwner.FFile->GetSize() != FOldSize) FOwner.FFile->SetSize(FOldSize);
                FOwner.FFile->SetModified(false);
            } catch (...) {
                FOwner.FailedStore();
            }
            throw;
        }
    }
    TRoom(const TRoom&) = delete;
    TRoom& operator=(const TRoom&) = delete;

    int64_t OldSize() const noexcept { return FOldSize; }
    // Sets the mark, with the count the stored header has now.
    void Mark(int32_t count) { FOwner.StoreHeader(count, MOXStreamBeingWritten); }
    // From here on stored bytes change: a failure can no longer be taken back.
    void Overwriting() noexcept { FOverwriting = true; }
    // The header may send a salvage to the copy's trailers from here on.
    void CopyBehind() noexcept { FCopyBehind = true; }
    // After a failure: the old header and the old size when no stored byte has changed yet
    // (bytes past the old chain are not the container's); otherwise the next operation
    // reads what is there. Stopped in between, the container stays marked: the bytes behind
    // the old chain (whole new blocks, when a failed write stored all but a byte of a record)
    // go before the mark, unless the mark may send a salvage to the trailers at the end.
    void GiveBack() noexcept {
        if (!FOverwriting) {
            try {
                const uint8_t mark = FMarkedBefore ? MOXStreamBeingWritten : 0;
                if (FCopyBehind) FOwner.StoreHeader(FOwner.headers->ItemCount, mark);
                if (FOwner.FFile->GetSize() != FOldSize) FOwner.FFile->SetSize(FOldSize);
                if (!FCopyBehind) FOwner.StoreHeader(FOwner.headers->ItemCount, mark);
                FOwner.FFile->SetModified(false);
                return;
            } catch (...) {
            }
        }
        FOwner.FailedStore();
    }

private:
    TMOXStream& FOwner;
    int64_t FOldSize;
    bool FMarkedBefore;
    bool FOverwriting = false;
    bool FCopyBehind = false;
};

// Raw data that came to begin like a container would be opened as one from then on and read
// back as something else.
void TMOXStream::RequirePlainLook(const char* Operation, int64_t At, const void* Data, int64_t Count,
                                  int64_t NewSize) {
    if (WouldBeginLikeContainer(*FFile, At, Data, Count, NewSize))
        throw Exception(std::string("TMOXStream.") + Operation +
                        " - the content begins like a container and cannot be kept as plain data.");
}

void TMOXStream::FailedStore() noexcept {
    // The data stream is partly rewritten: the next operation reads what it really holds.
    DropCachedBlock();
    FFile->SetModified(true);
}

int32_t TMOXStream::Write(const void* Buffer, int32_t Count) {
    RequireIdle("TMOXStream", "Write");
    Refresh();
    DoOnProgress(0);
    if (FRawMode) {
        // The stream's own writes never make it look again at what the data now resemble.
        int32_t result;
        try {
            if (Count > 0) {
                const int64_t at = FFile->Seek(0, soCurrent);
                if (at + Count > INT32_MAX) SizeLimit("Write");
                RequirePlainLook("Write", at, Buffer, Count, std::max(FFile->GetSize(), at + Count));
            }
            result = FFile->Write(Buffer, Count);
        } catch (...) {
            FFile->SetModified(false);
            throw;
        }
        FFile->SetModified(false);
        DoOnProgress(100);
        return result;
    }
    if (Count <= 0) return 0;
    const int64_t start = FCurrentPos;
    if (start + Count > INT32_MAX) SizeLimit("Write");
    // A gap past the end is stored as zeros in the same store as the bytes: a crash never
    // leaves the content grown by zeros alone. Its blocks are those a resize followed by the
    // write would leave.
    std::exception_ptr held;
    WriteRange(static_cast<const uint8_t*>(Buffer), start, Count, held);
    if (held) std::rethrow_exception(held);
    return Count;
}

int32_t TMOXStream::WriteRange(const uint8_t* Data, int64_t Start, int64_t Count, std::exception_ptr& Held) {
    const int64_t bs = FHeader.BlockSize;
    const int64_t first = int64_t(MOXStreamHeaderSize) + FHeader.CustomHeaderSize;
    const int64_t oldTrue = FTrueSize;
    const int64_t end = Start + Count;
    if (Count <= 0) return 0;
    if (end > INT32_MAX) SizeLimit("Write");
    const int32_t lastOld = headers->ItemCount - 1;
    const int64_t newTrue = std::max(oldTrue, end);
    // Blocks from the old end's block on take the zeros of a gap; progress is reported from
    // the block the written bytes start in.
    const auto from = static_cast<int32_t>(std::min(Start, oldTrue) / bs);
    const auto reportFrom = static_cast<int32_t>(Start / bs);
    const auto lastWritten = static_cast<int32_t>((end - 1) / bs);
    const int32_t newCount = std::max(headers->ItemCount, lastWritten + 1);
    bool move = lastWritten > lastOld;
    const double step = 100.0 / (newCount - reportFrom);
    double progress = 0;

    // A block damaged on the way is an error here, never zeros under a fresh checksum.
    const TFlagScope strict(FIgnoreErrors, false);
    const int64_t dataSize = FFile->GetSize();
    std::vector<TPlacedBlock> blocks;
    int64_t previousNext = from == 0 ? first : int64_t(headers->Items[size_t(from - 1)].nextHeaderNo);
    for (int32_t i = from; i < newCount && (move || i <= lastWritten); ++i) {
        if (i >= reportFrom) DoOnProgress(progress);
        TPlacedBlock b;
        b.index = i;
        b.position = i == 0 ? first : previousNext;
        b.oldPosition = i <= lastOld ? int64_t(uint32_t(headers->Positions[size_t(i)])) : b.position;
        TMOXHeader& r = b.record;
        if (i <= lastWritten) {
            const int64_t blockStart = int64_t(i) * bs;
            const auto size = static_cast<int32_t>(std::min(bs, newTrue - blockStart));
            const int64_t lo = std::max(Start, blockStart) - blockStart;
            const int64_t hi = std::min(end, blockStart + size) - blockStart;
            // The block as it was (when the write does not cover it whole), zeros past its old
            // end, then the written bytes.
            if (FWork.size() < size_t(size)) FWork.resize(size_t(size));
            uint8_t* plain = FWork.data();
            int64_t kept = 0;
            if (i <= lastOld && (lo > 0 || hi < size)) {
                const uint8_t* old = LoadBlock(i);
                if (old == nullptr) MissingBlock();
                kept = std::min<int64_t>(headers->Items[size_t(i)].trueSize, size);
                std::memcpy(plain, old, size_t(kept));
            }
            const bool covered = lo == 0 && hi == size;
            if (kept < size && !covered) std::memset(plain + kept, 0, size_t(size - kept));
            if (lo < hi && Data != nullptr)
                std::memcpy(plain + lo, Data + (blockStart + lo - Start), size_t(hi - lo));
            else if (covered)
                std::memset(plain, 0, size_t(size));
            void* stored = nullptr;
            PrepareBufferForWriting(plain, size, stored, r);
            b.stored.reset(static_cast<uint8_t*>(stored));
            const int64_t oldPacked = i <= lastOld ? int64_t(headers->Items[size_t(i)].packedSize) : 0;
            if (int64_t(r.packedSize) > oldPacked) move = true;
        } else {
            r = headers->Items[size_t(i)];
            if (b.oldPosition + MOXBlockRecordSize + int64_t(r.packedSize) > dataSize) MissingBlock();
        }
        const int64_t recordEnd = b.position + MOXBlockRecordSize + int64_t(r.packedSize);
        if (recordEnd > INT32_MAX) SizeLimit("Write");
        // Placed right behind its predecessor once anything grew or was appended, and always
        // as the last record; otherwise rewritten in its own room.
        if (move || i == newCount - 1) r.nextHeaderNo = static_cast<uint32_t>(recordEnd);
        else r.nextHeaderNo = headers->Items[size_t(i)].nextHeaderNo;
        previousNext = r.nextHeaderNo;
        blocks.push_back(std::move(b));
        if (i >= reportFrom) progress += step;
    }

    // A store that writes the last block ends the data stream right behind it, whatever stood
    // there before; any other leaves its length.
    const TPlacedBlock& last = blocks.back();
    const int64_t newEnd = last.index == newCount - 1
                               ? last.position + MOXBlockRecordSize + int64_t(last.record.packedSize)
                               : dataSize;
    StoreBlocks(blocks, newCount, newEnd, "Write");
    const auto lastSize = static_cast<int32_t>(std::min(bs, newTrue - int64_t(lastWritten) * bs));

    headers->SetSize(newCount);
    for (const TPlacedBlock& b : blocks) {
        headers->Items[size_t(b.index)] = b.record;
        headers->Positions[size_t(b.index)] = static_cast<int32_t>(b.position);
    }
    FHeader.NumBlocks = newCount;
    FTrueSize = static_cast<int32_t>(newTrue);
    FCurrentPos = static_cast<int32_t>(end);
    FCurrentHeader = reportFrom;
    // The last block written stays in memory as it now is.
    FWork.resize(size_t(lastSize));
    FCache.swap(FWork);
    FCachePtr = FCache.data();
    FCacheIndex = lastWritten;
    CalculateRate();
    FFile->SetModified(false);
    // The reports of the blocks stored, one for each from the first written on, come only now,
    // with the state they report on whole: a handler that reads the stream in the middle of a
    // store would read half-written blocks. A handler that raises here cannot stop what is
    // done: its exception comes afterwards.
    const auto due = static_cast<int32_t>(
        std::count_if(blocks.begin(), blocks.end(), [&](const TPlacedBlock& b) { return b.index >= reportFrom; }));
    std::exception_ptr held;
    for (int32_t i = 0; i <= due; ++i) {
        try {
            DoOnProgress(i < due ? progress : 100);
        } catch (...) {
            if (!held) held = std::current_exception();
        }
    }
    if (held && !Held) Held = held;
    return static_cast<int32_t>(Count);
}

void TMOXStream::StoreBlocks(std::vector<TPlacedBlock>& Blocks, int32_t NewCount, int64_t NewEnd,
                             const char* Operation) {
    const int32_t oldCount = headers->ItemCount;
    const int64_t first = int64_t(MOXStreamHeaderSize) + FHeader.CustomHeaderSize;
    const int64_t oldChainEnd = oldCount > 0 ? int64_t(headers->Items[size_t(oldCount - 1)].nextHeaderNo) : first;
    const int64_t oldSize = FFile->GetSize();
    auto span = [](const TPlacedBlock& b) { return MOXBlockRecordSize + int64_t(b.record.packedSize); };
    auto changed = [&](const TPlacedBlock& b) {
        const TMOXHeader& o = headers->Items[size_t(b.index)];
        const TMOXHeader& r = b.record;
        return b.position != b.oldPosition || o.packedSize != r.packedSize || o.trueSize != r.trueSize ||
               o.Crc32 != r.Crc32 || o.nextHeaderNo != r.nextHeaderNo;
    };

    // What the store overwrites: re-packed blocks inside the old chain (their room in it is
    // copied whole), blocks that move towards the end, and blocks that move towards the start
    // or only get a new record. Moving blocks go in groups of consecutive blocks.
    struct TGroup {
        size_t first, last;  // in Blocks
        int64_t oldFrom, oldTo, newFrom, newTo;
    };
    std::vector<TGroup> forward, backward;
    int64_t reach = 0, keepFrom = INT64_MAX, keepTo = 0, slot = 0;
    size_t lastRepacked = 0, lastForward = SIZE_MAX;
    auto join = [&](std::vector<TGroup>& groups, size_t i, bool back) {
        const TPlacedBlock& b = Blocks[i];
        const int64_t oldTo = b.oldPosition + span(b), newTo = b.position + span(b);
        if (!groups.empty()) {
            TGroup& g = groups.back();
            const bool next = back ? g.first == i + 1 : g.last + 1 == i;
            const int64_t from = back ? b.oldPosition : g.oldFrom, to = back ? g.oldTo : oldTo;
            if (next && to - from <= kPiece) {
                if (back) {
                    g.first = i, g.oldFrom = b.oldPosition, g.newFrom = b.position;
                } else {
                    g.last = i, g.oldTo = oldTo, g.newTo = newTo;
                }
                slot = std::max(slot, g.oldTo - g.oldFrom);
                return;
            }
        }
        groups.push_back({i, i, b.oldPosition, oldTo, b.position, newTo});
        slot = std::max(slot, oldTo - b.oldPosition);
    };
    for (size_t i = 0; i < Blocks.size(); ++i) {
        const TPlacedBlock& b = Blocks[i];
        reach = std::max(reach, b.position + span(b));
        if (b.stored) {
            lastRepacked = i;
            if (b.position < oldChainEnd) {
                keepFrom = std::min(keepFrom, b.position);
                keepTo = std::max(keepTo, std::min(oldChainEnd, b.position + span(b)));
            }
        } else if (b.position > b.oldPosition) {
            lastForward = i;
        } else if (changed(b)) {
            join(backward, i, false);
        }
    }
    for (size_t i = lastForward; i != SIZE_MAX && i < Blocks.size() && !Blocks[i].stored; --i)
        if (Blocks[i].position > Blocks[i].oldPosition) join(forward, i, true);
    const bool inPlace = keepFrom < keepTo || !forward.empty() || !backward.empty();

    // Behind everything the store writes: a pad, the copy of the re-packed blocks' room, two
    // slots for the groups that move, and the two trailers.
    const int64_t top = std::max({oldSize, reach, NewEnd});
    const int64_t keptAt = top + kCopyPad, kept = std::max<int64_t>(0, keepTo - keepFrom);
    const int64_t slots[2] = {keptAt + kept, keptAt + kept + slot};
    const int64_t trailers = slots[1] + slot;
    const int64_t copyEnd = trailers + 2 * MOXUndoTrailerSize;
    if ((inPlace ? copyEnd : reach) > INT32_MAX) SizeLimit(Operation);

    // The room of the new blocks is claimed by growing the data stream; that of the copy by
    // writing all of it before the first stored byte is overwritten (reserved blocks that the
    // store gives back at its end cost a file system far more than written ones).
    // A rewrite in place ends by cutting its copy off, a shrink by cutting the blocks it
    // drops: a data stream that cannot take a size is refused here, while nothing has
    // changed, rather than at the end.
    if (reach <= oldSize && (inPlace || NewEnd < oldSize)) FFile->SetSize(oldSize);
    TRoom room(*this, reach);
    try {
        TPlacer place(*FFile);
        uint8_t record[MOXBlockRecordSize];
        auto putRepacked = [&](const TPlacedBlock& b) {
            place.Put(b.position + MOXBlockRecordSize, b.stored.get(), int32_t(b.record.packedSize));
            StoreBlockRecord(b.record, record);
            place.Put(b.position, record, MOXBlockRecordSize);
        };
        // The mark keeps the old count, so that an interrupted store is read with the chain it
        // had until its copy says otherwise.
        if (!FMarkStored) room.Mark(oldCount);
        if (!inPlace) {
            // Nothing stored is overwritten: new blocks behind the chain (a gap the data
            // stream did not hold gets zeros first, whatever growing it put there), the last
            // of them first, so that the record right behind the chain is the last one written.
            place.Clear(oldSize, first);
            for (auto it = Blocks.rbegin(); it != Blocks.rend(); ++it)
                if (it->stored) putRepacked(*it);
            room.Overwriting();
            if (FFile->GetSize() > NewEnd) FFile->SetSize(NewEnd);
            // The header write below, torn inside a count that carries into a higher byte,
            // leaves a count below the new one under a mark that sends a salvage only as far
            // as the count. With the count's top byte raised first (one byte, never torn),
            // every count such a tear leaves reaches past the new chain, which ends the data
            // stream.
            if (NewCount > oldCount && (NewCount >> 8) != (oldCount >> 8)) {
                const uint8_t beyond = 0x7F;
                place.Put(15, &beyond, 1);
            }
            StoreHeader(NewCount, HeldMark());
            return;
        }

        // Each step copies what it overwrites, then writes a trailer saying how the content
        // is read meanwhile (stream_undo.h), and only then overwrites. Blocks that move
        // towards the end go first, the last of them first, and the content read meanwhile is
        // the old one; then the re-packed blocks (still the old content); then the blocks that
        // move towards the start, the first of them first, and the content read meanwhile is
        // the new one. So no step overwrites stored bytes that the content read depends on.
        place.Clear(top, keptAt);
        // One piece in memory at a time, never filled before it is read into.
        const std::unique_ptr<uint8_t[]> piece(new uint8_t[size_t(std::max(slot, std::min(kPiece, kept)))]);
        for (int64_t at = keepFrom; at < keepTo;) {
            const auto n = static_cast<int32_t>(std::min(kPiece, keepTo - at));
            place.Get(at, piece.get(), n);
            place.Put(keptAt + (at - keepFrom), piece.get(), n);
            at += n;
        }
        place.Clear(slots[0], trailers);
        uint32_t sequence = 0;
        auto arm = [&](TUndoTrailer& t) {
            t.Sequence = ++sequence;
            t.End = static_cast<uint32_t>(copyEnd);
            t.ViewSize = static_cast<uint32_t>(top);
            t.Count = static_cast<uint32_t>(oldCount);
            uint8_t bytes[2 * MOXUndoTrailerSize] = {};
            StoreUndoTrailer(t, bytes);
            // The first one also clears the other slot of whatever the data stream held there,
            // and only once it is whole does the header send a salvage to the trailers.
            if (sequence == 1) {
                place.Put(trailers, bytes, sizeof bytes);
                room.CopyBehind();
                StoreHeader(oldCount, MOXStreamCopyBehind);
            } else {
                place.Put(trailers + MOXUndoTrailerSize * ((sequence - 1) % 2), bytes, MOXUndoTrailerSize);
            }
            room.Overwriting();
        };
        auto moveGroup = [&](const TGroup& g, TUndoTrailer& t) {
            const int64_t n = g.oldTo - g.oldFrom;
            place.Get(g.oldFrom, piece.get(), int32_t(n));
            const int64_t at = slots[sequence % 2];
            place.Put(at, piece.get(), int32_t(n));
            t.RangeAt = static_cast<uint32_t>(g.oldFrom);
            t.RangeLength = static_cast<uint32_t>(n);
            t.RangeFrom = static_cast<uint32_t>(at);
            arm(t);
            // The blocks close up (left-overs between them go) under their new records.
            for (size_t i = g.first; i <= g.last; ++i) {
                const TPlacedBlock& b = Blocks[i];
                uint8_t* to = piece.get() + (b.position - g.newFrom);
                std::memmove(to, piece.get() + (b.oldPosition - g.oldFrom), size_t(span(b)));
                StoreBlockRecord(b.record, to);
            }
            place.Put(g.newFrom, piece.get(), int32_t(g.newTo - g.newFrom));
        };
        // While the last block that moves towards the end stands at its new place and the one
        // behind it at its old one, the content read goes from one to the other.
        const bool bridge = lastForward != SIZE_MAX && lastForward + 1 < Blocks.size();
        for (const TGroup& g : forward) {
            TUndoTrailer t;
            if (g.last < lastForward) t.Link(Blocks[g.last].oldPosition, Blocks[g.last + 1].position);
            if (bridge && g.last < lastForward) t.Link(Blocks[lastForward].position, Blocks[lastForward + 1].oldPosition);
            moveGroup(g, t);
        }
        {
            // The copy of the re-packed blocks' room was taken first, while it held the old
            // chain whole; what the blocks moved meanwhile left there is not read through it.
            TUndoTrailer t;
            t.RangeAt = kept > 0 ? static_cast<uint32_t>(keepFrom) : 0;
            t.RangeLength = static_cast<uint32_t>(kept);
            t.RangeFrom = static_cast<uint32_t>(keptAt);
            if (lastForward != SIZE_MAX) {
                t.Link(Blocks[lastRepacked].oldPosition, Blocks[lastRepacked + 1].position);
                if (bridge) t.Link(Blocks[lastForward].position, Blocks[lastForward + 1].oldPosition);
            }
            arm(t);
            for (const TPlacedBlock& b : Blocks)
                if (b.stored) putRepacked(b);
        }
        for (const TGroup& g : backward) {
            TUndoTrailer t;
            t.Link(Blocks[g.first - 1].position, Blocks[g.first].oldPosition);
            moveGroup(g, t);
        }
        // The new chain is whole: its count goes first, under a mark that sends no salvage to
        // a trailer, since from the cut on the data stream ends in the last block, whose
        // bytes content may shape like one. Then the copy goes, then the mark.
        StoreHeader(NewCount, MOXStreamCopyCut);
        FFile->SetSize(NewEnd);
        StoreHeader(NewCount, HeldMark());
    } catch (...) {
        room.GiveBack();
        throw;
    }
}

void TMOXStream::SetSize(int64_t NewSize) {
    RequireIdle("TMOXStream", "SetSize");
    Refresh();
    if (NewSize < 0) throw ERangeError("TMOXStream.SetSize - negative size.");
    if (FRawMode) {
        if (NewSize > INT32_MAX) throw ERangeError("TMOXStream.SetSize - size out of range.");
        try {
            RequirePlainLook("SetSize", NewSize, nullptr, 0, NewSize);
            FFile->SetSize(NewSize);
        } catch (...) {
            FFile->SetModified(false);
            throw;
        }
        FFile->SetModified(false);
        return;
    }
    if (NewSize == FTrueSize) return;
    if (NewSize < FTrueSize) {
        Shrink(static_cast<int32_t>(NewSize));
        return;
    }
    const int64_t extension = NewSize - FTrueSize;
    int64_t written = 0;
    if (NewSize <= INT32_MAX) {
        const TFlagScope quiet(FNoProgress, true);
        std::exception_ptr held;
        written = WriteRange(nullptr, FTrueSize, extension, held);
        if (held) std::rethrow_exception(held);
    }
    if (written != extension)
        throw Exception("TMOXStream.SetSize - error extending file. NewSize = " + std::to_string(NewSize) +
                        ", extSize = " + std::to_string(extension));
}

void TMOXStream::Shrink(int32_t NewSize) {
    const int64_t bs = FHeader.BlockSize;
    const auto k = static_cast<int32_t>(NewSize / bs);
    const auto rest = static_cast<int32_t>(NewSize % bs);
    const int32_t count = rest > 0 ? k + 1 : k;
    std::vector<TPlacedBlock> blocks;
    // The data stream is cut right behind the last block kept (behind the header and the
    // gap when none is), so that no sound block lies behind the count that is stored.
    int64_t cutAt = count > 0 ? int64_t(headers->Items[size_t(count - 1)].nextHeaderNo)
                              : int64_t(MOXStreamHeaderSize) + FHeader.CustomHeaderSize;
    if (rest > 0) {
        TPlacedBlock b;
        b.index = k;
        const TFlagScope strict(FIgnoreErrors, false);
        const uint8_t* block = LoadBlock(k);
        if (block == nullptr) MissingBlock();
        void* bytes = nullptr;
        PrepareBufferForWriting(block, rest, bytes, b.record);
        b.stored.reset(static_cast<uint8_t*>(bytes));
        b.position = b.oldPosition = uint32_t(headers->Positions[size_t(k)]);
        cutAt = b.position + MOXBlockRecordSize + int64_t(b.record.packedSize);
        if (cutAt > INT32_MAX) SizeLimit("SetSize");
        b.record.nextHeaderNo = static_cast<uint32_t>(cutAt);
        blocks.push_back(std::move(b));
    }
    StoreBlocks(blocks, count, cutAt, "SetSize");
    FHeader.NumBlocks = count;
    headers->SetSize(count);
    if (rest > 0) headers->Items[size_t(k)] = blocks.front().record;
    if (FCacheIndex >= k) DropCachedBlock();
    FTrueSize = NewSize;
    if (FCurrentPos > FTrueSize) FCurrentPos = FTrueSize;
    CalculateRate();
    FFile->SetModified(false);
}

}  // namespace mox
