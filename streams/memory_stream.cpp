// A stream container in memory; its rewrites build the new container aside and swap.
#include <string>

#include "mox/streams.h"
#include "streams/custom_header.h"
#include "streams/guards.h"
#include "streams/rewrite_source.h"

namespace mox {

TMOXMemoryStream::TMOXMemoryStream(const UnicodeString& Password, TMOXCompressionLevel compressLevel,
                                   int32_t CustomHeaderSize) {
    mStream = std::make_unique<TMemoryStream>();
    FPassword = Password;
    FCompressionLevel = compressLevel;
    cStream = std::make_unique<TMOXStream>(mStream.get(), true, FPassword, compressLevel, CustomHeaderSize);
    Adopt(*cStream);
    ForwardProgress();
    bReadOnly = false;
}

TMOXMemoryStream::~TMOXMemoryStream() {
    cStream.reset();
    mStream.reset();
}

void TMOXMemoryStream::Clear() {
    SetSize(0);
    Seek(0, soBeginning);
}

void TMOXMemoryStream::SetCompressionLevel(TMOXCompressionLevel Value) {
    RequireKnownLevel(Value, "TMOXMemoryStream", "SetCompressionLevel");
    RequireReplaceable("TMOXMemoryStream", "SetCompressionLevel", "the content", false);
    if (Value == FCompressionLevel) return;
    if (Value == moxNone) RequirePlainContent("TMOXMemoryStream", "SetCompressionLevel");
    // A new memory container is encrypted exactly when the wrapper has a password.
    Rebuild("SetCompressionLevel", Value, FPassword);
}

void TMOXMemoryStream::SetEncrypted(bool Value) {
    RequireReplaceable("TMOXMemoryStream", "SetEncrypted", "the content", false);
    if (FCompressionLevel == moxNone || Value == GetEncrypted()) return;
    if (Value && FPassword.empty()) return;
    Rebuild("SetEncrypted", FCompressionLevel, Value ? FPassword : UnicodeString());
}

void TMOXMemoryStream::Rebuild(const char* Method, TMOXCompressionLevel Level, const UnicodeString& NewPassword) {
    // A rewrite from a progress handler of another (or of a load) would free the container
    // that one is reading or filling.
    RequireReplaceable("TMOXMemoryStream", Method, "the content", false);
    struct TBusy {
        bool& Flag;
        ~TBusy() { Flag = false; }
    } busy{FReplacing};
    FReplacing = true;
    // The new content is read at a position of its own from the old container, whose
    // position is the wrapper's: a rewrite that fails leaves it where it was.
    TMOXStream& old = *cStream;
    const int64_t at = old.Seek(0, soCurrent);
    auto memory = std::make_unique<TMemoryStream>();
    std::unique_ptr<TMOXStream> fresh;
    try {
        const int32_t gap = Level == moxNone ? 0 : old.CustomHeaderSize();
        fresh = std::make_unique<TMOXStream>(memory.get(), true, NewPassword, Level, gap);
        Adopt(*fresh);
        if (gap > 0) CopyCustomHeader(old, *fresh);
        // The progress of the rewrite is the new container's; the old one only gives its
        // content.
        old.SetOnProgress(nullptr);
        fresh->SetOnProgress(Forwarder());
        TRewriteSource source(old);
        fresh->LoadFromStream(source);
    } catch (...) {
        try {
            old.Seek(at, soBeginning);
        } catch (...) {
            // The rewrite's failure says more.
        }
        ForwardProgress();
        throw;
    }
    // The old container goes before the memory it lives in.
    cStream = std::move(fresh);
    mStream = std::move(memory);
    ForwardProgress();
    // What was stored, not a field of the new container's that its handler may have set.
    FCompressionLevel = Level;
}

}  // namespace mox
