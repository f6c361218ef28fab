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

// The wrapped stream is code outside the object: what it calls back while it runs comes from
// outside.
int32_t TMOXBaseStream::Read(void* Buffer, int32_t Count) {
    TStream& s = Wrapped(FStream);
    const TCountScope out(CallsOut());
    return s.Read(Buffer, Count);
}

int32_t TMOXBaseStream::Write(const void* Buffer, int32_t Count) {
    RequireIdle("TMOXBaseStream", "Write");
    TStream& s = Wrapped(FStream);
    if (Count > 0) FModified = true;
    const TCountScope out(CallsOut());
    return s.Write(Buffer, Count);
}

int64_t TMOXBaseStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    TStream& s = Wrapped(FStream);
    const TCountScope out(CallsOut());
    return s.Seek(Offset, Origin);
}

void TMOXBaseStream::SetSize(int64_t NewSize) {
    RequireIdle("TMOXBaseStream", "SetSize");
    TStream& s = Wrapped(FStream);
    if (GetSize() != NewSize) FModified = true;
    const TCountScope out(CallsOut());
    s.SetSize(NewSize);
}

int32_t& TMOXBaseStream::CallsOut() noexcept {
    TMOXBaseStream* owner = this;
    while (owner->FGuard != owner) owner = owner->FGuard;
    return owner->FCallsOut;
}

void TMOXBaseStream::RequireIdle(const char* Class, const char* Method) {
    if (CallsOut() > 0)
        throw Exception(std::string(Class) + "." + Method +
                        " - an operation on the stream is running; nothing can change the stream until it ends.");
}

void RequireKnownLevel(uint8_t Level, const char* Class, const char* Method) {
    if (!IsKnownLevel(Level)) throw Exception(std::string(Class) + "." + Method + " - invalid compression level.");
}

void RequireOutsideDataStream(int32_t DataCalls, const char* Class, const char* Method) {
    if (DataCalls > 0)
        throw Exception(std::string(Class) + "." + Method +
                        " - the stream is in the middle of a call to its data stream, which cannot call it back.");
}

void TMOXBaseStream::DoOnProgress(double PercentDone) {
    // A report from a read made from outside in the middle of an operation (a handler's own
    // read among them) would call the handler inside itself or inside another's.
    if (!FOnProgress || FNoProgress || CallsOut() > 0) return;
    // A copy: the handler may replace OnProgress while it runs.
    const TMOXProgressEvent handler = FOnProgress;
    const TCountScope out(CallsOut());
    KeepingPosition(*this, [&] { handler(this, PercentDone); });
}

void TMOXBaseStream::SaveToStream(TStream& Stream, bool IgnoreErrors) {
    RequirePieceSize(FBlockSize, "SaveToStream");
    const int64_t p1 = GetPosition();
    int64_t p2;
    {
        const TCountScope out(CallsOut());
        p2 = Stream.GetPosition();
    }
    const int32_t limit = std::min(FBlockSize, kMaxReadPiece);
    TPieceBuffer buffer;
    bool started = false;
    bool inPiece = false;
    // Positions go back in this order: a stream that calls back while it moves may move this
    // one, whose own goes back last.
    auto restore = [&] {
        {
            const TCountScope out(CallsOut());
            Stream.SetPosition(p2);
        }
        SetPosition(p1);
    };
    // Given back as they were: a save is a look, which code called from another operation on
    // this object (the source of a load, say) may make in the middle of one of its pieces.
    const TFlagScope loud(FNoProgress, false);
    try {
        SetPosition(0);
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
                const TFlagScope quiet(FNoProgress, true);
                // Read from where the save is, whatever a call from outside did to the
                // position since the last piece.
                SetPosition(done);
                ReadBuffer(bytes, piece);
                {
                    const TCountScope out(CallsOut());
                    Stream.WriteBuffer(bytes, piece);
                }
                inPiece = false;
            }
            done += piece;
            DoOnProgress(static_cast<double>(done) / static_cast<double>(GetSize()) * 100);
        }
    } catch (...) {
        // The clean-up runs before the failure passes on; its own failures must not hide it.
        // A failure inside a piece keeps the closing report silent.
        try {
            restore();
            if (started && !inPiece) DoOnProgress(100);
        } catch (...) {
        }
        throw;
    }
    restore();
    DoOnProgress(100);
}

