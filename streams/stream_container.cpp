// Stream container: creation, opening (header, password check and the chain walk with its
// checks), the header write, the rate and the read-only accessors.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "containers/encryption.h"
#include "containers/level_dispatch.h"
#include "containers/levels.h"
#include "containers/records.h"
#include "mox/streams.h"
#include "streams/guards.h"

namespace mox {

namespace {

[[noreturn]] void DamagedChain() { throw Exception("TMOXStream.LoadHeaders - damaged block chain."); }

[[noreturn]] void CutShort(int64_t present, int32_t counted) {
    throw Exception("TMOXStream.LoadHeaders - container cut short: " + std::to_string(present) + " of " +
                    std::to_string(counted) + " blocks present.");
}

// How a block record at some offset fits the data stream.
enum class TFit {
    Sound,     // the record, its stored bytes and the offset of the next lie within the stream
    Missing,   // fewer than 16 bytes left there: the stream ends at or just after a record
    Cut,       // a sound record whose stored bytes run past the end: cut inside the block
    NextPast,  // whole, but the next record would lie past the end
    Broken,    // sizes or offsets no writer leaves
};

// Puts the data stream back where an operation found it, also when the operation fails.
class TPositionKeeper {
public:
    explicit TPositionKeeper(TStream& stream) : FStream(stream), FPosition(stream.Seek(0, soCurrent)) {}
    ~TPositionKeeper() {
        try {
            FStream.Seek(FPosition, soBeginning);
        } catch (...) {
            // Nothing to do: the position of a failing stream is not worth a second failure.
        }
    }
    TPositionKeeper(const TPositionKeeper&) = delete;
    TPositionKeeper& operator=(const TPositionKeeper&) = delete;

private:
    TStream& FStream;
    int64_t FPosition;
};

// The wrapper over the data stream that the container reads and writes through and hands
// out as CompressedDataStream(). It shares the container's count of calls out, so that a
// change through it from outside (a handler, a data stream that calls back) is refused as
// the container's own would be, and it counts the calls into the data stream now running.
class TDataStreamWrapper final : public TMOXBaseStream {
public:
    TDataStreamWrapper(TStream* Stream, TMOXBaseStream& Owner, int32_t& DataCalls)
        : TMOXBaseStream(Stream), FDataCalls(DataCalls) {
        FGuard = &Owner;
    }
    // From inside a call of the data stream (the data stream calling back), a read or seek
    // would move it under the container's operation: refused, as the container's own are.
    int32_t Read(void* Buffer, int32_t Count) override {
        RequireOutsideDataStream(FDataCalls, "TMOXBaseStream", "Read");
        const TCountScope inside(FDataCalls);
        return TMOXBaseStream::Read(Buffer, Count);
    }
    int32_t Write(const void* Buffer, int32_t Count) override {
        const TCountScope inside(FDataCalls);
        return TMOXBaseStream::Write(Buffer, Count);
    }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
        RequireOutsideDataStream(FDataCalls, "TMOXBaseStream", "Seek");
        const TCountScope inside(FDataCalls);
        return TMOXBaseStream::Seek(Offset, Origin);
    }
    // The data stream's own size, which moves nothing (the size a seek to the end finds
    // would): answered from inside its calls too.
    int64_t GetSize() override {
        const TCountScope inside(FDataCalls), out(CallsOut());
        return FStream->GetSize();
    }
    void SetSize(int64_t NewSize) override {
        const TCountScope inside(FDataCalls);
        TMOXBaseStream::SetSize(NewSize);
    }

private:
    int32_t& FDataCalls;
};

}  // namespace

void RequireCreatable(TMOXCompressionLevel Level, int32_t CustomHeaderSize) {
    // At an unknown level the first write would fail with the old bytes already replaced by a
    // header no engine reads; a negative gap would put record 0 inside the header, and a
    // block size below 1 cannot hold data. Plain data take neither a gap nor blocks.
    RequireKnownLevel(Level, "TMOXStream", "Create");
    if (Level == moxNone) return;
    if (CustomHeaderSize < 0 || CustomHeaderSize > INT32_MAX - MOXStreamHeaderSize)
        throw Exception("TMOXStream.Create - invalid custom header size.");
    if (BlockSizeForLevel(Level) < 1) throw Exception("TMOXStream.Create - invalid block size.");
}

