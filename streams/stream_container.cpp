// Stream container: creation, opening (header, password check and the chain walk with its
// checks), the header write, the rate and the read-only accessors.
#include <climits>
#include <vector>

#include "containers/encryption.h"
#include "containers/levels.h"
#include "containers/records.h"
#include "mox/streams.h"

namespace mox {

namespace {

[[noreturn]] void DamagedChain() { throw Exception("TMOXStream.LoadHeaders - damaged block chain."); }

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

}  // namespace

TMOXStream::TMOXStream(TStream* dataStream, bool bCreate, const UnicodeString& Password,
                       TMOXCompressionLevel compressLevel, int32_t CustomHeaderSize) {
    FBlockSize = DefaultMaxBlockSize;
    FNoProgress = false;
    if (dataStream == nullptr) throw Exception("TMOXStream.Create - data stream = nil.");
    FFile = std::make_unique<TMOXBaseStream>(dataStream);
    FCompressionLevel = compressLevel;
    headers = std::make_unique<TMOXHeadersArray>();
    if (bCreate) {
        if (compressLevel == moxNone) {
            FFile->SetSize(0);
        } else {
            // Checked before the data stream is touched: a negative gap would put record 0
            // inside the header, and a block size below 1 cannot hold data.
            if (CustomHeaderSize < 0 || CustomHeaderSize > INT32_MAX - MOXStreamHeaderSize)
                throw Exception("TMOXStream.Create - invalid custom header size.");
            const int32_t blockSize = BlockSizeForLevel(compressLevel);
            if (blockSize < 1) throw Exception("TMOXStream.Create - invalid block size.");
            TMOXStreamHeader h = NewStreamHeader(compressLevel, blockSize, CustomHeaderSize);
            if (!Password.empty()) {
                const TWipedAnsi pw(Password);
                uint32_t check = 0;
                MakeCheckBlock(pw.Value(), h.controlBlock, check);
                h.Crc32 = static_cast<int32_t>(check);
                h.EncMethod = 1;
            }
            uint8_t bytes[MOXStreamHeaderSize];
            StoreStreamHeader(h, bytes);
            FFile->SetSize(0);
            FFile->Seek(0, soBeginning);
            if (FFile->Write(bytes, MOXStreamHeaderSize) != MOXStreamHeaderSize)
                throw Exception(
                    "TMOXStream.Create - error writing to data stream. May be data stream in read only mode.");
            FHeader = h;
        }
    }
    FPassword = Password;
    FFile->Seek(0, soBeginning);
    FTrueSize = 0;
    LoadHeaders();
    FCurrentHeader = 0;
    FCurrentPos = 0;
    FNoProgress = false;
    FBlockSize = FHeader.BlockSize;
}

TMOXStream::~TMOXStream() {
    FreeMem(FCacheBlock);
    SecureZero(FCheckedPassword.data(), FCheckedPassword.size() * sizeof(char16_t));
}

void TMOXStream::Refresh() {
    if (FFile->GetModified()) LoadHeaders();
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
    bool repaired = false;
    int64_t cut = size;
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
        // Every record takes at least 17 bytes of the stream, so the stream bounds the walk
        // whatever the header claims.
        if (first <= size) {
            const int64_t room = (size - first) / (MOXBlockRecordSize + 1) + 1;
            records.reserve(static_cast<size_t>(std::min<int64_t>(h.NumBlocks, room)));
            positions.reserve(records.capacity());
        }
        trueSize = 0;
        int64_t p = first;
        for (int32_t i = 0; i < h.NumBlocks; ++i) {
            if (size - p < MOXBlockRecordSize) {
                // The one damage mended on opening: the chain ends within the last 15 bytes
                // after whole, sound blocks. Anything else is refused untouched.
                if (p > size) DamagedChain();
                repaired = true;
                cut = p;
                h.NumBlocks = i;
                break;
            }
            uint8_t bytes[MOXBlockRecordSize];
            file.Seek(p, soBeginning);
            file.ReadBuffer(bytes, MOXBlockRecordSize);
            const TMOXHeader r = LoadBlockRecord(bytes);
            const int64_t end = p + MOXBlockRecordSize + int64_t(r.packedSize);
            // Only a block that another one follows must be full: which one is last is known
            // once the walk (or the mend) has ended.
            if (r.packedSize < 1 || end > size || r.nextHeaderNo < end || r.nextHeaderNo > size ||
                r.trueSize < 1 || r.trueSize > uint32_t(h.BlockSize) ||
                (!records.empty() && records.back().trueSize != uint32_t(h.BlockSize)))
                DamagedChain();
            trueSize += r.trueSize;
            if (trueSize > INT32_MAX) DamagedChain();
            records.push_back(r);
            positions.push_back(static_cast<int32_t>(p));
            p = r.nextHeaderNo;
        }
    }

    if (repaired) {
        // Best effort: a read-only data stream keeps its bytes, and the mended index serves
        // from memory.
        try {
            uint8_t bytes[MOXStreamHeaderSize];
            StoreStreamHeader(h, bytes);
            file.Seek(0, soBeginning);
            file.WriteBuffer(bytes, MOXStreamHeaderSize);
            if (cut < size) file.SetSize(cut);
        } catch (const std::exception&) {
        }
    }

    // Commit: nothing above changed the object.
    FHeader = h;
    FRawMode = raw;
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

void TMOXStream::SaveHeader() {
    uint8_t bytes[MOXStreamHeaderSize];
    StoreStreamHeader(FHeader, bytes);
    FFile->Seek(0, soBeginning);
    FFile->WriteBuffer(bytes, MOXStreamHeaderSize);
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