void TMOXBaseStream::LoadFromStream(TStream& Stream) {
    RequireIdle("TMOXBaseStream", "LoadFromStream");
    RequirePieceSize(FBlockSize, "LoadFromStream");
    FModified = true;
    const int64_t p1 = GetPosition();
    int64_t p2;
    {
        const TCountScope out(CallsOut());
        p2 = Stream.GetPosition();
        Stream.SetPosition(0);
    }
    BeginWholeStore();
    try {
        LoadPieces(Stream);
    } catch (...) {
        EndWholeStore(false);
        throw;
    }
    EndWholeStore(true);
    {
        const TCountScope out(CallsOut());
        Stream.SetPosition(p2);
    }
    SetPosition(p1);
    DoOnProgress(100);
    FModified = true;
}

void TMOXBaseStream::LoadPieces(TStream& Stream) {
    SetSize(0);
    SetPosition(0);
    FNoProgress = false;
    DoOnProgress(0);
    TPieceBuffer buffer;
    int64_t at = 0;
    for (;;) {
        int64_t pos, size;
        {
            const TCountScope out(CallsOut());
            pos = Stream.GetPosition();
            size = Stream.GetSize();
        }
        if (pos >= size) break;
        const int32_t piece = size - pos > FBlockSize ? FBlockSize : static_cast<int32_t>(size - pos);
        uint8_t* bytes = buffer.Get(piece);
        {
            FNoProgress = true;
            TFlagReset quiet(FNoProgress);
            {
                const TCountScope out(CallsOut());
                Stream.ReadBuffer(bytes, piece);
            }
            // Written where the load is, whatever a call from outside did to the position.
            SetPosition(at);
            WriteBuffer(bytes, piece);
        }
        at += piece;
        double done;
        {
            const TCountScope out(CallsOut());
            done = static_cast<double>(Stream.GetPosition()) / static_cast<double>(Stream.GetSize()) * 100;
        }
        DoOnProgress(done);
    }
}

void TMOXBaseStream::SaveToFile(const UnicodeString& FileName) {
    TFileStream file(FileName, fmCreate);
    SaveToStream(file, false);
}

void TMOXBaseStream::LoadFromFile(const UnicodeString& FileName) {
    RequireIdle("TMOXBaseStream", "LoadFromFile");
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(file);
}

int64_t TMOXBaseStream::CopyFrom(TStream& Source, int64_t Count) {
    if (Count < 0) throw ERangeError("TMOXBaseStream.CopyFrom - negative count.");
    RequirePieceSize(FBlockSize, "CopyFrom");
    // From outside in the middle of an operation, refused before Source moves (a handler may
    // hand over the source of the running load or copy): by the subclass's refusal of a
    // whole store, with its own message, or here.
    if (CallsOut() > 0) {
        BeginWholeStore();
        EndWholeStore(false);
        RequireIdle("TMOXBaseStream", "CopyFrom");
    }
    // Read and written at once, it would read what the copy has just written, or past the end.
    if (&Source == this) throw Exception("TMOXBaseStream.CopyFrom - the source is the stream itself.");
    // Written from here on, whatever a call from outside does to the position meanwhile.
    int64_t at = GetPosition();
    if (Count == 0) {
        const TCountScope out(CallsOut());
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
            {
                const TCountScope out(CallsOut());
                Source.ReadBuffer(bytes, n);
            }
            FNoProgress = true;
            SetPosition(at);
            WriteBuffer(bytes, n);
            FNoProgress = false;
            at += n;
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
    RequireIdle("TMOXBaseCompressedStream", "SetPassword");
    FPassword = Value;
}

TMOXBaseCompressedStream::~TMOXBaseCompressedStream() {
    SecureZero(FPassword.data(), FPassword.size() * sizeof(char16_t));
}

int32_t TMOXBaseCompressedStream::GetPackedSize() { return FPackedSize; }
double TMOXBaseCompressedStream::GetCompressionRate() { return FCompressionRate; }
void TMOXBaseCompressedStream::SetCompressionLevel(TMOXCompressionLevel Value) {
    RequireIdle("TMOXBaseCompressedStream", "SetCompressionLevel");
    FCompressionLevel = Value;
}
bool TMOXBaseCompressedStream::GetEncrypted() { return false; }
void TMOXBaseCompressedStream::SetEncrypted(bool) { RequireIdle("TMOXBaseCompressedStream", "SetEncrypted"); }
TMOXBaseStream* TMOXBaseCompressedStream::GetCompressedDataStream() { return nullptr; }

}  // namespace mox