TMOXStream::TMOXStream(TStream* dataStream, bool bCreate, const UnicodeString& Password,
                       TMOXCompressionLevel compressLevel, int32_t CustomHeaderSize)
    : TMOXStream(dataStream, bCreate, Password, compressLevel, CustomHeaderSize, TOpenAs::Normal) {}

TMOXStream::TMOXStream(TStream* dataStream, bool bCreate, const UnicodeString& Password,
                       TMOXCompressionLevel compressLevel, int32_t CustomHeaderSize, TOpenAs As) {
    FBlockSize = DefaultMaxBlockSize;
    FNoProgress = false;
    if (bCreate) RequireCreatable(compressLevel, CustomHeaderSize);
    if (dataStream == nullptr) throw Exception("TMOXStream.Create - data stream = nil.");
    FFile = std::make_unique<TDataStreamWrapper>(dataStream, *this, FDataCalls);
    FCompressionLevel = compressLevel;
    headers = std::make_unique<TMOXHeadersArray>();
    if (bCreate) {
        if (compressLevel == moxNone) {
            FFile->SetSize(0);
        } else {
            const int32_t blockSize = BlockSizeForLevel(compressLevel);
            TMOXStreamHeader h = NewStreamHeader(compressLevel, blockSize, CustomHeaderSize);
            if (!Password.empty()) {
                const TWipedAnsi pw(Password);
                uint32_t check = 0;
                MakeCheckBlock(pw.Value(), h.controlBlock, check);
                h.Crc32 = static_cast<int32_t>(check);
                h.EncMethod = 1;
            }
            // A whole-content store that follows marks the container in this same write.
            const bool marked = As == TOpenAs::Marked;
            WriteNewHeader(h, marked);
            FHeader = h;
            FHoldMark = marked;
            FMarkStored = marked;
        }
    }
    FSalvage = As == TOpenAs::Salvage;
    FPassword = Password;
    FFile->Seek(0, soBeginning);
    FTrueSize = 0;
    LoadHeaders();
    FCurrentHeader = 0;
    FCurrentPos = 0;
    FNoProgress = false;
    FBlockSize = FHeader.BlockSize;
}

