/*
 * Copies the bytes of From's custom-header gap, which start at offset 128 of its data stream, to
 * the same offset in To's data stream, in pieces of at most 64 KiB.
 */
#include "streams/custom_header.h"

#include <algorithm>
#include <vector>

namespace mox {

void CopyCustomHeader(TMOXStream& From, TMOXStream& To) {
    const int64_t kHeader = 128;
    const int64_t gap = From.CustomHeaderSize();
    TMOXBaseStream& source = *From.GetCompressedDataStream();
    TMOXBaseStream& dest = *To.GetCompressedDataStream();
    // Only bytes the source really holds are copied: a gap of 100 over a data stream of 150 bytes
    // copies 22.
    int64_t left = std::min(gap, std::max<int64_t>(source.GetSize() - kHeader, 0));
    if (left <= 0) return;
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(left, 1 << 16)));
    source.Seek(kHeader, soBeginning);
    dest.Seek(kHeader, soBeginning);
    while (left > 0) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
        source.ReadBuffer(piece.data(), n);
        dest.WriteBuffer(piece.data(), n);
        left -= n;
    }
}

}  // namespace mox
