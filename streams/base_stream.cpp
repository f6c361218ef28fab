// The stream wrapper at the root of the stream classes, and its piece-wise save, load and
// copy loops with their progress reports.
#include <algorithm>
#include <memory>

#include "containers/levels.h"
#include "mox/streams.h"
#include "streams/guards.h"

namespace mox {

namespace {

// Clears a progress or error flag on every way out of a loop, so that a failure never leaves
// an object silent or ignoring errors until its next save, load or copy.
class TFlagReset {
public:
    explicit TFlagReset(bool& flag) noexcept : FFlag(flag) {}
    ~TFlagReset() { FFlag = false; }
    TFlagReset(const TFlagReset&) = delete;
    TFlagReset& operator=(const TFlagReset&) = delete;

private:
    bool& FFlag;
};

// Pieces of the block size load or pack each block once, but a block size is a stored field
// that a damaged header may set to 2 GiB: a save moves at most this much at a time (a block
// read in several pieces is decoded once, see TMOXStream), and the loops that write hold
// only bytes their source has delivered.
constexpr int32_t kMaxReadPiece = 4 << 20;

// A work buffer that grows to the largest piece met and is not cleared: its pages are
// committed only as bytes are put in it.
class TPieceBuffer {
public:
    uint8_t* Get(int32_t n) {
        if (size_t(n) > FSize) {
            FBytes.reset();
            FBytes.reset(new uint8_t[size_t(n)]);
            FSize = size_t(n);
        }
        return FBytes.get();
    }

private:
    std::unique_ptr<uint8_t[]> FBytes;
    size_t FSize = 0;
};

// A piece size of 0 would never advance and a negative one cannot be allocated.
void RequirePieceSize(int32_t blockSize, const char* operation) {
    if (blockSize < 1)
        throw Exception(std::string("TMOXBaseStream.") + operation + " - invalid block size.");
}

}  // namespace

TMOXBaseStream::TMOXBaseStream() noexcept
    : FBlockSize(DefaultMaxBlockSize), FStream(nullptr), FModified(false), FIgnoreErrors(false),
      FNoProgress(false) {}

TMOXBaseStream::TMOXBaseStream(TStream* Stream) : TMOXBaseStream() {
    if (Stream == nullptr) throw Exception("TMOXBaseStream.Create - Stream = nil.");
    FStream = Stream;
}

static TStream& Wrapped(TStream* stream) {
    if (stream == nullptr) throw EStreamError("TMOXBaseStream - no stream.");
    return *stream;
}

int32_t TMOXBaseStream::Read(void* Buffer, int32_t Count) { return Wrapped(FStream).Read(Buffer, Count); }

int32_t TMOXBaseStream::Write(const void* Buffer, int32_t Count) {
    RequireNoHandlerRunning(FReporting, "TMOXBaseStream", "Write");
    TStream& s = Wrapped(FStream);
    if (Count > 0) FModified = true;
    return s.Write(Buffer, Count);
}

int64_t TMOXBaseStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    return Wrapped(FStream).Seek(Offset, Origin);
}

void TMOXBaseStream::SetSize(int64_t NewSize) {
    RequireNoHandlerRunning(FReporting, "TMOXBaseStream", "SetSize");
    TStream& s = Wrapped(FStream);
    if (GetSize() != NewSize) FModified = true;
    s.SetSize(NewSize);
}

void RequireNoHandlerRunning(int32_t Reporting, const char* Class, const char* Method) {
    if (Reporting > 0)
        throw Exception(std::string(Class) + "." + Method +
                        " - an operation on the stream is running; its progress handler cannot change the stream.");
}

void RequireKnownLevel(uint8_t Level, const char* Class, const char* Method) {
    if (!IsKnownLevel(Level)) throw Exception(std::string(Class) + "." + Method + " - invalid compression level.");
}

void TMOXBaseStream::DoOnProgress(double PercentDone) {
    // A report from a handler's own read would call the handler inside itself.
    if (FOnProgress && !FNoProgress && FReporting == 0) RunProgressHandler(PercentDone);
}

void TMOXBaseStream::RunProgressHandler(double PercentDone) {
    // A copy: the handler may replace OnProgress while it runs.
    const TMOXProgressEvent handler = FOnProgress;
    const TCountScope reporting(FReporting);
    KeepingPosition(*this, [&] { handler(this, PercentDone); });
}

void TMOXBaseStream::SaveToStream(TStream& Stream, bool IgnoreErrors) {
    RequirePieceSize(FBlockSize, "SaveToStream");
    const int64_t p1 = GetPosition();
    const int64_t p2 = Stream.GetPosition();
    const int32_t limit = std::min(FBlockSize, kMaxReadPiece);
    TPieceBuffer buffer;
    bool started = false;
    bool inPiece = false;
    try {
        SetPosition(0);
        FNoProgress = false;
        DoOnProgress(0);
        started = true;
        const int64_t size = GetSize();
        // Given back as it was: a save from a progress handler of another must not change
        // how that one treats its blocks.
        const TFlagScope ignore(FIgnoreErrors, IgnoreErrors);
        int64_t done = 0;
        while (done < size) {
            // The size is asked again for the last piece (a handler may have changed the
            // content meanwhile), but a piece never outgrows the work buffer.
            const int32_t piece = size - done > limit
                                      ? limit
                                      : static_cast<int32_t>(std::clamp<int64_t>(GetSize() - done, 0, limit));
            if (piece <= 0) break;  // the content shrank under the loop
            {
                uint8_t* bytes = buffer.Get(piece);
                inPiece = true;
                FNoProgress = true;
                TFlagReset quiet(FNoProgress);
                ReadBuffer(bytes, piece);
                Stream.WriteBuffer(bytes, piece);
                inPiece = false;
            }
            done += piece;
            DoOnProgress(static_cast<double>(done) / static_cast<double>(GetSize()) * 100);
        }
    } catch (...) {
        // The clean-up runs before the failure passes on; its own failures must not hide it.
        // A failure inside a piece keeps the closing report silent.
        try {
            SetPosition(p1);
            Stream.SetPosition(p2);
            if (started && !inPiece) DoOnProgress(100);
        } catch (...) {
        }
        throw;
    }
    SetPosition(p1);
    Stream.SetPosition(p2);
    DoOnProgress(100);
}