void TMOXStream::WriteNewHeader(const TMOXStreamHeader& Next, bool Marked) {
    auto put = [&](int64_t at, const uint8_t* from, int32_t count) {
        FFile->Seek(at, soBeginning);
        int32_t written = 0;
        int osError = 0;
        try {
            written = FFile->Write(from, count);
        } catch (const EStreamError& e) {
            written = -1;
            osError = e.OSErrorCode();
        }
        if (written != count)
            throw EWriteError("TMOXStream.Create - error writing to data stream. May be data stream in read only mode.",
                              osError);
    };
    TMOXStreamHeader h = Next;
    h.reserved = Marked ? MOXStreamBeingWritten : 0;
    uint8_t next[MOXStreamHeaderSize];
    StoreStreamHeader(h, next);

    const int64_t size = FFile->GetSize();
    if (size < MOXStreamHeaderSize) {
        // Fewer bytes than a header open as raw data, and so does every write torn short of
        // the whole header: nothing is lost when it goes in one write.
        put(0, next, MOXStreamHeaderSize);
        FFile->SetSize(MOXStreamHeaderSize);
        return;
    }
    uint8_t now[MOXStreamHeaderSize];
    FFile->Seek(0, soBeginning);
    FFile->ReadBuffer(now, MOXStreamHeaderSize);
    // Refused before the old bytes are touched, not with them half overwritten: a read-only
    // data stream at a write that changes nothing (with the create's own message), and one
    // that cannot take a size (the create ends by cutting behind the header) at a size change
    // that changes nothing.
    put(27, now + 27, 1);
    FFile->SetSize(size);
    if (!HasStreamSignature(now, size) || now[20] == moxNone) {
        // Plain data: a header torn behind its signature and level byte would make them a
        // container before its other fields are in place. Those go first, marked and without
        // encryption (the bytes still open as plain data), then the signature and the level
        // byte, then the encryption flag alone; the old bytes go only after the header.
        TMOXStreamHeader open = h;
        open.reserved = MOXStreamBeingWritten;
        open.EncMethod = 0;
        uint8_t bytes[MOXStreamHeaderSize];
        StoreStreamHeader(open, bytes);
        bytes[20] = now[20];
        put(4, bytes + 4, MOXStreamHeaderSize - 4);
        bytes[20] = next[20];
        put(0, bytes, 21);
        if (next[22] != 0) put(22, next + 22, 1);
        FFile->SetSize(MOXStreamHeaderSize);
        if (!Marked) put(27, next + 27, 1);
        return;
    }
    // A container an interrupted store left marked holds its content only for a salvage,
    // which reads it through the store's copy and trailer; with the header changed under
    // them it would read a mix of old and new blocks. Cut off, they give nothing.
    if (now[27] != 0) FFile->SetSize(MOXStreamHeaderSize);

    // Over a container, in steps of which any write, torn after any byte, leaves the old
    // container or a header refused as interrupted whose salvage gives the old content or
    // none: a single byte cannot be torn, and a field is rewritten as a whole only where
    // none of its mixes matters.
    auto putByte = [&](int at, uint8_t value) {
        if (now[at] == value) return;
        put(at, &value, 1);
        now[at] = value;
    };
    // The mark: the old chain, still counted, is what a salvage reads.
    putByte(27, MOXStreamBeingWritten);
    // No blocks. A count with bytes above the lowest cannot drop to 0 in one write: its top
    // byte first makes it count past any chain, so that a torn write in between reads the
    // whole old chain, never part of it.
    if (LoadLE32(now + 12) > 0xFF) {
        putByte(15, 0x7F);
        const uint8_t low[3] = {};
        put(12, low, 3);
        std::memset(now + 12, 0, 3);
        putByte(15, 0);
    } else {
        putByte(12, 0);
    }
    // Unencrypted while the password fields change: nothing is decoded under a count of 0,
    // and a header without the old or new check block whole would fail every password.
    putByte(22, 0);
    // Block size byte by byte, the new value's nonzero bytes first: a mix of the two values
    // is never 0, which no header may carry as its block size.
    for (const bool nonzero : {true, false})
        for (int at = 4; at < 8; ++at)
            if ((next[at] != 0) == nonzero) putByte(at, next[at]);
    // The gap byte by byte from the end that keeps every mix between the two values (the low
    // bytes first when it grows): never past the largest gap a header may carry.
    const bool grows = LoadLE32(next + 23) > LoadLE32(now + 23);
    for (int i = 0; i < 4; ++i) {
        const int at = grows ? 23 + i : 26 - i;
        putByte(at, next[at]);
    }
    // Everything else in one write: of what it changes, the level byte is read alone and
    // either value is sound, and the rest is not read under a count of 0 and no encryption.
    uint8_t rest[MOXStreamHeaderSize];
    std::memcpy(rest, next, MOXStreamHeaderSize);
    for (const int at : {4, 5, 6, 7, 12, 13, 14, 15, 22, 23, 24, 25, 26, 27}) rest[at] = now[at];
    if (std::memcmp(rest, now, MOXStreamHeaderSize) != 0) {
        put(0, rest, MOXStreamHeaderSize);
        std::memcpy(now, rest, MOXStreamHeaderSize);
    }
    putByte(22, next[22]);
    // The old blocks go before the mark does: stopped in between, the new header never counts
    // as a lowered count over them.
    FFile->SetSize(MOXStreamHeaderSize);
    putByte(27, next[27]);
}

TMOXStream::~TMOXStream() {
    FreeMem(FCacheBlock);
    SecureZero(FCheckedPassword.data(), FCheckedPassword.size() * sizeof(char16_t));
}

