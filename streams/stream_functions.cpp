// Whole-stream compression and decompression in one call.
#include <optional>

#include "containers/levels.h"
#include "containers/records.h"
#include "mox/streams.h"
#include "streams/plain_data.h"
#include "streams/stream_undo.h"

namespace mox {
namespace {

// Lets the container read its source and nothing more: writes move no byte and a size change
// raises.
class TReadOnlyView final : public TStream {
public:
    explicit TReadOnlyView(TStream& Stream) : FStream(Stream) {}
    int32_t Read(void* Buffer, int32_t Count) override { return FStream.Read(Buffer, Count); }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FStream.Seek(Offset, Origin); }
    int64_t GetSize() override { return FStream.GetSize(); }
    void SetSize(int64_t) override { throw EStreamError("MOXDecompressStream - the source is not written."); }

private:
    TStream& FStream;
};

}  // namespace

bool MOXCompressStream(TStream* Source, TStream* Dest, const UnicodeString& Password,
                       TMOXCompressionLevel CompressionLevel) {
    // The same stream on both sides would be emptied before it is read, and an unknown level
    // would fail at the first block, with Dest already replaced by a header.
    if (!Source || !Dest || Source == Dest || !IsKnownLevel(CompressionLevel)) return false;
    // Kept as it is, such a content would be read back as the container it looks like.
    if (CompressionLevel == moxNone && BeginsLikeContainer(*Source)) return false;
    // Marked from the header write on: stopped part way, Dest is refused as interrupted,
    // never read as a shorter content.
    TMOXStream container(Dest, true, Password, CompressionLevel, 0, TMOXStream::TOpenAs::Marked);
    try {
        container.LoadFromStream(*Source);
    } catch (...) {
        return false;
    }
    return true;
}

bool MOXDecompressStream(TStream* Source, TStream* Dest, const UnicodeString& Password, bool IgnoreErrors) {
    // Writing the content into the stream it is read from would change the source.
    if (!Source || !Dest || Source == Dest) return false;
    TReadOnlyView source(*Source);
    // A store cut short may have left a copy of what it overwrote: the salvage reads the
    // content that copy describes (the one before the store, or the one after it).
    std::optional<TUndoView> undone;
    if (IgnoreErrors) undone.emplace(source);
    // Whether the trailer is followed depends on what the store wrote alone (its mark and the
    // trailer's own checks), never on what stored content looks like.
    const bool restored = undone && undone->Restored();
    using As = TMOXStream::TOpenAs;
    TMOXStream container(restored ? static_cast<TStream*>(&*undone) : &source, false, Password, zlibFastest, 0,
                         IgnoreErrors ? As::Salvage : As::Normal);
    try {
        container.SaveToStream(*Dest, IgnoreErrors);
    } catch (...) {
        return false;
    }
    return container.FSalvageFlaws == 0 && !restored;
}

}  // namespace mox
