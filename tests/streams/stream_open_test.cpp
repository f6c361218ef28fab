// The stream container opened and created: raw and container modes, the header it writes,
// what a reopen keeps, passwords, sizes and rates, the block loader's messages, the refusal
// of a cut chain.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "mox/streams.h"
#include "streams/fault_stream.h"
#include "streams/stream_test_util.h"

namespace {

using namespace moxtest;
using mox::TMemoryStream;
using mox::TMOXStream;

Bytes Header(const char* sig, int32_t bs, int32_t numBlocks, uint8_t level, int32_t gap) {
    Bytes h(128, 0);
    std::memcpy(h.data(), sig, 4);
    mox::StoreLE32(&h[4], uint32_t(bs));
    mox::StoreLE32(&h[12], uint32_t(numBlocks));
    mox::StoreLEFloat(&h[16], 5.93f);
    h[20] = level;
    mox::StoreLE32(&h[23], uint32_t(gap));
    return h;
}

void AppendRecord(Bytes& d, uint32_t packed, uint32_t trueSize, uint32_t crc, uint32_t next, const Bytes& stored) {
    size_t at = d.size();
    d.resize(at + 16);
    mox::StoreLE32(&d[at], packed);
    mox::StoreLE32(&d[at + 4], trueSize);
    mox::StoreLE32(&d[at + 8], crc);
    mox::StoreLE32(&d[at + 12], next);
    d.insert(d.end(), stored.begin(), stored.end());
}

// A container of `content` written at `level` with block size bs, as data-stream bytes.
Bytes MakeContainer(const Bytes& content, mox::TMOXCompressionLevel level, int32_t bs,
                    const mox::UnicodeString& password = u"", int32_t gap = 0) {
    TBlockSizes sizes(bs);
    TMemoryStream data;
    TMOXStream s(&data, true, password, level, gap);
    if (!content.empty()) s.WriteBuffer(content.data(), int32_t(content.size()));
    return Contents(data);
}

TEST(StreamCreate, NilDataStreamIsRefused) {
    EXPECT_EQ(MessageOf([] { TMOXStream s(nullptr, true, u"", mox::zlibNormal, 0); }),
              "TMOXStream.Create - data stream = nil.");
    EXPECT_EQ(MessageOf([] { TMOXStream s(nullptr, false, u"", mox::zlibNormal, 0); }),
              "TMOXStream.Create - data stream = nil.");
}

// A new container is exactly its 128-byte header, field by field.
TEST(StreamCreate, NewContainerHeaderBytes) {
    struct Case {
        mox::TMOXCompressionLevel level;
        const char16_t* password;
        int32_t gap;
        int32_t blockSize;  // with the initial settings
    };
    const Case cases[] = {{mox::zlibNormal, u"", 0, 1048576},
                          {mox::bzipMax, u"secret", 0, 1572864},
                          {mox::ppmFastest, u"", 32, 524288}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.level));
        TMemoryStream data;
        TMOXStream s(&data, true, c.password, c.level, c.gap);
        Bytes d = Contents(data);
        ASSERT_EQ(d.size(), 128u);
        TStoredContainer h = ReadStored(d);
        ASSERT_TRUE(h.IsContainer);
        EXPECT_EQ(h.BlockSize, c.blockSize);
        EXPECT_EQ(h.NumBlocks, 0);
        EXPECT_EQ(Bytes(d.begin() + 16, d.begin() + 20), (Bytes{0x8F, 0xC2, 0xBD, 0x40}));
        EXPECT_EQ(h.Level, c.level);
        EXPECT_EQ(h.CrcMode, 0);
        EXPECT_EQ(h.CustomHeaderSize, c.gap);
        EXPECT_EQ(h.Reserved, 0);
        bool pw = c.password[0] != 0;
        EXPECT_EQ(h.EncMethod, pw ? 1 : 0);
        EXPECT_EQ(h.ControlBlock == Bytes(100, 0), !pw);
        if (!pw) {
            EXPECT_EQ(h.CheckValue, 0u);
        }
        EXPECT_EQ(s.GetEncrypted(), pw);
        EXPECT_EQ(s.GetPackedSize(), 128);
        EXPECT_EQ(s.GetCompressionRate(), 0.0);
        EXPECT_EQ(s.GetCustomHeaderSize(), c.gap);
        EXPECT_EQ(s.GetSize(), 0);
    }
}