void TMOXStream::Refresh() {
    // While a call out runs, the object's state is that of the running operation, which
    // knows what it wrote; reading the headers again would pull it from under it.
    if (CallsOut() == 0 && FFile->GetModified()) LoadHeaders();
}

void TMOXStream::LoadHeaders() {
    TMOXBaseStream& file = *FFile;
    TPositionKeeper keep(file);
    const int64_t size = file.GetSize();
    if (size > INT32_MAX) throw ERangeError("TMOXStream.LoadHeaders - data stream of 2 GiB or more.");

    TMOXStreamHeader h = FHeader;
    bool raw = size < MOXStreamHeaderSize;
    if (!raw) {
        uint8_t bytes[MOXStreamHeaderSize];
        file.Seek(0, soBeginning);
        file.ReadBuffer(bytes, MOXStreamHeaderSize);
        h = LoadStreamHeader(bytes);
        // Level byte 0 means raw data even under a signature: nothing of the header is used.
        raw = !HasStreamSignature(bytes, size) || h.compressionLevel == moxNone;
    }

    std::vector<TMOXHeader> records;
    std::vector<int32_t> positions;
    int64_t trueSize = size;
    int32_t flaws = 0;
    bool marked = false;
    if (!raw) {
        const int64_t first = int64_t(MOXStreamHeaderSize) + h.CustomHeaderSize;
        if (h.BlockSize < 1 || h.CustomHeaderSize < 0 || first > INT32_MAX || h.NumBlocks < 0)
            throw Exception("TMOXStream.LoadHeaders - invalid container header.");
        if (h.EncMethod != 0) {
            if (FPassword.empty()) throw Exception("TMOXStream.LoadHeaders - no password specified.");
            const TWipedAnsi pw(FPassword);
            if (!CheckBlockMatches(pw.Value(), h.controlBlock, static_cast<uint32_t>(h.Crc32)))
                throw Exception("TMOXStream.LoadHeaders - invalid password.");
        }
        // The object's own whole-content store set the mark it finds here.
        if (h.reserved != 0 && !FHoldMark) {
            if (!FSalvage) throw Exception("TMOXStream.LoadHeaders - container was interrupted while being written.");
            ++flaws;
        }
        marked = h.reserved != 0;
        h.reserved = 0;
        const uint32_t bs = uint32_t(h.BlockSize);
        auto fit = [&](int64_t p, TMOXHeader& r) {
            if (p > size || size - p < MOXBlockRecordSize) return TFit::Missing;
            uint8_t bytes[MOXBlockRecordSize];
            file.Seek(p, soBeginning);
            file.ReadBuffer(bytes, MOXBlockRecordSize);
            r = LoadBlockRecord(bytes);
            const int64_t end = p + MOXBlockRecordSize + int64_t(r.packedSize);
            if (r.packedSize < 1 || r.nextHeaderNo < end || r.trueSize < 1 || r.trueSize > bs) return TFit::Broken;
            if (end > size) return TFit::Cut;
            return r.nextHeaderNo > size ? TFit::NextPast : TFit::Sound;
        };
        // Every record takes at least 17 bytes of the stream and offsets grow, so the stream
        // bounds every walk whatever the header claims.
        if (first <= size) {
            const int64_t room = (size - first) / (MOXBlockRecordSize + 1) + 1;
            records.reserve(static_cast<size_t>(std::min<int64_t>(h.NumBlocks, room)));
            positions.reserve(records.capacity());
        }
        trueSize = 0;
        int64_t p = first;
        // Only a block that another one follows must be full.
        auto afterShort = [&] { return !records.empty() && records.back().trueSize != bs; };
        if (!FSalvage) {
            for (int32_t i = 0; i < h.NumBlocks; ++i) {
                if (afterShort()) DamagedChain();
                TMOXHeader r;
                const TFit f = fit(p, r);
                if (f == TFit::Broken || (f == TFit::NextPast && i == h.NumBlocks - 1)) DamagedChain();
                if (f == TFit::Missing || f == TFit::Cut) CutShort(i, h.NumBlocks);
                trueSize += r.trueSize;
                if (trueSize > INT32_MAX) DamagedChain();
                records.push_back(r);
                positions.push_back(static_cast<int32_t>(p));
                p = r.nextHeaderNo;
            }
            // Whole blocks that go on behind the counted chain: the count was lowered (every
            // store of this library ends the data stream behind the last block it writes, and
            // shrinks behind the last block they keep). A record there whose block does not
            // decode to its checksum is old stored bytes, or content that looks like one.
            int64_t behind = 0;
            TMOXHeader r;
            for (int64_t q = p; !afterShort() && fit(q, r) == TFit::Sound && BlockSound(q, r, h); q = r.nextHeaderNo) {
                ++behind;
                if (r.trueSize != bs) break;
            }
            if (behind > 0)
                throw Exception("TMOXStream.LoadHeaders - block count lower than the chain: " +
                                std::to_string(h.NumBlocks) + " of " + std::to_string(h.NumBlocks + behind) +
                                " blocks counted.");
        } else {
            // Salvage: as far as sound records go; anything short of the count is a flaw. A
            // container a store left marked holds its content before or after in the blocks
            // its header counts (or the view of its trailer does): behind them lie the store's
            // copy, blocks it had not counted yet, or content shaped like records, and nothing
            // there is read. Only an unmarked container, whose count may have been lowered, is
            // read past its count, over whole blocks that decode; each one is a flaw too.
            for (int64_t i = 0;; ++i) {
                if (marked && i >= h.NumBlocks) break;
                TMOXHeader r;
                // A short block that does not decode and has a sound record behind it is no
                // last block but a torn record: it stands for a full block, and the walk
                // goes on. One that decodes is the last.
                const bool torn = afterShort() && !BlockSound(positions.back(), records.back(), h);
                const TFit f = afterShort() && !torn ? TFit::Broken : fit(p, r);
                const bool counted = i < h.NumBlocks;
                if (f != TFit::Sound && f != TFit::NextPast) {
                    if (counted) ++flaws;
                    break;
                }
                // Past the count only whole blocks that decode, never a torn new block.
                if (!counted && (f != TFit::Sound || !BlockSound(p, r, h))) break;
                const int64_t widened = torn ? int64_t(bs) - records.back().trueSize : 0;
                if (trueSize + widened + r.trueSize > INT32_MAX) {
                    ++flaws;
                    break;
                }
                if (torn) {
                    records.back().trueSize = bs;
                    trueSize += widened;
                    ++flaws;
                }
                if (!counted || f == TFit::NextPast) ++flaws;
                trueSize += r.trueSize;
                records.push_back(r);
                positions.push_back(static_cast<int32_t>(p));
                if (f == TFit::NextPast) break;
                p = r.nextHeaderNo;
            }
            h.NumBlocks = static_cast<int32_t>(records.size());
        }
    }

    // Commit: nothing above changed the object.
    FSalvageFlaws += flaws;
    FHeader = h;
    FRawMode = raw;
    // What is stored decides, not what this object wrote last: a container put back whole
    // after a failed store is marked again by the next store.
    FMarkStored = marked;
    DropCachedBlock();
    headers->SetSize(0);
    for (size_t i = 0; i < records.size(); ++i) headers->AppendItem(records[i], uint32_t(positions[i]));
    FTrueSize = static_cast<int32_t>(trueSize);
    FCompressionLevel = raw ? moxNone : static_cast<TMOXCompressionLevel>(h.compressionLevel);
    if (FCheckedPassword != FPassword) {
        SecureZero(FCheckedPassword.data(), FCheckedPassword.size() * sizeof(char16_t));
        FCheckedPassword = FPassword;
    }
    FPackedSize = 0;
    CalculateRate();
    file.SetModified(false);
}

