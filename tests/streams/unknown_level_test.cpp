// Level bytes 10 to 255 name no engine. Every create refuses them before it writes, so that
// the bytes it would replace (a data stream, a file, Dest) stay exactly as they were; the
// wrappers' level setters refuse them before they change anything; and a container stored
// with such a byte, which no writer of the library leaves, opens as it always has.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mox/streams.h"
#include "streams/fault_stream.h"
#include "streams/wrapper_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace moxtest;
using mox::TMemoryStream;
using mox::TMOXCompressionLevel;
using mox::TMOXFileStream;
using mox::TMOXMemoryStream;
using mox::TMOXStream;

const uint8_t kUnknownLevels[] = {10, 12, 120, 255};
const char* const kCreateRefused = "TMOXStream.Create - invalid compression level.";

const Bytes kContent = MakeData(3000, TDataKind::Text, 41);

// A container of kContent in blocks of 1000 bytes, as stored bytes.
Bytes StoredContainer(TMOXCompressionLevel level) {
    TBlockSizes sizes(1000);
    TMemoryStream data;
    TMOXStream s(&data, true, u"", level, 0);
    WriteAll(s, kContent);
    return Contents(data);
}

// The bytes a wrapper keeps, read without moving the wrapper's position.
Bytes StoredBytes(mox::TMOXAdvCompressedStream& s) {
    mox::TMOXBaseStream& stored = *s.CompressedDataStream();
    const int64_t at = stored.Seek(0, mox::soCurrent);
    Bytes out(size_t(stored.GetSize()));
    stored.Seek(0, mox::soBeginning);
    if (!out.empty()) stored.ReadBuffer(out.data(), int32_t(out.size()));
    stored.Seek(at, mox::soBeginning);
    return out;
}

class UnknownLevel : public ScratchDir {
protected:
    fs::path Path() const { return File("data.mox"); }
    // Plain bytes and a container: what a create would replace.
    const std::vector<Bytes> olds = {MakeData(300, TDataKind::Noise, 42), StoredContainer(mox::zlibNormal)};
};

TEST_F(UnknownLevel, EveryCreateRefusesBeforeWriting) {
    for (const uint8_t byte : kUnknownLevels) {
        const auto level = TMOXCompressionLevel(byte);
        for (const Bytes& old : olds) {
            SCOPED_TRACE("level byte " + std::to_string(byte) + ", old bytes " + std::to_string(old.size()));
            // TMOXStream: not one call reaches the data stream.
            {
                TFaultStream data(old);
                data.Seek(17, mox::soBeginning);
                data.ResetCounters();
                EXPECT_EQ(MessageOf([&] { TMOXStream s(&data, true, u"pw", level, 0); }), kCreateRefused);
                EXPECT_EQ(data.Calls(kFaultIO | kFaultSeek), 0);
                EXPECT_EQ(data.Content(), old);
                EXPECT_EQ(data.Inner().GetPosition(), 17);
            }
            // The file wrapper in every create mode, before the file is opened: an existing
            // file keeps its bytes, a missing one is not created.
            for (const uint16_t mode : {uint16_t(mox::fmCreate), uint16_t(mox::fmCreate | mox::fmShareExclusive)}) {
                WriteFileBytes(Path(), old);
                EXPECT_EQ(MessageOf([&] { TMOXFileStream f(U(Path()), mode, u"", level, 0); }), kCreateRefused);
                EXPECT_EQ(ReadFileBytes(Path()), old);
                fs::remove(Path());
                EXPECT_EQ(MessageOf([&] { TMOXFileStream f(U(Path()), mode, u"", level, 0); }), kCreateRefused);
                EXPECT_FALSE(fs::exists(Path()));
            }
            // MOXCompressStream: false, Dest neither written nor resized nor moved, over an
            // empty Source (which once gave true) and over one that fills a block.
            for (const size_t n : {size_t(0), size_t(300)}) {
                TMemoryStream source;
                SetContents(source, Bytes(kContent.begin(), kContent.begin() + long(n)));
                TFaultStream dest(old);
                dest.Seek(5, mox::soBeginning);
                dest.ResetCounters();
                EXPECT_FALSE(mox::MOXCompressStream(&source, &dest, u"", level));
                EXPECT_EQ(dest.Calls(kFaultIO | kFaultSeek), 0);
                EXPECT_EQ(dest.Content(), old);
                EXPECT_EQ(dest.Inner().GetPosition(), 5);
            }
        }
        SCOPED_TRACE("level byte " + std::to_string(byte));
        EXPECT_EQ(MessageOf([&] { TMOXMemoryStream m(u"pw", level, 0); }), kCreateRefused);
        // Opening ignores the level given: the file's own is read.
        WriteFileBytes(Path(), olds[1]);
        {
            TMOXFileStream f(U(Path()), mox::fmOpenReadWrite, u"", level, 0);
            EXPECT_EQ(f.CompressionLevel(), mox::zlibNormal);
            EXPECT_EQ(ReadAll(f), kContent);
        }
        TMemoryStream data;
        SetContents(data, olds[1]);
        TMOXStream s(&data, false, u"", level, 0);
        EXPECT_EQ(s.CompressionLevel(), mox::zlibNormal);
        EXPECT_EQ(ReadAll(s), kContent);
    }
}