// A gap that would put record 0 inside the header or past 2 GiB, or a block size below 1 in
// the level table: refused before the data stream is touched.
TEST(StreamCreate, ImpossibleSettingsAreRefusedAndNothingWritten) {
    struct Case {
        int32_t gap, blockSize;
    } cases[] = {{-1, 1000}, {-200, 1000}, {INT32_MAX, 1000}, {0, 0}, {0, -5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.gap) + " " + std::to_string(c.blockSize));
        TBlockSizes sizes(c.blockSize);
        TMemoryStream data;
        SetContents(data, Bytes(10, 7));
        EXPECT_NE(MessageOf([&] { TMOXStream s(&data, true, u"", mox::zlibNormal, c.gap); }), "");
        EXPECT_EQ(Contents(data), Bytes(10, 7));
    }
}

// A data stream whose writes fail as a full disk does, with the system's reason.
class TFullDiskStream : public mox::TMemoryStream {
public:
    int32_t Write(const void*, int32_t) override { throw mox::EWriteError("No space left on device", ENOSPC); }
};

TEST(StreamCreate, HeaderWriteRefusedByTheDataStream) {
    const char* const refused = "TMOXStream.Create - error writing to data stream. May be data stream in read only mode.";
    for (TFaultAction action : {TFaultAction::Short, TFaultAction::Zero, TFaultAction::Raise}) {
        TFaultStream data(Bytes(300, 1));
        data.FailNth(kFaultWrite, 1, action);
        try {
            TMOXStream s(&data, true, u"", mox::zlibNormal, 0);
            ADD_FAILURE() << "created";
        } catch (const mox::EWriteError& e) {
            EXPECT_EQ(e.Message(), refused);
            EXPECT_EQ(e.OSErrorCode(), 0);
        }
        // The header goes first: what it did not overwrite is still there.
        EXPECT_EQ(data.GetSize(), 300);
        EXPECT_EQ(Slice(data.Content(), 128, 172), Bytes(172, 1));
    }
    // The system's reason travels with the message.
    TFullDiskStream full;
    try {
        TMOXStream s(&full, true, u"", mox::zlibNormal, 0);
        ADD_FAILURE() << "created";
    } catch (const mox::EWriteError& e) {
        EXPECT_EQ(e.Message(), refused);
        EXPECT_EQ(e.OSErrorCode(), ENOSPC);
    }
    TFaultStream ro(Bytes(300, 1));
    ro.SetReadOnly(true);
    EXPECT_NE(MessageOf([&] { TMOXStream s(&ro, true, u"", mox::zlibNormal, 0); }), "");
    EXPECT_EQ(ro.Content(), Bytes(300, 1));  // a stream that refuses to be emptied keeps its bytes
}

// A create stopped between its header write and the cut: old blocks that the new header
// would take for its first block are refused as a lowered count; anything else behind the
// header (plain data, a container with another gap) reads as the new, empty container.
TEST(StreamCreate, CutRefusedAfterTheHeader) {
    TBlockSizes sizes(1000);
    const Bytes content = MakeData(3000, TDataKind::Text, 60);
    for (int32_t oldGap : {0, 8}) {
        SCOPED_TRACE(oldGap);
        TFaultStream data;
        {
            TMOXStream old(&data, true, u"", mox::zlibNormal, oldGap);
            old.WriteBuffer(content.data(), 3000);
        }
        data.FailNth(kFaultSetSize, 1);
        EXPECT_NE(MessageOf([&] { TMOXStream s(&data, true, u"", mox::zlibNormal, 0); }), "");
        data.Disarm();
        // The new header stays marked until the old blocks are cut off: never read as a
        // lowered count over them, and the salvage gives the new, empty content.
        EXPECT_EQ(MessageOf([&] { TMOXStream s(&data, false, u"", mox::zlibNormal, 0); }),
                  "TMOXStream.LoadHeaders - container was interrupted while being written.");
        TMemoryStream out;
        EXPECT_FALSE(mox::MOXDecompressStream(&data, &out, u"", true));
        EXPECT_EQ(out.GetSize(), 0);
    }
}