bool TMOXStream::BlockSound(int64_t p, const TMOXHeader& r, const TMOXStreamHeader& h) {
    std::vector<uint8_t> stored(r.packedSize);
    FFile->Seek(p + MOXBlockRecordSize, soBeginning);
    FFile->ReadBuffer(stored.data(), static_cast<int32_t>(stored.size()));
    if (h.EncMethod != 0) {
        const TWipedAnsi pw(FPassword);
        DecryptRegion(pw.Value(), stored.data(), static_cast<int32_t>(stored.size()));
    }
    // The stream must end exactly where the record says: decoders pass over bytes behind a
    // stream's end, so a short stream planted in content would otherwise pass for a block
    // of any length.
    TEngineOutput out;
    const auto n = static_cast<int32_t>(stored.size());
    return DecompressByLevel(h.compressionLevel, stored.data(), n, r.trueSize, out) &&
           uint32_t(out.size) == r.trueSize && CRC32(0, out.data.get(), r.trueSize) == r.Crc32 &&
           StoredStreamLength(h.compressionLevel, stored.data(), n, r.trueSize) == n;
}

uint8_t TMOXStream::HeldMark() const noexcept { return FHoldMark ? MOXStreamBeingWritten : 0; }

void TMOXStream::SaveHeader() { StoreHeader(FHeader.NumBlocks, HeldMark()); }