void TMOXBaseStream::LoadFromStream(TStream& Stream) {
    RequireNoHandlerRunning(FReporting, "TMOXBaseStream", "LoadFromStream");
    RequirePieceSize(FBlockSize, "LoadFromStream");
    FModified = true;
    const int64_t p1 = GetPosition();
    const int64_t p2 = Stream.GetPosition();
    Stream.SetPosition(0);
    BeginWholeStore();
    try {
        LoadPieces(Stream);
    } catch (...) {
        EndWholeStore(false);
        throw;
    }
    EndWholeStore(true);
    SetPosition(p1);
    Stream.SetPosition(p2);
    DoOnProgress(100);
    FModified = true;
}

void TMOXBaseStream::LoadPieces(TStream& Stream) {
    SetSize(0);
    SetPosition(0);
    FNoProgress = false;
    DoOnProgress(0);
    TPieceBuffer buffer;
    for (;;) {
        const int64_t pos = Stream.GetPosition();
        const int64_t size = Stream.GetSize();
        if (pos >= size) break;
        const int32_t piece = size - pos > FBlockSize ? FBlockSize : static_cast<int32_t>(size - pos);
        uint8_t* bytes = buffer.Get(piece);
        {
            FNoProgress = true;
            TFlagReset quiet(FNoProgress);
            Stream.ReadBuffer(bytes, piece);
            WriteBuffer(bytes, piece);
        }
        DoOnProgress(static_cast<double>(Stream.GetPosition()) / static_cast<double>(Stream.GetSize()) * 100);
    }
}

void TMOXBaseStream::SaveToFile(const UnicodeString& FileName) {
    TFileStream file(FileName, fmCreate);
    SaveToStream(file, false);
}

void TMOXBaseStream::LoadFromFile(const UnicodeString& FileName) {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(file);
}

int64_t TMOXBaseStream::CopyFrom(TStream& Source, int64_t Count) {
    if (Count < 0) throw ERangeError("TMOXBaseStream.CopyFrom - negative count.");
    RequirePieceSize(FBlockSize, "CopyFrom");
    // From a progress handler, refused before Source moves (the handler may hand over the
    // source of the running load or copy): by the subclass's refusal of a whole store, with
    // its own message, or here.
    if (FReporting > 0) {
        BeginWholeStore();
        EndWholeStore(false);
        RequireNoHandlerRunning(FReporting, "TMOXBaseStream", "CopyFrom");
    }
    if (Count == 0) {
        Source.SetPosition(0);
        Count = Source.GetSize();
    }
    const int64_t total = Count;
    const int32_t piece = Count > FBlockSize ? FBlockSize : static_cast<int32_t>(Count);
    TPieceBuffer buffer;
    FNoProgress = false;
    TFlagReset quietAfter(FNoProgress);
    if (total == 0) return 0;
    BeginWholeStore();
    try {
        int64_t remaining = total;
        while (remaining != 0) {
            DoOnProgress(100 - static_cast<double>(remaining) / static_cast<double>(total) * 100);
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(remaining, piece));
            uint8_t* bytes = buffer.Get(n);
            Source.ReadBuffer(bytes, n);
            FNoProgress = true;
            WriteBuffer(bytes, n);
            FNoProgress = false;
            remaining -= n;
        }
    } catch (...) {
        EndWholeStore(false);
        throw;
    }
    EndWholeStore(true);
    DoOnProgress(100 - 0.0 / static_cast<double>(total) * 100);
    return total;
}

// ---------------------------------------------------------------------------------------

void TMOXBaseCompressedStream::SetPassword(const UnicodeString& Value) {
    RequireNoHandlerRunning(FReporting, "TMOXBaseCompressedStream", "SetPassword");
    FPassword = Value;
}

TMOXBaseCompressedStream::~TMOXBaseCompressedStream() {
    SecureZero(FPassword.data(), FPassword.size() * sizeof(char16_t));
}

int32_t TMOXBaseCompressedStream::GetPackedSize() { return FPackedSize; }
double TMOXBaseCompressedStream::GetCompressionRate() { return FCompressionRate; }
void TMOXBaseCompressedStream::SetCompressionLevel(TMOXCompressionLevel Value) { FCompressionLevel = Value; }
bool TMOXBaseCompressedStream::GetEncrypted() { return false; }
void TMOXBaseCompressedStream::SetEncrypted(bool) {}
TMOXBaseStream* TMOXBaseCompressedStream::GetCompressedDataStream() { return nullptr; }

}  // namespace mox
