// The base stream classes: forwarding, the Modified flag, the piece loops of save, load and
// copy with their progress figures, and the neutral defaults of a compressed stream.
#include <gtest/gtest.h>

#include "mox/streams.h"
#include "streams/fault_stream.h"
#include "streams/stream_test_util.h"

namespace {

using namespace moxtest;
using mox::TMemoryStream;
using mox::TMOXBaseStream;

TEST(BaseStream, NilStreamIsRefused) {
    EXPECT_EQ(MessageOf([] { TMOXBaseStream b(nullptr); }), "TMOXBaseStream.Create - Stream = nil.");
}

TEST(BaseStream, ModifiedOnlyByChanges) {
    TMemoryStream m;
    SetContents(m, Bytes(10, 1));
    TMOXBaseStream b(&m);
    mox::TStream& t = b;
    uint8_t buf[4];
    EXPECT_EQ(b.Read(buf, 4), 4);
    b.Seek(2, mox::soBeginning);
    EXPECT_EQ(b.Write(buf, 0), 0);
    EXPECT_EQ(b.Write(buf, -3), 0);
    t.SetSize(10);
    EXPECT_FALSE(b.GetModified());
    t.SetSize(12);
    EXPECT_TRUE(b.GetModified());
    EXPECT_EQ(m.GetSize(), 12);
    b.SetModified(false);
    EXPECT_EQ(b.Write(buf, 2), 2);
    EXPECT_TRUE(b.GetModified());
    // Even a write that moves nothing marks it: the flag says a write was asked for.
    TFaultStream ro(Bytes(4, 0));
    ro.SetReadOnly(true);
    TMOXBaseStream r(&ro);
    EXPECT_EQ(r.Write(buf, 2), 0);
    EXPECT_TRUE(r.GetModified());
}

// 2,500,000 bytes in the default pieces of 1,048,576.
TEST(BaseStream, SaveToStreamPiecesAndProgress) {
    TFaultStream src(MakeData(2500000, TDataKind::Text, 1));
    TMOXBaseStream b(&src);
    TProgressLog log;
    b.SetOnProgress(log.Event());
    b.Seek(777, mox::soBeginning);
    TFaultStream dst(Bytes(5, 9));
    dst.SetPosition(5);
    src.ResetCounters();
    b.SaveToStream(dst, false);
    EXPECT_TRUE(SameReports(log.Reports, {0, 41.94304, 83.88608, 100, 100}));
    EXPECT_EQ(dst.Writes(), 3);
    EXPECT_EQ(dst.BytesWritten(), 2500000);
    EXPECT_EQ(src.Reads(), 3);
    EXPECT_EQ(b.GetPosition(), 777);
    EXPECT_EQ(dst.GetPosition(), 5);  // the content starts where the destination was
    EXPECT_EQ(Slice(dst.Content(), 5, 2500000), src.Content());
    EXPECT_EQ(log.Senders.front(), &b);
}

// A destination that fails in the second piece: the error passes on, both positions are
// restored, the first piece stays written.
TEST(BaseStream, SaveToStreamFailureRestoresPositions) {
    TFaultStream src(MakeData(2500000, TDataKind::Text, 1));
    TMOXBaseStream b(&src);
    TProgressLog log;
    b.SetOnProgress(log.Event());
    b.Seek(99, mox::soBeginning);
    TFaultStream dst(Bytes(3, 0));
    dst.SetPosition(3);
    dst.FailNth(kFaultWrite, 2);
    EXPECT_THROW(b.SaveToStream(dst, false), EInjectedFault);
    EXPECT_EQ(b.GetPosition(), 99);
    EXPECT_EQ(dst.GetPosition(), 3);
    EXPECT_EQ(dst.GetSize(), 3 + 1048576);
    ASSERT_GE(log.Reports.size(), 2u);
    EXPECT_TRUE(SameReports({log.Reports[0], log.Reports[1]}, {0, 41.94304}));
    // A source that runs short is a read error.
    TFaultStream dst2;
    src.FailNth(kFaultRead, 1, TFaultAction::Short);
    EXPECT_THROW(b.SaveToStream(dst2, false), mox::EReadError);
    EXPECT_EQ(b.GetPosition(), 99);
}

// A load that fails has no clean-up: the content is emptied and partly refilled.
TEST(BaseStream, LoadFromStreamFailureLeavesPartialContent) {
    TMemoryStream m;
    SetContents(m, Bytes(50, 3));
    TMOXBaseStream b(&m);
    TFaultStream src(MakeData(2500000, TDataKind::Text, 2));
    src.FailNth(kFaultRead, 2, TFaultAction::Short);
    EXPECT_THROW(b.LoadFromStream(src), mox::EReadError);
    EXPECT_EQ(Contents(m), Slice(src.Content(), 0, 1048576));
    EXPECT_TRUE(b.GetModified());
}

TEST(BaseStream, SaveAnEmptyStream) {
    TMemoryStream m;
    TMOXBaseStream b(&m);
    TProgressLog log;
    b.SetOnProgress(log.Event());
    TFaultStream dst;
    b.SaveToStream(dst, false);
    EXPECT_EQ(dst.Writes(), 0);
    EXPECT_TRUE(SameReports(log.Reports, {0, 100}));
}

TEST(BaseStream, LoadFromStreamRestoresBothPositions) {
    TMemoryStream m;
    SetContents(m, Bytes(50, 3));
    TMOXBaseStream b(&m);
    b.Seek(40, mox::soBeginning);
    TMemoryStream src;
    SetContents(src, MakeData(20, TDataKind::Text, 2));
    src.SetPosition(7);
    TProgressLog log;
    b.SetOnProgress(log.Event());
    b.LoadFromStream(src);
    EXPECT_EQ(Contents(m), MakeData(20, TDataKind::Text, 2));
    EXPECT_EQ(src.GetPosition(), 7);
    EXPECT_EQ(b.GetPosition(), 40);  // past the new end, as it was
    EXPECT_TRUE(b.GetModified());
    EXPECT_TRUE(SameReports(log.Reports, {0, 100, 100}));
}

TEST(BaseStream, CopyFromProgress) {
    TMemoryStream m;
    TMOXBaseStream b(&m);
    TProgressLog log;
    b.SetOnProgress(log.Event());
    TMemoryStream src;
    SetContents(src, MakeData(3000000, TDataKind::Noise, 3));
    EXPECT_EQ(b.CopyFrom(src, 3000000), 3000000);
    EXPECT_TRUE(SameReports(log.Reports, {0, 100 - 1951424.0 / 3000000 * 100, 100 - 902848.0 / 3000000 * 100, 100}));
    EXPECT_NEAR(log.Reports[1], 34.9525333, 1e-6);
    EXPECT_NEAR(log.Reports[2], 69.9050666, 1e-6);
    EXPECT_EQ(Contents(m), Contents(src));
    // Count 0 rewinds the source and copies all of it; an empty source reports nothing.
    log.Reports.clear();
    src.SetPosition(100);
    EXPECT_EQ(b.CopyFrom(src, 0), 3000000);
    EXPECT_EQ(m.GetSize(), 6000000);
    TMemoryStream empty;
    log.Reports.clear();
    EXPECT_EQ(b.CopyFrom(empty, 0), 0);
    EXPECT_TRUE(log.Reports.empty());
    EXPECT_EQ(m.GetSize(), 6000000);
    // A count beyond the source raises on the short piece, after the earlier pieces.
    TMemoryStream small;
    SetContents(small, MakeData(1500000, TDataKind::Text, 3));
    TMemoryStream m2;
    TMOXBaseStream b2(&m2);
    EXPECT_NE(MessageOf([&] { b2.CopyFrom(small, 2000000); }), "");
    EXPECT_EQ(m2.GetSize(), 1048576);
    EXPECT_NE(MessageOf([&] { b2.CopyFrom(small, -1); }), "");
}

// A piece size below 1 is refused instead of looping.
TEST(BaseStream, PieceSizeBelowOneIsRefused) {
    TBlockSizes sizes;
    mox::DefaultMaxBlockSize = 0;
    TMemoryStream m;
    SetContents(m, Bytes(10, 1));
    TMOXBaseStream b(&m);
    TMemoryStream dst;
    EXPECT_NE(MessageOf([&] { b.SaveToStream(dst, false); }), "");
    EXPECT_NE(MessageOf([&] { b.LoadFromStream(dst); }), "");
    TMemoryStream src;
    SetContents(src, Bytes(5, 2));
    EXPECT_NE(MessageOf([&] { b.CopyFrom(src, 5); }), "");
}

// A compressed stream that no subclass changed says nothing of compression.
TEST(BaseCompressedStream, NeutralDefaults) {
    struct Bare : mox::TMOXBaseCompressedStream {
        using mox::TMOXBaseCompressedStream::TMOXBaseCompressedStream;
    };
    TMemoryStream m;
    Bare b(&m);
    EXPECT_FALSE(b.GetEncrypted());
    b.SetEncrypted(true);
    EXPECT_FALSE(b.GetEncrypted());
    EXPECT_EQ(b.GetCompressedDataStream(), nullptr);
    b.SetCompressionLevel(mox::bzipMax);
    EXPECT_EQ(b.CompressionLevel(), mox::bzipMax);
    EXPECT_EQ(b.GetPackedSize(), 0);
    EXPECT_EQ(b.GetCompressionRate(), 0.0);
}

}  // namespace