void TMOXStream::StoreHeader(int32_t Count, uint8_t Mark) {
    TMOXStreamHeader h = FHeader;
    h.NumBlocks = Count;
    h.reserved = Mark;
    uint8_t bytes[MOXStreamHeaderSize];
    StoreStreamHeader(h, bytes);
    FFile->Seek(0, soBeginning);
    FFile->WriteBuffer(bytes, MOXStreamHeaderSize);
    FMarkStored = Mark != 0;
}

void TMOXStream::BeginWholeStore() {
    // LoadFromStream is refused before it gets here: this is a CopyFrom.
    RequireIdle("TMOXStream", "CopyFrom");
    Refresh();
    if (FRawMode) return;
    FHoldMark = true;
    if (FMarkStored) return;
    try {
        StoreHeader(headers->ItemCount, MOXStreamBeingWritten);
    } catch (...) {
        FHoldMark = false;
        FailedStore();
        throw;
    }
    FFile->SetModified(false);
}

void TMOXStream::EndWholeStore(bool Completed) {
    if (!FHoldMark) return;
    FHoldMark = false;
    // Cut short, the mark stays: the next operation, and every open, reads it and refuses.
    if (!Completed) {
        if (FMarkStored) FailedStore();
        return;
    }
    if (!FMarkStored) return;
    try {
        StoreHeader(headers->ItemCount, 0);
    } catch (...) {
        FailedStore();
        throw;
    }
    FFile->SetModified(false);
}

void TMOXStream::CalculateRate() {
    if (FRawMode) {
        FPackedSize = FTrueSize;
        FCompressionRate = 0;
        FHeader.BlockSize = DefaultMaxBlockSize;
        return;
    }
    int64_t packed = MOXStreamHeaderSize;
    for (int32_t i = 0; i < headers->ItemCount; ++i) packed += headers->Items[size_t(i)].packedSize;
    FPackedSize = static_cast<int32_t>(std::min<int64_t>(packed, INT32_MAX));
    if (FTrueSize > 0) {
        FCompressionRate = (1 - static_cast<double>(FPackedSize) / FTrueSize) * 100;
    } else {
        FPackedSize = FTrueSize;
        FCompressionRate = 0;
    }
}

int32_t TMOXStream::GetPackedSize() {
    Refresh();
    const int64_t size = FFile->GetSize();
    if (size > INT32_MAX) throw ERangeError("TMOXStream.GetPackedSize - data stream of 2 GiB or more.");
    return static_cast<int32_t>(size);
}

double TMOXStream::GetCompressionRate() {
    Refresh();
    CalculateRate();
    return FCompressionRate;
}

bool TMOXStream::GetEncrypted() {
    Refresh();
    return !FRawMode && FHeader.EncMethod != 0;
}

TMOXBaseStream* TMOXStream::GetCompressedDataStream() { return FFile.get(); }

int32_t TMOXStream::GetCustomHeaderSize() {
    Refresh();
    return FRawMode ? 0 : FHeader.CustomHeaderSize;
}

}  // namespace mox
