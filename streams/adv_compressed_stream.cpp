// The forwarding base of the file and memory wrappers.
#include <algorithm>
#include <cstring>

#include "mox/streams.h"
#include "rtl/file_ops.h"
#include "streams/guards.h"
#include "streams/plain_data.h"

namespace mox {
namespace {

std::string Method(const char* method, const char* text, const char* cls = "TMOXAdvCompressedStream") {
    return std::string(cls) + "." + method + " - " + text;
}

const char* const kLooksLikeContainer = "the content begins like a container and cannot be kept as plain data.";

}  // namespace

// The inner container's reports (and those of the containers a rewrite or a load fills) go to
// the handler the wrapper has at that moment.
struct TMOXAdvCompressedStream::TForwarder {
    TMOXAdvCompressedStream* Wrapper;
    void operator()(TObject* Sender, double PercentDone) const { Wrapper->ForwardReport(Sender, PercentDone); }
};

TMOXAdvCompressedStream::TMOXAdvCompressedStream() noexcept = default;

TMOXProgressEvent TMOXAdvCompressedStream::Forwarder() { return TForwarder{this}; }

// Handed over once and then left alone.
void TMOXAdvCompressedStream::ForwardProgress() {
    if (!cStream->OnProgress().target<TForwarder>()) cStream->SetOnProgress(Forwarder());
}

// Runs as the handler of an inner container, whose report counts as a call out of the
// wrapper's group (they share the count): the wrapper and every inner container refuse what
// would change them meanwhile. The wrapper's position is put back afterwards.
void TMOXAdvCompressedStream::ForwardReport(TObject* Sender, double PercentDone) {
    if (!FOnProgress) return;
    const TMOXProgressEvent handler = FOnProgress;
    const TCountScope out(CallsOut());
    KeepingPosition(*cStream, [&] { handler(Sender, PercentDone); });
}

TMOXStream& TMOXAdvCompressedStream::Adopt(TMOXStream& Inner) noexcept {
    Inner.FGuard = this;
    return Inner;
}

TMOXAdvCompressedStream::~TMOXAdvCompressedStream() = default;

void TMOXAdvCompressedStream::RequireWritable(const char* method) const {
    if (bReadOnly) throw Exception(Method(method, "file is in read only mode."));
}

void TMOXAdvCompressedStream::RequireReplaceable(const char* Class, const char* method, const std::string& Text,
                                                 bool Busy) {
    if (Busy || FReplacing) throw Exception(std::string(Class) + "." + method + " - " + Text + " is being replaced already.");
    if (FCallsRunning > 0 || CallsOut() > 0)
        throw Exception(std::string(Class) + "." + method + " - " + Text + " cannot be replaced while another operation on it runs.");
}

// A rewrite reads the old content and a load writes the new one past the wrapper: bytes it
// took in from a progress handler would land in the old content and vanish with it, or mix
// into the load.
void TMOXAdvCompressedStream::RequireNotReplacing(const char* method) const {
    if (FReplacing)
        throw Exception(Method(method, "the content is being replaced; nothing is written until the replacement ends."));
}

// Plain data that came to begin like a container would be opened as one from then on and
// read back as something else: a write that would make them so is refused beforehand.
void TMOXAdvCompressedStream::RequirePlainLook(const char* method, int64_t At, const void* Data, int64_t Count,
                                               int64_t NewSize) {
    if (FCompressionLevel != moxNone) return;
    if (WouldBeginLikeContainer(*cStream->GetCompressedDataStream(), At, Data, Count, NewSize))
        throw Exception(Method(method, kLooksLikeContainer));
}

void TMOXAdvCompressedStream::RequirePlainSource(const char* method, TStream& Source) {
    if (FCompressionLevel != moxNone) return;
    // A seek that the source makes of this wrapper while it is read must not move where the
    // load that follows starts and ends.
    bool looks = false;
    KeepingPosition(*cStream, [&] {
        const TCountScope out(CallsOut());
        looks = BeginsLikeContainer(Source);
    });
    if (looks)
        throw Exception(Method(method, kLooksLikeContainer));
}

void TMOXAdvCompressedStream::RequirePlainContent(const char* Class, const char* method) {
    // A look at a few bytes is no operation of the caller's: it reports no progress.
    TMOXProgressEvent handler = cStream->OnProgress();
    cStream->SetOnProgress({});
    bool looks = false;
    try {
        looks = BeginsLikeContainer(*cStream);
    } catch (...) {
        cStream->SetOnProgress(std::move(handler));
        throw;
    }
    cStream->SetOnProgress(std::move(handler));
    if (looks) throw Exception(Method(method, kLooksLikeContainer, Class));
}

int32_t TMOXAdvCompressedStream::Read(void* Buffer, int32_t Count) {
    ForwardProgress();
    const TCountScope running(FCallsRunning);
    return cStream->Read(Buffer, Count);
}

int32_t TMOXAdvCompressedStream::Write(const void* Buffer, int32_t Count) {
    RequireWritable("Write");
    RequireNotReplacing("Write");
    RequireIdle("TMOXAdvCompressedStream", "Write");
    if (Count > 0 && FCompressionLevel == moxNone) {
        const int64_t at = cStream->Seek(0, soCurrent);
        RequirePlainLook("Write", at, Buffer, Count, std::max(cStream->GetSize(), at + Count));
    }
    ForwardProgress();
    const TCountScope running(FCallsRunning);
    return cStream->Write(Buffer, Count);
}

void TMOXAdvCompressedStream::BeginWholeStore() {
    // Refused as the copy's first write would be, before the mark reaches the storage.
    RequireWritable("Write");
    RequireNotReplacing("CopyFrom");
    RequireIdle("TMOXAdvCompressedStream", "CopyFrom");
    cStream->BeginWholeStore();
}

void TMOXAdvCompressedStream::EndWholeStore(bool Completed) { cStream->EndWholeStore(Completed); }

int64_t TMOXAdvCompressedStream::Seek(int64_t Offset, TSeekOrigin Origin) { return cStream->Seek(Offset, Origin); }

int64_t TMOXAdvCompressedStream::GetSize() { return cStream->GetSize(); }

void TMOXAdvCompressedStream::SetSize(int64_t NewSize) {
    RequireWritable("SetSize");
    RequireNotReplacing("SetSize");
    RequireIdle("TMOXAdvCompressedStream", "SetSize");
    RequirePlainLook("SetSize", NewSize, nullptr, 0, NewSize);
    const TCountScope running(FCallsRunning);
    cStream->SetSize(NewSize);
}

void TMOXAdvCompressedStream::SaveToStream(TStream& Stream, bool IgnoreErrors) {
    ForwardProgress();
    const TCountScope running(FCallsRunning);
    cStream->SaveToStream(Stream, IgnoreErrors);
}

void TMOXAdvCompressedStream::LoadFromStream(TStream& Stream) {
    RequireWritable("LoadFromStream");
    RequireLoadable("LoadFromStream");
    ReplaceContent("LoadFromStream", Stream);
}

// A second load, or a rewrite, from a progress handler would change the container under
// this one: refused before the source is opened or read.
void TMOXAdvCompressedStream::RequireLoadable(const char* method) {
    RequireReplaceable("TMOXAdvCompressedStream", method, "the content", false);
}

void TMOXAdvCompressedStream::ReplaceContent(const char* method, TStream& Source) {
    RequirePlainSource(method, Source);
    ForwardProgress();
    FReplacing = true;
    try {
        cStream->LoadFromStream(Source);
    } catch (...) {
        FReplacing = false;
        throw;
    }
    FReplacing = false;
}

void TMOXAdvCompressedStream::SaveToFile(const UnicodeString& FileName) {
    ForwardProgress();
    const TCountScope running(FCallsRunning);
    cStream->SaveToFile(FileName);
}

void TMOXAdvCompressedStream::LoadFromFile(const UnicodeString& FileName) {
    RequireWritable("LoadFromFile");
    RequireLoadable("LoadFromFile");
    TFileStream source(FileName, fmOpenRead | fmShareDenyWrite);
    ReplaceContent("LoadFromFile", source);
}

int32_t TMOXAdvCompressedStream::GetPackedSize() {
    return static_cast<int32_t>(cStream->GetCompressedDataStream()->GetSize());
}

double TMOXAdvCompressedStream::GetCompressionRate() { return cStream->GetCompressionRate(); }

bool TMOXAdvCompressedStream::GetEncrypted() { return FCompressionLevel != moxNone && cStream->GetEncrypted(); }

TMOXBaseStream* TMOXAdvCompressedStream::GetCompressedDataStream() { return cStream->GetCompressedDataStream(); }

int32_t TMOXAdvCompressedStream::GetCustomHeaderSize() { return cStream->GetCustomHeaderSize(); }

}  // namespace mox
