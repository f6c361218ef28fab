// Reading, writing, seeking and resizing the content of a stream container, with the stored
// chain checked by hand after each change, and the progress the operations report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

#include "mox/streams.h"
#include "streams/fault_stream.h"
#include "streams/stream_test_util.h"

namespace {

using namespace moxtest;
using mox::TMemoryStream;
using mox::TMOXStream;

// A container with block size bs, holding `content`, open for the test.
struct Open {
    TBlockSizes sizes;
    TMemoryStream data;
    std::unique_ptr<TMOXStream> s;
    Open(const Bytes& content, int32_t bs, mox::TMOXCompressionLevel level = mox::zlibFastest, int32_t gap = 0,
         const mox::UnicodeString& password = u"")
        : sizes(bs) {
        s = std::make_unique<TMOXStream>(&data, true, password, level, gap);
        if (!content.empty()) s->WriteBuffer(content.data(), int32_t(content.size()));
        s->SetPosition(0);
    }
    TStoredContainer Stored() { return ReadStored(Contents(data)); }
    Bytes Reopened(const mox::UnicodeString& password = u"") {
        TMemoryStream copy;
        SetContents(copy, Contents(data));
        TMOXStream again(&copy, false, password, mox::zlibFastest, 0);
        return ReadAll(again);
    }
};

// ---------------------------------------------------------------------------------------
// Read

TEST(StreamRead, AtAndPastTheEnd) {
    Open o(MakeData(5, TDataKind::Text, 1), 1000);
    TProgressLog log;
    o.s->SetOnProgress(log.Event());
    uint8_t buf[10];
    o.s->Seek(5, mox::soBeginning);
    EXPECT_EQ(o.s->Read(buf, 10), 0);
    EXPECT_TRUE(SameReports(log.Reports, {0, 100}));
    log.Reports.clear();
    o.s->Seek(6, mox::soBeginning);
    EXPECT_EQ(o.s->Read(buf, 10), 0);
    EXPECT_TRUE(SameReports(log.Reports, {0}));
    o.s->Seek(0, mox::soBeginning);
    EXPECT_EQ(o.s->Read(buf, 10), 5);
    EXPECT_EQ(o.s->GetPosition(), 5);
    EXPECT_EQ(Bytes(buf, buf + 5), MakeData(5, TDataKind::Text, 1));
    EXPECT_EQ(log.Senders.front(), o.s.get());
}

// Reads of every length from every start across block boundaries give the plain bytes.
TEST(StreamRead, EverySplitAcrossBlocks) {
    Bytes content = MakeData(1000, TDataKind::Mixed, 2);
    Open o(content, 100);
    for (int32_t start : {0, 1, 99, 100, 101, 250, 899, 999}) {
        for (int32_t n : {1, 2, 99, 100, 101, 201, 350, 1000}) {
            o.s->Seek(start, mox::soBeginning);
            Bytes got(static_cast<size_t>(n));
            int32_t r = o.s->Read(got.data(), n);
            got.resize(size_t(r));
            EXPECT_EQ(got, Slice(content, size_t(start), size_t(n))) << start << "+" << n;
            EXPECT_EQ(o.s->GetPosition(), start + r);
        }
    }
    // Pieces of every size read in sequence make the content.
    for (int32_t piece : {1, 7, 100, 333}) {
        o.s->Seek(0, mox::soBeginning);
        Bytes all, buf(static_cast<size_t>(piece));
        for (int32_t r; (r = o.s->Read(buf.data(), piece)) > 0;) all.insert(all.end(), buf.begin(), buf.begin() + r);
        EXPECT_EQ(all, content) << piece;
    }
}

// Reads that cover whole blocks and go past them, at each engine, with and without a
// password: the bytes are the content's, and the last block a read touches is still kept, so
// that a read inside it reads nothing more from the data stream.
TEST(StreamRead, ReadsOverWholeBlocksKeepTheLastBlock) {
    const Bytes content = MakeData(2550, TDataKind::Mixed, 4);
    for (const auto level : {mox::zlibNormal, mox::bzipFastest, mox::ppmFastest}) {
        for (const mox::UnicodeString& password : {mox::UnicodeString(), mox::UnicodeString(u"pw")}) {
            SCOPED_TRACE("level " + std::to_string(level) + (password.empty() ? "" : ", password"));
            Open o(content, 500, level, 0, password);
            TFaultStream data(Contents(o.data));
            TMOXStream s(&data, false, password, mox::moxNone, 0);
            const struct {
                int32_t start, count;
            } reads[] = {{0, 2550}, {0, 501}, {500, 1700}, {1000, 1001}, {499, 2000}, {2000, 550}};
            for (const auto& r : reads) {
                s.Seek(r.start, mox::soBeginning);
                Bytes got(size_t(r.count));
                ASSERT_EQ(s.Read(got.data(), r.count), r.count) << r.start << "+" << r.count;
                EXPECT_EQ(got, Slice(content, size_t(r.start), size_t(r.count))) << r.start << "+" << r.count;
                const int64_t before = data.Reads();
                s.Seek(r.start + r.count - 1, mox::soBeginning);
                uint8_t last = 0;
                EXPECT_EQ(s.Read(&last, 1), 1);
                EXPECT_EQ(last, content[size_t(r.start + r.count - 1)]);
                EXPECT_EQ(data.Reads(), before) << r.start << "+" << r.count;
            }
        }
    }
}

// A read over three blocks reports once per block loaded.
TEST(StreamRead, ProgressOverBlocks) {
    Open o(MakeData(400, TDataKind::Text, 3), 100);
    TProgressLog log;
    o.s->SetOnProgress(log.Event());
    o.s->Seek(150, mox::soBeginning);
    uint8_t buf[200];
    EXPECT_EQ(o.s->Read(buf, 200), 200);
    // Blocks 1 to 3 remain from position 150: steps of 100/3.
    EXPECT_TRUE(SameReports(log.Reports, {0, 0, 100.0 / 3, 100.0 / 3 + 100.0 / 3, 100}));
}

// ---------------------------------------------------------------------------------------
// Seek

TEST(StreamSeek, Cases) {
    Open o(MakeData(5, TDataKind::Text, 1), 1000);
    struct Case {
        int64_t offset;
        int origin;
        int64_t from, want;
    } cases[] = {
        {-5, 0, 3, 0}, {10, 2, 0, 15}, {7, 3, 2, 2}, {-10, 1, 4, 0}, {2, 1, 4, 6}, {-2, 2, 0, 3}, {0, 2, 1, 5},
    };
    for (const Case& c : cases) {
        o.s->Seek(c.from, mox::soBeginning);
        EXPECT_EQ(o.s->Seek(c.offset, mox::TSeekOrigin(c.origin)), c.want) << c.offset << "," << c.origin;
        EXPECT_EQ(o.s->GetPosition(), c.want);
    }
    EXPECT_EQ(o.s->GetSize(), 5);
}

// Positions stay within 32 bits: a seek that would pass INT32_MAX raises and moves nothing.
TEST(StreamSeek, NeverWraps) {
    Open o(MakeData(5, TDataKind::Text, 1), 1000);
    EXPECT_EQ(o.s->Seek(INT32_MAX, mox::soBeginning), INT32_MAX);
    EXPECT_NE(MessageOf([&] { o.s->Seek(1, mox::soCurrent); }), "");
    EXPECT_EQ(o.s->GetPosition(), INT32_MAX);
    EXPECT_NE(MessageOf([&] { o.s->Seek(int64_t(INT32_MAX) + 1, mox::soBeginning); }), "");
    EXPECT_EQ(o.s->GetPosition(), INT32_MAX);
    EXPECT_NE(MessageOf([&] { o.s->Seek(-(int64_t(1) << 40), mox::soBeginning); }), "");
    EXPECT_EQ(o.s->GetPosition(), INT32_MAX);
    EXPECT_EQ(o.s->Seek(-int64_t(INT32_MAX), mox::soCurrent), 0);
}

// ---------------------------------------------------------------------------------------
// Write

TEST(StreamWrite, PastTheEndFillsZeros) {
    Open o({}, 64, mox::zlibFastest, 32);
    o.s->Seek(100, mox::soBeginning);
    o.s->WriteBuffer("0123456789", 10);
    EXPECT_EQ(o.s->GetSize(), 110);
    EXPECT_EQ(o.s->GetPosition(), 110);
    Bytes want(100, 0);
    want.insert(want.end(), {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    EXPECT_EQ(ReadAll(*o.s), want);
    Bytes d = Contents(o.data);
    EXPECT_EQ(Slice(d, 128, 32), Bytes(32, 0));  // the gap, placed before record 0
    TStoredContainer c = o.Stored();
    ASSERT_EQ(c.Fault, "");
    EXPECT_EQ(c.Records.front().Offset, 160);
    EXPECT_EQ(c.NumBlocks, 2);
    EXPECT_EQ(o.Reopened(), want);
    // And past the end of a content that has blocks.
    o.s->Seek(300, mox::soBeginning);
    o.s->WriteBuffer("x", 1);
    want.resize(300, 0);
    want.push_back('x');
    EXPECT_EQ(ReadAll(*o.s), want);
    EXPECT_EQ(o.Reopened(), want);
}

TEST(StreamWrite, OneByteMoreThanABlock) {
    Open o({}, 100);
    Bytes content = MakeData(101, TDataKind::Text, 4);
    o.s->WriteBuffer(content.data(), 101);
    TStoredContainer c = o.Stored();
    ASSERT_EQ(c.Fault, "");
    ASSERT_EQ(c.Records.size(), 2u);
    EXPECT_EQ(c.NumBlocks, 2);
    EXPECT_EQ(c.Records[0].Offset, 128);
    EXPECT_EQ(c.Records[0].TrueSize, 100u);
    EXPECT_EQ(c.Records[1].TrueSize, 1u);
    EXPECT_EQ(c.Records[1].Offset, int64_t(c.Records[0].Next));
    EXPECT_EQ(int64_t(Contents(o.data).size()), int64_t(c.Records[1].Next));
    EXPECT_EQ(o.Reopened(), content);
}

TEST(StreamWrite, NothingForACountOfZero) {
    Open o(MakeData(300, TDataKind::Text, 5), 100);
    Bytes before = Contents(o.data);
    o.s->Seek(50, mox::soBeginning);
    EXPECT_EQ(o.s->Write("x", 0), 0);
    EXPECT_EQ(o.s->Write("x", -5), 0);
    uint8_t b;
    EXPECT_EQ(o.s->Read(&b, 0), 0);
    EXPECT_EQ(o.s->Read(&b, -5), 0);
    EXPECT_EQ(Contents(o.data), before);
    EXPECT_EQ(o.s->GetPosition(), 50);
    o.s->Seek(500, mox::soBeginning);
    EXPECT_EQ(o.s->Write("x", 0), 0);
    EXPECT_EQ(o.s->GetSize(), 300);
    EXPECT_EQ(Contents(o.data), before);
}

// Block 0 grows: the later blocks move behind it, their stored bytes unchanged.
TEST(StreamWrite, GrowthInTheMiddleMovesLaterBlocks) {
    for (int32_t gap : {0, 20}) {
        Bytes content = MakeData(3000, TDataKind::Text, 6);
        Open o(content, 1000, mox::zlibFastest, gap, u"pw");
        TStoredContainer before = o.Stored();
        Bytes old = Contents(o.data);
        Bytes noise = MakeData(1000, TDataKind::Noise, 6);
        o.s->Seek(0, mox::soBeginning);
        o.s->WriteBuffer(noise.data(), 1000);
        std::copy(noise.begin(), noise.end(), content.begin());
        TStoredContainer after = o.Stored();
        ASSERT_EQ(after.Fault, "");
        ASSERT_EQ(after.Records.size(), 3u);
        EXPECT_EQ(after.Records[0].Offset, 128 + gap);
        EXPECT_GT(after.Records[0].PackedSize, before.Records[0].PackedSize);
        Bytes d = Contents(o.data);
        for (size_t i = 1; i < 3; ++i) {
            EXPECT_EQ(after.Records[i].Offset, int64_t(after.Records[i - 1].Next));
            EXPECT_EQ(after.Records[i].Offset, after.Records[i - 1].Offset + 16 + after.Records[i - 1].PackedSize);
            // Sizes, CRC and stored bytes moved as they were; only the next offset changes.
            EXPECT_EQ(Slice(d, size_t(after.Records[i].Offset), 12), Slice(old, size_t(before.Records[i].Offset), 12));
            EXPECT_EQ(Slice(d, size_t(after.Records[i].Offset + 16), after.Records[i].PackedSize),
                      Slice(old, size_t(before.Records[i].Offset + 16), before.Records[i].PackedSize));
        }
        EXPECT_EQ(ReadAll(*o.s), content);
        EXPECT_EQ(o.Reopened(u"pw"), content);
    }
}

// Block 0 shrinks: rewritten in place; the bytes behind it stay as left-overs.
TEST(StreamWrite, ShrinkInPlaceLeavesLeftOvers) {
    Bytes content = MakeData(3000, TDataKind::Mixed, 7);
    Open o(content, 1000);
    TStoredContainer before = o.Stored();
    size_t length = Contents(o.data).size();
    o.s->Seek(0, mox::soBeginning);
    Bytes zeros(1000, 0);
    o.s->WriteBuffer(zeros.data(), 1000);
    std::fill_n(content.begin(), 1000, 0);
    TStoredContainer after = o.Stored();
    ASSERT_EQ(after.Fault, "");
    EXPECT_LT(after.Records[0].PackedSize, before.Records[0].PackedSize);
    EXPECT_EQ(after.Records[0].Next, before.Records[0].Next);
    EXPECT_EQ(after.Records[1].Offset, before.Records[1].Offset);
    EXPECT_EQ(Contents(o.data).size(), length);
    EXPECT_EQ(o.Reopened(), content);
    // Block 0 grows again, a little: the later blocks follow it closely.
    Bytes text = MakeData(600, TDataKind::Text, 7);
    o.s->Seek(200, mox::soBeginning);
    o.s->WriteBuffer(text.data(), 600);
    std::copy(text.begin(), text.end(), content.begin() + 200);
    ASSERT_EQ(o.Stored().Fault, "");
    EXPECT_EQ(ReadAll(*o.s), content);
    EXPECT_EQ(o.Reopened(), content);
}

// The last block rewritten smaller ends the data stream right behind it (no left-overs there
// that could read as a block); an append then goes on from there.
TEST(StreamWrite, AppendAfterLeftOvers) {
    Bytes content = MakeData(1500, TDataKind::Noise, 8);
    Open o(content, 1000);
    o.s->Seek(1000, mox::soBeginning);
    Bytes zeros(500, 0);
    o.s->WriteBuffer(zeros.data(), 500);
    std::fill(content.begin() + 1000, content.end(), 0);
    TStoredContainer c = o.Stored();
    ASSERT_EQ(c.Fault, "");
    EXPECT_EQ(int64_t(Contents(o.data).size()), c.End);  // nothing past the last block
    Bytes more = MakeData(700, TDataKind::Text, 8);
    o.s->WriteBuffer(more.data(), 700);
    content.insert(content.end(), more.begin(), more.end());
    c = o.Stored();
    ASSERT_EQ(c.Fault, "");
    EXPECT_EQ(c.NumBlocks, 3);
    EXPECT_EQ(o.Reopened(), content);
}

// A write that touches blocks 1 and 2 of four without growth: the figures of the write path.
TEST(StreamWrite, ProgressFigures) {
    Bytes content = MakeData(4000, TDataKind::Noise, 9);
    Open o(content, 1000);
    TProgressLog log;
    o.s->SetOnProgress(log.Event());
    o.s->Seek(1500, mox::soBeginning);
    Bytes zeros(1000, 0);  // packs smaller than the noise it replaces
    o.s->WriteBuffer(zeros.data(), 1000);
    const double third = 100.0 / 3;
    EXPECT_TRUE(SameReports(log.Reports, {0, 0, third, third + third, third + third, 100}));
    std::fill_n(content.begin() + 1500, 1000, 0);
    EXPECT_EQ(o.Reopened(), content);
}

// S + Count beyond INT32_MAX is refused before anything changes.
TEST(StreamWrite, PastTwoGigabytesIsRefused) {
    TBlockSizes sizes(1000);
    TFaultStream data;
    TMOXStream s(&data, true, u"", mox::zlibFastest, 0);
    s.WriteBuffer("abc", 3);
    data.SetSizeLimit(1 << 20);  // a wrong gap fill stops at a full disk, not after 2 GiB
    Bytes before = data.Content();
    s.Seek(INT32_MAX - 5, mox::soBeginning);
    EXPECT_NE(MessageOf([&] { s.Write("0123456789", 10); }), "");
    EXPECT_EQ(data.Content(), before);
    EXPECT_EQ(s.GetSize(), 3);
    EXPECT_NE(MessageOf([&] { s.SetSize(int64_t(INT32_MAX) + 1); }), "");
    EXPECT_NE(MessageOf([&] { s.SetSize(-1); }), "");
    EXPECT_EQ(data.Content(), before);
    EXPECT_EQ(s.GetSize(), 3);
}

// ---------------------------------------------------------------------------------------
// SetSize

class StreamSetSizeBig : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Content = new Bytes(MakeData(3145728, TDataKind::Text, 10)); }
    static void TearDownTestSuite() { delete Content; }
    static Bytes* Content;
};
Bytes* StreamSetSizeBig::Content = nullptr;

// 3,145,728 bytes in blocks of 1,048,576, cut inside block 1.
TEST_F(StreamSetSizeBig, ShrinkInsideABlock) {
    Open o(*Content, 1048576, mox::zlibFastest);
    TStoredContainer before = o.Stored();
    ASSERT_EQ(before.Records.size(), 3u);
    o.s->SetSize(1572864);
    TStoredContainer c = o.Stored();
    ASSERT_EQ(c.Fault, "");
    EXPECT_EQ(c.NumBlocks, 2);
    EXPECT_EQ(c.Records[1].Offset, before.Records[1].Offset);
    EXPECT_EQ(c.Records[1].TrueSize, 524288u);
    EXPECT_EQ(c.Records[1].Next, uint32_t(c.Records[1].Offset + 16 + c.Records[1].PackedSize));
    EXPECT_EQ(int64_t(Contents(o.data).size()), int64_t(c.Records[1].Next));  // cut right after it
    EXPECT_EQ(o.s->GetSize(), 1572864);
    EXPECT_EQ(o.Reopened(), Slice(*Content, 0, 1572864));
}

TEST_F(StreamSetSizeBig, ShrinkToABlockBoundary) {
    Open o(*Content, 1048576, mox::zlibFastest);
    size_t length = Contents(o.data).size();
    int32_t packed = o.s->GetPackedSize();
    o.s->SetSize(2097152);
    TStoredContainer c = o.Stored();
    ASSERT_EQ(c.Fault, "");
    EXPECT_EQ(c.NumBlocks, 2);
    // Cut right behind block 1, so that no sound block lies behind the stored count.
    EXPECT_LT(Contents(o.data).size(), length);
    EXPECT_EQ(Contents(o.data).size(), size_t(c.Records[1].Next));
    EXPECT_LT(o.s->GetPackedSize(), packed);
    EXPECT_EQ(o.Reopened(), Slice(*Content, 0, 2097152));
}

TEST_F(StreamSetSizeBig, ShrinkToZeroThenWriteAgain) {
    Open o(*Content, 1048576, mox::zlibFastest, 8);
    Bytes before = Contents(o.data);
    o.s->SetSize(0);
    EXPECT_EQ(o.s->GetSize(), 0);
    Bytes after = Contents(o.data);
    EXPECT_EQ(ReadStored(after).NumBlocks, 0);
    // Cut behind the header and the gap, which keeps its bytes.
    ASSERT_EQ(after.size(), 128u + 8);
    EXPECT_TRUE(std::equal(after.begin() + 16, after.end(), before.begin() + 16));
    EXPECT_EQ(o.Reopened(), Bytes{});
    o.s->Seek(0, mox::soBeginning);
    o.s->WriteBuffer("new", 3);
    TStoredContainer c = o.Stored();
    ASSERT_EQ(c.Fault, "");
    EXPECT_EQ(c.Records.front().Offset, 128 + 8);
    EXPECT_EQ(o.Reopened(), (Bytes{'n', 'e', 'w'}));
}

// Small blocks: every kind of cut and growth, the position after each.
TEST(StreamSetSize, CutsAndGrowth) {
    struct Case {
        int64_t size, position;  // new size; position before
        int64_t positionAfter;
    } cases[] = {
        {700, 100, 100}, {700, 900, 700},  // block boundary; a position past the new end moves to it
        {650, 100, 100}, {650, 660, 650},  // inside a block
        {1, 0, 0},       {99, 50, 50},     {0, 5, 0},
        {1000, 3, 1000}, {1001, 3, 1001},  // growth: the rest of the last block, then more
        {1350, 3, 1350},                   // growth by several blocks; position at the new end
        {905, 3, 3},     {950, 3, 3},      // inside the last block; the same size
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        Bytes content = MakeData(950, TDataKind::Mixed, 11);
        Open o(content, 100, mox::zlibFastest, 0, u"pw");
        TProgressLog log;
        o.s->SetOnProgress(log.Event());
        o.s->Seek(k.position, mox::soBeginning);
        o.s->SetSize(k.size);
        content.resize(size_t(k.size), 0);
        EXPECT_EQ(o.s->GetSize(), k.size);
        EXPECT_EQ(o.s->GetPosition(), k.positionAfter);
        EXPECT_TRUE(log.Reports.empty());  // resizing reports nothing
        TStoredContainer c = o.Stored();
        ASSERT_EQ(c.Fault, "");
        EXPECT_EQ(c.TrueSize, k.size);
        EXPECT_EQ(c.NumBlocks, (k.size + 99) / 100);
        EXPECT_EQ(ReadAll(*o.s), content);
        EXPECT_EQ(o.Reopened(u"pw"), content);
    }
}

// A growth that cannot be made: past 2 GiB it fails with the extension message before
// anything changes; on a full disk the data stream's own error passes on, and the room it
// could not claim leaves everything as it was.
TEST(StreamSetSize, FailedExtension) {
    TBlockSizes sizes(1000);
    TFaultStream data;
    TMOXStream s(&data, true, u"", mox::zlibFastest, 0);
    Bytes content = MakeData(2000, TDataKind::Text, 12);
    s.WriteBuffer(content.data(), 2000);
    Bytes stored = data.Content();
    EXPECT_EQ(MessageOf([&] { s.SetSize(int64_t(INT32_MAX) + 1); }),
              "TMOXStream.SetSize - error extending file. NewSize = 2147483648, extSize = 2147481648");
    EXPECT_EQ(data.Content(), stored);
    EXPECT_EQ(s.GetSize(), 2000);
    data.RefuseGrowth();
    EXPECT_THROW(s.SetSize(5000), mox::EStreamError);
    EXPECT_EQ(data.Content(), stored);
    EXPECT_EQ(s.GetSize(), 2000);
    data.SetSizeLimit(-1);
    TMOXStream again(&data, false, u"", mox::zlibFastest, 0);
    EXPECT_EQ(ReadAll(again), content);
    EXPECT_EQ(ReadAll(s), content);
}

// ---------------------------------------------------------------------------------------
// Raw mode passes everything through

TEST(StreamRaw, PassThrough) {
    TMemoryStream data;
    TMOXStream s(&data, false, u"", mox::zlibNormal, 0);
    TProgressLog log;
    s.SetOnProgress(log.Event());
    s.WriteBuffer("hello world", 11);
    EXPECT_TRUE(SameReports(log.Reports, {0, 100}));
    log.Reports.clear();
    EXPECT_EQ(s.Seek(6, mox::soBeginning), 6);
    char buf[5];
    s.ReadBuffer(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_TRUE(SameReports(log.Reports, {0, 100}));
    s.SetSize(5);
    EXPECT_EQ(Contents(data), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(s.GetSize(), 5);
    s.SetSize(8);
    EXPECT_EQ(Contents(data), (Bytes{'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
}

// ---------------------------------------------------------------------------------------
// Whole-content operations

// Pieces of the block size; the reads inside a piece stay silent.
TEST(StreamWhole, SaveToStreamProgressAndPositions) {
    Bytes content = MakeData(2500, TDataKind::Text, 13);
    Open o(content, 1000);
    TProgressLog log;
    o.s->SetOnProgress(log.Event());
    o.s->Seek(1234, mox::soBeginning);
    TMemoryStream out;
    out.WriteBuffer("12345", 5);
    o.s->SaveToStream(out, false);
    EXPECT_TRUE(SameReports(log.Reports, {0, 40, 80, 100, 100}));
    EXPECT_EQ(out.GetPosition(), 5);
    EXPECT_EQ(o.s->GetPosition(), 1234);
    EXPECT_EQ(Slice(Contents(out), 5, 2500), content);
    // An empty content writes nothing and reports 0, then 100.
    Open e({}, 1000);
    TProgressLog elog;
    e.s->SetOnProgress(elog.Event());
    TMemoryStream none;
    e.s->SaveToStream(none, false);
    EXPECT_EQ(none.GetSize(), 0);
    EXPECT_TRUE(SameReports(elog.Reports, {0, 100}));
}

TEST(StreamWhole, LoadFromStreamReplacesTheContent) {
    Bytes old = MakeData(3500, TDataKind::Noise, 14);
    Open o(old, 1000, mox::zlibFastest, 0, u"pw");
    Bytes content = MakeData(2500, TDataKind::Text, 14);
    TMemoryStream src;
    SetContents(src, content);
    src.SetPosition(700);
    o.s->Seek(3000, mox::soBeginning);
    TProgressLog log;
    o.s->SetOnProgress(log.Event());
    o.s->LoadFromStream(src);
    EXPECT_TRUE(SameReports(log.Reports, {0, 40, 80, 100, 100}));
    EXPECT_EQ(src.GetPosition(), 700);
    EXPECT_EQ(o.s->GetPosition(), 3000);  // kept, though past the new end
    EXPECT_EQ(o.s->GetSize(), 2500);
    EXPECT_EQ(ReadAll(*o.s), content);
    TStoredContainer c = o.Stored();
    ASSERT_EQ(c.Fault, "");
    EXPECT_EQ(c.Records.front().Offset, 128);  // packed anew from record 0
    EXPECT_EQ(o.Reopened(u"pw"), content);
}

TEST(StreamWhole, CopyFromProgress) {
    Bytes content = MakeData(2500, TDataKind::Text, 15);
    Open o({}, 1000);
    TMemoryStream src;
    SetContents(src, content);
    src.SetPosition(2000);
    TProgressLog log;
    o.s->SetOnProgress(log.Event());
    EXPECT_EQ(o.s->CopyFrom(src, 0), 2500);  // 0: all of the source, from its start
    EXPECT_TRUE(SameReports(log.Reports, {0, 40, 80, 100}));
    EXPECT_EQ(ReadAll(*o.s), content);
    log.Reports.clear();
    src.SetPosition(0);
    EXPECT_EQ(o.s->CopyFrom(src, 2000), 2000);
    EXPECT_TRUE(SameReports(log.Reports, {0, 50, 100}));
    TMemoryStream empty;
    log.Reports.clear();
    EXPECT_EQ(o.s->CopyFrom(empty, 0), 0);
    EXPECT_TRUE(log.Reports.empty());
    // More than the source holds: the short piece raises after the earlier pieces are
    // written, and the container says it was interrupted; a salvage gives those pieces.
    Open p({}, 1000);
    src.SetPosition(0);
    EXPECT_NE(MessageOf([&] { p.s->CopyFrom(src, 3000); }), "");
    const char* const interrupted = "TMOXStream.LoadHeaders - container was interrupted while being written.";
    EXPECT_EQ(MessageOf([&] { ReadAll(*p.s); }), interrupted);
    TMemoryStream salvaged;
    EXPECT_FALSE(mox::MOXDecompressStream(&p.data, &salvaged, u"", true));
    EXPECT_EQ(Contents(salvaged), Slice(content, 0, 2000));
}

TEST(StreamWhole, SaveAndLoadFiles) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("mox_stream_files_" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path file = dir / "content.bin";
    Bytes content = MakeData(2500, TDataKind::Mixed, 16);
    {
        Open o(content, 1000, mox::bzipFastest, 0, u"pw");
        TProgressLog log;
        o.s->SetOnProgress(log.Event());
        o.s->SaveToFile(mox::Utf8ToUnicode(file.string()));
        EXPECT_TRUE(SameReports(log.Reports, {0, 40, 80, 100, 100}));
        TMemoryStream f;
        f.LoadFromFile(mox::Utf8ToUnicode(file.string()));
        EXPECT_EQ(Contents(f), content);
    }
    {
        Open o(MakeData(10, TDataKind::Text, 1), 1000, mox::ppmFastest);
        TProgressLog log;
        o.s->SetOnProgress(log.Event());
        o.s->LoadFromFile(mox::Utf8ToUnicode(file.string()));
        EXPECT_TRUE(SameReports(log.Reports, {0, 40, 80, 100, 100}));
        EXPECT_EQ(ReadAll(*o.s), content);
        EXPECT_EQ(o.Reopened(), content);
        // A missing file: the open error, before anything moves.
        EXPECT_NE(MessageOf([&] { o.s->LoadFromFile(mox::Utf8ToUnicode((dir / "missing").string())); }), "");
        EXPECT_EQ(ReadAll(*o.s), content);
    }
    fs::remove_all(dir);
}


// CopyFrom writes at the position, over what is there, in pieces of the block size.
TEST(StreamWhole, CopyFromIntoTheMiddle) {
    Bytes content = MakeData(3000, TDataKind::Text, 31);
    Open o(content, 1000, mox::bzipFastest);
    Bytes piece = MakeData(1500, TDataKind::Noise, 31);
    TMemoryStream src;
    SetContents(src, piece);
    o.s->Seek(700, mox::soBeginning);
    EXPECT_EQ(o.s->CopyFrom(src, 1500), 1500);
    EXPECT_EQ(o.s->GetPosition(), 2200);
    std::copy(piece.begin(), piece.end(), content.begin() + 700);
    EXPECT_EQ(o.Reopened(), content);
}

// Close to 2 GiB of content: a write that reaches INT32_MAX works, one byte more is refused
// with nothing changed.
TEST(StreamLimitsLong, ContentUpToTwoGigabytes) {
    TBlockSizes sizes;
    TMemoryStream data;
    TMOXStream s(&data, true, u"", mox::zlibFastest, 0);
    const int64_t almost = int64_t(INT32_MAX) - 100;
    s.SetSize(almost);
    EXPECT_EQ(s.GetSize(), almost);
    Bytes stored = Contents(data);
    s.Seek(almost - 50, mox::soBeginning);
    Bytes tail = MakeData(151, TDataKind::Text, 32);
    EXPECT_NE(MessageOf([&] { s.Write(tail.data(), 151); }), "");
    EXPECT_EQ(Contents(data), stored);
    EXPECT_EQ(s.GetSize(), almost);
    EXPECT_EQ(s.GetPosition(), almost - 50);
    s.WriteBuffer(tail.data(), 150);
    EXPECT_EQ(s.GetSize(), INT32_MAX);
    TMOXStream again(&data, false, u"", mox::zlibFastest, 0);
    EXPECT_EQ(again.GetSize(), INT32_MAX);
    again.Seek(almost - 1000, mox::soBeginning);
    Bytes got(1100);
    again.ReadBuffer(got.data(), 1100);
    Bytes want(950, 0);
    want.insert(want.end(), tail.begin(), tail.begin() + 150);
    EXPECT_EQ(got, want);
    EXPECT_NE(MessageOf([&] { again.Seek(0, mox::soEnd); again.Write("x", 1); }), "");
    EXPECT_EQ(again.GetSize(), INT32_MAX);
}


// Once a block grows, every later block is processed and stored again, and the figures say so.
TEST(StreamWrite, ProgressFiguresWithMovesAndAppends) {
    {
        Open o(MakeData(4000, TDataKind::Text, 41), 1000);
        TProgressLog log;
        o.s->SetOnProgress(log.Event());
        Bytes noise = MakeData(1000, TDataKind::Noise, 41);
        o.s->WriteBuffer(noise.data(), 1000);  // block 0 grows: blocks 1 to 3 move
        EXPECT_TRUE(SameReports(log.Reports, {0, 0, 25, 50, 75, 100, 100, 100, 100, 100}));
    }
    {
        Open o(MakeData(1500, TDataKind::Text, 42), 1000);
        TProgressLog log;
        o.s->SetOnProgress(log.Event());
        o.s->Seek(0, mox::soEnd);
        Bytes more = MakeData(2000, TDataKind::Text, 43);
        o.s->WriteBuffer(more.data(), 2000);  // fills block 1, appends blocks 2 and 3
        const double t = 100.0 / 3;
        EXPECT_TRUE(SameReports(log.Reports, {0, 0, t, t + t, t + t + t, t + t + t, t + t + t, 100}));
    }
}

// A block whose stored bytes were cut away behind the object's back: reads stop short, and a
// write or a cut that needs the block fails with a read error instead of inventing zeros.
TEST(StreamWrite, MissingStoredBytesAreAReadError) {
    Bytes content = MakeData(3000, TDataKind::Text, 44);
    Open o(content, 1000);
    TStoredContainer c = o.Stored();
    o.data.SetSize(c.Records[2].Offset + 20);  // block 2 loses most of its stored bytes
    Bytes cut = Contents(o.data);
    o.s->Seek(1500, mox::soBeginning);
    Bytes buf(1500);
    EXPECT_EQ(o.s->Read(buf.data(), 1500), 500);
    TMemoryStream out;
    EXPECT_THROW(o.s->SaveToStream(out, true), mox::EReadError);
    o.s->Seek(2500, mox::soBeginning);
    EXPECT_THROW(o.s->Write("abc", 3), mox::EReadError);
    EXPECT_EQ(o.s->GetPosition(), 2500);
    EXPECT_THROW(o.s->SetSize(2100), mox::EReadError);
    EXPECT_EQ(Contents(o.data), cut);
    EXPECT_EQ(o.s->GetSize(), 3000);
    // Blocks before it still work, as long as nothing has to move.
    o.s->Seek(100, mox::soBeginning);
    o.s->WriteBuffer(&content[100], 3);  // packs to the same size: rewritten in place
    o.s->Seek(0, mox::soBeginning);
    Bytes first(1000);
    o.s->ReadBuffer(first.data(), 1000);
    EXPECT_EQ(first, Slice(content, 0, 1000));
    // A block 0 that grows would move block 2: refused, nothing changed.
    Bytes noise = MakeData(1000, TDataKind::Noise, 44);
    Bytes before = Contents(o.data);
    o.s->Seek(0, mox::soBeginning);
    EXPECT_THROW(o.s->Write(noise.data(), 1000), mox::EReadError);
    EXPECT_EQ(Contents(o.data), before);
    EXPECT_EQ(o.s->GetPosition(), 0);
}


// Blocks that move are copied as stored, never decoded: a damaged later block moves along,
// still damaged, and does not stop the write.
TEST(StreamWrite, MovedBlocksAreCopiedNotDecoded) {
    Bytes content = MakeData(3000, TDataKind::Text, 45);
    Open o(content, 1000, mox::zlibNormal);
    TStoredContainer before = o.Stored();
    Bytes d = Contents(o.data);
    const TStoredRecord& r2 = before.Records[2];
    d[size_t(r2.Offset + 16 + r2.PackedSize / 2)] ^= 0x40;
    SetContents(o.data, d);
    o.s->GetCompressedDataStream()->SetModified(true);  // written behind its back: read again
    Bytes noise = MakeData(1000, TDataKind::Noise, 45);
    o.s->Seek(0, mox::soBeginning);
    o.s->WriteBuffer(noise.data(), 1000);
    TStoredContainer after = o.Stored();
    ASSERT_EQ(after.Fault, "");
    EXPECT_NE(after.Records[2].Offset, r2.Offset);
    Bytes moved = Contents(o.data);
    EXPECT_EQ(Slice(moved, size_t(after.Records[2].Offset + 16), r2.PackedSize),
              Slice(d, size_t(r2.Offset + 16), r2.PackedSize));
    Bytes got(2000);
    o.s->Seek(0, mox::soBeginning);
    o.s->ReadBuffer(got.data(), 2000);
    std::copy(noise.begin(), noise.end(), content.begin());
    EXPECT_EQ(got, Slice(content, 0, 2000));
    uint8_t b;
    EXPECT_EQ(MessageOf([&] { o.s->Read(&b, 1); }).rfind("TMOXStream.LoadBlock - decompression", 0), 0u);
}

}  // namespace

namespace {

// A data stream that notes every whole header written: its block count and its mark.
struct THeaderWrite {
    int32_t count;
    uint8_t mark;
    bool operator==(const THeaderWrite& o) const { return count == o.count && mark == o.mark; }
};

class THeaderLog : public TMemoryStream {
public:
    std::vector<THeaderWrite> Headers;
    std::vector<int64_t> Offsets;  // of every write
    int32_t Write(const void* buffer, int32_t count) override {
        const auto* b = static_cast<const uint8_t*>(buffer);
        Offsets.push_back(GetPosition());
        if (GetPosition() == 0 && count == 128)
            Headers.push_back({int32_t(mox::LoadLE32(b + 12)), b[27]});
        return TMemoryStream::Write(buffer, count);
    }
};

}  // namespace

// Which stores mark the container, and how: the first header write of a store that changes
// stored blocks keeps the old count (so that a salvage still finds the blocks behind them);
// a store that overwrites stored bytes marks it once more, under the same count, when the
// trailer of its copy is whole (only then does a salvage look for one), and once more with
// the new count before it cuts the copy off (from then on no trailer is looked for, since the
// data stream may end in a block shaped like one by its content); a whole-content store
// keeps the mark through every header it writes; only its last header clears it. Pure
// appends are marked too.
TEST(StreamMark, EveryStoreIsMarkedUnderItsOldCount) {
    TBlockSizes sizes(1000);
    const Bytes base = MakeData(3000, TDataKind::Text, 40);  // three full blocks
    const Bytes noise = MakeData(1000, TDataKind::Noise, 41);
    const Bytes text = MakeData(2500, TDataKind::Text, 42);
    struct Case {
        const char* name;
        std::function<void(TMOXStream&)> run;
        THeaderWrite first, last;
        size_t headers;  // 0: any number, every one but the last marked
    };
    const Case cases[] = {
        {"append behind full blocks", [&](TMOXStream& s) { s.Seek(3000, mox::soBeginning); s.WriteBuffer(text.data(), 1500); },
         {3, 1}, {5, 0}, 2},
        {"one block in place", [&](TMOXStream& s) { s.Seek(1100, mox::soBeginning); s.WriteBuffer(base.data(), 10); },
         {3, 1}, {3, 0}, 4},
        {"two blocks in place", [&](TMOXStream& s) { s.Seek(500, mox::soBeginning); s.WriteBuffer(base.data(), 1000); },
         {3, 1}, {3, 0}, 4},
        {"block 0 grows, the rest moves", [&](TMOXStream& s) { s.Seek(0, mox::soBeginning); s.WriteBuffer(noise.data(), 1000); },
         {3, 1}, {3, 0}, 4},
        {"shrink inside a block", [](TMOXStream& s) { s.SetSize(1500); }, {3, 1}, {2, 0}, 4},
        {"shrink to a block boundary", [](TMOXStream& s) { s.SetSize(1000); }, {3, 1}, {1, 0}, 2},
        {"emptied", [](TMOXStream& s) { s.SetSize(0); }, {3, 1}, {0, 0}, 2},
        {"load from a stream",
         [&](TMOXStream& s) {
             TMemoryStream src;
             SetContents(src, text);
             s.LoadFromStream(src);
         },
         {3, 1}, {3, 0}, 0},
        {"copy into the middle",
         [&](TMOXStream& s) {
             TMemoryStream src;
             SetContents(src, text);
             s.Seek(2500, mox::soBeginning);
             s.CopyFrom(src, 0);
         },
         {3, 1}, {5, 0}, 0},
        {"copy past the end",
         [&](TMOXStream& s) {
             TMemoryStream src;
             SetContents(src, text);
             s.Seek(4000, mox::soBeginning);
             s.CopyFrom(src, 0);
         },
         {3, 1}, {7, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        THeaderLog data;
        {
            TMOXStream s(&data, true, u"", mox::zlibNormal, 0);
            s.WriteBuffer(base.data(), 3000);
            data.Headers.clear();
            c.run(s);
        }
        ASSERT_FALSE(data.Headers.empty());
        EXPECT_TRUE(data.Headers.front() == c.first);
        EXPECT_TRUE(data.Headers.back() == c.last);
        if (c.headers > 0) {
            EXPECT_EQ(data.Headers.size(), c.headers);
            if (c.headers == 4) {
                EXPECT_TRUE(data.Headers[1] == (THeaderWrite{c.first.count, 2}));
                EXPECT_TRUE(data.Headers[2] == (THeaderWrite{c.last.count, 3}));
            }
        } else {
            EXPECT_GT(data.Headers.size(), 2u);
            for (size_t i = 0; i + 1 < data.Headers.size(); ++i) EXPECT_NE(data.Headers[i].mark, 0) << i;
        }
        TMOXStream again(&data, false, u"", mox::zlibNormal, 0);  // the mark is gone
    }
    // MOXCompressStream marks its container in the create's one header write.
    THeaderLog dest;
    TMemoryStream src;
    SetContents(src, text);
    ASSERT_TRUE(mox::MOXCompressStream(&src, &dest, u"", mox::zlibNormal));
    ASSERT_GT(dest.Headers.size(), 2u);
    EXPECT_TRUE(dest.Headers.front() == (THeaderWrite{0, 1}));
    EXPECT_TRUE(dest.Headers.back() == (THeaderWrite{3, 0}));
    for (size_t i = 0; i + 1 < dest.Headers.size(); ++i) EXPECT_EQ(dest.Headers[i].mark, 1) << i;
}

// A store that failed part way leaves its mark; a program that then puts a whole container
// back through CompressedDataStream() may go on with the same object, and its next store
// must mark again rather than trust what the object wrote last.
TEST(StreamMark, MarksAgainAfterTheContainerWasPutBack) {
    TBlockSizes sizes(1000);
    const Bytes base = MakeData(3000, TDataKind::Text, 43);
    const Bytes other = MakeData(1000, TDataKind::Text, 44);
    THeaderLog log;
    TFaultStream data(log);
    TMOXStream s(&data, true, u"", mox::zlibNormal, 0);
    s.WriteBuffer(base.data(), 3000);
    const Bytes whole = data.Content();
    // Two blocks rewritten; the first write that changes a stored block (below the data
    // stream's old end, past the header) fails.
    int64_t first = 0;
    {
        THeaderLog dry;
        dry.WriteBuffer(whole.data(), int32_t(whole.size()));
        TMOXStream d(&dry, false, u"", mox::zlibNormal, 0);
        dry.Offsets.clear();
        d.Seek(500, mox::soBeginning);
        d.WriteBuffer(other.data(), 1000);
        while (dry.Offsets.at(size_t(first)) == 0 || dry.Offsets.at(size_t(first)) >= int64_t(whole.size())) ++first;
    }
    data.FailNth(kFaultWrite, first + 1);
    s.Seek(500, mox::soBeginning);
    EXPECT_NE(MessageOf([&] { s.WriteBuffer(other.data(), 1000); }), "");
    data.Disarm();
    ASSERT_EQ(log.Headers.back().mark, 2);
    mox::TMOXBaseStream& stored = *s.GetCompressedDataStream();
    stored.SetPosition(0);
    stored.WriteBuffer(whole.data(), int32_t(whole.size()));
    stored.SetSize(int64_t(whole.size()));
    log.Headers.clear();
    s.Seek(500, mox::soBeginning);
    s.WriteBuffer(other.data(), 1000);
    ASSERT_EQ(log.Headers.size(), 4u);
    EXPECT_TRUE(log.Headers.front() == (THeaderWrite{3, 1}));
    EXPECT_TRUE(log.Headers.back() == (THeaderWrite{3, 0}));
}