// Data streams that hold no container open as plain data, whatever Create was given.
TEST(StreamOpen, RawModeOpens) {
    Bytes zeroLevel = Header("QTZB", 4096, 0, 0, 0);
    zeroLevel.resize(300, 0x55);
    Bytes shortSig = Header("QTZB", 4096, 0, mox::zlibNormal, 0);
    shortSig.resize(100);
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {{"empty", {}},
                 {"fewer than 128 bytes with the signature", shortSig},
                 {"200 bytes without the signature", MakeData(200, TDataKind::Text, 3)},
                 {"level byte 0", zeroLevel}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream data;
        SetContents(data, c.data);
        TMOXStream s(&data, false, u"password", mox::bzipMax, 16);
        EXPECT_EQ(s.GetSize(), int64_t(c.data.size()));
        EXPECT_EQ(s.CompressionLevel(), mox::moxNone);
        EXPECT_FALSE(s.GetEncrypted());
        EXPECT_EQ(s.GetCustomHeaderSize(), 0);
        EXPECT_EQ(s.GetCompressionRate(), 0.0);
        EXPECT_EQ(s.GetPackedSize(), int32_t(c.data.size()));
        EXPECT_EQ(ReadAll(s), c.data);
        // Writes put the bytes themselves into the data stream.
        s.Seek(0, mox::soEnd);
        s.WriteBuffer("plain", 5);
        Bytes want = c.data;
        want.insert(want.end(), {'p', 'l', 'a', 'i', 'n'});
        EXPECT_EQ(Contents(data), want);
        EXPECT_EQ(s.GetSize(), int64_t(want.size()));
    }
}

TEST(StreamOpen, CreateAtLevelNoneEmptiesTheDataStream) {
    TMemoryStream data;
    SetContents(data, Bytes(500, 9));
    TMOXStream s(&data, true, u"pw", mox::moxNone, 0);
    EXPECT_EQ(data.GetSize(), 0);
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_FALSE(s.GetEncrypted());
}

// Raw data that comes to look like a container stays raw data while the stream is open: its
// own writes never switch it to container mode.
// Raw data that came to begin like a container would be opened as one from then on and read
// back as something else: a raw stream refuses the write or resize that would make them so,
// judged on the bytes as they would be afterwards, and changes nothing. Bytes that do not
// decide (the level byte 0 under the signature, fewer than 128 bytes) pass.
TEST(StreamOpen, RawStreamRefusesToBeginLikeAContainer) {
    const Bytes container = MakeContainer(MakeData(5000, TDataKind::Text, 1), mox::zlibFastest, 1000);
    const Bytes plain = MakeData(300, TDataKind::Text, 2);
    Bytes levelZero = container;
    levelZero[20] = 0;
    const Bytes head100(container.begin(), container.begin() + 100);
    const Bytes one{uint8_t(mox::zlibFastest)};
    const char* const kWrite = "TMOXStream.Write - the content begins like a container and cannot be kept as plain data.";
    const char* const kSize = "TMOXStream.SetSize - the content begins like a container and cannot be kept as plain data.";
    const struct {
        const char* what;
        Bytes before;                                 // the raw data stream, written through a new raw stream
        std::function<void(TMOXStream&)> change;
        const char* refusal;                          // nullptr: allowed
    } cases[] = {
        {"a container written whole", {}, [&](TMOXStream& s) { s.WriteBuffer(container.data(), int32_t(container.size())); }, kWrite},
        {"the rest of a container behind its first 100 bytes", head100,
         [&](TMOXStream& s) {
             s.Seek(0, mox::soEnd);
             s.WriteBuffer(container.data() + 100, int32_t(container.size() - 100));
         },
         kWrite},
        {"a container's bytes over plain data", plain, [&](TMOXStream& s) { s.WriteBuffer(container.data(), 200); }, kWrite},
        {"the level byte set under the signature", levelZero,
         [&](TMOXStream& s) {
             s.Seek(20, mox::soBeginning);
             s.WriteBuffer(one.data(), 1);
         },
         kWrite},
        {"a container's first 100 bytes grown to 128", head100, [](TMOXStream& s) { s.SetSize(128); }, kSize},
        {"a container's first 100 bytes, written past 128", head100,
         [&](TMOXStream& s) {
             s.Seek(200, mox::soBeginning);
             s.WriteBuffer(plain.data(), 10);
         },
         kWrite},
        {"the level byte 0 under the signature", {}, [&](TMOXStream& s) { s.WriteBuffer(levelZero.data(), int32_t(levelZero.size())); }, nullptr},
        {"a container's first 100 bytes", {}, [&](TMOXStream& s) { s.WriteBuffer(head100.data(), 100); }, nullptr},
        {"plain data over the signature", head100, [&](TMOXStream& s) { s.WriteBuffer(plain.data(), int32_t(plain.size())); }, nullptr},
    };
    for (const auto& c : cases) {
        for (const bool reopened : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (reopened ? ", reopened" : ""));
            TMemoryStream data;
            auto s = std::make_unique<TMOXStream>(&data, true, u"", mox::moxNone, 0);
            if (!c.before.empty()) s->WriteBuffer(c.before.data(), int32_t(c.before.size()));
            if (reopened) s = std::make_unique<TMOXStream>(&data, false, u"", mox::zlibFastest, 0);
            ASSERT_EQ(s->CompressionLevel(), mox::moxNone);
            s->Seek(0, mox::soBeginning);
            const Bytes stored = Contents(data);
            const std::string message = MessageOf([&] { c.change(*s); });
            if (c.refusal) {
                EXPECT_EQ(message, c.refusal);
                EXPECT_EQ(Contents(data), stored);
            } else {
                EXPECT_EQ(message, "");
            }
            // Whatever was stored opens as the raw data it is.
            TMOXStream again(&data, false, u"", mox::zlibFastest, 0);
            EXPECT_EQ(again.CompressionLevel(), mox::moxNone);
            EXPECT_EQ(ReadAll(again), Contents(data));
        }
    }
}

