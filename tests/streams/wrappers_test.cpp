// File and memory wrappers: modes and read-only refusals, level and encryption rewrites for
// every engine, Clear, progress, CopyFrom, and a file rewrite that survives a failure at
// every step it takes (injected through the library's file layer, since root passes every
// permission check).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "streams/wrapper_test_util.h"

namespace {

namespace fs = std::filesystem;
using moxtest::Bytes;
using moxtest::MessageOf;
using moxtest::ReadAll;
using moxtest::WriteAll;
using mox::TFileOp;
using mox::TMOXCompressionLevel;
using mox::TMOXFileStream;
using mox::TMOXMemoryStream;

const char* const kWriteRO = "TMOXAdvCompressedStream.Write - file is in read only mode.";
const char* const kSetSizeRO = "TMOXAdvCompressedStream.SetSize - file is in read only mode.";
const char* const kLoadRO = "TMOXAdvCompressedStream.LoadFromStream - file is in read only mode.";

// The program's own header in the gap behind the container header.
const Bytes kGap = {'p', 'r', 'o', 'g', 'r', 'a', 'm', ' ', 'h', 'e', 'a', 'd',
                    'e', 'r', ' ', 'v', '1', 0, 1, 2, 3, 0xFE, 0xFF, '!'};

class WrapperTest : public moxtest::SmallBlocksTest {
protected:
    mox::UnicodeString Name() const { return moxtest::U(File("data.mox")); }
    mox::UnicodeString Bak() const { return moxtest::U(File("data.mox.bak")); }
    Bytes FileBytes() const { return moxtest::ReadFileBytes(File("data.mox")); }
    bool BakExists() const { return fs::exists(File("data.mox.bak")); }

    // A file holding a new container with data, optionally a filled gap.
    void MakeFile(const Bytes& data, TMOXCompressionLevel level, const mox::UnicodeString& password,
                  bool withGap = false) {
        TMOXFileStream f(Name(), mox::fmCreate, password, level, withGap ? int32_t(kGap.size()) : 0);
        if (withGap) WriteGap(f);
        WriteAll(f, data);
    }
    static void WriteGap(mox::TMOXAdvCompressedStream& s) {
        mox::TMOXBaseStream& raw = *s.CompressedDataStream();
        raw.Seek(128, mox::soBeginning);
        raw.WriteBuffer(kGap.data(), int32_t(kGap.size()));
    }
    static Bytes GapOf(const Bytes& stored) {
        return stored.size() < 128 + kGap.size() ? Bytes() : Bytes(stored.begin() + 128, stored.begin() + 128 + long(kGap.size()));
    }
    Bytes ContentOf(const mox::UnicodeString& password) const {
        TMOXFileStream f(Name(), mox::fmOpenRead | mox::fmShareDenyWrite, password, mox::zlibFastest, 0);
        return ReadAll(f);
    }
    size_t FilesInDir() const { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }

    const Bytes data = moxtest::SampleText(30000, 3);
};

// ---------------------------------------------------------------------------------------
// Modes

TEST_F(WrapperTest, ModeWordDecidesReadOnlyWhateverTheSharingBits) {
    MakeFile(data, mox::bzipNormal, u"pw");
    const Bytes stored = FileBytes();
    struct Case {
        uint16_t mode;
        bool readOnly;
    };
    const Case cases[] = {{0x0000, true},  {0x0010, true},  {0x0020, true},  {0x0030, true}, {0x0040, true},
                          {0x0002, false}, {0x0012, false}, {0x0022, false}, {0x0042, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << c.mode);
        {
            TMOXFileStream f(Name(), c.mode, u"pw", mox::zlibFastest, 0);
            EXPECT_EQ(f.CompressionLevel(), mox::bzipNormal);
            EXPECT_TRUE(f.Encrypted());
            EXPECT_EQ(ReadAll(f), data);
            f.Seek(7, mox::soBeginning);
            std::string message = MessageOf([&] { f.WriteBuffer("Z", 1); });
            if (c.readOnly) {
                EXPECT_EQ(message, kWriteRO);
            } else {
                EXPECT_EQ(message, "");
                f.Seek(7, mox::soBeginning);
                f.WriteBuffer(&data[7], 1);
            }
        }
        EXPECT_EQ(ContentOf(u"pw"), data);
    }
    (void)stored;
}

TEST_F(WrapperTest, ReadOnlyWrapperRefusesEveryChangeAndNeverRewrites) {
    MakeFile(data, mox::zlibNormal, u"pw", true);
    const Bytes stored = FileBytes();
    TMOXFileStream f(Name(), mox::fmOpenRead | mox::fmShareDenyWrite, u"pw", mox::zlibFastest, 0);
    mox::TMemoryStream other;
    WriteAll(other, Bytes(100, 'x'));
    struct Case {
        const char* name;
        std::function<void()> op;
        const char* message;  // nullptr: any error, or none
    };
    const Case cases[] = {
        {"SetSize", [&] { f.SetSize(10); }, kSetSizeRO},
        {"Write", [&] { f.WriteBuffer("abc", 3); }, kWriteRO},
        {"LoadFromStream", [&] { f.LoadFromStream(other); }, kLoadRO},
        {"CopyFrom", [&] { f.CopyFrom(other, 0); }, kWriteRO},
        {"SetCompressionLevel", [&] { f.SetCompressionLevel(mox::bzipMax); }, ""},
        {"SetEncrypted", [&] { f.SetEncrypted(false); }, ""},
        // No read-only test here: the file itself refuses the first change.
        {"LoadFromFile", [&] { f.LoadFromFile(moxtest::U(File("data.mox"))); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = MessageOf(c.op);
        if (c.message) EXPECT_EQ(message, c.message);
        EXPECT_EQ(FileBytes(), stored);
        EXPECT_FALSE(BakExists());
        EXPECT_EQ(f.CompressionLevel(), mox::zlibNormal);
        EXPECT_TRUE(f.Encrypted());
        EXPECT_EQ(ReadAll(f), data);
    }
}

TEST_F(WrapperTest, CreateModeWithSharingBitsEmptiesTheFileIntoPlainData) {
    MakeFile(data, mox::zlibNormal, u"");
    {
        TMOXFileStream f(Name(), 0xFF20, u"", mox::bzipMax, 0);
        EXPECT_EQ(f.CompressionLevel(), mox::moxNone);
        EXPECT_EQ(f.GetSize(), 0);
        EXPECT_FALSE(f.Encrypted());
        WriteAll(f, Bytes{'a', 'b', 'c'});
    }
    EXPECT_EQ(FileBytes(), (Bytes{'a', 'b', 'c'}));
}

TEST_F(WrapperTest, OpenFailuresLeaveNoObject) {
    EXPECT_THROW(TMOXFileStream(moxtest::U(File("missing")), mox::fmOpenRead, u"", mox::zlibNormal, 0),
                 mox::EFOpenError);
    EXPECT_THROW(TMOXFileStream(moxtest::U(File("missing")), mox::fmOpenReadWrite, u"", mox::zlibNormal, 0),
                 mox::EFOpenError);
    EXPECT_FALSE(fs::exists(File("missing")));
    MakeFile(data, mox::ppmNormal, u"right");
    EXPECT_EQ(MessageOf([&] { TMOXFileStream(Name(), mox::fmOpenRead, u"", mox::zlibNormal, 0); }),
              "TMOXStream.LoadHeaders - no password specified.");
    EXPECT_EQ(MessageOf([&] { TMOXFileStream(Name(), mox::fmOpenRead, u"wrong", mox::zlibNormal, 0); }),
              "TMOXStream.LoadHeaders - invalid password.");
}

// ---------------------------------------------------------------------------------------
// Rewrites on both wrappers

// One wrapper of either kind over a container holding data and the gap.
struct Subject {
    std::string kind;
    std::function<std::unique_ptr<mox::TMOXAdvCompressedStream>(TMOXCompressionLevel, const mox::UnicodeString&)> make;
    std::function<Bytes(mox::TMOXAdvCompressedStream&)> stored;  // the stored bytes now
};

class RewriteTest : public WrapperTest {
protected:
    std::vector<Subject> Subjects() {
        return {
            {"file",
             [this](TMOXCompressionLevel level, const mox::UnicodeString& pw) {
                 MakeFile(data, level, pw, level != mox::moxNone);
                 return std::unique_ptr<mox::TMOXAdvCompressedStream>(
                     new TMOXFileStream(Name(), mox::fmOpenReadWrite, pw, mox::zlibFastest, 0));
             },
             [this](mox::TMOXAdvCompressedStream&) { return FileBytes(); }},
            {"memory",
             [this](TMOXCompressionLevel level, const mox::UnicodeString& pw) {
                 auto m = std::make_unique<TMOXMemoryStream>(pw, level, level != mox::moxNone ? int32_t(kGap.size()) : 0);
                 if (level != mox::moxNone) WriteGap(*m);
                 WriteAll(*m, data);
                 return std::unique_ptr<mox::TMOXAdvCompressedStream>(std::move(m));
             },
             [](mox::TMOXAdvCompressedStream& s) {
                 mox::TMOXBaseStream& raw = *s.CompressedDataStream();
                 return ReadAll(raw);
             }},
        };
    }
};

TEST_F(RewriteTest, LevelChangeKeepsContentEncryptionAndCustomHeader) {
    for (const Subject& subject : Subjects()) {
        for (TMOXCompressionLevel from : moxtest::EngineLevels()) {
            for (const mox::UnicodeString pw : {u"", u"secret"}) {
                const auto to = TMOXCompressionLevel(from % 9 + 1);
                SCOPED_TRACE(subject.kind + " " + moxtest::LevelName(from) + " -> " + moxtest::LevelName(to) +
                             (pw.empty() ? "" : " with password"));
                auto s = subject.make(from, pw);
                s->Seek(1000, mox::soBeginning);
                s->SetCompressionLevel(to);
                EXPECT_EQ(s->CompressionLevel(), to);
                EXPECT_EQ(s->Encrypted(), !pw.empty());
                EXPECT_EQ(s->CustomHeaderSize(), int32_t(kGap.size()));
                EXPECT_EQ(s->Seek(0, mox::soCurrent), 0);
                EXPECT_EQ(ReadAll(*s), data);
                const Bytes stored = subject.stored(*s);
                ASSERT_GE(stored.size(), 128u);
                EXPECT_EQ(stored[20], to);
                EXPECT_EQ(stored[22] != 0, !pw.empty());
                EXPECT_EQ(GapOf(stored), kGap);
                if (pw.empty() && moxtest::HasOutsideDecoder(to)) EXPECT_EQ(moxtest::PlainRead(stored), data);
                // Still open for writing, at the new level.
                s->Seek(0, mox::soEnd);
                WriteAll(*s, Bytes{'e', 'n', 'd'});
                s.reset();
                EXPECT_FALSE(BakExists());
                if (subject.kind == "file") {
                    Bytes expect = data;
                    expect.insert(expect.end(), {'e', 'n', 'd'});
                    EXPECT_EQ(ContentOf(pw), expect);
                    EXPECT_EQ(FilesInDir(), 1u);
                }
            }
        }
    }
}

TEST_F(RewriteTest, LevelChangeToAndFromPlainData) {
    for (const Subject& subject : Subjects()) {
        for (const mox::UnicodeString pw : {u"", u"secret"}) {
            SCOPED_TRACE(subject.kind + (pw.empty() ? "" : " with password"));
            auto s = subject.make(mox::ppmNormal, pw);
            s->SetCompressionLevel(mox::moxNone);
            EXPECT_EQ(s->CompressionLevel(), mox::moxNone);
            EXPECT_FALSE(s->Encrypted());
            EXPECT_EQ(s->CustomHeaderSize(), 0);
            EXPECT_EQ(subject.stored(*s), data);  // plain data, nothing else
            EXPECT_EQ(ReadAll(*s), data);
            // Plain data given a level take the wrapper's password, as a new wrapper would.
            s->SetCompressionLevel(mox::bzipFastest);
            EXPECT_EQ(s->CompressionLevel(), mox::bzipFastest);
            EXPECT_EQ(s->Encrypted(), !pw.empty());
            EXPECT_EQ(s->CustomHeaderSize(), 0);
            EXPECT_EQ(ReadAll(*s), data);
            s.reset();
            if (subject.kind == "file") EXPECT_EQ(ContentOf(pw), data);
        }
    }
}

TEST_F(RewriteTest, EncryptionChangeForEveryEngine) {
    for (const Subject& subject : Subjects()) {
        for (TMOXCompressionLevel level : moxtest::EngineLevels()) {
            SCOPED_TRACE(subject.kind + " " + moxtest::LevelName(level));
            auto s = subject.make(level, u"secret");
            ASSERT_TRUE(s->Encrypted());
            s->SetEncrypted(false);
            EXPECT_FALSE(s->Encrypted());
            EXPECT_EQ(s->CompressionLevel(), level);
            EXPECT_EQ(s->CustomHeaderSize(), int32_t(kGap.size()));
            EXPECT_EQ(ReadAll(*s), data);
            Bytes stored = subject.stored(*s);
            EXPECT_EQ(stored[22], 0);
            EXPECT_EQ(GapOf(stored), kGap);
            if (moxtest::HasOutsideDecoder(level)) EXPECT_EQ(moxtest::PlainRead(stored), data);

            s->SetEncrypted(true);
            EXPECT_TRUE(s->Encrypted());
            EXPECT_EQ(ReadAll(*s), data);
            stored = subject.stored(*s);
            EXPECT_EQ(stored[22], 1);
            EXPECT_EQ(GapOf(stored), kGap);
            s.reset();
            EXPECT_FALSE(BakExists());
            if (subject.kind == "file") {
                EXPECT_EQ(ContentOf(u"secret"), data);
                EXPECT_EQ(MessageOf([&] { ContentOf(u""); }), "TMOXStream.LoadHeaders - no password specified.");
            }
        }
    }
}

TEST_F(RewriteTest, SettingsThatChangeNothingRewriteNothing) {
    for (const Subject& subject : Subjects()) {
        struct Case {
            const char* name;
            TMOXCompressionLevel level;
            const char16_t* password;
            std::function<void(mox::TMOXAdvCompressedStream&)> op;
        };
        const Case cases[] = {
            {"same level", mox::zlibMax, u"", [](auto& s) { s.SetCompressionLevel(mox::zlibMax); }},
            {"already unencrypted", mox::zlibMax, u"", [](auto& s) { s.SetEncrypted(false); }},
            {"encryption without a password", mox::zlibMax, u"", [](auto& s) { s.SetEncrypted(true); }},
            {"already encrypted", mox::bzipMax, u"pw", [](auto& s) { s.SetEncrypted(true); }},
            {"encryption of plain data", mox::moxNone, u"pw", [](auto& s) { s.SetEncrypted(true); }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(subject.kind + ": " + c.name);
            auto s = subject.make(c.level, c.password);
            const Bytes before = subject.stored(*s);
            const bool encrypted = s->Encrypted();
            c.op(*s);
            EXPECT_EQ(subject.stored(*s), before);
            EXPECT_EQ(s->Encrypted(), encrypted);
            EXPECT_EQ(s->CompressionLevel(), c.level);
            EXPECT_EQ(ReadAll(*s), data);
        }
    }
}

TEST_F(RewriteTest, AFailedMemoryRewriteLeavesTheWrapperAsItWas) {
    TMOXMemoryStream m(u"pw", mox::zlibNormal, int32_t(kGap.size()));
    WriteGap(m);
    WriteAll(m, data);
    const Bytes before = ReadAll(*m.CompressedDataStream());
    int reports = 0;
    m.SetOnProgress([&](mox::TObject*, double) {
        if (++reports == 3) throw std::runtime_error("cancelled");
    });
    EXPECT_EQ(MessageOf([&] { m.SetCompressionLevel(mox::bzipNormal); }), "cancelled");
    reports = 0;
    EXPECT_EQ(MessageOf([&] { m.SetEncrypted(false); }), "cancelled");
    m.SetOnProgress(nullptr);
    EXPECT_EQ(m.CompressionLevel(), mox::zlibNormal);
    EXPECT_TRUE(m.Encrypted());
    EXPECT_EQ(ReadAll(*m.CompressedDataStream()), before);
    EXPECT_EQ(ReadAll(m), data);
}

TEST_F(WrapperTest, ARewriteNeverReopensWithTheCreateMode) {
    for (uint16_t mode : {uint16_t(0xFF00), uint16_t(0xFF20)}) {
        SCOPED_TRACE(mode);
        {
            TMOXFileStream f(Name(), mode, u"", mox::zlibNormal, 0);
            WriteAll(f, data);
            f.SetCompressionLevel(mox::ppmMax);
            EXPECT_EQ(ReadAll(f), data);
            f.SetCompressionLevel(mox::zlibFastest);
            EXPECT_EQ(ReadAll(f), data);
            f.Seek(0, mox::soEnd);
            WriteAll(f, Bytes{'!'});
        }
        Bytes expect = data;
        expect.push_back('!');
        EXPECT_EQ(ContentOf(u""), expect);
    }
}

TEST_F(WrapperTest, ContentThatLooksLikeAContainerIsNotKeptAsPlainData) {
    // A container file stored inside a container: as plain data it would be opened as the
    // inner container from then on.
    mox::TMemoryStream source, inner;
    WriteAll(source, data);
    ASSERT_TRUE(mox::MOXCompressStream(&source, &inner, u"", mox::zlibFastest));
    const Bytes nested = ReadAll(inner);
    {
        TMOXFileStream f(Name(), mox::fmCreate, u"", mox::bzipFastest, 0);
        WriteAll(f, nested);
        const Bytes stored = FileBytes();
        EXPECT_NE(MessageOf([&] { f.SetCompressionLevel(mox::moxNone); }).find("cannot be kept as plain data"),
                  std::string::npos);
        EXPECT_EQ(FileBytes(), stored);
        EXPECT_EQ(f.CompressionLevel(), mox::bzipFastest);
        f.SetCompressionLevel(mox::ppmNormal);  // any other level is fine
        EXPECT_EQ(ReadAll(f), nested);
    }
    EXPECT_EQ(ContentOf(u""), nested);
}

TEST_F(WrapperTest, PasswordChangeReachesTheRewriteNotTheOpenContainer) {
    MakeFile(data, mox::zlibNormal, u"old", true);
    const Bytes stored = FileBytes();
    TMOXFileStream f(Name(), mox::fmOpenReadWrite, u"old", mox::zlibFastest, 0);
    f.SetPassword(u"new");
    EXPECT_EQ(ReadAll(f), data);  // the inner container keeps the password it was opened with
    EXPECT_EQ(MessageOf([&] { f.SetCompressionLevel(mox::bzipFastest); }), "TMOXStream.LoadHeaders - invalid password.");
    EXPECT_EQ(MessageOf([&] { f.SetEncrypted(false); }), "TMOXStream.LoadHeaders - invalid password.");
    EXPECT_EQ(FileBytes(), stored);
    EXPECT_FALSE(BakExists());
    EXPECT_EQ(f.CompressionLevel(), mox::zlibNormal);
    EXPECT_EQ(ReadAll(f), data);
    f.SetPassword(u"old");
    f.SetCompressionLevel(mox::bzipFastest);
    EXPECT_EQ(ReadAll(f), data);
    EXPECT_TRUE(f.Encrypted());

    // A memory wrapper reads the old content through its open container: the rewrite moves
    // the content under the new password.
    TMOXMemoryStream m(u"old", mox::zlibNormal, 0);
    WriteAll(m, data);
    m.SetPassword(u"new");
    EXPECT_EQ(ReadAll(m), data);
    m.SetCompressionLevel(mox::ppmMax);
    EXPECT_EQ(ReadAll(m), data);
    EXPECT_TRUE(m.Encrypted());
    mox::TMemoryStream packed, plain;
    WriteAll(packed, ReadAll(*m.CompressedDataStream()));
    packed.SetPosition(0);
    EXPECT_EQ(MessageOf([&] { mox::MOXDecompressStream(&packed, &plain, u"old", false); }),
              "TMOXStream.LoadHeaders - invalid password.");
    packed.SetPosition(0);
    ASSERT_TRUE(mox::MOXDecompressStream(&packed, &plain, u"new", false));
    EXPECT_EQ(ReadAll(plain), data);
}

// ---------------------------------------------------------------------------------------
// Clear, progress, CopyFrom

TEST_F(WrapperTest, ClearEmptiesAndTheNextWriteStartsAgain) {
    for (const mox::UnicodeString pw : {u"", u"pw"}) {
        TMOXMemoryStream m(pw, mox::ppmFastest, 0);
        WriteAll(m, data);
        m.Clear();
        EXPECT_EQ(m.GetSize(), 0);
        EXPECT_EQ(m.Seek(0, mox::soCurrent), 0);
        WriteAll(m, Bytes{'n', 'e', 'w'});
        EXPECT_EQ(ReadAll(m), (Bytes{'n', 'e', 'w'}));
        EXPECT_EQ(m.CompressionLevel(), mox::ppmFastest);
        EXPECT_EQ(m.Encrypted(), !pw.empty());
    }
}

TEST_F(WrapperTest, ProgressArrivesFromTheInnerContainer) {
    mox::TMemoryStream source;
    WriteAll(source, data);
    const fs::path saved = File("saved.bin");
    for (int kind = 0; kind < 2; ++kind) {
        std::unique_ptr<mox::TMOXAdvCompressedStream> s;
        if (kind == 0)
            s = std::make_unique<TMOXMemoryStream>(u"", mox::zlibNormal, 0);
        else
            s = std::make_unique<TMOXFileStream>(Name(), mox::fmCreate, u"", mox::zlibNormal, 0);
        struct Report {
            mox::TObject* sender;
            bool container;
            double percent;
        };
        std::vector<Report> seen;
        s->SetOnProgress([&](mox::TObject* sender, double p) {
            seen.push_back({sender, dynamic_cast<mox::TMOXStream*>(sender) != nullptr, p});
        });
        Bytes buffer(data.size());
        mox::TMemoryStream sink;
        const std::pair<const char*, std::function<void()>> ops[] = {
            {"Write", [&] { WriteAll(*s, data); }},
            {"Read", [&] { s->Seek(0, mox::soBeginning); s->ReadBuffer(buffer.data(), int32_t(buffer.size())); }},
            {"SaveToStream", [&] { s->SaveToStream(sink); }},
            {"LoadFromStream", [&] { s->LoadFromStream(source); }},
            {"SaveToFile", [&] { s->SaveToFile(moxtest::U(saved)); }},
            {"LoadFromFile", [&] { s->LoadFromFile(moxtest::U(saved)); }},
            {"SetCompressionLevel", [&] { s->SetCompressionLevel(mox::bzipFastest); }},
        };
        for (const auto& [name, op] : ops) {
            SCOPED_TRACE(std::string(kind ? "file " : "memory ") + name);
            seen.clear();
            op();
            ASSERT_FALSE(seen.empty());
            for (const Report& r : seen) {
                EXPECT_NE(r.sender, s.get());
                EXPECT_TRUE(r.container);
            }
            EXPECT_EQ(seen.front().percent, 0);
            EXPECT_EQ(seen.back().percent, 100);
        }
        EXPECT_EQ(buffer, data);
        EXPECT_EQ(ReadAll(*s), data);
    }
}

TEST_F(WrapperTest, CopyFromCopiesInPiecesAndReportsAsTheWrapper) {
    const Bytes big = moxtest::SampleText(3000000, 9);
    mox::TMemoryStream source;
    WriteAll(source, big);
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind ? "file" : "memory");
        std::unique_ptr<mox::TMOXAdvCompressedStream> s;
        if (kind == 0)
            s = std::make_unique<TMOXMemoryStream>(u"pw", mox::zlibFastest, 0);
        else
            s = std::make_unique<TMOXFileStream>(Name(), mox::fmCreate, u"pw", mox::zlibFastest, 0);
        std::vector<double> own;
        s->SetOnProgress([&](mox::TObject* sender, double p) {
            if (sender == s.get()) own.push_back(p);
        });
        EXPECT_EQ(s->CopyFrom(source, 0), 3000000);
        ASSERT_EQ(own.size(), 4u);
        EXPECT_NEAR(own[0], 0, 1e-9);
        EXPECT_NEAR(own[1], 34.9525333333, 1e-7);
        EXPECT_NEAR(own[2], 69.9050666667, 1e-7);
        EXPECT_NEAR(own[3], 100, 1e-9);
        s->SetOnProgress(nullptr);
        EXPECT_EQ(ReadAll(*s), big);
    }
}

// ---------------------------------------------------------------------------------------
// File rewrite under failure

class RewriteFaultTest : public WrapperTest {
protected:
    // The three rewrites, each from a fresh file holding data encrypted at zlibNormal.
    struct Rewrite {
        const char* name;
        std::function<void(TMOXFileStream&)> run;
        TMOXCompressionLevel level;  // afterwards
        bool encrypted;              // afterwards
    };
    static std::vector<Rewrite> Rewrites() {
        return {{"level", [](TMOXFileStream& f) { f.SetCompressionLevel(mox::bzipFastest); }, mox::bzipFastest, true},
                {"decrypt", [](TMOXFileStream& f) { f.SetEncrypted(false); }, mox::zlibNormal, false},
                {"plain", [](TMOXFileStream& f) { f.SetCompressionLevel(mox::moxNone); }, mox::moxNone, false}};
    }
    std::unique_ptr<TMOXFileStream> Fresh() {
        MakeFile(data, mox::zlibNormal, u"pw", true);
        original = FileBytes();
        return std::make_unique<TMOXFileStream>(Name(), mox::fmOpenReadWrite, u"pw", mox::zlibFastest, 0);
    }
    // The original file is back under its name, byte for byte, and nothing else is left.
    void ExpectOriginalBack(TMOXFileStream& f) {
        EXPECT_EQ(FileBytes(), original);
        EXPECT_EQ(FilesInDir(), 1u);
        EXPECT_EQ(f.CompressionLevel(), mox::zlibNormal);
        EXPECT_TRUE(f.Encrypted());
        EXPECT_EQ(f.CustomHeaderSize(), int32_t(kGap.size()));
        EXPECT_EQ(ReadAll(f), data);
        f.Seek(3, mox::soBeginning);  // and still writable
        f.WriteBuffer(&data[3], 1);
    }
    Bytes original;
};

TEST_F(RewriteFaultTest, AFailureAtAnyFileCallPutsTheOriginalBack) {
    const std::pair<TFileOp, const char*> ops[] = {
        {TFileOp::CheckDir, "check"}, {TFileOp::Rename, "rename"}, {TFileOp::Open, "open"},
        {TFileOp::Create, "create"},  {TFileOp::Write, "write"},   {TFileOp::SyncFile, "flush"},
        {TFileOp::SyncDir, "flush directory"}};
    for (const Rewrite& rewrite : Rewrites()) {
        for (const auto& [op, opName] : ops) {
            // A clean run tells how many such calls the rewrite makes.
            int64_t total = 0;
            {
                auto f = Fresh();
                moxtest::HookGuard g([&, op = op](TFileOp o, const std::string&) { return o == op ? (++total, 0) : 0; });
                rewrite.run(*f);
            }
            ASSERT_GT(total, 0) << opName;
            for (int64_t n = 1; n <= total; ++n) {
                SCOPED_TRACE(std::string(rewrite.name) + ": " + opName + " call " + std::to_string(n) + " of " +
                             std::to_string(total));
                auto f = Fresh();
                int64_t calls = 0;
                std::string message;
                {
                    moxtest::HookGuard g([&, op = op](TFileOp o, const std::string&) {
                        return o == op && ++calls == n ? ENOSPC : 0;
                    });
                    message = MessageOf([&] { rewrite.run(*f); });
                }
                EXPECT_NE(message, "");
                ExpectOriginalBack(*f);
                f.reset();
                EXPECT_EQ(FileBytes(), original);
            }
        }
    }
}

TEST_F(RewriteFaultTest, AFailedFinalDeleteKeepsTheRewriteAndSaysSo) {
    auto f = Fresh();
    std::string message;
    {
        moxtest::HookGuard g([](TFileOp o, const std::string&) { return o == TFileOp::Delete ? EIO : 0; });
        message = MessageOf([&] { f->SetCompressionLevel(mox::ppmNormal); });
    }
    EXPECT_NE(message.find("data.mox.bak"), std::string::npos) << message;
    EXPECT_EQ(f->CompressionLevel(), mox::ppmNormal);
    EXPECT_EQ(ReadAll(*f), data);
    EXPECT_EQ(moxtest::ReadFileBytes(File("data.mox.bak")), original);
    // The next rewrite refuses while the backup is there.
    EXPECT_NE(MessageOf([&] { f->SetCompressionLevel(mox::zlibMax); }).find("already exists"), std::string::npos);
    f.reset();
    EXPECT_EQ(ContentOf(u"pw"), data);
}

TEST_F(RewriteFaultTest, AnExistingBackupIsNeverReplaced) {
    const Bytes unrelated = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
    for (const Rewrite& rewrite : Rewrites()) {
        SCOPED_TRACE(rewrite.name);
        auto f = Fresh();
        moxtest::WriteFileBytes(File("data.mox.bak"), unrelated);
        EXPECT_NE(MessageOf([&] { rewrite.run(*f); }).find("already exists"), std::string::npos);
        EXPECT_EQ(moxtest::ReadFileBytes(File("data.mox.bak")), unrelated);
        fs::remove(File("data.mox.bak"));
        ExpectOriginalBack(*f);

        // A backup that appears after the checks: the rename refuses it.
        std::string message;
        {
            moxtest::HookGuard g([&](TFileOp o, const std::string&) {
                if (o == TFileOp::CheckDir) moxtest::WriteFileBytes(File("data.mox.bak"), unrelated);
                return 0;
            });
            message = MessageOf([&] { rewrite.run(*f); });
        }
        EXPECT_NE(message.find("cannot rename"), std::string::npos) << message;
        EXPECT_EQ(moxtest::ReadFileBytes(File("data.mox.bak")), unrelated);
        fs::remove(File("data.mox.bak"));
        ExpectOriginalBack(*f);
    }
}

TEST_F(RewriteFaultTest, ADirectoryThatRefusesNewFiles) {
    auto f = Fresh();
    for (TFileOp refused : {TFileOp::CheckDir, TFileOp::Create}) {
        std::string message;
        {
            moxtest::HookGuard g([&](TFileOp o, const std::string&) { return o == refused ? EACCES : 0; });
            message = MessageOf([&] { f->SetCompressionLevel(mox::bzipMax); });
        }
        EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
        ExpectOriginalBack(*f);
    }
}

TEST_F(RewriteFaultTest, AFullDiskPutsTheOriginalBack) {
    auto f = Fresh();
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;  // far below the new file, above nothing the restore needs
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message = MessageOf([&] { f->SetCompressionLevel(mox::moxNone); });
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_NE(message, "");
    ExpectOriginalBack(*f);
}

TEST_F(RewriteFaultTest, WhenEvenTheRestoreFailsTheWrapperClosesAndTheBackupStays) {
    struct Case {
        const char* name;
        TFileOp first;      // fails the rewrite
        TFileOp second;     // fails the way back
        bool nameHoldsOriginal;
    };
    const Case cases[] = {
        {"create, then the rename back", TFileOp::Create, TFileOp::Rename, false},
        {"write, then the rename back", TFileOp::Write, TFileOp::Rename, false},
        {"write, then the reopen", TFileOp::Write, TFileOp::Open, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = Fresh();
        bool failed = false;
        std::string message;
        {
            moxtest::HookGuard g([&](TFileOp o, const std::string&) {
                if (o == c.first && !failed) {
                    failed = true;
                    return ENOSPC;
                }
                // Every later call of the second kind fails: the way back is blocked.
                return failed && o == c.second ? EIO : 0;
            });
            message = MessageOf([&] { f->SetCompressionLevel(mox::bzipFastest); });
        }
        EXPECT_NE(message, "");
        // Closed: every operation raises and names where the content is.
        std::string closed = MessageOf([&] { ReadAll(*f); });
        EXPECT_NE(closed.find("closed"), std::string::npos) << closed;
        EXPECT_NE(MessageOf([&] { f->WriteBuffer("x", 1); }), "");
        EXPECT_NE(MessageOf([&] { f->SetCompressionLevel(mox::zlibMax); }), "");
        EXPECT_NE(MessageOf([&] { (void)f->Encrypted(); }), "");
        f.reset();  // safe
        if (c.nameHoldsOriginal) {
            EXPECT_EQ(FileBytes(), original);
            EXPECT_FALSE(BakExists());
        } else {
            EXPECT_NE(closed.find("data.mox.bak"), std::string::npos) << closed;
            EXPECT_EQ(moxtest::ReadFileBytes(File("data.mox.bak")), original);
            // Nothing under the name that an open would take for the content.
            EXPECT_FALSE(fs::exists(File("data.mox")));
            fs::rename(File("data.mox.bak"), File("data.mox"));
        }
        EXPECT_EQ(ContentOf(u"pw"), data);
    }
}

}  // namespace
