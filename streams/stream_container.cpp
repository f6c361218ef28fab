// Stream container: construction, raw and container modes. (Being built.)
#include "mox/streams.h"

namespace mox {

struct TMOXStream::TPlacedBlock {};

[[noreturn]] static void Pending() { throw Exception("TMOXStream - not implemented yet."); }

TMOXStream::TMOXStream(TStream* dataStream, bool, const UnicodeString&, TMOXCompressionLevel, int32_t) {
    if (dataStream == nullptr) throw Exception("TMOXStream.Create - data stream = nil.");
    Pending();
}
TMOXStream::~TMOXStream() = default;
int32_t TMOXStream::Read(void*, int32_t) { Pending(); }
int32_t TMOXStream::Write(const void*, int32_t) { Pending(); }
int64_t TMOXStream::Seek(int64_t, TSeekOrigin) { Pending(); }
int64_t TMOXStream::GetSize() { Pending(); }
void TMOXStream::SetSize(int64_t) { Pending(); }
void TMOXStream::SaveToStream(TStream&, bool) { Pending(); }
void TMOXStream::LoadFromStream(TStream&) { Pending(); }
void TMOXStream::SaveToFile(const UnicodeString&) { Pending(); }
void TMOXStream::LoadFromFile(const UnicodeString&) { Pending(); }
int32_t TMOXStream::GetPackedSize() { Pending(); }
double TMOXStream::GetCompressionRate() { Pending(); }
bool TMOXStream::GetEncrypted() { Pending(); }
TMOXBaseStream* TMOXStream::GetCompressedDataStream() { return FFile.get(); }
int32_t TMOXStream::GetCustomHeaderSize() { Pending(); }
void TMOXStream::LoadHeaders() { Pending(); }
void TMOXStream::SaveHeader() { Pending(); }
void TMOXStream::CalculateRate() { Pending(); }
void TMOXStream::PrepareBufferForWriting(const void*, int32_t, void*&, TMOXHeader&) { Pending(); }
const uint8_t* TMOXStream::LoadBlock(int32_t) { Pending(); }

}  // namespace mox
