// Stream container: writing and resizing. Every block involved is re-packed (or, when only
// its place changes, found) in memory first; only then do bytes reach the data stream, and
// the in-memory state is replaced only when they all did.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "containers/level_dispatch.h"
#include "containers/records.h"
#include "mox/streams.h"

namespace mox {

// One block of the new chain: re-packed (stored holds its new bytes) or moved as it is
// (its bytes are still at oldPosition).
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

// Sets a flag for a scope and gives it back its value on every way out.
class TFlagScope {
public:
    TFlagScope(bool& flag, bool value) noexcept : FFlag(flag), FOld(flag) { flag = value; }
    ~TFlagScope() { FFlag = FOld; }
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;

private:
    bool& FFlag;
    bool FOld;
};

// Writes at offsets of the data stream; an offset past the end gets zeros up to it first.
class TPlacer {
public:
    explicit TPlacer(TMOXBaseStream& file) : FFile(file), FSize(file.GetSize()) {}

    void Put(int64_t offset, const void* a, int32_t na, const void* b = nullptr, int32_t nb = 0) {
        if (offset > FSize) {
            static const uint8_t zeros[65536] = {};
            FFile.Seek(FSize, soBeginning);
            while (FSize < offset) {
                const auto n = static_cast<int32_t>(std::min<int64_t>(offset - FSize, sizeof zeros));
                FFile.WriteBuffer(zeros, n);
                FSize += n;
            }
        }
        FFile.Seek(offset, soBeginning);
        FFile.WriteBuffer(a, na);
        if (nb > 0) FFile.WriteBuffer(b, nb);
        FSize = std::max(FSize, offset + na + nb);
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
    void Mark(int32_t count) { FOwner.StoreHeader(count, true); }
    // From here on stored bytes change: a failure can no longer be taken back.
    void Overwriting() noexcept { FOverwriting = true; }
    // After a failure: the old header and the old size when no stored byte has changed yet
    // (bytes past the old chain are not the container's); otherwise the next operation
    // reads what is there.
    void GiveBack() noexcept {
        if (!FOverwriting) {
            try {
                FOwner.StoreHeader(FOwner.headers->ItemCount, FMarkedBefore);
                if (FOwner.FFile->GetSize() != FOldSize) FOwner.FFile->SetSize(FOldSize);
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
};

void TMOXStream::FailedStore() noexcept {
    // The data stream is partly rewritten: the next operation reads what it really holds.
    DropCachedBlock();
    FFile->SetModified(true);
}

int32_t TMOXStream::Write(const void* Buffer, int32_t Count) {
    Refresh();
    DoOnProgress(0);
    if (FRawMode) {
        // The stream's own writes never make it look again at what the data now resemble.
        int32_t result;
        try {
            if (Count > 0 && FFile->Seek(0, soCurrent) + Count > INT32_MAX) SizeLimit("Write");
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
    const int64_t oldTrue = FTrueSize;
    if (start + Count > INT32_MAX) SizeLimit("Write");
    std::exception_ptr held;
    if (start > oldTrue) {
        // The gap is stored first as zeros, as a resize would store it, so that the bytes
        // (left-overs included) are those of a resize followed by the write. Gap and bytes are
        // one store for the mark: a crash between them must not leave the content grown by
        // zeros alone. Inside a whole-content store (a copy past the end) the mark is that
        // store's to clear.
        const bool own = !FHoldMark;
        if (own) BeginWholeStore();
        try {
            {
                const TFlagScope quiet(FNoProgress, true);
                WriteRange(nullptr, oldTrue, start - oldTrue, held);
            }
            WriteRange(static_cast<const uint8_t*>(Buffer), start, Count, held);
        } catch (...) {
            // When nothing of the write itself was stored, the gap is taken back and the call
            // changes nothing; the content is the old one again and the mark goes. Once the
            // write has begun storing, the mark stays and the next operation reads it.
            bool restored = !FFile->GetModified();
            if (restored) {
                try {
                    if (FTrueSize != oldTrue) Shrink(static_cast<int32_t>(oldTrue));
                } catch (...) {
                    FailedStore();
                    restored = false;
                }
            }
            try {
                if (own) EndWholeStore(restored);
            } catch (...) {
                // The failure of the write is the one to report.
            }
            FCurrentPos = static_cast<int32_t>(start);
            throw;
        }
        if (own) EndWholeStore(true);
    } else {
        WriteRange(static_cast<const uint8_t*>(Buffer), start, Count, held);
    }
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
            b.oldPosition = uint32_t(headers->Positions[size_t(i)]);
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

    std::exception_ptr held = StoreBlocks(blocks, newCount, reportFrom, progress);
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
    try {
        DoOnProgress(100);
    } catch (...) {
        if (!held) held = std::current_exception();
    }
    if (held && !Held) Held = held;
    return static_cast<int32_t>(Count);
}

std::exception_ptr TMOXStream::StoreBlocks(std::vector<TPlacedBlock>& Blocks, int32_t NewCount,
                                           int32_t ReportFrom, double Reached) {
    // A handler that raises here would leave the chain half rewritten: its exception waits
    // until the blocks and the header are stored.
    std::exception_ptr held;
    auto report = [&](const TPlacedBlock& b) {
        if (b.index < ReportFrom) return;
        try {
            DoOnProgress(Reached);
        } catch (...) {
            if (!held) held = std::current_exception();
        }
    };
    // Where the stored chain ends now; blocks placed at or past it overwrite nothing that
    // the stored header still points at.
    const int32_t lastOld = headers->ItemCount - 1;
    const int64_t oldEnd = lastOld >= 0 ? int64_t(headers->Items[size_t(lastOld)].nextHeaderNo)
                                        : int64_t(MOXStreamHeaderSize) + FHeader.CustomHeaderSize;
    auto beyond = [&](const TPlacedBlock& b) { return b.index > lastOld && b.position >= oldEnd; };
    // Every store is marked from its first header write to its last. A pure append needs it
    // too: stopped between its blocks and its header, it would leave the pattern of a lowered
    // block count, which names damage rather than the interruption.
    int64_t newEnd = 0;
    for (const TPlacedBlock& b : Blocks)
        newEnd = std::max(newEnd, b.position + MOXBlockRecordSize + int64_t(b.record.packedSize));
    TRoom room(*this, newEnd);
    try {
        TPlacer place(*FFile);
        // The part of [at, at + n) that lies in [lo, hi).
        auto putPart = [&](int64_t at, const uint8_t* bytes, int64_t n, int64_t lo, int64_t hi) {
            const int64_t from = std::max(at, lo), to = std::min(at + n, hi);
            if (from < to) place.Put(from, bytes + (from - at), int32_t(to - from));
        };
        const int64_t oldSize = room.OldSize();
        constexpr int64_t kAll = INT64_MAX;
        uint8_t record[MOXBlockRecordSize];
        // A re-packed block's bytes go before its record: a failure then leaves the old
        // record in charge (its block at worst fails its checksum), never a record whose bytes
        // were not written.
        auto putRepacked = [&](const TPlacedBlock& b, int64_t lo, int64_t hi) {
            putPart(b.position + MOXBlockRecordSize, b.stored.get(), b.record.packedSize, lo, hi);
            StoreBlockRecord(b.record, record);
            putPart(b.position, record, MOXBlockRecordSize, lo, hi);
        };
        std::vector<uint8_t> moving;
        auto moveBlock = [&](const TPlacedBlock& b, int64_t lo, int64_t hi) {
            const auto n = static_cast<int32_t>(b.record.packedSize);
            moving.resize(size_t(MOXBlockRecordSize) + size_t(n));
            place.Get(b.oldPosition + MOXBlockRecordSize, moving.data() + MOXBlockRecordSize, n);
            StoreBlockRecord(b.record, moving.data());
            putPart(b.position, moving.data(), MOXBlockRecordSize + int64_t(n), lo, hi);
        };
        auto reaches = [&](const TPlacedBlock& b) {
            return b.position + MOXBlockRecordSize + int64_t(b.record.packedSize) > oldSize;
        };
        // The mark keeps the old count, so that the untouched blocks behind the changed ones
        // are still found by a salvage.
        if (!FMarkStored) room.Mark(lastOld + 1);
        // First what lies past the old end of the data stream, where nothing is overwritten:
        // new blocks behind the chain (the last of them first, so that the record right
        // behind the chain is the last of them written), then the parts of the others that
        // reach past it. Where growing the data stream reserves no room, a full disk stops
        // the store here, when it can still be taken back.
        // A gap the data stream did not hold gets zeros, whatever growing it put there.
        const int64_t first = int64_t(MOXStreamHeaderSize) + FHeader.CustomHeaderSize;
        for (int64_t at = oldSize; at < first;) {
            static const uint8_t zeros[4096] = {};
            const auto n = static_cast<int32_t>(std::min<int64_t>(first - at, sizeof zeros));
            place.Put(at, zeros, n);
            at += n;
        }
        for (auto it = Blocks.rbegin(); it != Blocks.rend(); ++it)
            if (beyond(*it)) {
                report(*it);
                putRepacked(*it, 0, kAll);
            }
        for (const TPlacedBlock& b : Blocks) {
            if (beyond(b) || !reaches(b)) continue;
            if (b.stored) putRepacked(b, oldSize, kAll);
            else moveBlock(b, oldSize, kAll);
        }
        room.Overwriting();
        // Blocks that move towards the end go first, the last of them first; then the
        // re-packed blocks take their room; then blocks that move towards the start, the
        // first of them first. So no stored byte is overwritten before it has been moved,
        // and only one moved block is held at a time.
        for (auto it = Blocks.rbegin(); it != Blocks.rend(); ++it) {
            if (it->stored || it->position <= it->oldPosition) continue;
            report(*it);
            moveBlock(*it, 0, oldSize);
        }
        for (const TPlacedBlock& b : Blocks)
            if (b.stored && !beyond(b)) {
                report(b);
                putRepacked(b, 0, oldSize);
            }
        for (const TPlacedBlock& b : Blocks) {
            if (b.stored || b.position > b.oldPosition) continue;
            report(b);
            if (b.position == b.oldPosition) {
                StoreBlockRecord(b.record, record);
                place.Put(b.position, record, MOXBlockRecordSize);
            } else {
                moveBlock(b, 0, oldSize);
            }
        }
        StoreHeader(NewCount, FHoldMark);
    } catch (...) {
        room.GiveBack();
        throw;
    }
    return held;
}

void TMOXStream::SetSize(int64_t NewSize) {
    Refresh();
    if (NewSize < 0) throw ERangeError("TMOXStream.SetSize - negative size.");
    if (FRawMode) {
        if (NewSize > INT32_MAX) throw ERangeError("TMOXStream.SetSize - size out of range.");
        try {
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
    TMOXHeader record;
    TMemBlock stored;
    int64_t position = 0;
    if (rest > 0) {
        const TFlagScope strict(FIgnoreErrors, false);
        const uint8_t* block = LoadBlock(k);
        if (block == nullptr) MissingBlock();
        void* bytes = nullptr;
        PrepareBufferForWriting(block, rest, bytes, record);
        stored.reset(static_cast<uint8_t*>(bytes));
        position = uint32_t(headers->Positions[size_t(k)]);
        const int64_t recordEnd = position + MOXBlockRecordSize + int64_t(record.packedSize);
        if (recordEnd > INT32_MAX) SizeLimit("SetSize");
        record.nextHeaderNo = static_cast<uint32_t>(recordEnd);
    }
    // The data stream is cut right behind the last block kept (behind the header and the
    // gap when none is), so that no sound block lies behind the count that is stored.
    const int64_t cutAt = rest > 0 ? int64_t(record.nextHeaderNo)
                          : count > 0 ? int64_t(headers->Items[size_t(count - 1)].nextHeaderNo)
                                      : int64_t(MOXStreamHeaderSize) + FHeader.CustomHeaderSize;
    TRoom room(*this, cutAt);
    try {
        if (!FMarkStored) room.Mark(headers->ItemCount);
        room.Overwriting();
        if (rest > 0) {
            uint8_t bytes[MOXBlockRecordSize];
            StoreBlockRecord(record, bytes);
            TPlacer place(*FFile);
            place.Put(position, bytes, MOXBlockRecordSize, stored.get(), int32_t(record.packedSize));
        }
        if (FFile->GetSize() > cutAt) FFile->SetSize(cutAt);
        StoreHeader(count, FHoldMark);
    } catch (...) {
        room.GiveBack();
        throw;
    }
    FHeader.NumBlocks = count;
    headers->SetSize(count);
    if (rest > 0) headers->Items[size_t(k)] = record;
    if (FCacheIndex >= k) DropCachedBlock();
    FTrueSize = NewSize;
    if (FCurrentPos > FTrueSize) FCurrentPos = FTrueSize;
    CalculateRate();
    FFile->SetModified(false);
}

}  // namespace mox