// The setters refuse before they look at the content: an empty content, which a rewrite once
// stored under the unknown byte, as well as one whose rewrite failed at its first block.
TEST_F(UnknownLevel, LevelSettersRefuseAndKeepEverything) {
    TBlockSizes sizes(1000);
    for (const uint8_t byte : kUnknownLevels) {
        const auto level = TMOXCompressionLevel(byte);
        for (const Bytes& content : {Bytes(), kContent}) {
            SCOPED_TRACE("level byte " + std::to_string(byte) + ", content " + std::to_string(content.size()));
            const int64_t at = content.empty() ? 0 : 1234;
            {
                TMOXMemoryStream m(u"pw", mox::bzipNormal, 8);
                WriteAll(m, content);
                m.Seek(at, mox::soBeginning);
                const Bytes stored = StoredBytes(m);
                EXPECT_EQ(MessageOf([&] { m.SetCompressionLevel(level); }),
                          "TMOXMemoryStream.SetCompressionLevel - invalid compression level.");
                EXPECT_EQ(m.CompressionLevel(), mox::bzipNormal);
                EXPECT_EQ(m.Seek(0, mox::soCurrent), at);
                EXPECT_EQ(StoredBytes(m), stored);
                m.Seek(0, mox::soBeginning);
                EXPECT_EQ(ReadAll(m), content);
            }
            {
                {
                    TMOXFileStream f(U(Path()), mox::fmCreate, u"", mox::zlibNormal, 8);
                    WriteAll(f, content);
                }
                const Bytes stored = ReadFileBytes(Path());
                TMOXFileStream f(U(Path()), mox::fmOpenReadWrite, u"", mox::zlibNormal, 0);
                f.Seek(at, mox::soBeginning);
                EXPECT_EQ(MessageOf([&] { f.SetCompressionLevel(level); }),
                          "TMOXFileStream.SetCompressionLevel - invalid compression level.");
                EXPECT_EQ(f.CompressionLevel(), mox::zlibNormal);
                EXPECT_EQ(f.Seek(0, mox::soCurrent), at);
                EXPECT_EQ(ReadFileBytes(Path()), stored);
                EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
                f.Seek(0, mox::soBeginning);
                EXPECT_EQ(ReadAll(f), content);
            }
        }
    }
}

// A container stored with level byte 12 opens as it always has, through the stream and the
// file wrapper: its level reads back as stored and its chain is counted, but no block decodes,
// no block is coded, and nothing is written.
TEST_F(UnknownLevel, StoredContainerAtLevel12OpensAsBefore) {
    Bytes stored = StoredContainer(mox::zlibNormal);
    stored[20] = 12;
    TMemoryStream data;
    SetContents(data, stored);
    {
        TMOXStream s(&data, false, u"", mox::zlibNormal, 0);
        EXPECT_EQ(int(s.CompressionLevel()), 12);
        EXPECT_EQ(s.GetSize(), 3000);
        uint8_t b[10];
        EXPECT_EQ(MessageOf([&] { s.Read(b, 10); }), "TMOXStream.LoadBlock - decompression error.");
        s.Seek(0, mox::soEnd);
        EXPECT_EQ(MessageOf([&] { s.WriteBuffer("more", 4); }),
                  "TMOXStream.PrepareBufferForWriting - compression error in PrepareBuffer.");
    }
    EXPECT_EQ(Contents(data), stored);
    // The salvage gives every block as zeros, and says so.
    TMemoryStream salvaged;
    EXPECT_FALSE(mox::MOXDecompressStream(&data, &salvaged, u"", true));
    EXPECT_EQ(Contents(salvaged), Bytes(3000, 0));

    WriteFileBytes(Path(), stored);
    {
        TMOXFileStream f(U(Path()), mox::fmOpenReadWrite, u"", TMOXCompressionLevel(120), 0);
        EXPECT_EQ(int(f.CompressionLevel()), 12);
        EXPECT_EQ(f.GetSize(), 3000);
    }
    EXPECT_EQ(ReadFileBytes(Path()), stored);
}

}  // namespace