TEST(StreamOpen, ReopenKeepsStoredLevelAndBlockSize) {
    TMemoryStream data;
    {
        TMOXStream s(&data, true, u"pw", mox::bzipMax, 24);
        EXPECT_EQ(Contents(data).size(), 128u);
    }
    TMOXStream s(&data, false, u"pw", mox::zlibFastest, 0);
    EXPECT_EQ(s.CompressionLevel(), mox::bzipMax);
    EXPECT_EQ(ReadStored(Contents(data)).BlockSize, 1572864);
    EXPECT_TRUE(s.GetEncrypted());
    EXPECT_EQ(s.GetCustomHeaderSize(), 24);
    // Blocks are cut at the stored block size: 1,572,864 + 1 bytes make two records.
    Bytes content = MakeData(1572865, TDataKind::Text, 5);
    s.WriteBuffer(content.data(), int32_t(content.size()));
    TStoredContainer c = ReadStored(Contents(data));
    ASSERT_EQ(c.Fault, "");
    ASSERT_EQ(c.Records.size(), 2u);
    EXPECT_EQ(c.Records[0].TrueSize, 1572864u);
    EXPECT_EQ(c.Level, mox::bzipMax);
}

// The level property of an open container only stores the byte: blocks keep the stored level.
TEST(StreamOpen, SettingTheLevelChangesNoBlock) {
    TBlockSizes sizes(1000);
    TMemoryStream data;
    TMOXStream s(&data, true, u"", mox::zlibFastest, 0);
    s.SetCompressionLevel(mox::bzipMax);
    EXPECT_EQ(s.CompressionLevel(), mox::bzipMax);
    Bytes content = MakeData(2500, TDataKind::Text, 2);
    s.WriteBuffer(content.data(), int32_t(content.size()));
    EXPECT_EQ(ReadStored(Contents(data)).Level, mox::zlibFastest);
    TMOXStream again(&data, false, u"", mox::moxNone, 0);
    EXPECT_EQ(ReadAll(again), content);
    // Not even moxNone switches an open container to plain data, nor a level a raw stream
    // to blocks.
    again.SetCompressionLevel(mox::moxNone);
    again.Seek(0, mox::soEnd);
    again.WriteBuffer("more", 4);
    content.insert(content.end(), {'m', 'o', 'r', 'e'});
    TStoredContainer c = ReadStored(Contents(data));
    EXPECT_EQ(c.Fault, "");
    EXPECT_EQ(c.TrueSize, 2504);
    EXPECT_EQ(ReadAll(again), content);
    TMemoryStream plain;
    TMOXStream raw(&plain, false, u"", mox::moxNone, 0);
    raw.SetCompressionLevel(mox::zlibNormal);
    raw.WriteBuffer("plain bytes", 11);
    EXPECT_EQ(Contents(plain), (Bytes{'p', 'l', 'a', 'i', 'n', ' ', 'b', 'y', 't', 'e', 's'}));
}

