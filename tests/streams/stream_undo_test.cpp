// Crashes in the middle of every store of the stream container, replayed in memory. The data
// stream records each write and size change of one operation; every state that a process
// killed between two of them, or in the middle of a write, leaves behind is rebuilt from that
// record. Each state must open with exactly the content before or after the operation, or be
// refused as interrupted; then the salvage (MOXDecompressStream with errors ignored) writes
// exactly the content before or after and returns false. Opening and salvage never write.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "containers/records.h"
#include "mox/streams.h"
#include "streams/fault_stream.h"
#include "streams/replace_judge.h"
#include "streams/shaped_content.h"
#include "streams/stream_test_util.h"
#include "streams/stream_undo.h"

namespace {

using namespace moxtest;
using mox::TMemoryStream;
using mox::TMOXStream;

// ---------------------------------------------------------------------------------------
// The record of one operation's changes, and the states a crash leaves

struct TChange {
    bool Resize = false;
    int64_t At = 0;  // a write's offset, or the new size
    Bytes Data;
};

// A memory data stream that notes every write and size change.
class TRecordingStream : public mox::TStream {
public:
    explicit TRecordingStream(const Bytes& content) { SetContents(FInner, content); }
    int32_t Read(void* buffer, int32_t count) override { return FInner.Read(buffer, count); }
    int32_t Write(const void* buffer, int32_t count) override {
        if (Recording && count > 0) {
            const auto* p = static_cast<const uint8_t*>(buffer);
            Changes.push_back({false, FInner.GetPosition(), Bytes(p, p + count)});
        }
        return FInner.Write(buffer, count);
    }
    int64_t Seek(int64_t offset, mox::TSeekOrigin origin) override { return FInner.Seek(offset, origin); }
    int64_t GetSize() override { return FInner.GetSize(); }
    void SetSize(int64_t size) override {
        if (Recording) Changes.push_back({true, size, {}});
        FInner.SetSize(size);
    }
    Bytes Content() const { return Contents(FInner); }

    bool Recording = false;
    std::vector<TChange> Changes;

private:
    TMemoryStream FInner;
};

// Makes change c to the data stream; of a write, only its first `part` bytes when part is below
// its size.
void Apply(Bytes& stored, const TChange& c, size_t part = SIZE_MAX) {
    if (c.Resize) {
        stored.resize(size_t(c.At), 0);
        return;
    }
    const size_t count = std::min(part, c.Data.size());
    if (stored.size() < size_t(c.At) + count) stored.resize(size_t(c.At) + count, 0);
    std::copy(c.Data.begin(), c.Data.begin() + long(count), stored.begin() + c.At);
}

// The data stream after the first n changes and the first `part` bytes of change n.
Bytes Replay(Bytes stored, const std::vector<TChange>& changes, size_t n, size_t part) {
    for (size_t i = 0; i < n; ++i) Apply(stored, changes[i]);
    if (n < changes.size() && part > 0 && !changes[n].Resize) Apply(stored, changes[n], part);
    return stored;
}

// Which writes a replay tears behind each of their bytes; the others behind their first byte,
// in their middle and before their last byte (only in the middle under the sanitizers), or
// not at all.
struct TTears {
    size_t UpTo = 0;       // every write of at most this many bytes
    bool Headers = false;  // every write that lies inside the header's 128 bytes
    bool Others = true;    // the others in three places

