// The forwarding base of the file and memory wrappers.
#include <algorithm>
#include <cstring>

#include "mox/streams.h"
#include "rtl/file_ops.h"
#include "streams/plain_data.h"

namespace mox {
namespace {

std::string Method(const char* method, const char* text, const char* cls = "TMOXAdvCompressedStream") {
    return std::string(cls) + "." + method + " - " + text;
}

const char* const kLooksLikeContainer = "the content begins like a container and cannot be kept as plain data.";

}  // namespace

TMOXAdvCompressedStream::TMOXAdvCompressedStream() noexcept = default;

TMOXAdvCompressedStream::~TMOXAdvCompressedStream() = default;

void TMOXAdvCompressedStream::RequireWritable(const char* method) const {
    if (bReadOnly) throw Exception(Method(method, "file is in read only mode."));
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
    if (FCompressionLevel == moxNone && BeginsLikeContainer(Source))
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
    cStream->SetOnProgress(FOnProgress);
    return cStream->Read(Buffer, Count);
}

int32_t TMOXAdvCompressedStream::Write(const void* Buffer, int32_t Count) {
    RequireWritable("Write");
    if (Count > 0 && FCompressionLevel == moxNone) {
        const int64_t at = cStream->Seek(0, soCurrent);
        RequirePlainLook("Write", at, Buffer, Count, std::max(cStream->GetSize(), at + Count));
    }
    cStream->SetOnProgress(FOnProgress);
    return cStream->Write(Buffer, Count);
}

void TMOXAdvCompressedStream::BeginWholeStore() {
    // Refused as the copy's first write would be, before the mark reaches the storage.
    RequireWritable("Write");
    cStream->BeginWholeStore();
}

void TMOXAdvCompressedStream::EndWholeStore(bool Completed) { cStream->EndWholeStore(Completed); }

int64_t TMOXAdvCompressedStream::Seek(int64_t Offset, TSeekOrigin Origin) { return cStream->Seek(Offset, Origin); }

int64_t TMOXAdvCompressedStream::GetSize() { return cStream->GetSize(); }

void TMOXAdvCompressedStream::SetSize(int64_t NewSize) {
    RequireWritable("SetSize");
    RequirePlainLook("SetSize", NewSize, nullptr, 0, NewSize);
    cStream->SetSize(NewSize);
}

void TMOXAdvCompressedStream::SaveToStream(TStream& Stream, bool IgnoreErrors) {
    cStream->SetOnProgress(FOnProgress);
    cStream->SaveToStream(Stream, IgnoreErrors);
}

void TMOXAdvCompressedStream::LoadFromStream(TStream& Stream) {
    RequireWritable("LoadFromStream");
    ReplaceContent("LoadFromStream", Stream);
}

void TMOXAdvCompressedStream::ReplaceContent(const char* Method, TStream& Source) {
    RequirePlainSource(Method, Source);
    cStream->SetOnProgress(FOnProgress);
    cStream->LoadFromStream(Source);
}

void TMOXAdvCompressedStream::SaveToFile(const UnicodeString& FileName) {
    cStream->SetOnProgress(FOnProgress);
    cStream->SaveToFile(FileName);
}

void TMOXAdvCompressedStream::LoadFromFile(const UnicodeString& FileName) {
    RequireWritable("LoadFromFile");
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