TEST(StreamOpen, PasswordMessages) {
    Bytes stored = MakeContainer(MakeData(3000, TDataKind::Text, 4), mox::zlibNormal, 1000, u"right");
    struct Case {
        const char16_t* password;
        const char* message;
    } cases[] = {{u"", "TMOXStream.LoadHeaders - no password specified."},
                 {u"wrong", "TMOXStream.LoadHeaders - invalid password."},
                 {u"Right", "TMOXStream.LoadHeaders - invalid password."}};
    for (const Case& c : cases) {
        TMemoryStream data;
        SetContents(data, stored);
        EXPECT_EQ(MessageOf([&] { TMOXStream s(&data, false, c.password, mox::zlibNormal, 0); }), c.message);
        EXPECT_EQ(Contents(data), stored);
    }
    // An unencrypted container opened with a password stays unencrypted.
    Bytes plain = MakeContainer(MakeData(300, TDataKind::Text, 4), mox::zlibNormal, 1000);
    TMemoryStream data;
    SetContents(data, plain);
    TMOXStream s(&data, false, u"unused", mox::zlibNormal, 0);
    EXPECT_FALSE(s.GetEncrypted());
    EXPECT_EQ(ReadAll(s), MakeData(300, TDataKind::Text, 4));
}

// The check value and check block are written once, at creation, and never change.
TEST(StreamOpen, CheckBlockUnchangedByOpenAndHeaderRewrites) {
    TBlockSizes sizes(1000);
    TMemoryStream data;
    auto check = [&] {
        Bytes d = Contents(data);
        if (d.size() < 128) return Bytes{};  // no header: differs from any real check block
        Bytes c(d.begin() + 8, d.begin() + 12);
        c.insert(c.end(), d.begin() + 28, d.begin() + 128);
        return c;
    };
    Bytes first;
    {
        TMOXStream s(&data, true, u"secret", mox::ppmNormal, 0);
        first = check();
    }
    TMOXStream s(&data, false, u"secret", mox::zlibNormal, 0);
    EXPECT_EQ(check(), first);
    Bytes content = MakeData(4500, TDataKind::Mixed, 8);
    s.WriteBuffer(content.data(), int32_t(content.size()));
    EXPECT_EQ(check(), first);
    s.SetSize(2500);
    EXPECT_EQ(check(), first);
    s.SetSize(0);
    EXPECT_EQ(check(), first);
    s.Seek(1200, mox::soBeginning);
    s.WriteBuffer(content.data(), 100);
    EXPECT_EQ(check(), first);
    TMOXStream again(&data, false, u"secret", mox::zlibNormal, 0);
    Bytes want(1300, 0);
    std::copy(content.begin(), content.begin() + 100, want.begin() + 1200);
    EXPECT_EQ(ReadAll(again), want);
}

// A password changed on an open encrypted stream is checked before any block is coded with it.
TEST(StreamOpen, ChangedPasswordIsCheckedBeforeUse) {
    TBlockSizes sizes(1000);
    TMemoryStream data;
    TMOXStream s(&data, true, u"secret", mox::zlibFastest, 0);
    Bytes content = MakeData(2500, TDataKind::Text, 9);
    s.WriteBuffer(content.data(), int32_t(content.size()));
    Bytes stored = Contents(data);
    s.SetPassword(u"other");
    s.Seek(0, mox::soBeginning);
    EXPECT_EQ(MessageOf([&] { s.WriteBuffer("xyz", 3); }), "TMOXStream.LoadHeaders - invalid password.");
    EXPECT_EQ(Contents(data), stored);
    s.SetPassword(u"");
    EXPECT_EQ(MessageOf([&] { s.WriteBuffer("xyz", 3); }), "TMOXStream.LoadHeaders - no password specified.");
    EXPECT_EQ(Contents(data), stored);
    s.SetPassword(u"secret");
    s.Seek(0, mox::soBeginning);
    s.WriteBuffer("xyz", 3);
    TMOXStream again(&data, false, u"secret", mox::zlibFastest, 0);
    std::copy_n("xyz", 3, content.begin());
    EXPECT_EQ(ReadAll(again), content);
}