    bool Everywhere(const TChange& c) const {
        constexpr size_t header = size_t(mox::MOXStreamHeaderSize);
        return c.Data.size() <= UpTo || (Headers && size_t(c.At) < header && c.Data.size() <= header);
    }
};

// Where a crash may stop change c to the data stream `stored`: before it (0) and, for a write,
// behind that many of its bytes. Torn behind every byte, a byte equal to the one it overwrites
// leaves the state of the byte before, which is judged already, and is passed over.
std::vector<size_t> TearPoints(const Bytes& stored, const TChange& c, const TTears& tears) {
    std::vector<size_t> parts{0};
    const size_t n = c.Data.size();
    if (c.Resize || n < 2) return parts;
    if (tears.Everywhere(c)) {
        for (size_t p = 1; p < n; ++p) {
            const size_t at = size_t(c.At) + p - 1;
            if (at >= stored.size() || stored[at] != c.Data[p - 1]) parts.push_back(p);
        }
    } else if (tears.Others) {
        for (size_t p : {size_t(1), n / 2, n - 1})
            if (!kSanitized || p == n / 2) parts.push_back(p);
    }
    return parts;
}

// Judges the state every crash during `changes` leaves (TearPoints of each change); judge gets
// the number of changes made whole and the state. One line for each state it finds wrong.
std::vector<std::string> JudgeEveryCrash(const Bytes& start, const std::vector<TChange>& changes, const TTears& tears,
                                         const std::function<std::string(size_t, const Bytes&)>& judge) {
    std::vector<std::string> failures;
    Bytes stored = start;
    for (size_t n = 0; n < changes.size(); ++n) {
        const TChange& change = changes[n];
        for (size_t part : TearPoints(stored, change, tears)) {
            Bytes state = stored;
            if (part > 0) Apply(state, change, part);
            const std::string why = judge(n, state);
            if (!why.empty())
                failures.push_back("killed before change " + std::to_string(n + 1) + " of " +
                                   std::to_string(changes.size()) +
                                   (part > 0 ? " with " + std::to_string(part) + " of its bytes written" : "") +
                                   (change.Resize ? " (a size change to " : " (a write of " + std::to_string(change.Data.size()) + " bytes at ") +
                                   std::to_string(change.At) + "): " + why);
        }
        Apply(stored, change);
    }
    return failures;
}

// The count and the first dozen lines of a list of failures.
std::string Listed(const std::vector<std::string>& failures) {
    std::string text = std::to_string(failures.size()) + " crash states fail:";
    for (size_t i = 0; i < failures.size() && i < 12; ++i) text += "\n  " + failures[i];
    return text;
}

// ---------------------------------------------------------------------------------------
// The judge

// "" when the state is acceptable, else what is wrong with it; found names what was found.
std::string Judge(const Bytes& stored, const mox::UnicodeString& password, const Bytes& before, const Bytes& after,
                  std::string& found) {
    TMemoryStream data;
    SetContents(data, stored);
    std::string refusal;
    Bytes got;
    try {
        TMOXStream s(&data, false, password, mox::zlibFastest, 0);
        got = ReadAll(s);
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    if (Contents(data) != stored) return "the open wrote to the data stream";
    if (refusal.empty()) {
        found = got == before ? "before" : got == after ? "after" : "other";
        return found == "other" ? "opens with another content: " + Describe(got, before, after) : "";
    }
    found = "refused";
    if (refusal != kInterruptedRefusal) return "refused as \"" + refusal + "\"";
    TMemoryStream source, out;
    SetContents(source, stored);
    bool whole = true;
    try {
        whole = mox::MOXDecompressStream(&source, &out, password, true);
    } catch (const std::exception& e) {
        return std::string("the salvage raises \"") + e.what() + "\"";
    }
    if (Contents(source) != stored) return "the salvage wrote to its source";
    const Bytes salvaged = Contents(out);
    std::string why;
    if (salvaged == before)
        found += ", salvaged before";
    else if (salvaged == after)
        found += ", salvaged after";
    else
        why = "the salvage gives " + Describe(salvaged, before, after);
    if (whole) why += std::string(why.empty() ? "" : "; ") + "the salvage returns true";
    return why;
}

// ---------------------------------------------------------------------------------------
// Operations, on a stream and on a plain copy of its content

struct TOp {
    enum { Write, Resize } Kind;
    int64_t At;  // Write: the position (-1: the end); Resize: the new size
    Bytes Data;

    void Apply(TMOXStream& s) const {
        if (Kind == Resize) {
            s.SetSize(At);
            return;
        }
        s.Seek(At < 0 ? 0 : At, At < 0 ? mox::soEnd : mox::soBeginning);
        s.WriteBuffer(Data.data(), int32_t(Data.size()));
    }
    void Apply(Bytes& c) const {
        if (Kind == Resize) {
            c.resize(size_t(At), 0);
            return;
        }
        const size_t at = At < 0 ? c.size() : size_t(At);
        if (c.size() < at + Data.size()) c.resize(at + Data.size(), 0);
        std::copy(Data.begin(), Data.end(), c.begin() + long(at));
    }
};

TOp WriteOp(int64_t at, size_t n, TDataKind kind, uint64_t seed) { return {TOp::Write, at, MakeData(n, kind, seed)}; }
TOp AppendOp(size_t n, TDataKind kind, uint64_t seed) { return WriteOp(-1, n, kind, seed); }
TOp ResizeOp(int64_t n) { return {TOp::Resize, n, {}}; }

// A content of blocks of the given kinds ('T' text, 'N' noise, 'Z' zeros), the last one
// `last` bytes long (a full block when 0).
Bytes Blocks(const std::string& kinds, int32_t bs, size_t last = 0) {
    Bytes out;
    for (size_t i = 0; i < kinds.size(); ++i) {
        const size_t n = i + 1 == kinds.size() && last > 0 ? last : size_t(bs);
        const TDataKind kind = kinds[i] == 'N' ? TDataKind::Noise : kinds[i] == 'Z' ? TDataKind::Zeros : TDataKind::Text;
        const Bytes b = MakeData(n, kind, 100 + i);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The data stream of a new container that holds `content` at zlibFastest.
Bytes Stored(const Bytes& content) {
    TMemoryStream made;
    {
        TMOXStream s(&made, true, u"", mox::zlibFastest, 0);
        s.WriteBuffer(content.data(), int32_t(content.size()));
    }
    return Contents(made);
}

struct TUndoCase {
    std::string Name;
    int32_t BlockSize;
    Bytes Content;            // written whole into a new container
    std::vector<TOp> Before;  // then these, to reach the state before the operation
    std::vector<TOp> Run;     // the operation (one call each)
};

struct TLevel {
    mox::TMOXCompressionLevel Level;
    const char16_t* Password;
};

// Runs the case, replays every crash state (torn as tears says), and reports each one the
// judge refuses. The container has a gap of `gap` bytes behind its header.
void CheckEveryCrash(const TUndoCase& c, const TLevel& level, std::map<std::string, int>& tally,
                     const TTears& tears = {}, int32_t gap = 0) {
    SCOPED_TRACE(c.Name);
    TBlockSizes sizes(c.BlockSize);
    TRecordingStream data({});
    Bytes before = c.Content;
    {
        TMOXStream s(&data, true, level.Password, level.Level, gap);
        if (!c.Content.empty()) s.WriteBuffer(c.Content.data(), int32_t(c.Content.size()));
        for (const TOp& op : c.Before) {
            op.Apply(s);
            op.Apply(before);
        }
    }
    // The content before and after each operation, and the changes each one made.
    std::vector<Bytes> contents{before};
    std::vector<size_t> ends;
    const Bytes start = data.Content();
    {
        TMOXStream s(&data, false, level.Password, level.Level, 0);
        data.Recording = true;
        for (const TOp& op : c.Run) {
            op.Apply(s);
            ends.push_back(data.Changes.size());
            contents.push_back(contents.back());
            op.Apply(contents.back());
        }
        data.Recording = false;
    }
    ASSERT_FALSE(data.Changes.empty());
    ASSERT_EQ(Replay(start, data.Changes, data.Changes.size(), 0), data.Content());
    std::string found;
    ASSERT_EQ(Judge(data.Content(), level.Password, contents.back(), contents.back(), found), "");
    const std::vector<std::string> failures =
        JudgeEveryCrash(start, data.Changes, tears, [&](size_t n, const Bytes& state) {
            // Killed inside operation k: its content before or after.
            const size_t k = size_t(std::upper_bound(ends.begin(), ends.end(), n) - ends.begin());
            const std::string why = Judge(state, level.Password, contents[k], contents[k + 1], found);
            ++tally[found];
            return why;
        });
    EXPECT_TRUE(failures.empty()) << Listed(failures);
}

std::vector<TUndoCase> Cases() {
    constexpr int32_t B = 4096;
    // Text blocks grow when noise is written into them, noise blocks shrink under zeros.
    const Bytes content = Blocks("TTNTTNTNTTTTT", B, 1500);
    const int64_t size = int64_t(content.size());
    // Block 7 rewritten smaller in place: a gap of left-overs behind it.
    const std::vector<TOp> slack{WriteOp(7 * B, B, TDataKind::Zeros, 1)};
    return {
        {"RewriteSmallerInPlace", B, content, {}, {WriteOp(2 * B + 100, B / 2, TDataKind::Zeros, 2)}},
        {"RewriteSmallerOverSeveralBlocks", B, content, {}, {WriteOp(2 * B - 50, 2 * B + 100, TDataKind::Zeros, 3)}},
        {"BlockGrowsLaterBlocksMove", B, content, {}, {WriteOp(4 * B + 10, 300, TDataKind::Noise, 4)}},
        {"Block0Grows", B, content, {}, {WriteOp(0, 9, TDataKind::Noise, 5)}},
        {"GrowthTakenUpByLeftOversTailMovesBack", B, content, slack, {WriteOp(3 * B + 7, 200, TDataKind::Noise, 6)}},
        {"OneBlockGrowsTheNextShrinksTailMovesBack", B, content, {},
         {{TOp::Write, 5 * B - 300, [&] {
               Bytes b = MakeData(300, TDataKind::Noise, 7);
               const Bytes z(B, 0);
               b.insert(b.end(), z.begin(), z.end());
               return b;
           }()}}},
        {"LastBlockLarger", B, content, {}, {WriteOp(size - 700, 600, TDataKind::Noise, 8)}},
        {"LastBlockSmaller", B, content, {WriteOp(size - 1500, 1500, TDataKind::Noise, 9)},
         {WriteOp(size - 1400, 1300, TDataKind::Zeros, 10)}},
        {"WriteAcrossTheEnd", B, content, {}, {WriteOp(size - 300, B + 700, TDataKind::Mixed, 11)}},
        {"AppendIntoThePartialLastBlock", B, content, {}, {AppendOp(1000, TDataKind::Text, 12)}},
        {"AppendSeveralBlocks", B, content, {}, {AppendOp(3 * B + 17, TDataKind::Mixed, 13)}},
        {"AppendOneByte", B, content, {}, {AppendOp(1, TDataKind::Noise, 14)}},
        {"AppendBehindAFullLastBlock", B, Blocks("TNT", B), {}, {AppendOp(2 * B + 5, TDataKind::Mixed, 15)}},
        {"WritePastTheEndInsideTheLastBlock", B, content, {}, {WriteOp(size + 1000, 500, TDataKind::Noise, 16)}},
        {"WritePastTheEndOverBlocks", B, content, {}, {WriteOp(size + 2 * B + 300, 700, TDataKind::Text, 17)}},
        {"WritePastTheEndFromABoundary", B, Blocks("TN", B), {}, {WriteOp(4 * B, 100, TDataKind::Noise, 18)}},
        {"GrowInsideTheLastBlock", B, content, {}, {ResizeOp(size + 1000)}},
        {"GrowBySeveralBlocks", B, content, {}, {ResizeOp(size + 3 * B + 1)}},
        {"ShrinkInsideABlock", B, content, {}, {ResizeOp(5 * B + 123)}},
        {"ShrinkToABlockBoundary", B, content, {}, {ResizeOp(6 * B)}},
        {"ShrinkToZero", B, content, {}, {ResizeOp(0)}},
        {"TwoWritesInARow", B, content, slack,
         {WriteOp(B + 1, 50, TDataKind::Noise, 19), WriteOp(9 * B, 3000, TDataKind::Zeros, 20)}},
    };
}

class StreamUndo : public ::testing::TestWithParam<TLevel> {};

TEST_P(StreamUndo, EveryCrashLeavesTheContentBeforeOrAfter) {
    std::map<std::string, int> tally;
    for (const TUndoCase& c : Cases()) {
        CheckEveryCrash(c, GetParam(), tally);
        if (HasFatalFailure()) return;
    }
    for (const auto& [what, count] : tally) RecordProperty(what, count);
}

std::string LevelGroup(mox::TMOXCompressionLevel l) {
    return l >= mox::bzipFastest ? "bzip" : l == mox::ppmFastest || l == mox::ppmNormal || l == mox::ppmMax ? "ppm" : "zlib";
}

std::string LevelCaseName(const ::testing::TestParamInfo<TLevel>& i) {
    return LevelGroup(i.param.Level) + (i.param.Password[0] ? "_Password" : "_Plain");
}

INSTANTIATE_TEST_SUITE_P(Levels, StreamUndo,
                         ::testing::Values(TLevel{mox::zlibFastest, u""}, TLevel{mox::bzipFastest, u"secret"}),
                         LevelCaseName);

// Every header write of every store torn behind each of its bytes: the block count, the mark
// and the fields between them must not combine, half old and half new, into a state that
// opens as another content or is refused for anything but the interruption. The other writes
// are cut only before they start: StreamUndo tears them. Under the sanitizers, where a PPM or
// bzip2 state costs many times more, each shape runs at one of the levels in turn.
const TLevel kTornHeaderLevels[] = {{mox::zlibFastest, u"secret"}, {mox::bzipFastest, u""}, {mox::ppmFastest, u"secret"}};

class StreamUndoTornHeaders : public ::testing::TestWithParam<TLevel> {};

TEST_P(StreamUndoTornHeaders, EveryHeaderWriteTornBehindEveryByte) {
    const std::vector<TUndoCase> cases = Cases();
    const size_t turn = size_t(std::find_if(std::begin(kTornHeaderLevels), std::end(kTornHeaderLevels),
                                            [&](const TLevel& l) { return l.Level == GetParam().Level; }) -
                               std::begin(kTornHeaderLevels));
    std::map<std::string, int> tally;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (kSanitized && i % std::size(kTornHeaderLevels) != turn) continue;
        CheckEveryCrash(cases[i], GetParam(), tally, TTears{0, true, false});
        if (HasFatalFailure()) return;
    }
    for (const auto& [what, count] : tally) RecordProperty(what, count);
}

INSTANTIATE_TEST_SUITE_P(Levels, StreamUndoTornHeaders, ::testing::ValuesIn(kTornHeaderLevels), LevelCaseName);

// Blocks of 64 KiB that hardly compress, so that the blocks that move fill several pieces,
// and left-overs in the middle, so that the tail moves both ways.
TEST(StreamUndoPieces, LongMovesInPieces) {
    constexpr int32_t B = 65536;
    const Bytes content = Blocks("NNTNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", B, 20000);
    const std::vector<TOp> slack{WriteOp(20 * B, B, TDataKind::Zeros, 1)};
    const std::vector<TUndoCase> cases{
        {"TailMovesForward", B, content, {}, {WriteOp(2 * B + 5, 4096, TDataKind::Noise, 2)}},
        {"TailMovesForwardThenBack", B, content, slack, {WriteOp(2 * B + 5, 4096, TDataKind::Noise, 3)}},
        {"TailMovesBack", B, content, {}, {WriteOp(3 * B, B, TDataKind::Zeros, 4), WriteOp(2 * B, 10, TDataKind::Noise, 5)}},
    };
    std::map<std::string, int> tally;
    for (const TUndoCase& c : cases) {
        CheckEveryCrash(c, TLevel{mox::zlibFastest, u""}, tally);
        if (HasFatalFailure()) return;
    }
}

// The room for the copy is claimed with the rest: a data stream that cannot grow refuses a
// rewrite in place before anything changes, and one that can grow by the room takes it.
TEST(StreamUndoRoom, ARewriteInPlaceNeedsRoomForItsCopy) {
    TBlockSizes sizes(4096);
    const Bytes content = Blocks("TNTNT", 4096, 100);
    const Bytes stored = Stored(content);
    const TOp op = WriteOp(4096 + 10, 2000, TDataKind::Zeros, 1);
    Bytes after = content;
    op.Apply(after);
    TFaultStream data(stored);
    data.RefuseGrowth();
    {
        TMOXStream s(&data, false, u"", mox::zlibFastest, 0);
        EXPECT_THROW(op.Apply(s), mox::EStreamError);
        EXPECT_EQ(data.Content(), stored);
        EXPECT_EQ(ReadAll(s), content);
    }
    data.SetSizeLimit(-1);
    {
        TMOXStream s(&data, false, u"", mox::zlibFastest, 0);
        op.Apply(s);
        EXPECT_EQ(ReadAll(s), after);
    }
    // Done, the data stream holds the container and nothing behind it.
    EXPECT_LE(data.GetSize(), int64_t(stored.size()));
}

// A data stream that takes writes anywhere, past its end too, but no size change (TStream's
// own SetSize raises), as a caller's own stream class may.
class TNoSizeStream : public mox::TStream {
public:
    explicit TNoSizeStream(const Bytes& b) { SetContents(FInner, b); }
    int32_t Read(void* buffer, int32_t count) override { return FInner.Read(buffer, count); }
    int32_t Write(const void* buffer, int32_t count) override { return FInner.Write(buffer, count); }
    int64_t Seek(int64_t offset, mox::TSeekOrigin origin) override { return FInner.Seek(offset, origin); }
    int64_t GetSize() override { return FInner.GetSize(); }
    Bytes Content() const { return Contents(FInner); }

private:
    TMemoryStream FInner;
};

// Such a stream cannot have the copy cut off at the end of a rewrite in place, nor the
// dropped blocks at the end of a shrink, so both are refused before anything changes, not
// at their end (which left the container marked and refused by every later open).
TEST(StreamUndoRoom, ADataStreamThatCannotTakeASizeRefusesARewriteOrShrinkFirst) {
    TBlockSizes sizes(4096);
    const Bytes content = Blocks("TNTNT", 4096, 100);
    const Bytes stored = Stored(content);
    TNoSizeStream data(stored);
    {
        TMOXStream s(&data, false, u"", mox::zlibFastest, 0);
        s.Seek(4096 + 10, mox::soBeginning);
        const Bytes same(100, 0x55);
        EXPECT_THROW(s.WriteBuffer(same.data(), int32_t(same.size())), mox::EStreamError);
        EXPECT_EQ(data.Content(), stored);
        EXPECT_EQ(ReadAll(s), content);
        EXPECT_THROW(s.SetSize(2 * 4096), mox::EStreamError);
        EXPECT_EQ(data.Content(), stored);
        EXPECT_EQ(ReadAll(s), content);
    }
    TMOXStream s(&data, false, u"", mox::zlibFastest, 0);
    EXPECT_EQ(ReadAll(s), content);
}

// A salvage follows only a whole trailer whose fields fit the data stream, behind a container
// marked as having a copy behind it; anything else is read as it stands. The store here was
// stopped right after its first trailer and the header that points a salvage at it, before it
// overwrote a stored byte, so the content before is what every
// salvage must give, with the trailer or without it, and none may raise or read out of bounds.
TEST(StreamUndoView, DamagedAndForgedTrailersAreNotFollowed) {
    TBlockSizes sizes(4096);
    const Bytes content = Blocks("TNTNT", 4096, 100);
    TRecordingStream data({});
    {
        TMOXStream s(&data, true, u"", mox::zlibFastest, 0);
        s.WriteBuffer(content.data(), int32_t(content.size()));
    }
    const Bytes start = data.Content();
    {
        TMOXStream s(&data, false, u"", mox::zlibFastest, 0);
        data.Recording = true;
        WriteOp(4096 + 10, 2000, TDataKind::Zeros, 1).Apply(s);
    }
    size_t armed = 0;
    while (armed < data.Changes.size() && data.Changes[armed].Data.size() != 2 * mox::MOXUndoTrailerSize) ++armed;
    ASSERT_LT(armed + 1, data.Changes.size());
    ASSERT_EQ(data.Changes[armed + 1].At, 0);  // the header
    const Bytes stopped = Replay(start, data.Changes, armed + 2, 0);
    const size_t tail = stopped.size() - 2 * mox::MOXUndoTrailerSize;
    mox::TUndoTrailer trailer;
    ASSERT_TRUE(mox::LoadUndoTrailer(stopped.data() + tail, trailer));
    auto salvage = [](const Bytes& stored, Bytes& got) {
        TMemoryStream source, out;
        SetContents(source, stored);
        const bool whole = mox::MOXDecompressStream(&source, &out, u"", true);
        got = Contents(out);
        return whole;
    };
    Bytes got;
    {
        TMemoryStream source;
        SetContents(source, stopped);
        EXPECT_TRUE(mox::TUndoView(source).Restored());
    }
    EXPECT_FALSE(salvage(stopped, got));
    EXPECT_EQ(got, content);
    // Every byte of the trailers changed.
    for (size_t i = tail; i < stopped.size(); ++i) {
        Bytes damaged = stopped;
        damaged[i] ^= 0x41;
        EXPECT_FALSE(salvage(damaged, got)) << i;
        EXPECT_EQ(got, content) << i;
    }
    // Whole trailers with a sound checksum and fields that do not fit.
    using T = mox::TUndoTrailer;
    const std::pair<const char*, std::function<void(T&)>> forged[] = {
        {"another data stream size", [](T& t) { ++t.End; }},
        {"a view past the copies", [](T& t) { t.ViewSize = t.End; }},
        {"a view shorter than a header", [](T& t) { t.ViewSize = 100; }},
        {"a range past the view", [](T& t) { t.RangeAt = t.ViewSize - 10; }},
        {"a range read from inside the view", [](T& t) { t.RangeFrom = 128; }},
        {"a range read past the copies", [](T& t) { t.RangeFrom = t.End - 2 * mox::MOXUndoTrailerSize - t.RangeLength + 1; }},
        {"a patch of the header", [](T& t) { t.PatchCount = 1, t.Patches[0] = {12, 0}; }},
        {"a patch past the view", [](T& t) { t.PatchCount = 1, t.Patches[0] = {t.ViewSize - 3, 0}; }},
        {"too many patches", [](T& t) { t.PatchCount = mox::MOXUndoPatches + 1; }},
        {"a block count past 31 bits", [](T& t) { t.Count = 0x80000000u; }},
    };
    for (const auto& [what, change] : forged) {
        SCOPED_TRACE(what);
        T t = trailer;
        change(t);
        Bytes damaged = stopped;
        mox::StoreUndoTrailer(t, damaged.data() + tail);
        TMemoryStream source;
        SetContents(source, damaged);
        EXPECT_FALSE(mox::TUndoView(source).Restored());
        EXPECT_FALSE(salvage(damaged, got));
        EXPECT_EQ(got, content);
    }
    // A trailer that fits but says nonsense (the range replaces the header): an error at
    // worst, never a read out of bounds.
    T t = trailer;
    t.RangeAt = 0;
    Bytes damaged = stopped;
    mox::StoreUndoTrailer(t, damaged.data() + tail);
    (void)MessageOf([&] { salvage(damaged, got); });
    // Behind a container that is not marked, or marked without a copy behind it, a trailer is
    // not looked at.
    for (const uint8_t mark : {0, 1}) {
        SCOPED_TRACE(int(mark));
        Bytes other = stopped;
        other[27] = mark;
        TMemoryStream source;
        SetContents(source, other);
        EXPECT_FALSE(mox::TUndoView(source).Restored());
        EXPECT_EQ(salvage(other, got), mark == 0);
        EXPECT_EQ(got, content);
    }
    // Level byte 0: raw data under the signature, whatever else its first bytes say; a
    // salvage copies it as it is.
    Bytes raw = stopped;
    raw[20] = 0;
    EXPECT_TRUE(salvage(raw, got));
    EXPECT_EQ(got, raw);
}


// Content is stored as it is at a zlib level when it does not compress, so the last bytes a
// store writes may be shaped like a trailer (one that says the content is empty). Whatever
// moment a crash stops such a store, the salvage must not follow it: from the moment the
// store cuts its copy off, its header no longer sends a salvage to a trailer.
TEST(StreamUndoView, ContentShapedLikeATrailerIsNotFollowed) {
    for (const int32_t B : {4096, 65280}) {
        SCOPED_TRACE(B);
        TBlockSizes sizes(B);
        const Bytes full = Blocks("TTT", B), partial = Blocks("TTT", B, 1000);
        std::string fault;
        const std::vector<TUndoCase> cases{
            {"Append", B, full, {}, {{TOp::Write, -1, ShapedLastWrite(full, -1, fault)}}},
            {"LastBlockRewrittenLarger", B, partial, {}, {{TOp::Write, 2 * B, ShapedLastWrite(partial, 2 * B, fault)}}},
        };
        ASSERT_EQ(fault, "") << "test set-up";
        std::map<std::string, int> tally;
        for (const TUndoCase& c : cases) CheckEveryCrash(c, TLevel{mox::zlibFastest, u""}, tally);
    }
}

// Content stored as it is can also shape block records. While blocks move towards the end,
// the old chain read as it stands leads into their moved bytes: records shaped there, at
// every place a move puts them, followed by a short zlib stream that decodes (a decoder
// passes over the bytes behind it), must change nothing a salvage gives. Whether a trailer is
// followed depends on what the store wrote, never on what content looks like.
TEST(StreamUndoView, ContentShapedLikeRecordsDoesNotChangeTheSalvage) {
    for (const int32_t B : {4096, 65280}) {
        TBlockSizes sizes(B);
        for (const bool reaching : {true, false}) {
            SCOPED_TRACE(std::to_string(B) + (reaching ? ", records reaching into the copy"
                                                       : ", records whose stream ends at their size"));
            const TShapedMove m = ShapedMove(B, 5, reaching);
            ASSERT_EQ(m.Fault, "") << "test set-up";
            std::map<std::string, int> tally;
            CheckEveryCrash({"RecordsInMovedBlocks", B, m.Content, {}, {{TOp::Write, 0, m.Write}}},
                            TLevel{mox::zlibFastest, u""}, tally);
        }
    }
}

// MOXCompressStream into a container that has another password (or none) writes a new header
// over the old one. A crash, one that tears that write too, must leave the old container, or
// one refused as interrupted whose salvage gives the old content or the part copied: a whole
// number of blocks of the new content (all of it at the end). A header whose check block is
// half old and half new fails every password check and is neither.
TEST(StreamUndoWhole, ReplacingAContainerUnderAnotherPassword) {
    constexpr int32_t B = 4096;
    TBlockSizes sizes(B);
    const Bytes old = Blocks("TNTTN", B, 100), fresh = Blocks("NTTNT", B, 7);
    const struct {
        const char* Name;
        const char16_t* Old;
        const char16_t* New;
    } cases[] = {{"PasswordAdded", u"", u"new"},
                 {"PasswordChanged", u"old", u"new"},
                 {"PasswordDropped", u"old", u""},
                 {"SamePassword", u"same", u"same"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRecordingStream data({});
        {
            TMOXStream s(&data, true, c.Old, mox::zlibFastest, 0);
            s.WriteBuffer(old.data(), int32_t(old.size()));
        }
        const Bytes start = data.Content();
        TMemoryStream source;
        SetContents(source, fresh);
        data.Recording = true;
        ASSERT_TRUE(mox::MOXCompressStream(&source, &data, c.New, mox::zlibFastest));
        data.Recording = false;
        std::vector<std::string> failures;
        for (size_t n = 0; n < data.Changes.size(); ++n) {
            const TChange& change = data.Changes[n];
            std::vector<size_t> parts{0};
            if (!change.Resize && change.Data.size() >= 2)
                for (size_t p : {size_t(1), change.Data.size() / 2, change.Data.size() - 1}) parts.push_back(p);
            for (size_t part : parts) {
                const Bytes stored = Replay(start, data.Changes, n, part);
                std::string found, why = Judge(stored, c.New, old, fresh, found);
                if (found == "refused" && why.rfind("refused as", 0) == 0) {
                    // Not readable under the new password: only the old header may be so. It opens
                    // with the old content, or is refused as interrupted and salvages to the old
                    // content or to none of the new yet.
                    std::string foundOld;
                    why = Judge(stored, c.Old, old, Bytes{}, foundOld).empty() && foundOld != "after" ? "" : why;
                } else if (found == "refused" && why.rfind("the salvage gives", 0) == 0) {
                    TMemoryStream in, out;
                    SetContents(in, stored);
                    const bool whole = mox::MOXDecompressStream(&in, &out, c.New, true);
                    const Bytes got = Contents(out);
                    if (!whole && got.size() % B == 0 && got.size() <= fresh.size() &&
                        std::equal(got.begin(), got.end(), fresh.begin()))
                        why.clear();
                }
                if (!why.empty())
                    failures.push_back("killed before change " + std::to_string(n + 1) + " with " +
                                       std::to_string(part) + " of its bytes written: " + why);
            }
        }
        std::string text;
        for (size_t i = 0; i < failures.size() && i < 12; ++i) text += "\n  " + failures[i];
        EXPECT_TRUE(failures.empty()) << failures.size() << " crash states fail:" << text;
    }
}

// Creating a container over the program's own data stream that holds one: MOXCompressStream
// into it, and a TMOXStream created over it (whose content after is empty), under the same
// password, another one, none before or none after. The first header write goes over the old
// header: torn, its new fields stand beside the old ones. Every change is a crash point and
// every header write is torn behind each of its bytes (replace_judge.h says what may be left).
enum class TCreateWith { CompressStream, Create };

struct TCreateLevels {
    const char* Name;
    mox::TMOXCompressionLevel Old, New;
    int32_t OldBlockSize, NewBlockSize;
    size_t OldBlocks = 5;  // and a partial one
    int32_t OldGap = 0, NewGap = 0;  // the new gap only where a TMOXStream is created
};

void PrintTo(const TCreateLevels& l, std::ostream* os) { *os << l.Name; }

// Creates a container over start (a container that holds old under oldPassword, or plain
// data: old itself) and judges every state a crash in the middle leaves.
void CheckCreate(const Bytes& start, const Bytes& old, const mox::UnicodeString& oldPassword, TCreateWith with,
                 const mox::UnicodeString& password, mox::TMOXCompressionLevel level, int32_t blockSize, int32_t gap,
                 std::map<std::string, int>& tally) {
    TBlockSizes sizes(blockSize);
    const Bytes fresh = Blocks("NTTNT", blockSize, 7);
    TRecordingStream data(start);
    data.Recording = true;
    if (with == TCreateWith::CompressStream) {
        TMemoryStream source;
        SetContents(source, fresh);
        ASSERT_TRUE(mox::MOXCompressStream(&source, &data, password, level));
    } else {
        TMOXStream s(&data, true, password, level, gap);
    }
    data.Recording = false;
    const TReplacement r{oldPassword, password, old, with == TCreateWith::CompressStream ? fresh : Bytes{},
                         data.Content(), blockSize, start};
    {
        TMemoryStream done;
        SetContents(done, r.Final);
        TMOXStream s(&done, false, password, mox::zlibFastest, 0);
        ASSERT_EQ(ReadAll(s), r.New) << "the completed replacement";
    }
    const std::vector<std::string> failures =
        JudgeEveryCrash(start, data.Changes, TTears{0, true}, [&](size_t, const Bytes& state) {
            std::string found;
            const std::string why = JudgeReplacement(state, r, found);
            ++tally[found];
            return why;
        });
    EXPECT_TRUE(failures.empty()) << Listed(failures);
}

std::string CreateName(TCreateWith with) {
    return with == TCreateWith::CompressStream ? "MOXCompressStream" : "TMOXStream created";
}

void CheckCreateOver(const TCreateLevels& levels, TCreateWith with, const TPasswordPair& pair,
                     std::map<std::string, int>& tally) {
    SCOPED_TRACE(CreateName(with) + ", passwords " + pair.Name);
    std::string kinds;
    for (size_t i = 0; i <= levels.OldBlocks; ++i) kinds += "TNTTN"[i % 5];
    TBlockSizes oldSizes(levels.OldBlockSize);
    const Bytes old = Blocks(kinds, levels.OldBlockSize, size_t(levels.OldBlockSize) / 3 + 1);
    TMemoryStream made;
    {
        TMOXStream s(&made, true, pair.Old, levels.Old, levels.OldGap);
        s.WriteBuffer(old.data(), int32_t(old.size()));
    }
    CheckCreate(Contents(made), old, pair.Old, with, pair.New, levels.New, levels.NewBlockSize, levels.NewGap, tally);
}

class StreamUndoCreate : public ::testing::TestWithParam<TCreateLevels> {};

TEST_P(StreamUndoCreate, OverAContainerEveryCrashLeavesTheOldOrAnInterruptedContainer) {
    std::map<std::string, int> tally;
    for (const TCreateWith with : {TCreateWith::CompressStream, TCreateWith::Create})
        for (const TPasswordPair& pair : kPasswordPairs) CheckCreateOver(GetParam(), with, pair, tally);
    for (const auto& [what, count] : tally) RecordProperty(what, count);
}

// The levels alike; a new container of larger blocks over one of smaller blocks; an old count
// that takes more than its lowest byte, which cannot drop to 0 in one write; gaps of the
// program's that change size (more than a byte of it) or go.
INSTANTIATE_TEST_SUITE_P(Levels, StreamUndoCreate,
                         ::testing::Values(TCreateLevels{"zlib", mox::zlibFastest, mox::zlibFastest, 4096, 4096},
                                           TCreateLevels{"bzip", mox::bzipFastest, mox::bzipFastest, 4096, 4096},
                                           TCreateLevels{"ppm", mox::ppmFastest, mox::ppmFastest, 4096, 4096},
                                           TCreateLevels{"zlibFastest_4096_Over_zlibMax_2500", mox::zlibMax,
                                                         mox::zlibFastest, 2500, 4096},
                                           TCreateLevels{"zlib_Over_300_Blocks", mox::zlibFastest, mox::zlibFastest, 16,
                                                         4096, 300},
                                           TCreateLevels{"zlib_Gap300_Over_Gap5", mox::zlibFastest, mox::zlibFastest,
                                                         4096, 4096, 5, 5, 300},
                                           TCreateLevels{"zlib_Gap5_Over_Gap300", mox::zlibFastest, mox::zlibFastest,
                                                         4096, 4096, 5, 300, 5}),
                         [](const ::testing::TestParamInfo<TCreateLevels>& i) { return std::string(i.param.Name); });

// Creating a container over plain data of a header's size or more, with a password and
// without: the header's fields go in over the data in place, which keep what reached them
// until the signature and level byte make them a container. Also plain data that hold the
// signature already (under a level byte of 0) or the create's level byte: they become a
// container at another byte of those writes. Torn anywhere, no state may ask for a password
// (a header that does had its password fields in before the rest of it) nor open as another
// content; judged under no password, a wrong one and the create's.
TEST(StreamUndoCreatePlain, OverPlainDataEveryCrashLeavesThePlainDataOrAnInterruptedContainer) {
    const mox::TMOXCompressionLevel level = mox::zlibFastest;
    auto shaped = [](Bytes b, bool signature, int levelByte) {
        if (signature) std::copy(std::begin(mox::MOXStreamSignature), std::end(mox::MOXStreamSignature), b.begin());
        b[20] = uint8_t(levelByte);
        return b;
    };
    const std::pair<const char*, Bytes> plains[] = {
        {"text of a header's size", MakeData(128, TDataKind::Text, 21)},
        {"zeros", Bytes(300, 0)},
        {"noise", MakeData(1000, TDataKind::Noise, 22)},
        {"text", MakeData(5000, TDataKind::Text, 23)},
        {"the signature under a level byte of 0", shaped(MakeData(200, TDataKind::Text, 24), true, 0)},
        {"the create's level byte", shaped(MakeData(4097, TDataKind::Text, 25), false, level)},
    };
    std::map<std::string, int> tally;
    for (const auto& [name, plain] : plains) {
        {
            TMemoryStream data;
            SetContents(data, plain);
            TMOXStream s(&data, false, u"", mox::zlibFastest, 0);
            ASSERT_EQ(s.CompressionLevel(), mox::moxNone) << name << ": no plain data (test set-up)";
        }
        for (const TCreateWith with : {TCreateWith::CompressStream, TCreateWith::Create})
            for (const mox::UnicodeString password : {u"", u"new"}) {
                SCOPED_TRACE(CreateName(with) + " over " + name + (password.empty() ? "" : " under a password"));
                CheckCreate(plain, plain, u"", with, password, level, 4096, 0, tally);
            }
    }
    for (const auto& [what, count] : tally) RecordProperty(what, count);
}

// A header write torn inside the block count leaves the new count's low bytes over the old
// one's high ones. When a store that overwrites nothing (an append, a write past the end)
// carries the count into a higher byte, such a count is below the new one, often below the
// old one, and the mark it stands under sends a salvage only as far as the count: neither
// content. Tears behind every byte of the header, at counts that carry.
TEST(StreamUndoTorn, AHeaderTornInsideACountThatCarries) {
    constexpr int32_t B = 16;
    const Bytes full = MakeData(size_t(B) * 255, TDataKind::Text, 3);
    const Bytes more = MakeData(size_t(B) * 511, TDataKind::Text, 4);
    const std::vector<TUndoCase> cases{
        {"AppendTheBlock256", B, full, {}, {AppendOp(size_t(B), TDataKind::Noise, 5)}},
        {"GrowToBlock256", B, full, {}, {ResizeOp(int64_t(B) * 256)}},
        {"WritePastTheEndFrom511To514", B, more, {}, {WriteOp(int64_t(B) * 513, 5, TDataKind::Text, 6)}},
        {"ShrinkFrom511To255", B, more, {}, {ResizeOp(int64_t(B) * 255)}},
    };
    // The count is the same at every level: under the sanitizers, where every state costs
    // many times more, one level does.
    std::vector<TLevel> levels{TLevel{mox::zlibFastest, u""}};
    if (!kSanitized) levels.push_back(TLevel{mox::bzipFastest, u"secret"});
    for (const TLevel& level : levels) {
        std::map<std::string, int> tally;
        for (const TUndoCase& c : cases) CheckEveryCrash(c, level, tally, TTears{128});  // the header's size
    }
}

// Block sizes at the scale of a record (a block of one byte, one just past a record), a gap
// of the program's behind the header, and a PPM level under a password: the moves, patches
// and copies address every record by its own offset.
TEST(StreamUndoShapes, SmallBlocksAGapAndPPM) {
    const struct {
        int32_t BlockSize, Gap;
        TLevel Level;
    } shapes[] = {{1, 0, {mox::zlibFastest, u""}}, {17, 5, {mox::zlibFastest, u""}}, {17, 5, {mox::ppmFastest, u"pw"}}};
    for (const auto& shape : shapes) {
        const int32_t B = shape.BlockSize;
        SCOPED_TRACE(std::to_string(B) + ", gap " + std::to_string(shape.Gap) + ", level " +
                     std::to_string(int(shape.Level.Level)));
        const Bytes content = MakeData(size_t(B) * 9 + size_t(B + 1) / 2, TDataKind::Mixed, 3);
        const int64_t size = int64_t(content.size());
        const std::vector<TUndoCase> cases{
            {"RewriteOverSeveralBlocks", B, content, {}, {WriteOp(B + 1, size_t(B) * 2, TDataKind::Noise, 2)}},
            {"Block0Grows", B, content, {}, {WriteOp(0, 3, TDataKind::Noise, 5)}},
            {"TailMovesBack", B, content, {WriteOp(4 * B, B, TDataKind::Zeros, 1)},
             {WriteOp(B, B, TDataKind::Noise, 9)}},
            {"AppendSeveralBlocks", B, content, {}, {AppendOp(size_t(B) * 3 + 1, TDataKind::Noise, 4)}},
            {"WriteAcrossTheEnd", B, content, {}, {WriteOp(size - 2, size_t(B) * 2, TDataKind::Text, 6)}},
            {"ShrinkInsideABlock", B, content, {}, {ResizeOp(size / 2)}},
            {"ShrinkToZero", B, content, {}, {ResizeOp(0)}},
        };
        std::map<std::string, int> tally;
        for (const TUndoCase& c : cases) CheckEveryCrash(c, shape.Level, tally, {}, shape.Gap);
    }
}

// A store that fails part way (the data stream raises, or writes half and reports it) gives
// its room back when no stored byte has changed, or leaves the container marked. A crash in
// the middle of that, or in the middle of the next store of the same object, must leave the
// content before or after as well.
TEST(StreamUndoFailures, AFailedStoreThenACrash) {
    constexpr int32_t B = 4096;
    TBlockSizes sizes(B);
    const Bytes content = Blocks("TTNTTNTNTTTTT", B, 1500);
    const std::vector<TUndoCase> cases{
        {"RewriteInPlace", B, content, {}, {WriteOp(2 * B + 100, B / 2, TDataKind::Zeros, 2)}},
        {"TailMovesForwardThenBack", B, content, {WriteOp(7 * B, B, TDataKind::Zeros, 1)},
         {WriteOp(3 * B + 7, 200, TDataKind::Noise, 6)}},
        {"AppendSeveralBlocks", B, Blocks("TNT", B), {}, {AppendOp(2 * B + 5, TDataKind::Mixed, 15)}},
        {"ShrinkToABlockBoundary", B, content, {}, {ResizeOp(6 * B)}},
    };
    const TOp next = AppendOp(B + 3, TDataKind::Noise, 31);
    const struct {
        unsigned Calls;
        TFaultAction Action;
        bool Sticky;
    } faults[] = {{kFaultWrite, TFaultAction::Raise, false}, {kFaultWrite, TFaultAction::Short, true},
                  {kFaultIO, TFaultAction::Raise, true}, {kFaultSetSize, TFaultAction::Raise, false}};
    // Every state the changes from `from` on leave, torn writes too.
    auto judgeAll = [](const Bytes& from, const std::vector<TChange>& changes, const Bytes& before,
                       const Bytes& after, const std::string& what) {
        for (size_t n = 0; n <= changes.size(); ++n) {
            std::vector<size_t> parts{0};
            if (n < changes.size() && !changes[n].Resize && changes[n].Data.size() >= 2)
                for (size_t p : {size_t(1), changes[n].Data.size() / 2, changes[n].Data.size() - 1}) parts.push_back(p);
            for (size_t part : parts) {
                std::string found;
                EXPECT_EQ(Judge(Replay(from, changes, n, part), u"", before, after, found), "")
                    << what << ", killed before change " << n + 1 << " with " << part << " of its bytes written";
            }
        }
    };
    for (const TUndoCase& c : cases) {
        Bytes before = c.Content;
        TMemoryStream made;
        {
            TMOXStream s(&made, true, u"", mox::zlibFastest, 0);
            s.WriteBuffer(c.Content.data(), int32_t(c.Content.size()));
            for (const TOp& op : c.Before) {
                op.Apply(s);
                op.Apply(before);
            }
        }
        Bytes after = before;
        c.Run[0].Apply(after);
        const Bytes start = Contents(made);
        for (const auto& fault : faults)
            for (int64_t n = 1;; ++n) {
                const std::string what = c.Name + ", call " + std::to_string(n) + " of kinds " +
                                         std::to_string(fault.Calls) + " failing" + (fault.Sticky ? " on" : "");
                TRecordingStream data(start);
                TFaultStream faulty(data);
                TMOXStream s(&faulty, false, u"", mox::zlibFastest, 0);
                data.Recording = true;
                faulty.FailNth(fault.Calls, n, fault.Action, fault.Sticky);
                (void)MessageOf([&] { c.Run[0].Apply(s); });
                faulty.Disarm();
                data.Recording = false;
                if (!faulty.Fired()) break;
                judgeAll(start, data.Changes, before, after, what);
                // The same object goes on when the container opens as it is.
                const Bytes left = data.Content();
                Bytes now;
                {
                    TMemoryStream copy;
                    SetContents(copy, left);
                    auto open = [&] {
                        TMOXStream reopened(&copy, false, u"", mox::zlibFastest, 0);
                        now = ReadAll(reopened);
                    };
                    if (!MessageOf(open).empty()) continue;
                }
                Bytes then = now;
                next.Apply(then);
                data.Changes.clear();
                data.Recording = true;
                EXPECT_EQ(MessageOf([&] { next.Apply(s); }), "") << what;
                data.Recording = false;
                judgeAll(left, data.Changes, now, then, what + ", then an append");
                EXPECT_EQ(ReadAll(s), then) << what;
            }
    }
}

// A data stream whose n-th write stores all but the last of its bytes and reports that, as a
// device that fails part way through a write may. Short of one byte, a block record is
// whole all the same (the top byte of its next offset is zero below 16 MiB).
class TAllButOneByteStream : public mox::TStream {
public:
    TAllButOneByteStream(mox::TStream& inner, int64_t nth) : FInner(inner), FNth(nth) {}
    int32_t Read(void* buffer, int32_t count) override { return FInner.Read(buffer, count); }
    int32_t Write(const void* buffer, int32_t count) override {
        if (++FWrites != FNth || count < 2) return FInner.Write(buffer, count);
        Fired = true;
        return FInner.Write(buffer, count - 1);
    }
    int64_t Seek(int64_t offset, mox::TSeekOrigin origin) override { return FInner.Seek(offset, origin); }
    int64_t GetSize() override { return FInner.GetSize(); }
    void SetSize(int64_t size) override { FInner.SetSize(size); }

    bool Fired = false;

private:
    mox::TStream& FInner;
    int64_t FNth, FWrites = 0;
};

// A store whose write fails that way before it overwrote a stored byte gives its room back:
// the old header and the old size. The new blocks it had written behind the chain, the first
// record whole, were still there under the old count with the mark cleared, so that a crash
// right then left a container refused as a lowered count, not as interrupted.
TEST(StreamUndoFailures, AWriteShortOfItsLastByteThenACrash) {
    constexpr int32_t B = 4096;
    TBlockSizes sizes(B);
    const Bytes content = Blocks("TTNTTNTNTTTTT", B, 1500);
    const int64_t size = int64_t(content.size());
    const std::vector<TUndoCase> cases{
        {"AppendSeveralBlocks", B, Blocks("TNT", B), {}, {AppendOp(2 * B + 5, TDataKind::Mixed, 15)}},
        {"WritePastTheEndOverBlocks", B, Blocks("TNT", B), {}, {WriteOp(5 * B + 300, 700, TDataKind::Text, 17)}},
        {"AppendIntoThePartialLastBlock", B, content, {}, {AppendOp(1000, TDataKind::Text, 12)}},
        {"RewriteInPlace", B, content, {}, {WriteOp(2 * B + 100, B / 2, TDataKind::Zeros, 2)}},
        {"ShrinkInsideABlock", B, content, {}, {ResizeOp(size - 2000)}},
    };
    for (const TUndoCase& c : cases) {
        const Bytes start = Stored(c.Content);
        Bytes after = c.Content;
        c.Run[0].Apply(after);
        for (int64_t n = 1;; ++n) {
            TRecordingStream data(start);
            TAllButOneByteStream failing(data, n);
            TMOXStream s(&failing, false, u"", mox::zlibFastest, 0);
            data.Recording = true;
            (void)MessageOf([&] { c.Run[0].Apply(s); });
            data.Recording = false;
            if (!failing.Fired) break;
            for (size_t k = 0; k <= data.Changes.size(); ++k) {
                std::string found;
                EXPECT_EQ(Judge(Replay(start, data.Changes, k, 0), u"", c.Content, after, found), "")
                    << c.Name << ": write " << n << " short of its last byte, killed before change " << k + 1
                    << " of " << data.Changes.size();
            }
        }
    }
}

}  // namespace
