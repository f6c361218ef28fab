// The forwarding base of the file and memory wrappers.
#include "mox/streams.h"
#include "rtl/file_ops.h"

namespace mox {
namespace {

std::string Method(const char* method, const char* text) {
    return std::string("TMOXAdvCompressedStream.") + method + " - " + text;
}

}  // namespace

TMOXAdvCompressedStream::TMOXAdvCompressedStream() noexcept = default;

TMOXAdvCompressedStream::~TMOXAdvCompressedStream() = default;

TMOXStream& TMOXAdvCompressedStream::Inner(const char* method) {
    if (!cStream) {
        throw Exception(Method(method, "stream is closed: ") +
                        (FClosedReason.empty() ? std::string("it holds no container.") : FClosedReason));
    }
    return *cStream;
}

void TMOXAdvCompressedStream::RequireWritable(const char* method) const {
    if (bReadOnly) throw Exception(Method(method, "file is in read only mode."));
}

UnicodeString TMOXAdvCompressedStream::PasswordForRewrite(TMOXStream& old) const {
    // Plain data take the wrapper's password, as a new wrapper would; a container keeps
    // whatever it had.
    bool encrypt = FCompressionLevel == moxNone || old.GetEncrypted();
    return encrypt ? FPassword : UnicodeString();
}

int32_t TMOXAdvCompressedStream::Read(void* Buffer, int32_t Count) {
    TMOXStream& inner = Inner("Read");
    inner.SetOnProgress(FOnProgress);
    return inner.Read(Buffer, Count);
}

int32_t TMOXAdvCompressedStream::Write(const void* Buffer, int32_t Count) {
    RequireWritable("Write");
    TMOXStream& inner = Inner("Write");
    inner.SetOnProgress(FOnProgress);
    return inner.Write(Buffer, Count);
}

int64_t TMOXAdvCompressedStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    return Inner("Seek").Seek(Offset, Origin);
}

int64_t TMOXAdvCompressedStream::GetSize() { return Inner("GetSize").GetSize(); }

void TMOXAdvCompressedStream::SetSize(int64_t NewSize) {
    RequireWritable("SetSize");
    Inner("SetSize").SetSize(NewSize);
}

void TMOXAdvCompressedStream::SaveToStream(TStream& Stream, bool IgnoreErrors) {
    TMOXStream& inner = Inner("SaveToStream");
    inner.SetOnProgress(FOnProgress);
    inner.SaveToStream(Stream, IgnoreErrors);
}

void TMOXAdvCompressedStream::LoadFromStream(TStream& Stream) {
    RequireWritable("LoadFromStream");
    TMOXStream& inner = Inner("LoadFromStream");
    inner.SetOnProgress(FOnProgress);
    inner.LoadFromStream(Stream);
}

void TMOXAdvCompressedStream::SaveToFile(const UnicodeString& FileName) {
    TMOXStream& inner = Inner("SaveToFile");
    inner.SetOnProgress(FOnProgress);
    inner.SaveToFile(FileName);
}

void TMOXAdvCompressedStream::LoadFromFile(const UnicodeString& FileName) {
    TMOXStream& inner = Inner("LoadFromFile");
    inner.SetOnProgress(FOnProgress);
    inner.LoadFromFile(FileName);
}

int32_t TMOXAdvCompressedStream::GetPackedSize() {
    return static_cast<int32_t>(Inner("GetPackedSize").GetCompressedDataStream()->GetSize());
}

double TMOXAdvCompressedStream::GetCompressionRate() {
    return Inner("GetCompressionRate").GetCompressionRate();
}

bool TMOXAdvCompressedStream::GetEncrypted() {
    return FCompressionLevel != moxNone && Inner("GetEncrypted").GetEncrypted();
}

TMOXBaseStream* TMOXAdvCompressedStream::GetCompressedDataStream() {
    return Inner("GetCompressedDataStream").GetCompressedDataStream();
}

int32_t TMOXAdvCompressedStream::GetCustomHeaderSize() {
    return Inner("GetCustomHeaderSize").GetCustomHeaderSize();
}

}  // namespace mox