// PackedSize is the whole data stream; the rate counts the header and the stored blocks only.
TEST(StreamOpen, PackedSizeAndCompressionRate) {
    Bytes d = Header("QTZB", 1000, 1, mox::zlibNormal, 0);
    AppendRecord(d, 100, 1000, 0, 244, Bytes(100, 0xAB));
    TMemoryStream data;
    SetContents(data, d);
    TMOXStream s(&data, false, u"", mox::zlibNormal, 0);
    EXPECT_EQ(s.GetSize(), 1000);
    EXPECT_EQ(s.GetPackedSize(), 244);
    EXPECT_NEAR(s.GetCompressionRate(), 77.2, 1e-9);
    // Bytes past the last block count in PackedSize but not in the rate.
    d.resize(400, 0);
    SetContents(data, d);
    TMOXStream t(&data, false, u"", mox::zlibNormal, 0);
    EXPECT_EQ(t.GetPackedSize(), 400);
    EXPECT_NEAR(t.GetCompressionRate(), 77.2, 1e-9);
    // Stored bigger than the content: a negative rate.
    TBlockSizes sizes(1000);
    TMemoryStream noisy;
    TMOXStream u(&noisy, true, u"", mox::zlibMax, 0);
    Bytes noise = MakeData(1000, TDataKind::Noise, 1);
    u.WriteBuffer(noise.data(), 1000);
    TStoredContainer c = ReadStored(Contents(noisy));
    ASSERT_EQ(c.Records.size(), 1u);
    EXPECT_NEAR(u.GetCompressionRate(), (1 - (128.0 + c.Records[0].PackedSize) / 1000) * 100, 1e-9);
    EXPECT_LT(u.GetCompressionRate(), 0);
    EXPECT_EQ(u.GetPackedSize(), int32_t(Contents(noisy).size()));
}

