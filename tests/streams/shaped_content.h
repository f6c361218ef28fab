// Content shaped like what a store of the stream container writes for itself: block records
// and the trailer of its copy. At a zlib level a block that does not compress is stored as it
// is, so its content lands in the data stream byte for byte, and whoever writes the content
// chooses those bytes. These helpers put such shapes where a store's moves and cuts place
// them; a salvage must give the same content with them as without them.
#ifndef MOX_TESTS_STREAMS_SHAPED_CONTENT_H
#define MOX_TESTS_STREAMS_SHAPED_CONTENT_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "mox/engines.h"
#include "mox/streams.h"
#include "streams/stream_test_util.h"
#include "streams/stream_undo.h"

namespace moxtest {

// Where bytes of a block's content lie in the stored form of a block that does not compress
// (zlib stores it as it is, in pieces with a few bytes of framing between them): the offset in
// `content` of the stored bytes at `at`, or -1 when they are not found there as they are.
inline int64_t ContentOffsetOf(const Bytes& stored, int64_t at, const Bytes& content) {
    constexpr int64_t kProbe = 32;
    for (int64_t back = 0; back <= 64 && at - back >= 0; back += 8) {
        if (at - back + kProbe > int64_t(stored.size())) continue;
        const auto from = stored.begin() + long(at - back);
        const auto found = std::search(content.begin(), content.end(), from, from + kProbe);
        if (found != content.end()) return (found - content.begin()) + back;
    }
    return -1;
}

// Block record offsets of a stored container, along the chain as far as it goes.
inline std::vector<int64_t> RecordOffsets(const Bytes& stored) {
    std::vector<int64_t> out;
    for (int64_t p = 128; p + 16 <= int64_t(stored.size()) && out.size() < 100000;
         p = mox::LoadLE32(stored.data() + p + 12))
        out.push_back(p);
    return out;
}

// A memory data stream that remembers the largest size it had: while a store keeps its copy,
// the data stream ends in its trailers.
class TPeakStream : public mox::TMemoryStream {
public:
    int32_t Write(const void* buffer, int32_t count) override {
        const int32_t n = TMemoryStream::Write(buffer, count);
        Peak = std::max(Peak, GetSize());
        return n;
    }
    void SetSize(int64_t size) override {
        TMemoryStream::SetSize(size);
        Peak = std::max(Peak, size);
    }
    int64_t Peak = 0;
};

// The data stream of a new unencrypted zlibFastest container holding content (blocks of the
// size set now), and the same after data is written at `at` (-1: the end); peak, when given,
// receives the largest size the data stream had during that write.
inline Bytes StoredShapes(const Bytes& content, int64_t at = 0, const Bytes& data = {}, int64_t* peak = nullptr) {
    TPeakStream made;
    {
        mox::TMOXStream s(&made, true, u"", mox::zlibFastest, 0);
        if (!content.empty()) s.WriteBuffer(content.data(), int32_t(content.size()));
        made.Peak = 0;
        if (!data.empty()) {
            s.Seek(at < 0 ? 0 : at, at < 0 ? mox::soEnd : mox::soBeginning);
            s.WriteBuffer(data.data(), int32_t(data.size()));
        }
    }
    if (peak) *peak = made.Peak;
    return Contents(made);
}

// A block record at `at` of the data stream for a block of one byte ('P'), whose stored bytes
// begin with a zlib stream of 9 bytes that decodes to it; the record claims packed stored
// bytes (9: exactly the stream; more: the stream and whatever follows it). 25 bytes.
inline Bytes ShapedRecord(int64_t at, uint32_t packed) {
    static const Bytes stream = [] {
        const uint8_t planted = 'P';
        void* out = nullptr;
        int32_t n = 0;
        mox::ZLIBCompressBuf(&planted, 1, out, n, 1);
        Bytes b(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + n);
        mox::FreeMem(out);
        return b;
    }();
    const uint8_t planted = 'P';
    Bytes r(16);
    mox::StoreLE32(r.data(), packed);
    mox::StoreLE32(r.data() + 4, 1);
    mox::StoreLE32(r.data() + 8, mox::CRC32(0, &planted, 1));
    mox::StoreLE32(r.data() + 12, uint32_t(at + 16 + packed));
    r.insert(r.end(), stream.begin(), stream.end());
    return r;
}

// A content whose first block packs small and whose `blocks` - 1 others are noise, stored as
// they are, and noise of a block written over block 0: it grows and every block behind it
// moves towards the end by the growth. Once block i stands at its new place, its old record
// still leads to where block i + 1 stood (for the last block, to the old end), where block
// i's own bytes now lie: each noise block gets a record shaped there (ShapedRecord), which
// claims its stream alone or, reaching, every byte up to the data stream's end while the
// store keeps its copy. Fault says what went wrong in the making ("" when all is well).
struct TShapedMove {
    Bytes Content;
    Bytes Write;  // written at 0
    std::string Fault;
};

inline TShapedMove ShapedMove(int32_t blockSize, size_t blocks, bool reaching) {
    TShapedMove m;
    const auto B = size_t(blockSize);
    m.Content = MakeData(B, TDataKind::Zeros, 90);
    for (size_t i = 1; i < blocks; ++i) {
        const Bytes b = MakeData(B, TDataKind::Noise, 90 + i);
        m.Content.insert(m.Content.end(), b.begin(), b.end());
    }
    m.Write = MakeData(B, TDataKind::Noise, 89);
    int64_t peak = 0;
    const Bytes start = StoredShapes(m.Content);
    const Bytes moved = StoredShapes(m.Content, 0, m.Write, &peak);
    const std::vector<int64_t> before = RecordOffsets(start), after = RecordOffsets(moved);
    if (before.size() != blocks || after.size() != blocks) return m.Fault = "the chains do not read", m;
    const int64_t shift = after[1] - before[1];
    if (shift < 32) return m.Fault = "block 0 does not grow enough", m;
    std::vector<std::pair<int64_t, Bytes>> shapes;
    for (size_t i = 1; i < blocks; ++i) {
        const int64_t at = i + 1 < blocks ? before[i + 1] : int64_t(start.size());
        const Bytes block(m.Content.begin() + long(i * B), m.Content.begin() + long((i + 1) * B));
        const int64_t into = ContentOffsetOf(start, at - shift, block);
        const Bytes r = ShapedRecord(at, reaching ? uint32_t(peak - at - 16) : 9u);
        if (into < 0 || into + int64_t(r.size()) > int64_t(B)) return m.Fault = "no room in block " + std::to_string(i), m;
        std::copy(r.begin(), r.end(), m.Content.begin() + long(i * B) + into);
        shapes.emplace_back(at - shift, r);
    }
    // Stored as it is: the records stand where the move puts them.
    const Bytes shaped = StoredShapes(m.Content);
    if (RecordOffsets(shaped) != before) return m.Fault = "the shapes change the chain", m;
    for (const auto& [where, bytes] : shapes)
        if (!std::equal(bytes.begin(), bytes.end(), shaped.begin() + long(where)))
            return m.Fault = "a shape is not stored as it is", m;
    return m;
}

// Noise of one block that a store writes at `at` (-1: the end) of `content` (blocks of the
// size set now), with a trailer in it where the data stream's last 256 bytes lie once the store
// is done: a trailer of a copy whose view is the header alone, an empty content.
inline Bytes ShapedLastWrite(const Bytes& content, int64_t at, std::string& fault) {
    Bytes data = MakeData(size_t(mox::BlockSizeForFastest), TDataKind::Noise, 77);  // zlibFastest's block
    const Bytes plain = StoredShapes(content, at, data);
    const int64_t end = int64_t(plain.size()) - 2 * mox::MOXUndoTrailerSize;
    const int64_t slot = ContentOffsetOf(plain, end, data);
    if (slot < 0 || slot + mox::MOXUndoTrailerSize > int64_t(data.size())) return fault = "no room for the trailer", data;
    // Fields a reader does not look at hold noise, so that the block still does not compress.
    mox::TUndoTrailer t;
    t.Sequence = 0x5A3C9617;
    t.End = uint32_t(plain.size());
    t.ViewSize = 128;
    t.RangeAt = 0x1B2D3F41, t.RangeFrom = 0x7E6D5C4B;  // no range: its length is 0
    uint8_t* bytes = data.data() + slot;
    mox::StoreUndoTrailer(t, bytes);
    const Bytes noise = MakeData(116 - 32, TDataKind::Noise, 78);
    std::copy(noise.begin(), noise.end(), bytes + 32);
    mox::StoreLE32(bytes + 116, mox::CRC32(0, bytes, 116));
    const Bytes stored = StoredShapes(content, at, data);
    if (stored.size() != plain.size() || !mox::LoadUndoTrailer(stored.data() + end, t))
        fault = "the trailer is not stored as it is";
    return data;
}

}  // namespace moxtest

#endif  // MOX_TESTS_STREAMS_SHAPED_CONTENT_H