// Three zlib blocks of 1000 bytes; block 1 is damaged in the ways the loader tells apart.
TEST(StreamOpen, LoadBlockMessages) {
    Bytes content = MakeData(3000, TDataKind::Text, 11);
    Bytes good = MakeContainer(content, mox::zlibNormal, 1000);
    TStoredContainer c = ReadStored(good);
    ASSERT_EQ(c.Records.size(), 3u);
    const TStoredRecord& r = c.Records[1];
    struct Case {
        const char* name;
        Bytes data;
        const char* message;
        bool ignorable;  // salvaged as zeros by a save that ignores errors
    };
    Bytes zeroed = good;
    std::fill_n(zeroed.begin() + long(r.Offset + 16), r.PackedSize, 0);
    Bytes badCrc = good;
    badCrc[size_t(r.Offset + 8)] ^= 1;
    Bytes lastShort = good;
    {
        const TStoredRecord& last = c.Records[2];
        mox::StoreLE32(&lastShort[size_t(last.Offset + 4)], last.TrueSize - 1);
    }
    Case cases[] = {
        {"stored bytes zeroed", zeroed, "TMOXStream.LoadBlock - decompression error.", true},
        {"record CRC wrong", badCrc, "TMOXStream.LoadBlock - decompression crc error.", false},
        {"last block one byte shorter than stored", lastShort,
         "TMOXStream.LoadBlock - decompression error, invalid size.", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TMemoryStream data;
        SetContents(data, k.data);
        TMOXStream s(&data, false, u"", mox::zlibNormal, 0);
        bool last = std::string(k.name).find("last") == 0;
        s.Seek(last ? 2000 : 1000, mox::soBeginning);
        uint8_t buf[10];
        EXPECT_EQ(MessageOf([&] { s.Read(buf, 10); }), k.message);
        TMemoryStream out;
        EXPECT_EQ(MessageOf([&] { s.SaveToStream(out, false); }), k.message);
        TMemoryStream salvaged;
        std::string m = MessageOf([&] { s.SaveToStream(salvaged, true); });
        if (k.ignorable) {
            EXPECT_EQ(m, "");
            Bytes want = content;
            std::fill_n(want.begin() + 1000, 1000, 0);  // exactly the block's length of zeros
            EXPECT_EQ(Contents(salvaged), want);
        } else {
            EXPECT_EQ(m, k.message);  // size and CRC checks hold whatever errors are ignored
        }
        EXPECT_EQ(Contents(data), k.data);
    }
}

// A chain cut less than one record short of the header's count is refused and left as it
// is, writable or not.
TEST(StreamOpen, ACutChainIsRefusedUntouched) {
    Bytes content = MakeData(2500, TDataKind::Text, 12);
    Bytes full = MakeContainer(content, mox::zlibNormal, 1000);
    TStoredContainer c = ReadStored(full);
    ASSERT_EQ(c.Records.size(), 3u);
    Bytes cut(full.begin(), full.begin() + long(c.Records[1].Next) + 10);
    for (const bool readOnly : {false, true}) {
        TFaultStream data(cut);
        data.SetReadOnly(readOnly);
        EXPECT_EQ(MessageOf([&] { TMOXStream s(&data, false, u"", mox::zlibNormal, 0); }),
                  "TMOXStream.LoadHeaders - container cut short: 2 of 3 blocks present.");
        EXPECT_EQ(data.Content(), cut);
        EXPECT_EQ(data.Writes() + data.SetSizes(), 0);
    }
}

// A program's own header in the gap, written through the data-stream wrapper, disturbs nothing.
TEST(StreamOpen, GapWrittenThroughTheDataStreamWrapper) {
    TBlockSizes sizes(1000);
    TMemoryStream data;
    TMOXStream s(&data, true, u"pw", mox::zlibNormal, 16);
    Bytes content = MakeData(2200, TDataKind::Text, 13);
    s.WriteBuffer(content.data(), int32_t(content.size()));
    Bytes before = Contents(data);
    EXPECT_EQ(Bytes(before.begin() + 128, before.begin() + 144), Bytes(16, 0));
    mox::TMOXBaseStream* wrapper = s.GetCompressedDataStream();
    ASSERT_NE(wrapper, nullptr);
    wrapper->Seek(128, mox::soBeginning);
    wrapper->WriteBuffer("my own header 16", 16);
    EXPECT_EQ(s.GetSize(), 2200);
    EXPECT_EQ(ReadAll(s), content);
    s.Seek(0, mox::soEnd);
    s.WriteBuffer("tail", 4);
    Bytes d = Contents(data);
    EXPECT_EQ(std::string(d.begin() + 128, d.begin() + 144), "my own header 16");
    TMOXStream again(&data, false, u"pw", mox::zlibNormal, 0);
    content.insert(content.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(ReadAll(again), content);
}


// Writes by the program through the data-stream wrapper are noticed: the next operation reads
// the stored headers again and drops the block it kept.
TEST(StreamRefresh, ContainerReplacedThroughTheWrapper) {
    Bytes a = MakeData(2500, TDataKind::Text, 21), b = MakeData(1700, TDataKind::Noise, 22);
    Bytes storedB = MakeContainer(b, mox::ppmFastest, 400);
    TMemoryStream data;
    SetContents(data, MakeContainer(a, mox::zlibNormal, 1000));
    TMOXStream s(&data, false, u"", mox::zlibNormal, 0);
    EXPECT_EQ(ReadAll(s), a);  // the last block is now kept in memory
    mox::TMOXBaseStream& w = *s.GetCompressedDataStream();
    w.SetSize(0);
    w.Seek(0, mox::soBeginning);
    w.WriteBuffer(storedB.data(), int32_t(storedB.size()));
    EXPECT_EQ(s.GetSize(), 1700);
    EXPECT_EQ(s.CompressionLevel(), mox::ppmFastest);
    EXPECT_EQ(ReadAll(s), b);
    // Raw data made a container by the program: container mode from the next operation on.
    TMemoryStream empty;
    TMOXStream r(&empty, false, u"", mox::zlibNormal, 0);
    EXPECT_EQ(r.CompressionLevel(), mox::moxNone);
    r.GetCompressedDataStream()->WriteBuffer(storedB.data(), int32_t(storedB.size()));
    EXPECT_EQ(r.GetSize(), 1700);
    EXPECT_EQ(ReadAll(r), b);
}

// A refresh that fails changes nothing and fails again at every operation until the stored
// bytes are sound again.
TEST(StreamRefresh, FailedRefreshIsRetried) {
    Bytes content = MakeData(2500, TDataKind::Text, 23);
    Bytes stored = MakeContainer(content, mox::zlibNormal, 1000, u"pw");
    TMemoryStream data;
    SetContents(data, stored);
    TMOXStream s(&data, false, u"pw", mox::zlibNormal, 0);
    EXPECT_EQ(ReadAll(s), content);
    mox::TMOXBaseStream& w = *s.GetCompressedDataStream();
    Bytes damaged = stored;
    damaged[60] ^= 0xFF;  // inside the check block
    w.Seek(60, mox::soBeginning);
    w.WriteBuffer(&damaged[60], 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(MessageOf([&] { s.Seek(0, mox::soBeginning); }), "TMOXStream.LoadHeaders - invalid password.");
        EXPECT_EQ(MessageOf([&] { s.WriteBuffer("x", 1); }), "TMOXStream.LoadHeaders - invalid password.");
    }
    EXPECT_EQ(Contents(data), damaged);
    w.Seek(60, mox::soBeginning);
    w.WriteBuffer(&stored[60], 1);
    EXPECT_EQ(ReadAll(s), content);
}

// A new password is checked before a block is decoded with it, even the block kept in memory.
TEST(StreamRefresh, ChangedPasswordDropsTheKeptBlock) {
    Bytes content = MakeData(900, TDataKind::Text, 24);
    TMemoryStream data;
    SetContents(data, MakeContainer(content, mox::zlibNormal, 1000, u"pw"));
    TMOXStream s(&data, false, u"pw", mox::zlibNormal, 0);
    EXPECT_EQ(ReadAll(s), content);
    s.SetPassword(u"not it");
    uint8_t buf[10];
    s.Seek(0, mox::soBeginning);
    EXPECT_EQ(MessageOf([&] { s.Read(buf, 10); }), "TMOXStream.LoadHeaders - invalid password.");
    s.SetPassword(u"pw");
    EXPECT_EQ(ReadAll(s), content);
}

// A save that ignores errors hands back a damaged block as exactly its length of zero bytes,
// or raises a block message; never bytes an engine made up.
TEST(StreamOpen, IgnoredErrorsNeverGiveEngineOutput) {
    for (auto level : {mox::zlibNormal, mox::ppmNormal, mox::ppmFastest, mox::bzipFastest, mox::bzipMax}) {
        Bytes content = MakeData(3000, TDataKind::Text, 25);
        Bytes good = MakeContainer(content, level, 1000);
        TStoredContainer c = ReadStored(good);
        ASSERT_EQ(c.Records.size(), 3u);
        const TStoredRecord& r = c.Records[1];
        for (int damage = 0; damage < 4; ++damage) {
            SCOPED_TRACE(std::to_string(level) + " damage " + std::to_string(damage));
            Bytes d = good;
            size_t from = size_t(r.Offset + 16);
            switch (damage) {
                case 0: std::fill_n(d.begin() + long(from), r.PackedSize, 0); break;
                case 1: d[from + r.PackedSize / 2] ^= 0x5A; break;
                case 2: std::fill_n(d.begin() + long(from + r.PackedSize / 2), r.PackedSize - r.PackedSize / 2, 0xFF); break;
                default: d[from] ^= 1; break;
            }
            TMemoryStream data;
            SetContents(data, d);
            TMOXStream s(&data, false, u"", mox::zlibNormal, 0);
            TMemoryStream out;
            std::string m = MessageOf([&] { s.SaveToStream(out, true); });
            if (m.empty()) {
                Bytes want = content;
                std::fill_n(want.begin() + 1000, 1000, 0);
                EXPECT_EQ(Contents(out), want);
            } else {
                EXPECT_EQ(m.rfind("TMOXStream.LoadBlock - decompression", 0), 0u) << m;
            }
            // Errors are ignored only inside that save.
            s.Seek(1000, mox::soBeginning);
            uint8_t b;
            EXPECT_NE(MessageOf([&] { s.Read(&b, 1); }), "");
        }
    }
}


// Opening fails cleanly at any read of the data stream, and never writes to it; the repair
// of a cut chain is the one exception, and its failure does not stop the open.
TEST(StreamOpen, FailingReadsDuringOpen) {
    Bytes content = MakeData(2500, TDataKind::Text, 26);
    Bytes stored = MakeContainer(content, mox::zlibNormal, 1000, u"pw");
    TStoredContainer c = ReadStored(stored);
    Bytes cut(stored.begin(), stored.begin() + long(c.Records[1].Next) + 10);
    for (const Bytes* d : {&stored, &cut}) {
        for (TFaultAction action : {TFaultAction::Raise, TFaultAction::Short}) {
            for (int64_t n = 1;; ++n) {
                SCOPED_TRACE("call " + std::to_string(n));
                TFaultStream data(*d);
                data.FailNth(kFaultIO, n, action);
                std::unique_ptr<TMOXStream> s;
                std::string m = MessageOf([&] { s = std::make_unique<TMOXStream>(&data, false, u"pw", mox::zlibNormal, 0); });
                bool fired = data.Fired();
                data.Disarm();
                if (m.empty()) {
                    Bytes got = ReadAll(*s);
                    EXPECT_EQ(got, Slice(content, 0, got.size()));
                    EXPECT_EQ(got.size(), d == &stored ? 2500u : 2000u);
                }
                if (d == &stored) {
                    EXPECT_EQ(data.Content(), stored);
                }
                if (!fired) break;
            }
        }
    }
}

}  // namespace
