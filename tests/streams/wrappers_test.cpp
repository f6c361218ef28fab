// File and memory wrappers: modes and read-only refusals, level and encryption rewrites for
// every engine, Clear, progress, CopyFrom, and a file rewrite that survives a failure at
// every step it takes (injected through the library's file layer, since root passes every
// permission check).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rtl/bounded_child_test_util.h"
#include "streams/fault_stream.h"
#include "streams/plain_model.h"
#include "streams/recipes.h"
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
const char* const kLoadFileRO = "TMOXAdvCompressedStream.LoadFromFile - file is in read only mode.";

// The program's own header in the gap behind the container header.
const Bytes kGap = {'p', 'r', 'o', 'g', 'r', 'a', 'm', ' ', 'h', 'e', 'a', 'd',
                    'e', 'r', ' ', 'v', '1', 0, 1, 2, 3, 0xFE, 0xFF, '!'};

class WrapperTest : public moxtest::SmallBlocksTest {
protected:
    mox::UnicodeString Name() const { return moxtest::U(File("data.mox")); }
    Bytes FileBytes() const { return moxtest::ReadFileBytes(File("data.mox")); }
    // A file that a rewrite left beside the name.
    bool LeftOver() const {
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".data.mox.", 0) == 0 || name == "data.mox.bak") return true;
        }
        return false;
    }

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
        {"LoadFromFile", [&] { f.LoadFromFile(moxtest::U(File("data.mox"))); }, kLoadFileRO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = MessageOf(c.op);
        if (c.message) EXPECT_EQ(message, c.message);
        EXPECT_EQ(FileBytes(), stored);
        EXPECT_FALSE(LeftOver());
        EXPECT_EQ(f.CompressionLevel(), mox::zlibNormal);
        EXPECT_TRUE(f.Encrypted());
        EXPECT_EQ(ReadAll(f), data);
    }
}

// A create mode with sharing bits creates a new container as fmCreate does (level, password
// and gap of the call, over an emptied older file), and its sharing bits take their lock,
// which a rewrite keeps on the new file without emptying anything again.
TEST_F(WrapperTest, ACreateModeWithSharingBitsCreatesAContainerAndTakesItsLock) {
    struct Case {
        uint16_t mode;
        bool readersAdmitted, writersAdmitted;  // other openers that deny nothing
    };
    const Case cases[] = {{0xFF00, false, false}, {0xFF10, false, false}, {0xFF20, true, false},
                          {0xFF30, false, false}, {0xFF40, true, true}};
    auto admitted = [&](uint16_t probe) {
        const std::string message = MessageOf([&] { mox::TFileStream(Name(), probe); });
        EXPECT_TRUE(message.empty() || message.find("The file is in use by another opener.") != std::string::npos) << message;
        return message.empty();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << c.mode);
        moxtest::WriteFileBytes(File("data.mox"), data);
        {
            TMOXFileStream f(Name(), c.mode, u"pw", mox::bzipMax, int32_t(kGap.size()));
            EXPECT_EQ(f.CompressionLevel(), mox::bzipMax);
            EXPECT_TRUE(f.Encrypted());
            EXPECT_EQ(f.CustomHeaderSize(), int32_t(kGap.size()));
            EXPECT_EQ(f.GetSize(), 0);
            WriteAll(f, data);
            EXPECT_EQ(admitted(mox::fmOpenRead | mox::fmShareDenyNone), c.readersAdmitted);
            EXPECT_EQ(admitted(mox::fmOpenReadWrite | mox::fmShareDenyNone), c.writersAdmitted);
            f.SetCompressionLevel(mox::zlibFastest);
            EXPECT_EQ(ReadAll(f), data);
            EXPECT_TRUE(f.Encrypted());
            EXPECT_EQ(admitted(mox::fmOpenRead | mox::fmShareDenyNone), c.readersAdmitted);
            EXPECT_EQ(admitted(mox::fmOpenReadWrite | mox::fmShareDenyNone), c.writersAdmitted);
            f.Seek(0, mox::soEnd);
            WriteAll(f, Bytes{'!'});
        }
        Bytes expect = data;
        expect.push_back('!');
        const Bytes stored = FileBytes();
        ASSERT_GE(stored.size(), 128u);
        EXPECT_EQ(stored[20], mox::zlibFastest);
        EXPECT_TRUE(moxtest::ModelReads(stored, u"pw", expect));
        TMOXFileStream again(Name(), mox::fmOpenRead, u"pw", mox::zlibNormal, 0);
        EXPECT_EQ(again.CustomHeaderSize(), int32_t(kGap.size()));
        EXPECT_EQ(ReadAll(again), expect);
    }
}

// A reader opened with fmShareDenyNone beside a writer reads the container as it was at its
// open, as TMOXFileStream says: its old size, the untouched blocks as they were, a LoadBlock
// error where the writer rewrote the last block (an append to a block that was not full),
// the new content once opened again. A reader that denies writing keeps writers out, and a
// writer keeps it out.
TEST_F(WrapperTest, AReaderBesideAWriterReadsTheContainerAsItWasAtItsOpen) {
    moxtest::BlockSizeGuard guard;
    mox::BlockSizeForNormal = 4096;
    const Bytes old = moxtest::SampleText(4 * 4096 + 1000, 21), more = moxtest::SampleText(5000, 22);
    MakeFile(old, mox::zlibNormal, u"pw");
    auto open = [&](uint16_t mode) { return std::make_unique<TMOXFileStream>(Name(), mode, u"pw", mox::zlibFastest, 0); };
    auto refused = [&](uint16_t mode) {
        return MessageOf([&] { open(mode); }).find("The file is in use by another opener.") != std::string::npos;
    };
    {
        const auto writer = open(mox::fmOpenReadWrite | mox::fmShareDenyNone);
        const auto reader = open(mox::fmOpenRead | mox::fmShareDenyNone);
        writer->Seek(0, mox::soEnd);
        WriteAll(*writer, more);
        EXPECT_EQ(reader->GetSize(), int64_t(old.size()));
        Bytes front(4 * 4096), last(1000);
        reader->ReadBuffer(front.data(), int32_t(front.size()));
        EXPECT_TRUE(std::equal(front.begin(), front.end(), old.begin()));
        EXPECT_EQ(MessageOf([&] { reader->ReadBuffer(last.data(), int32_t(last.size())); }).rfind("TMOXStream.LoadBlock - decompression", 0), 0u);
        Bytes now = old;
        now.insert(now.end(), more.begin(), more.end());
        EXPECT_EQ(ReadAll(*open(mox::fmOpenRead | mox::fmShareDenyNone)), now);
    }
    {
        const auto reader = open(mox::fmOpenRead | mox::fmShareDenyWrite);
        EXPECT_TRUE(refused(mox::fmOpenReadWrite | mox::fmShareDenyNone));
        EXPECT_FALSE(refused(mox::fmOpenRead | mox::fmShareDenyNone));
    }
    const auto writer = open(mox::fmOpenReadWrite | mox::fmShareDenyNone);
    EXPECT_TRUE(refused(mox::fmOpenRead | mox::fmShareDenyWrite));
}

// Flushing a wrapper's file as TMOXFileStream shows: a descriptor of the program's own, opened
// by the name read-only whatever the wrapper's sharing, flushed and closed, leaves the
// wrapper its locks (they belong to its open file, not to the process: an exclusive opener is
// still refused); a TFileStream opened for it is refused where the sharing denies reading.
TEST_F(WrapperTest, FlushingTheFileByItsNameLeavesTheWrapperItsLocks) {
    MakeFile(data, mox::zlibNormal, u"");
    const struct {
        uint16_t sharing;
        bool streamAdmitted;  // fmOpenRead | fmShareDenyNone
    } cases[] = {{mox::fmShareCompat, false},
                 {mox::fmShareExclusive, false},
                 {mox::fmShareDenyRead, false},
                 {mox::fmShareDenyWrite, true},
                 {mox::fmShareDenyNone, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "sharing " << std::hex << c.sharing);
        TMOXFileStream f(Name(), mox::fmOpenReadWrite | c.sharing, u"", mox::zlibFastest, 0);
        f.Seek(0, mox::soEnd);
        WriteAll(f, Bytes{'!'});
        const int fd = open(File("data.mox").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fsync(fd), 0);
        EXPECT_EQ(close(fd), 0);
        EXPECT_NE(MessageOf([&] { mox::TFileStream(Name(), mox::fmOpenRead | mox::fmShareExclusive); })
                      .find("The file is in use by another opener."),
                  std::string::npos);
        EXPECT_EQ(MessageOf([&] { mox::TFileStream(Name(), mox::fmOpenRead | mox::fmShareDenyNone); }).empty(),
                  c.streamAdmitted);
    }
}

// A replacement puts a new file under the name: over a device node it would leave a plain
// file where the device was (as root in /dev, the device itself). Every replacement refuses
// such a file before anything changes; opening it and writing in place stay as they are. A
// pipe cannot be opened as a wrapper at all (it cannot seek), and is not waited on.
TEST_F(WrapperTest, ReplacementsRefuseAFileThatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo(File("pipe").c_str(), 0600), 0);
    EXPECT_NE(MessageOf([&] { TMOXFileStream(moxtest::U(File("pipe")), mox::fmOpenReadWrite, u"", mox::zlibNormal, 0); }), "");
    EXPECT_TRUE(fs::is_fifo(File("pipe")));
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
    const fs::path node = File("node");
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);  // a null device of our own
    moxtest::WriteFileBytes(File("fresh.dat"), data);
    mox::TMemoryStream source;
    WriteAll(source, data);
    const std::pair<const char*, std::function<void(TMOXFileStream&)>> ops[] = {
        {"SetCompressionLevel", [](TMOXFileStream& f) { f.SetCompressionLevel(mox::zlibNormal); }},
        {"LoadFromStream", [&](TMOXFileStream& f) { f.LoadFromStream(source); }},
        {"LoadFromFile", [&](TMOXFileStream& f) { f.LoadFromFile(moxtest::U(File("fresh.dat"))); }},
        {"CopyFrom", [&](TMOXFileStream& f) { f.CopyFrom(source, 0); }},
    };
    TMOXFileStream f(moxtest::U(node), mox::fmOpenReadWrite, u"", mox::zlibNormal, 0);
    for (const auto& [what, run] : ops) {
        SCOPED_TRACE(what);
        EXPECT_EQ(MessageOf([&] { run(f); }), std::string("TMOXFileStream.") + what + " - the file \"" + node.string() +
                                                  "\" is not a regular file; its content cannot be replaced.");
        struct stat st {};
        ASSERT_EQ(::lstat(node.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
        EXPECT_EQ(FilesInDir(), 3u) << "nothing left beside it";
        EXPECT_EQ(f.CompressionLevel(), mox::moxNone);
    }
    EXPECT_EQ(f.Write("abc", 3), 3);
}

// A pipe is refused by the open itself, at once and naming it, in every mode and through
// every way the wrappers and base classes open a file by name; the pipe stays a pipe.
// Each call runs in a child bounded by an alarm, so that waiting for the pipe's other end
// fails the test.
TEST_F(WrapperTest, APipeIsRefusedAtOnceByEveryOpenNamingIt) {
    const fs::path pipe = File("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    MakeFile(data, mox::zlibFastest, u"");
    const std::string quoted = "\"" + pipe.string() + "\"";
    const std::string reason = ". The file is a pipe or a socket; a stream must be able to seek in its file.";
    const std::string cannotOpen = "EFOpenError " + std::to_string(ESPIPE) + " Cannot open file " + quoted + reason;
    const std::string cannotCreate = "EFCreateError " + std::to_string(ESPIPE) + " Cannot create file " + quoted + reason;
    auto wrap = [&](uint16_t mode) {
        return [&, mode] { TMOXFileStream(moxtest::U(pipe), mode, u"", mox::zlibNormal, 0); };
    };
    auto onMemory = [](std::function<void(mox::TMOXBaseStream&)> run, bool container) {
        return [=] {
            mox::TMemoryStream inner;
            if (container) {
                mox::TMOXStream s(&inner, true, u"", mox::zlibFastest, 0);
                WriteAll(s, Bytes{'a', 'b', 'c'});
                run(s);
            } else {
                mox::TMOXBaseStream s(&inner);
                WriteAll(s, Bytes{'a', 'b', 'c'});
                run(s);
            }
        };
    };
    auto onWrapper = [&](std::function<void(mox::TMOXAdvCompressedStream&)> run, bool file) {
        return [&, run, file] {
            if (file) {
                TMOXFileStream f(Name(), mox::fmOpenReadWrite, u"", mox::zlibFastest, 0);
                run(f);
            } else {
                TMOXMemoryStream m(u"", mox::zlibFastest, 0);
                WriteAll(m, Bytes{'a', 'b', 'c'});
                run(m);
            }
        };
    };
    auto save = [&](auto& s) { s.SaveToFile(moxtest::U(pipe)); };
    auto load = [&](auto& s) { s.LoadFromFile(moxtest::U(pipe)); };
    const struct {
        std::string what;
        std::function<void()> run;
        std::string expected;
    } cases[] = {
        {"fmOpenRead", wrap(mox::fmOpenRead), cannotOpen},
        {"fmOpenRead | fmShareDenyNone", wrap(mox::fmOpenRead | mox::fmShareDenyNone), cannotOpen},
        {"fmOpenReadWrite | fmShareDenyWrite", wrap(mox::fmOpenReadWrite | mox::fmShareDenyWrite), cannotOpen},
        {"fmOpenReadWrite | fmShareExclusive", wrap(mox::fmOpenReadWrite | mox::fmShareExclusive), cannotOpen},
        {"fmCreate", wrap(mox::fmCreate), cannotCreate},
        {"fmCreate | fmShareDenyNone", wrap(mox::fmCreate | mox::fmShareDenyNone), cannotCreate},
        // Refused before any open, as for every file.
        {"fmOpenWrite | fmShareDenyNone", wrap(mox::fmOpenWrite | mox::fmShareDenyNone),
         "EFOpenError 0 Cannot open file " + quoted + " for writing only: a compressed stream must read its container."},
        {"TMOXBaseStream.SaveToFile", onMemory(save, false), cannotCreate},
        {"TMOXBaseStream.LoadFromFile", onMemory(load, false), cannotOpen},
        {"TMOXStream.SaveToFile", onMemory(save, true), cannotCreate},
        {"TMOXStream.LoadFromFile", onMemory(load, true), cannotOpen},
        {"TMOXMemoryStream.SaveToFile", onWrapper(save, false), cannotCreate},
        {"TMOXMemoryStream.LoadFromFile", onWrapper(load, false), cannotOpen},
        {"TMOXFileStream.SaveToFile", onWrapper(save, true), cannotCreate},
        {"TMOXFileStream.LoadFromFile", onWrapper(load, true), cannotOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rtltest::InBoundedChild([&] { return rtltest::RaisedBy(c.run); }), c.expected);
        EXPECT_TRUE(fs::is_fifo(pipe));
    }
    EXPECT_EQ(ContentOf(u""), data) << "the wrapper's own file is untouched";
    EXPECT_EQ(FilesInDir(), 2u) << "nothing left beside them";
}

TEST_F(WrapperTest, OpenFailuresLeaveNoObject) {
    EXPECT_THROW(TMOXFileStream(moxtest::U(File("missing")), mox::fmOpenRead, u"", mox::zlibNormal, 0),
                 mox::EFOpenError);
    EXPECT_THROW(TMOXFileStream(moxtest::U(File("missing")), mox::fmOpenReadWrite, u"", mox::zlibNormal, 0),
                 mox::EFOpenError);
    EXPECT_FALSE(fs::exists(File("missing")));
    // A directory says it is one, read-only too.
    fs::create_directory(File("folder"));
    for (uint16_t mode : {uint16_t(mox::fmOpenRead), uint16_t(mox::fmOpenRead | mox::fmShareDenyNone), uint16_t(mox::fmOpenReadWrite)})
        EXPECT_EQ(MessageOf([&] { TMOXFileStream(moxtest::U(File("folder")), mode, u"", mox::zlibNormal, 0); }),
                  "Cannot open file \"" + File("folder").string() + "\". " + std::strerror(EISDIR));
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
                EXPECT_TRUE(moxtest::ModelReads(stored, pw, data));
                // Still open for writing, at the new level.
                s->Seek(0, mox::soEnd);
                WriteAll(*s, Bytes{'e', 'n', 'd'});
                s.reset();
                EXPECT_FALSE(LeftOver());
                if (subject.kind == "file") {
                    Bytes expect = data;
                    expect.insert(expect.end(), {'e', 'n', 'd'});
                    EXPECT_EQ(ContentOf(pw), expect);
                    EXPECT_TRUE(moxtest::ModelReads(FileBytes(), pw, expect));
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
            // Plain data given a level: a memory container is encrypted when the wrapper has a
            // password; a file keeps the old content's encryption, and plain data had none.
            s->SetCompressionLevel(mox::bzipFastest);
            EXPECT_EQ(s->CompressionLevel(), mox::bzipFastest);
            EXPECT_EQ(s->Encrypted(), subject.kind == "memory" && !pw.empty());
            EXPECT_EQ(s->CustomHeaderSize(), 0);
            EXPECT_EQ(ReadAll(*s), data);
            EXPECT_TRUE(moxtest::ModelReads(subject.stored(*s), pw, data));
            s.reset();
            if (subject.kind == "file") EXPECT_EQ(ContentOf(pw), data);
        }
    }
}

// A level change after encryption was turned off: a memory container follows the password
// again, a file keeps what its content had.
TEST_F(RewriteTest, LevelChangeAfterDecryption) {
    for (const Subject& subject : Subjects()) {
        SCOPED_TRACE(subject.kind);
        auto s = subject.make(mox::zlibNormal, u"secret");
        s->SetEncrypted(false);
        ASSERT_FALSE(s->Encrypted());
        s->SetCompressionLevel(mox::ppmFastest);
        EXPECT_EQ(s->Encrypted(), subject.kind == "memory");
        EXPECT_EQ(ReadAll(*s), data);
        EXPECT_TRUE(moxtest::ModelReads(subject.stored(*s), u"secret", data));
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
            EXPECT_TRUE(moxtest::ModelReads(stored, u"", data));

            s->SetEncrypted(true);
            EXPECT_TRUE(s->Encrypted());
            EXPECT_EQ(ReadAll(*s), data);
            stored = subject.stored(*s);
            EXPECT_EQ(stored[22], 1);
            EXPECT_EQ(GapOf(stored), kGap);
            EXPECT_TRUE(moxtest::ModelReads(stored, u"secret", data));
            s.reset();
            EXPECT_FALSE(LeftOver());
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

// A rewrite takes the block size of its new level's group variable, not the old container's,
// unless the program sets that variable to the stored block size around the call. The stored
// block size is read as GetCompressedDataStream shows, at a position of the wrapper's own
// that the reading leaves alone, and agrees with the plain model's reading of the bytes.
TEST_F(RewriteTest, ARewriteTakesItsLevelGroupsBlockSizeUnlessTheProgramKeepsTheOld) {
    for (const Subject& subject : Subjects()) {
        SCOPED_TRACE(subject.kind);
        std::unique_ptr<mox::TMOXAdvCompressedStream> s;
        {
            moxtest::BlockSizeGuard guard;
            mox::BlockSizeForNormal = 4096;
            s = subject.make(mox::zlibNormal, u"secret");
        }
        auto storedBlockSize = [&] {
            s->Seek(5000, mox::soBeginning);
            mox::TMOXBaseStream& stored = *s->CompressedDataStream();
            uint8_t bytes[4];
            stored.Seek(4, mox::soBeginning);
            stored.ReadBuffer(bytes, sizeof bytes);
            const int32_t blockSize = int32_t(mox::LoadLE32(bytes));
            EXPECT_EQ(blockSize, plainmodel::WalkChain(subject.stored(*s)).header.blockSize);
            Bytes next(100);
            s->ReadBuffer(next.data(), int32_t(next.size()));
            EXPECT_EQ(next, moxtest::Slice(data, 5000, 100));
            return blockSize;
        };
        EXPECT_EQ(storedBlockSize(), 4096);
        s->SetEncrypted(false);
        EXPECT_EQ(storedBlockSize(), mox::BlockSizeForNormal);
        s->SetCompressionLevel(mox::zlibMax);
        EXPECT_EQ(storedBlockSize(), mox::BlockSizeForMax);
        {
            moxtest::BlockSizeGuard guard;
            mox::BlockSizeForFastest = storedBlockSize();
            s->SetCompressionLevel(mox::bzipFastest);
        }
        EXPECT_EQ(storedBlockSize(), mox::BlockSizeForMax);
        EXPECT_NE(mox::BlockSizeForFastest, mox::BlockSizeForMax);
        EXPECT_EQ(ReadAll(*s), data);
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

// Whatever writes plain bytes refuses to make them begin like a container (the signature
// and a level byte in a stream of 128 bytes or more), judged on the bytes after the write;
// nothing is written then.
TEST_F(WrapperTest, PlainDataNeverComeToBeginLikeAContainer) {
    mox::TMemoryStream source, packed;
    WriteAll(source, data);
    ASSERT_TRUE(mox::MOXCompressStream(&source, &packed, u"", mox::zlibFastest));
    const Bytes nested = ReadAll(packed);
    const fs::path nestedFile = File("nested.mox");
    moxtest::WriteFileBytes(nestedFile, nested);
    Bytes lookalike(100, 'a');  // too short to be taken for a container yet
    std::copy_n("QTZB", 4, lookalike.begin());
    lookalike[20] = 3;
    Bytes levelZero = nested;
    levelZero[20] = 0;  // a level byte of 0 is plain data

    const std::string refused = "the content begins like a container and cannot be kept as plain data.";
    struct Case {
        const char* name;
        Bytes before;
        std::function<void(mox::TMOXAdvCompressedStream&)> op;
        const char* method;  // nullptr: allowed
    };
    auto writeAt = [](int64_t at, Bytes bytes) {
        return [=](mox::TMOXAdvCompressedStream& s) {
            s.Seek(at, mox::soBeginning);
            WriteAll(s, bytes);
        };
    };
    const Case cases[] = {
        {"a container's bytes written", {}, writeAt(0, nested), "Write"},
        {"the signature written over plain data", Bytes(300, 'x'), writeAt(0, Bytes(nested.begin(), nested.begin() + 21)), "Write"},
        {"the level byte written last", Bytes(nested.begin(), nested.begin() + 20) , writeAt(20, Bytes(200, 7)), "Write"},
        {"an append that passes 128 bytes", lookalike, writeAt(100, Bytes(28, 'z')), "Write"},
        {"a write past the end", lookalike, writeAt(500, Bytes{'z'}), "Write"},
        {"a size that passes 128 bytes", lookalike, [](auto& s) { s.SetSize(128); }, "SetSize"},
        {"LoadFromStream", {}, [&](auto& s) { s.LoadFromStream(packed); }, "LoadFromStream"},
        {"LoadFromFile", {}, [&](auto& s) { s.LoadFromFile(moxtest::U(nestedFile)); }, "LoadFromFile"},
        {"CopyFrom", {}, [&](auto& s) { packed.SetPosition(0); s.CopyFrom(packed, 0); }, "Write"},
        {"a level byte of 0", {}, writeAt(0, levelZero), nullptr},
        {"a short lookalike", {}, writeAt(0, lookalike), nullptr},
        {"a container's bytes behind the signature's reach", Bytes(300, 'x'), writeAt(21, nested), nullptr},
    };
    for (int kind = 0; kind < 2; ++kind) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind ? "file: " : "memory: ") + c.name);
            std::unique_ptr<mox::TMOXAdvCompressedStream> s;
            if (kind == 0) {
                s = std::make_unique<TMOXMemoryStream>(u"", mox::moxNone, 0);
                WriteAll(*s, c.before);
            } else {
                moxtest::WriteFileBytes(File("data.mox"), c.before);
                s = std::make_unique<TMOXFileStream>(Name(), mox::fmOpenReadWrite, u"", mox::zlibFastest, 0);
            }
            ASSERT_EQ(s->CompressionLevel(), mox::moxNone);
            const std::string message = MessageOf([&] { c.op(*s); });
            if (c.method) {
                EXPECT_EQ(message, std::string("TMOXAdvCompressedStream.") + c.method + " - " + refused);
                EXPECT_EQ(ReadAll(*s), c.before);
                if (kind == 1) EXPECT_EQ(FileBytes(), c.before);
            } else {
                EXPECT_EQ(message, "");
            }
            s.reset();
            if (kind == 1) {
                TMOXFileStream again(Name(), mox::fmOpenRead, u"", mox::zlibFastest, 0);
                EXPECT_EQ(again.CompressionLevel(), mox::moxNone);
            }
        }
    }
    // The memory wrapper's level change refuses such a content as the file wrapper's does.
    TMOXMemoryStream m(u"", mox::zlibNormal, 0);
    WriteAll(m, nested);
    EXPECT_EQ(MessageOf([&] { m.SetCompressionLevel(mox::moxNone); }),
              "TMOXMemoryStream.SetCompressionLevel - " + refused);
    EXPECT_EQ(m.CompressionLevel(), mox::zlibNormal);
    EXPECT_EQ(ReadAll(m), nested);
}

// Without reading the file, nothing can be told about it, let alone changed: refused before
// the file is opened, whatever it holds.
TEST_F(WrapperTest, WriteOnlyOpenIsRefusedNamingTheFile) {
    const std::string message = "Cannot open file \"" + File("data.mox").string() +
                                "\" for writing only: a compressed stream must read its container.";
    const std::pair<const char*, std::function<void()>> contents[] = {
        {"container", [&] { MakeFile(data, mox::zlibNormal, u""); }},
        {"plain data", [&] { moxtest::WriteFileBytes(File("data.mox"), data); }},
        {"empty", [&] { moxtest::WriteFileBytes(File("data.mox"), {}); }},
        {"missing", [&] { fs::remove(File("data.mox")); }},
    };
    for (const auto& [what, make] : contents) {
        for (uint16_t mode : {uint16_t(mox::fmOpenWrite), uint16_t(mox::fmOpenWrite | mox::fmShareDenyNone),
                              uint16_t(mox::fmOpenWrite | mox::fmShareExclusive)}) {
            SCOPED_TRACE(testing::Message() << what << " mode " << std::hex << mode);
            make();
            const bool existed = fs::exists(File("data.mox"));
            const Bytes before = existed ? FileBytes() : Bytes();
            try {
                TMOXFileStream f(Name(), mode, u"", mox::zlibNormal, 0);
                ADD_FAILURE() << "opened";
            } catch (const mox::EFOpenError& e) {
                EXPECT_EQ(e.what(), message);
            }
            EXPECT_EQ(fs::exists(File("data.mox")), existed);
            if (existed) EXPECT_EQ(FileBytes(), before);
        }
    }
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
    EXPECT_FALSE(LeftOver());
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
    EXPECT_TRUE(moxtest::ModelReads(ReadAll(*m.CompressedDataStream()), u"new", data));
    mox::TMemoryStream packed, plain;
    WriteAll(packed, ReadAll(*m.CompressedDataStream()));
    packed.SetPosition(0);
    EXPECT_EQ(MessageOf([&] { mox::MOXDecompressStream(&packed, &plain, u"old", false); }),
              "TMOXStream.LoadHeaders - invalid password.");
    packed.SetPosition(0);
    ASSERT_TRUE(mox::MOXDecompressStream(&packed, &plain, u"new", false));
    EXPECT_EQ(ReadAll(plain), data);
}

// The password change that TMOXFileStream shows (tests/streams/recipes.h holds it), step by
// step: no stretch of the content reaches a file in the clear, neither in what the new file
// is given nor in any file under the directory after a step, while the way the header warns
// of does write it; level, block size and gap stay, and only the new password opens the file.
// SetPassword and SetEncrypted(true) change nothing. Then the block itself beside what a user
// may keep there: a file of the user's named data.mox.new, and such a link to a file outside,
// stay untouched; a name that is a symbolic link has its target changed and stays a link; an
// earlier data.mox.old is refused with nothing changed. A failure once the new file is made
// removes that file and its directory, and nothing else.
TEST_F(WrapperTest, APasswordChangeNeverWritesTheContentInTheClear) {
    const Bytes secret = moxtest::SampleNoise(60000, 11);  // zlib stores it as it is
    auto inTheClear = [&](const Bytes& stored) {
        for (size_t at = 0; at + 24 <= secret.size(); at += 997)
            if (memmem(stored.data(), stored.size(), secret.data() + at, 24) != nullptr) return true;
        return false;
    };
    auto directoryClear = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.is_regular_file() && inTheClear(moxtest::ReadFileBytes(entry.path()))) return false;
        return true;
    };
    auto makeFile = [&](const fs::path& path) {
        moxtest::BlockSizeGuard guard;
        mox::BlockSizeForNormal = 4096;
        TMOXFileStream f(moxtest::U(path), mox::fmCreate, u"old", mox::zlibNormal, int32_t(kGap.size()));
        WriteGap(f);
        WriteAll(f, secret);
    };
    // Only the new password opens it, with level, block size and gap kept.
    auto changed = [&](const fs::path& path) {
        const Bytes stored = moxtest::ReadFileBytes(path);
        EXPECT_TRUE(moxtest::ModelReads(stored, u"new", secret));
        EXPECT_EQ(stored[20], mox::zlibNormal);
        EXPECT_EQ(plainmodel::WalkChain(stored).header.blockSize, 4096);
        EXPECT_EQ(GapOf(stored), kGap);
        EXPECT_FALSE(inTheClear(stored));
        auto contentOf = [&](const mox::UnicodeString& password) {
            TMOXFileStream f(moxtest::U(path), mox::fmOpenRead | mox::fmShareDenyWrite, password, mox::zlibFastest, 0);
            return ReadAll(f);
        };
        EXPECT_EQ(MessageOf([&] { contentOf(u"old"); }), "TMOXStream.LoadHeaders - invalid password.");
        EXPECT_EQ(contentOf(u"new"), secret);
    };
    makeFile(File("data.mox"));
    const Bytes before = FileBytes();
    {
        TMOXFileStream f(Name(), mox::fmOpenReadWrite, u"old", mox::zlibFastest, 0);
        f.SetPassword(u"new");
        f.SetEncrypted(true);
    }
    ASSERT_EQ(FileBytes(), before);
    ASSERT_TRUE(directoryClear());

    // Every byte the new file is given, as it is given: its stream is swapped for one that
    // records, over the same open file.
    struct TRecordedFile : mox::THandleStream {
        using mox::THandleStream::THandleStream;
        int32_t Write(const void* buffer, int32_t count) override {
            const int32_t n = mox::THandleStream::Write(buffer, count);
            const auto* p = static_cast<const uint8_t*>(buffer);
            if (n > 0) Written.insert(Written.end(), p, p + n);
            return n;
        }
        Bytes Written;
    };
    const std::string name = File("data.mox").string();
    {
        mox::TFileStream old(moxtest::U(name), mox::fmOpenRead | mox::fmShareExclusive);
        mox::TMOXStream content(&old, false, u"old", mox::zlibFastest, 0);
        recipe::TNewFile fresh(name);
        auto* recorded = new TRecordedFile(dup(fresh.file->Handle()));
        fresh.file.reset(recorded);
        auto created = recipe::CreateLike(old, *fresh.file, u"new");
        EXPECT_TRUE(directoryClear());
        created->LoadFromStream(content);
        EXPECT_TRUE(directoryClear());
        created.reset();
        recipe::PutInPlace(fresh, name);
        EXPECT_TRUE(directoryClear());
        EXPECT_GT(recorded->Written.size(), secret.size());
        EXPECT_FALSE(inTheClear(recorded->Written));
    }
    EXPECT_EQ(moxtest::ReadFileBytes(name + ".old"), before);
    ASSERT_EQ(unlink((name + ".old").c_str()), 0);
    EXPECT_EQ(FilesInDir(), 1u);  // the new file's directory went with it
    changed(File("data.mox"));

    // The scan sees the content when it is there: the way through SetEncrypted(false) puts it
    // on the disk.
    {
        TMOXFileStream f(Name(), mox::fmOpenReadWrite, u"new", mox::zlibFastest, 0);
        f.SetEncrypted(false);
        EXPECT_FALSE(directoryClear());
    }
    ASSERT_EQ(unlink(name.c_str()), 0);

    // The block as the header shows it, run in app/, beside what a user keeps there.
    enum TBeside { kAlone, kUsersNewFile, kNewLinkOutside, kReachedByLink, kEarlierOld };
    const struct {
        const char* what;
        TBeside beside;
        const char* raised;  // a part of the message; nullptr for none
    } cases[] = {
        {"alone", kAlone, nullptr},
        {"beside the user's file data.mox.new", kUsersNewFile, nullptr},
        {"beside data.mox.new, a link to a file outside", kNewLinkOutside, nullptr},
        {"reached by a symbolic link", kReachedByLink, nullptr},
        {"beside data.mox.old waiting for its check", kEarlierOld, "data.mox.old waits for its check: "},
    };
    const fs::path app = File("app"), store = File("store");
    struct TInDirectory {
        const fs::path saved = fs::current_path();
        explicit TInDirectory(const fs::path& to) { fs::current_path(to); }
        ~TInDirectory() { fs::current_path(saved); }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app);
        fs::remove_all(store);
        fs::create_directory(app);
        fs::create_directory(store);
        const fs::path target = c.beside == kReachedByLink ? store / "data.mox" : app / "data.mox";
        makeFile(target);
        if (c.beside == kReachedByLink) fs::create_symlink("../store/data.mox", app / "data.mox");
        if (c.beside == kUsersNewFile) moxtest::WriteFileBytes(app / "data.mox.new", {'m', 'i', 'n', 'e'});
        if (c.beside == kNewLinkOutside) {
            moxtest::WriteFileBytes(store / "precious.txt", {'k', 'e', 'e', 'p'});
            fs::create_symlink("../store/precious.txt", app / "data.mox.new");
        }
        if (c.beside == kEarlierOld) moxtest::WriteFileBytes(app / "data.mox.old", {'o', 'l', 'd'});
        auto treeBefore = moxtest::Tree(dir);
        const std::string raised = MessageOf([&] {
            const TInDirectory in(app);
            recipe::ChangePassword(u"old", u"new");
        });
        auto treeAfter = moxtest::Tree(dir);
        if (c.raised) {
            EXPECT_NE(raised.find(c.raised), std::string::npos) << raised;
            EXPECT_EQ(treeAfter, treeBefore);
            continue;
        }
        EXPECT_EQ(raised, "");
        changed(target);
        // Nothing else made, changed or left over; a link stays the same link.
        treeBefore.erase(fs::relative(target, dir).string());
        treeAfter.erase(fs::relative(target, dir).string());
        EXPECT_EQ(treeAfter, treeBefore);
    }

    // Another program's data.mox.old that comes before the rename: PutInPlace is refused, and
    // the new file and its directory go, nothing else.
    fs::remove_all(app);
    fs::create_directory(app);
    const std::string target = (app / "data.mox").string();
    makeFile(target);
    const auto treeBefore = moxtest::Tree(dir);
    std::string raised;
    {
        mox::TFileStream old(moxtest::U(target), mox::fmOpenRead | mox::fmShareExclusive);
        mox::TMOXStream content(&old, false, u"old", mox::zlibFastest, 0);
        recipe::TNewFile fresh(target);
        auto created = recipe::CreateLike(old, *fresh.file, u"new");
        created->LoadFromStream(content);
        created.reset();
        moxtest::WriteFileBytes(target + ".old", {'t', 'h', 'e', 'i', 'r', 's'});
        raised = MessageOf([&] { recipe::PutInPlace(fresh, target); });
    }
    EXPECT_NE(raised.find("data.mox.old: File exists"), std::string::npos) << raised;
    EXPECT_EQ(moxtest::ReadFileBytes(target + ".old"), (Bytes{'t', 'h', 'e', 'i', 'r', 's'}));
    auto treeAfter = moxtest::Tree(dir);
    treeAfter.erase("app/data.mox.old");
    EXPECT_EQ(treeAfter, treeBefore);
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

// A copy that stops part way leaves a memory container marked, as the container's own copy
// does: a later open refuses it instead of showing the part copied. A file wrapper replaces
// its file only when the copy is complete: the file keeps its old content.
TEST_F(WrapperTest, CopyFromCutShortLeavesMemoryMarkedAndAFileAsItWas) {
    mox::TMemoryStream source;
    WriteAll(source, moxtest::SampleText(100000, 10));
    MakeFile(data, mox::zlibFastest, u"");
    const Bytes stored = FileBytes();
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind ? "file" : "memory");
        std::unique_ptr<mox::TMOXAdvCompressedStream> s;
        if (kind == 0) {
            s = std::make_unique<TMOXMemoryStream>(u"", mox::zlibFastest, 0);
            WriteAll(*s, data);
        } else {
            s = std::make_unique<TMOXFileStream>(Name(), mox::fmOpenReadWrite, u"", mox::zlibFastest, 0);
        }
        s->Seek(1000, mox::soBeginning);
        source.SetPosition(0);
        EXPECT_THROW(s->CopyFrom(source, 200000), mox::EReadError);
        if (kind == 0) {
            mox::TMemoryStream copy;
            mox::TMOXBaseStream& raw = *s->CompressedDataStream();
            WriteAll(copy, ReadAll(raw));
            EXPECT_EQ(ReadAll(copy).at(27), 1);
            EXPECT_EQ(MessageOf([&] { mox::TMOXStream again(&copy, false, u"", mox::zlibFastest, 0); }),
                      "TMOXStream.LoadHeaders - container was interrupted while being written.");
        } else {
            EXPECT_EQ(s->Seek(0, mox::soCurrent), 1000);
            EXPECT_EQ(ReadAll(*s), data);
            s.reset();
            EXPECT_EQ(FileBytes(), stored);
            EXPECT_FALSE(LeftOver());
        }
    }
}

// ---------------------------------------------------------------------------------------
// Whole-content replacement of a file

// LoadFromStream, LoadFromFile and CopyFrom on a file wrapper replace the file in one step,
// as the rewrites do (a new file beside it, flushed, renamed over it). What they store is
// what the same operation stores in place over the same bytes; the wrapper keeps its level,
// password, gap and sharing, and the positions follow the rules of each operation.
TEST_F(WrapperTest, WholeContentOperationsReplaceTheFileWithWhatTheyStoreInPlace) {
    const Bytes fresh = moxtest::SampleText(45000, 13);
    moxtest::WriteFileBytes(File("fresh.dat"), fresh);
    mox::TMemoryStream source;
    WriteAll(source, fresh);
    struct Op {
        const char* what;
        int64_t at;                               // the position before
        std::function<void(mox::TMOXBaseStream&)> run;
        int64_t after;                            // the position afterwards
    };
    const Op ops[] = {
        {"LoadFromStream", 40000, [&](mox::TMOXBaseStream& s) { s.LoadFromStream(source); }, 40000},
        {"LoadFromStream past the new end", 50000, [&](mox::TMOXBaseStream& s) { s.LoadFromStream(source); }, 50000},
        {"LoadFromFile", 123, [&](mox::TMOXBaseStream& s) { s.LoadFromFile(moxtest::U(File("fresh.dat"))); }, 123},
        {"CopyFrom inside", 1000,
         [&](mox::TMOXBaseStream& s) {
             source.SetPosition(5);
             s.CopyFrom(source, 7000);
         },
         8000},
        {"CopyFrom past the end", 25000, [&](mox::TMOXBaseStream& s) { s.CopyFrom(source, 0); }, 70000},
    };
    struct Kind {
        TMOXCompressionLevel level;
        const char16_t* password;
    };
    const Kind kinds[] = {{mox::moxNone, u""}, {mox::zlibNormal, u"pw"}, {mox::bzipFastest, u""}};
    for (const Kind& k : kinds) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(moxtest::LevelName(k.level)) + ": " + op.what);
            const bool gap = k.level != mox::moxNone;
            MakeFile(data, k.level, k.password, gap);
            const Bytes stored = FileBytes();
            // The same operation in place, over a copy of the bytes.
            mox::TMemoryStream copy;
            WriteAll(copy, stored);
            Bytes expected, content;
            {
                mox::TMOXStream inPlace(&copy, false, k.password, mox::zlibFastest, 0);
                inPlace.Seek(op.at, mox::soBeginning);
                op.run(inPlace);
                content = ReadAll(inPlace);
                expected = ReadAll(copy);
            }
            struct stat before {}, after {};
            ASSERT_EQ(::stat(File("data.mox").c_str(), &before), 0);
            TMOXFileStream f(Name(), mox::fmOpenReadWrite | mox::fmShareDenyWrite, k.password, mox::zlibFastest, 0);
            f.Seek(op.at, mox::soBeginning);
            op.run(f);
            EXPECT_EQ(f.Seek(0, mox::soCurrent), op.after);
            EXPECT_EQ(FileBytes(), expected);
            ASSERT_EQ(::stat(File("data.mox").c_str(), &after), 0);
            EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not written in place";
            EXPECT_EQ(f.CompressionLevel(), k.level);
            EXPECT_EQ(f.Encrypted(), k.password[0] != 0);
            EXPECT_EQ(f.CustomHeaderSize(), gap ? int32_t(kGap.size()) : 0);
            if (gap) EXPECT_EQ(GapOf(FileBytes()), kGap);
            EXPECT_EQ(ReadAll(f), content);
            EXPECT_EQ(MessageOf([&] { mox::TFileStream(Name(), mox::fmOpenReadWrite | mox::fmShareDenyNone); }).find("Cannot open file"), 0u)
                << "the wrapper's sharing holds on the new file";
            EXPECT_FALSE(LeftOver());
        }
    }
}

// The one load that stores something else than in place: from the wrapper itself, which is
// read from the old file while the new one is written, so nothing is lost.
TEST_F(WrapperTest, ALoadFromTheWrapperItselfKeepsItsContent) {
    for (TMOXCompressionLevel level : {mox::moxNone, mox::zlibNormal}) {
        SCOPED_TRACE(moxtest::LevelName(level));
        MakeFile(data, level, u"pw");
        {
            TMOXFileStream f(Name(), mox::fmOpenReadWrite, u"pw", mox::zlibFastest, 0);
            f.Seek(100, mox::soBeginning);
            EXPECT_EQ(MessageOf([&] { f.LoadFromStream(f); }), "");
            EXPECT_EQ(f.Seek(0, mox::soCurrent), 100);
            EXPECT_EQ(ReadAll(f), data);
        }
        EXPECT_EQ(ContentOf(u"pw"), data);
        EXPECT_FALSE(LeftOver());
    }
}

// A whole-content operation that fails part way changes nothing: not the file, not the
// wrapper's content or position, and it leaves no file behind.
TEST_F(WrapperTest, AFailedWholeContentOperationChangesNothing) {
    const Bytes fresh = moxtest::SampleText(45000, 14);
    moxtest::WriteFileBytes(File("fresh.dat"), fresh);
    struct Failure {
        const char* what;
        std::function<void(TMOXFileStream&)> run;
    };
    const Failure failures[] = {
        {"a source that runs short",
         [&](TMOXFileStream& f) {
             mox::TMemoryStream source;
             WriteAll(source, fresh);
             source.SetPosition(0);
             f.CopyFrom(source, 50000);
         }},
        {"a source that fails to read",
         [&](TMOXFileStream& f) {
             moxtest::TFaultStream source(fresh);
             source.FailNth(moxtest::kFaultRead, 2);
             f.LoadFromStream(source);
         }},
        {"a full disk",
         [&](TMOXFileStream& f) {
             // Plain data go in one write; a container's take several.
             const int failing = f.CompressionLevel() == mox::moxNone ? 1 : 3;
             int writes = 0;
             moxtest::HookGuard g([&](TFileOp o, const std::string&) { return o == TFileOp::Write && ++writes == failing ? ENOSPC : 0; });
             f.LoadFromFile(moxtest::U(File("fresh.dat")));
         }},
        {"a rename that fails",
         [&](TMOXFileStream& f) {
             moxtest::HookGuard g([&](TFileOp o, const std::string&) { return o == TFileOp::Rename ? EIO : 0; });
             mox::TMemoryStream source;
             WriteAll(source, fresh);
             f.CopyFrom(source, 0);
         }},
        {"a progress handler that raises",
         [&](TMOXFileStream& f) {
             int reports = 0;
             f.SetOnProgress([&](mox::TObject*, double) {
                 if (++reports == 2) throw mox::Exception("stop");
             });
             mox::TMemoryStream source;
             WriteAll(source, fresh);
             f.LoadFromStream(source);
         }},
    };
    for (TMOXCompressionLevel level : {mox::moxNone, mox::ppmFastest}) {
        for (const Failure& failure : failures) {
            SCOPED_TRACE(std::string(moxtest::LevelName(level)) + ": " + failure.what);
            MakeFile(data, level, u"pw", level != mox::moxNone);
            const Bytes stored = FileBytes();
            TMOXFileStream f(Name(), mox::fmOpenReadWrite, u"pw", mox::zlibFastest, 0);
            f.Seek(4321, mox::soBeginning);
            EXPECT_NE(MessageOf([&] { failure.run(f); }), "");
            f.SetOnProgress(nullptr);
            EXPECT_EQ(FileBytes(), stored);
            EXPECT_FALSE(LeftOver());
            EXPECT_EQ(f.Seek(0, mox::soCurrent), 4321);
            EXPECT_EQ(ReadAll(f), data);
            f.Seek(3, mox::soBeginning);  // and still writable in place
            f.WriteBuffer(&data[3], 1);
        }
    }
}

// A progress handler that starts a second replacement of the same file while one runs is
// refused, whichever operation runs and whichever the handler starts: the running one then
// completes as if nothing had been asked, on the file it read.
TEST_F(WrapperTest, AReplacementStartedFromAProgressHandlerOfAnotherIsRefused) {
    const Bytes fresh = moxtest::SampleText(45000, 15);
    moxtest::WriteFileBytes(File("fresh.dat"), fresh);
    mox::TMemoryStream source, other;
    WriteAll(source, fresh);
    WriteAll(other, moxtest::SampleText(20000, 16));
    struct Op {
        const char* what;
        std::function<void(TMOXFileStream&)> run;
        const Bytes* after;  // the content afterwards
    };
    const Op running[] = {
        {"SetCompressionLevel", [](TMOXFileStream& f) { f.SetCompressionLevel(mox::bzipFastest); }, &data},
        {"SetEncrypted", [](TMOXFileStream& f) { f.SetEncrypted(false); }, &data},
        {"LoadFromStream", [&](TMOXFileStream& f) { f.LoadFromStream(source); }, &fresh},
        {"LoadFromFile", [&](TMOXFileStream& f) { f.LoadFromFile(moxtest::U(File("fresh.dat"))); }, &fresh},
        {"CopyFrom", [&](TMOXFileStream& f) { f.SetSize(0); f.CopyFrom(source, 0); }, &fresh},
    };
    const Op started[] = {
        {"SetCompressionLevel", [](TMOXFileStream& f) { f.SetCompressionLevel(mox::zlibMax); }, nullptr},
        {"LoadFromStream", [&](TMOXFileStream& f) { f.LoadFromStream(other); }, nullptr},
    };
    for (const Op& outer : running) {
        for (const Op& inner : started) {
            SCOPED_TRACE(std::string(outer.what) + ", then " + inner.what + " from its handler");
            MakeFile(data, mox::zlibNormal, u"pw");
            TMOXFileStream f(Name(), mox::fmOpenReadWrite, u"pw", mox::zlibFastest, 0);
            std::string refusal = "(not asked)";
            f.SetOnProgress([&](mox::TObject*, double) {
                if (refusal != "(not asked)") return;
                refusal = MessageOf([&] { inner.run(f); });
            });
            EXPECT_EQ(MessageOf([&] { outer.run(f); }), "");
            f.SetOnProgress(nullptr);
            EXPECT_EQ(refusal, std::string("TMOXFileStream.") + inner.what + " - the content of \"" +
                                   File("data.mox").string() + "\" is being replaced already.");
            EXPECT_EQ(ReadAll(f), *outer.after);
            EXPECT_FALSE(LeftOver());
        }
    }
    EXPECT_EQ(ContentOf(u"pw"), fresh);
}

// The wrapper's position is the old container's (and, for plain data, its storage's): a
// progress handler that seeks or reads the wrapper during a rewrite must not make the rewrite
// skip or repeat bytes of the old content.
TEST_F(RewriteTest, ASeekOrReadFromAProgressHandlerOfARewriteLosesNothing) {
    for (const Subject& subject : Subjects()) {
        for (TMOXCompressionLevel from : {mox::moxNone, mox::zlibNormal}) {
            SCOPED_TRACE(subject.kind + " from " + moxtest::LevelName(from));
            auto s = subject.make(from, u"");
            int reports = 0;
            bool reading = false;  // the handler's own read reports too
            s->SetOnProgress([&](mox::TObject*, double) {
                if (reading) return;
                reading = true;
                ++reports;
                s->Seek(reports % 2 ? 0 : 5000, mox::soBeginning);
                uint8_t bytes[7];
                s->ReadBuffer(bytes, sizeof bytes);
                reading = false;
            });
            s->SetCompressionLevel(from == mox::moxNone ? mox::zlibFastest : mox::moxNone);
            s->SetOnProgress(nullptr);
            EXPECT_GT(reports, 2);
            EXPECT_EQ(s->Seek(0, mox::soCurrent), 0);
            EXPECT_EQ(ReadAll(*s), data);
        }
    }
}

// The inner container reports to the wrapper's handler; a handler that calls the wrapper from
// such a report (here a read of nothing, which hands the handler over again) must find its
// own closure still there, not replaced and freed under the report that runs it.
TEST_F(RewriteTest, AHandlerMayCallTheWrapperFromTheInnerContainersReport) {
    for (const Subject& subject : Subjects()) {
        SCOPED_TRACE(subject.kind);
        auto s = subject.make(mox::zlibNormal, u"");
        std::vector<double> seen;
        bool inside = false;  // the read of nothing reports too
        s->SetOnProgress([&](mox::TObject* sender, double percent) {
            if (inside || sender == s.get()) return;
            inside = true;
            uint8_t none = 0;
            s->Read(&none, 0);
            inside = false;
            seen.push_back(percent);
        });
        Bytes read(data.size());
        s->Seek(0, mox::soBeginning);
        s->ReadBuffer(read.data(), int32_t(read.size()));
        s->SetOnProgress(nullptr);
        EXPECT_EQ(read, data);
        ASSERT_GT(seen.size(), 2u);
        EXPECT_EQ(seen.back(), 100);
    }
}

// The memory wrapper's rewrites and loads run one at a time too: a second one started from a
// progress handler would free or refill the container the first one reads or fills.
TEST_F(WrapperTest, AMemoryReplacementStartedFromAProgressHandlerOfAnotherIsRefused) {
    const Bytes fresh = moxtest::SampleText(45000, 18);
    moxtest::WriteFileBytes(File("fresh.dat"), fresh);
    mox::TMemoryStream source, other;
    WriteAll(source, fresh);
    WriteAll(other, moxtest::SampleText(20000, 19));
    struct Op {
        const char* what;
        std::function<void(TMOXMemoryStream&)> run;
        const Bytes* after;
    };
    const Op running[] = {
        {"SetCompressionLevel", [](TMOXMemoryStream& m) { m.SetCompressionLevel(mox::bzipFastest); }, &data},
        {"SetEncrypted", [](TMOXMemoryStream& m) { m.SetEncrypted(false); }, &data},
        {"LoadFromStream", [&](TMOXMemoryStream& m) { m.LoadFromStream(source); }, &fresh},
        {"LoadFromFile", [&](TMOXMemoryStream& m) { m.LoadFromFile(moxtest::U(File("fresh.dat"))); }, &fresh},
    };
    const std::pair<std::function<void(TMOXMemoryStream&)>, const char*> started[] = {
        {[](TMOXMemoryStream& m) { m.SetCompressionLevel(mox::zlibMax); },
         "TMOXMemoryStream.SetCompressionLevel - the content is being replaced already."},
        {[](TMOXMemoryStream& m) { m.SetEncrypted(false); }, "TMOXMemoryStream.SetEncrypted - the content is being replaced already."},
        {[&](TMOXMemoryStream& m) { m.LoadFromStream(other); },
         "TMOXAdvCompressedStream.LoadFromStream - the content is being replaced already."},
    };
    for (const Op& outer : running) {
        for (const auto& [inner, expected] : started) {
            SCOPED_TRACE(std::string(outer.what) + ", then " + expected);
            TMOXMemoryStream m(u"pw", mox::zlibNormal, 0);
            WriteAll(m, data);
            std::string refusal = "(not asked)";
            m.SetOnProgress([&, &inner = inner](mox::TObject*, double) {
                if (refusal == "(not asked)") refusal = MessageOf([&] { inner(m); });
            });
            EXPECT_EQ(MessageOf([&] { outer.run(m); }), "");
            m.SetOnProgress(nullptr);
            EXPECT_EQ(refusal, expected);
            EXPECT_EQ(ReadAll(m), *outer.after);
        }
    }
}

// A replacement started from a progress handler of a Read, Write, SaveToStream or SaveToFile
// would free or rewrite the container that call runs on: refused, and the call goes on to
// its end as if the handler had done nothing. (A memory wrapper's CopyFrom is no replacement:
// its pieces are writes.)
TEST_F(RewriteTest, AReplacementFromAProgressHandlerOfAnotherOperationIsRefused) {
    const Bytes fresh = moxtest::SampleText(30000, 18), patch = moxtest::SampleText(20000, 19);
    moxtest::WriteFileBytes(File("fresh.dat"), fresh);
    mox::TMemoryStream source;
    WriteAll(source, fresh);
    struct Replacement {
        const char* what;
        std::function<void(mox::TMOXAdvCompressedStream&)> run;
    };
    const Replacement replacements[] = {
        {"SetCompressionLevel", [](mox::TMOXAdvCompressedStream& s) { s.SetCompressionLevel(mox::bzipFastest); }},
        {"SetEncrypted", [](mox::TMOXAdvCompressedStream& s) { s.SetEncrypted(false); }},
        {"LoadFromStream", [&](mox::TMOXAdvCompressedStream& s) { s.LoadFromStream(source); }},
        {"LoadFromFile", [&](mox::TMOXAdvCompressedStream& s) { s.LoadFromFile(moxtest::U(File("fresh.dat"))); }},
        {"CopyFrom", [&](mox::TMOXAdvCompressedStream& s) { s.CopyFrom(source, 0); }},
    };
    Bytes patched = data;
    std::copy(patch.begin(), patch.end(), patched.begin() + 5000);
    struct Operation {
        const char* what;
        std::function<void(mox::TMOXAdvCompressedStream&)> run;
        const Bytes* after;
    };
    const Operation operations[] = {
        {"Read", [&](mox::TMOXAdvCompressedStream& s) { EXPECT_EQ(ReadAll(s), data); }, &data},
        {"Write",
         [&](mox::TMOXAdvCompressedStream& s) {
             s.Seek(5000, mox::soBeginning);
             s.WriteBuffer(patch.data(), int32_t(patch.size()));
         },
         &patched},
        {"SaveToStream",
         [&](mox::TMOXAdvCompressedStream& s) {
             mox::TMemoryStream out;
             s.SaveToStream(out);
             EXPECT_EQ(ReadAll(out), data);
         },
         &data},
        {"SaveToFile", [&](mox::TMOXAdvCompressedStream& s) { s.SaveToFile(moxtest::U(File("saved.dat"))); }, &data},
    };
    for (const Subject& subject : Subjects()) {
        for (const Operation& op : operations) {
            for (const Replacement& r : replacements) {
                if (subject.kind == "memory" && std::string(r.what) == "CopyFrom") continue;
                SCOPED_TRACE(subject.kind + ": " + r.what + " from " + op.what);
                auto s = subject.make(mox::zlibNormal, u"pw");
                std::set<std::string> messages;
                bool inside = false;
                s->SetOnProgress([&](mox::TObject*, double) {
                    if (inside) return;
                    inside = true;
                    source.SetPosition(0);
                    messages.insert(MessageOf([&] { r.run(*s); }));
                    inside = false;
                });
                EXPECT_EQ(MessageOf([&] { op.run(*s); }), "");
                s->SetOnProgress(nullptr);
                // Refused every time; a report in the middle of a store may meet the container
                // marked, which refuses first.
                ASSERT_FALSE(messages.empty());
                for (const std::string& m : messages)
                    EXPECT_TRUE(m.find(" cannot be replaced while another operation on it runs.") != std::string::npos ||
                                m == "TMOXStream.LoadHeaders - container was interrupted while being written.")
                        << m;
                EXPECT_EQ(ReadAll(*s), *op.after);
                s.reset();
                if (subject.kind == "file") {
                    EXPECT_EQ(ContentOf(u"pw"), *op.after);
                    EXPECT_FALSE(LeftOver());
                }
            }
        }
    }
}

// A Write or SetSize from a progress handler of a rewrite or a load would land in the old
// content, which the rewrite then drops, or mix into the load: refused, and the replacement
// stores what it would store without it. A CopyFrom is no such replacement: its pieces are
// the wrapper's own writes, and a handler's write lands in the copy.
TEST_F(RewriteTest, AWriteFromAProgressHandlerOfAReplacementIsRefused) {
    const Bytes fresh = moxtest::SampleText(45000, 17);
    moxtest::WriteFileBytes(File("fresh.dat"), fresh);
    mox::TMemoryStream source;
    WriteAll(source, fresh);
    struct Op {
        const char* what;
        std::function<void(mox::TMOXAdvCompressedStream&)> run;
        const Bytes* after;
    };
    const Op ops[] = {
        {"SetCompressionLevel", [](mox::TMOXAdvCompressedStream& s) { s.SetCompressionLevel(mox::bzipFastest); }, &data},
        {"SetEncrypted", [](mox::TMOXAdvCompressedStream& s) { s.SetEncrypted(false); }, &data},
        {"LoadFromStream", [&](mox::TMOXAdvCompressedStream& s) { s.LoadFromStream(source); }, &fresh},
        {"LoadFromFile", [&](mox::TMOXAdvCompressedStream& s) { s.LoadFromFile(moxtest::U(File("fresh.dat"))); }, &fresh},
    };
    const std::string refused = " - the content is being replaced; nothing is written until the replacement ends.";
    for (const Subject& subject : Subjects()) {
        for (const Op& op : ops) {
            SCOPED_TRACE(subject.kind + ": " + op.what);
            auto s = subject.make(mox::zlibNormal, u"pw");
            std::set<std::string> messages;
            int reports = 0;
            s->SetOnProgress([&](mox::TObject*, double) {
                ++reports;
                messages.insert(MessageOf([&] { s->WriteBuffer("XYZ", 3); }));
                messages.insert(MessageOf([&] { s->SetSize(1); }));
            });
            EXPECT_EQ(MessageOf([&] { op.run(*s); }), "");
            s->SetOnProgress(nullptr);
            EXPECT_GT(reports, 1);
            EXPECT_EQ(messages, (std::set<std::string>{"TMOXAdvCompressedStream.SetSize" + refused,
                                                       "TMOXAdvCompressedStream.Write" + refused}));
            EXPECT_EQ(ReadAll(*s), *op.after);
            s.reset();
            if (subject.kind == "file") {
                EXPECT_EQ(ContentOf(u"pw"), *op.after);
                EXPECT_FALSE(LeftOver());
            }
        }
        SCOPED_TRACE(subject.kind + ": CopyFrom");
        auto s = subject.make(mox::zlibNormal, u"pw");
        s->Seek(1000, mox::soBeginning);
        bool wrote = false;
        std::string message = "(not asked)";
        s->SetOnProgress([&](mox::TObject*, double) {
            if (wrote) return;
            wrote = true;
            message = MessageOf([&] { s->WriteBuffer("X", 1); });
        });
        source.SetPosition(0);
        EXPECT_EQ(s->CopyFrom(source, 0), int64_t(fresh.size()));
        s->SetOnProgress(nullptr);
        // No replacement, but an operation all the same: the copy stores only what it copies.
        EXPECT_EQ(message, "TMOXAdvCompressedStream.Write - an operation on the stream is running; nothing can "
                           "change the stream until it ends.");
        Bytes expect(data.begin(), data.begin() + 1000);
        expect.insert(expect.end(), fresh.begin(), fresh.end());
        EXPECT_EQ(ReadAll(*s), expect);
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

TEST_F(RewriteFaultTest, AFailureAtAnyFileCallLeavesTheOldFileOrTheNewOne) {
    const std::pair<TFileOp, const char*> ops[] = {
        {TFileOp::CheckDir, "check"},       {TFileOp::Open, "open"},           {TFileOp::MakeDir, "make directory"},
        {TFileOp::Create, "create"},        {TFileOp::Write, "write"},         {TFileOp::SyncFile, "flush"},
        {TFileOp::Rename, "rename"},        {TFileOp::RemoveDir, "remove directory"},
        {TFileOp::SyncDir, "flush directory"}};
    for (const Rewrite& rewrite : Rewrites()) {
        Bytes rewritten;
        {
            auto f = Fresh();
            rewrite.run(*f);
            rewritten = FileBytes();
        }
        ASSERT_NE(rewritten, original);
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
                int code = 0;  // the create's own message carries the reason as its code only
                {
                    moxtest::HookGuard g([&, op = op](TFileOp o, const std::string&) {
                        return o == op && ++calls == n ? ENOSPC : 0;
                    });
                    message = MessageOf([&] {
                        try {
                            rewrite.run(*f);
                        } catch (const mox::EStreamError& e) {
                            code = e.OSErrorCode();
                            throw;
                        }
                    });
                }
                if (op == TFileOp::RemoveDir) {
                    // After the rename: the new file stands and is open, and only the empty
                    // directory it was made in is left.
                    EXPECT_EQ(message, "");
                    EXPECT_EQ(FileBytes(), rewritten);
                    EXPECT_EQ(ReadAll(*f), data);
                    std::vector<fs::path> left;
                    for (const auto& e : fs::directory_iterator(dir))
                        if (e.path().filename() != "data.mox") left.push_back(e.path());
                    ASSERT_EQ(left.size(), 1u);
                    EXPECT_TRUE(fs::is_directory(left[0]));
                    EXPECT_TRUE(fs::is_empty(left[0]));
                    EXPECT_EQ(left[0].filename().string().rfind(".data.mox.mox-rewrite-", 0), 0u) << left[0];
                    fs::remove(left[0]);
                    continue;
                }
                EXPECT_TRUE(message.find("No space left on device") != std::string::npos || code == ENOSPC) << message;
                EXPECT_NE(message, "");
                EXPECT_EQ(FilesInDir(), 1u);  // no new file left behind
                if (op == TFileOp::SyncDir) {
                    // Only the flush after the rename failed: the new file stands and is open.
                    EXPECT_NE(message.find("is rewritten"), std::string::npos) << message;
                    EXPECT_EQ(FileBytes(), rewritten);
                    EXPECT_EQ(f->CompressionLevel(), rewrite.level);
                    EXPECT_EQ(f->Encrypted(), rewrite.encrypted);
                    EXPECT_EQ(ReadAll(*f), data);
                } else {
                    ExpectOriginalBack(*f);
                }
                f.reset();
                EXPECT_EQ(FilesInDir(), 1u);
                EXPECT_EQ(ContentOf(u"pw"), data);
            }
        }
    }
}

// Plain data keep their position in the file itself, which the failed rewrite read from.
TEST_F(RewriteFaultTest, AFailedRewriteOfPlainDataKeepsThePosition) {
    for (TFileOp op : {TFileOp::Create, TFileOp::Write, TFileOp::Rename}) {
        moxtest::WriteFileBytes(File("data.mox"), data);
        TMOXFileStream f(Name(), mox::fmOpenReadWrite, u"", mox::zlibFastest, 0);
        f.Seek(777, mox::soBeginning);
        {
            moxtest::HookGuard g([&](TFileOp o, const std::string&) { return o == op ? EIO : 0; });
            EXPECT_NE(MessageOf([&] { f.SetCompressionLevel(mox::zlibMax); }), "");
        }
        EXPECT_EQ(f.Seek(0, mox::soCurrent), 777);
        EXPECT_EQ(f.CompressionLevel(), mox::moxNone);
        EXPECT_EQ(FileBytes(), data);
    }
}

TEST_F(RewriteFaultTest, FilesBesideTheNameAreLeftAlone) {
    // What an older version or a crash may have left: neither blocks a rewrite, neither is
    // touched.
    const Bytes unrelated = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
    const std::string others[] = {"data.mox.bak", ".data.mox.mox-rewrite-AbC123"};
    for (const Rewrite& rewrite : Rewrites()) {
        SCOPED_TRACE(rewrite.name);
        auto f = Fresh();
        for (const std::string& other : others) moxtest::WriteFileBytes(File(other), unrelated);
        rewrite.run(*f);
        EXPECT_EQ(f->CompressionLevel(), rewrite.level);
        EXPECT_EQ(ReadAll(*f), data);
        for (const std::string& other : others) {
            EXPECT_EQ(moxtest::ReadFileBytes(File(other)), unrelated) << other;
            fs::remove(File(other));
        }
        EXPECT_EQ(FilesInDir(), 1u);
    }
}

// The link stays a link and its final target gets the new content; another hard link of
// the file keeps the old one.
TEST_F(RewriteFaultTest, ThroughSymbolicLinksTheTargetIsRewritten) {
    fs::create_directory(File("real"));
    for (const Rewrite& rewrite : Rewrites()) {
        SCOPED_TRACE(rewrite.name);
        auto f = Fresh();
        f.reset();
        fs::rename(File("data.mox"), File("real") / "file.mox");
        fs::create_symlink("file.mox", File("real") / "link.mox");  // a link to a link
        fs::create_symlink("real/link.mox", File("data.mox"));
        fs::create_hard_link(File("real") / "file.mox", File("other.mox"));
        f = std::make_unique<TMOXFileStream>(Name(), mox::fmOpenReadWrite, u"pw", mox::zlibFastest, 0);
        rewrite.run(*f);
        EXPECT_EQ(ReadAll(*f), data);
        f.reset();
        EXPECT_TRUE(fs::is_symlink(File("data.mox")));
        EXPECT_EQ(fs::read_symlink(File("data.mox")), "real/link.mox");
        EXPECT_EQ(fs::read_symlink(File("real") / "link.mox"), "file.mox");
        const Bytes stored = moxtest::ReadFileBytes(File("real") / "file.mox");
        EXPECT_EQ(stored[20], rewrite.level == mox::moxNone ? data[20] : uint8_t(rewrite.level));
        EXPECT_EQ(ContentOf(u"pw"), data);
        EXPECT_EQ(moxtest::ReadFileBytes(File("other.mox")), original);
        EXPECT_EQ(size_t(std::distance(fs::directory_iterator(File("real")), fs::directory_iterator())), 2u);
        fs::remove(File("data.mox"));
        fs::remove(File("other.mox"));
        fs::remove_all(File("real"));
        fs::create_directory(File("real"));
    }
}

TEST_F(RewriteFaultTest, OwnerGroupAndModeAreKept) {
    struct Case {
        uid_t uid;  // -1: the process's own
        gid_t gid;
        mode_t mode;
    };
    const Case cases[] = {{uid_t(-1), gid_t(-1), 0640}, {uid_t(-1), gid_t(-1), 02750},
                          {12345, 12345, 0640},        {12345, 23456, 02604}};
    for (const Case& c : cases) {
        if (c.uid != uid_t(-1) && ::geteuid() != 0) continue;  // only root gives files away
        for (const Rewrite& rewrite : Rewrites()) {
            SCOPED_TRACE(testing::Message() << rewrite.name << " uid " << int(c.uid) << " mode " << std::oct << c.mode);
            auto f = Fresh();
            const std::string path = File("data.mox").string();
            ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            struct stat before {};
            ASSERT_EQ(::stat(path.c_str(), &before), 0);
            rewrite.run(*f);
            struct stat after {};
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            EXPECT_NE(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(ReadAll(*f), data);
            EXPECT_EQ(FilesInDir(), 1u);
        }
    }
}

// The writes of a process without the privilege clear the setuid and setgid bits of the file
// they write; the new file must still end with the old bits. Root keeps them anyway, so a
// root run checks this as another user.
TEST_F(RewriteFaultTest, AnOrdinaryUsersRewriteKeepsSetuidAndSetgid) {
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    for (mode_t mode : {mode_t(02750), mode_t(04750), mode_t(06770)}) {
        for (const Rewrite& rewrite : Rewrites()) {
            SCOPED_TRACE(testing::Message() << rewrite.name << " mode " << std::oct << mode);
            Fresh().reset();
            const std::string path = File("data.mox").string();
            ASSERT_EQ(::chown(path.c_str(), user, group), 0);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            ASSERT_EQ(moxtest::ExitCodeAs(user, group, [&] {
                          TMOXFileStream g(Name(), mox::fmOpenReadWrite, u"pw", mox::zlibFastest, 0);
                          rewrite.run(g);
                          return ReadAll(g) == data ? 0 : 1;
                      }),
                      0);
            struct stat after {};
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, mode);
            EXPECT_EQ(after.st_uid, user);
            EXPECT_EQ(after.st_gid, group);
            EXPECT_EQ(FilesInDir(), 1u);
        }
    }
}

// A user who may write a file of someone else's cannot keep its owner: refused, and nothing
// changes.
TEST_F(RewriteFaultTest, AnOwnerThatCannotBeKeptRefusesTheRewrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to two other users";
    auto f = Fresh();
    f.reset();
    const std::string path = File("data.mox").string();
    ASSERT_EQ(::chown(path.c_str(), 12346, 12346), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 10;
        if (::setgid(12345) == 0 && ::setuid(12345) == 0) {
            try {
                TMOXFileStream g(Name(), mox::fmOpenReadWrite, u"pw", mox::zlibFastest, 0);
                const std::string message = MessageOf([&] { g.SetCompressionLevel(mox::bzipMax); });
                code = message.find("cannot give a new file the owner, group and mode of") == std::string::npos ? 1
                       : message.find("data.mox\". Operation not permitted") == std::string::npos     ? 2
                       : ReadAll(g) != data                                                          ? 3
                       : g.CompressionLevel() != mox::zlibNormal                                     ? 4
                                                                                                     : 0;
            } catch (...) {
                code = 5;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(FileBytes(), original);
    EXPECT_EQ(FilesInDir(), 1u);
}

// Another program that saves its own file under the name while the rewrite runs keeps it:
// the rename would otherwise put the old content back over it.
TEST_F(RewriteFaultTest, ANameReplacedDuringTheRewriteIsLeftToItsNewFile) {
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    for (const Rewrite& rewrite : Rewrites()) {
        SCOPED_TRACE(rewrite.name);
        auto f = Fresh();
        bool replaced = false;
        f->SetOnProgress([&](mox::TObject*, double) {
            if (replaced) return;
            replaced = true;
            moxtest::WriteFileBytes(File("theirs.tmp"), theirs);
            fs::rename(File("theirs.tmp"), File("data.mox"));
        });
        const std::string message = MessageOf([&] { rewrite.run(*f); });
        f->SetOnProgress(nullptr);
        ASSERT_TRUE(replaced);
        EXPECT_NE(message.find("was moved or replaced since it was opened"), std::string::npos) << message;
        EXPECT_EQ(FileBytes(), theirs);
        EXPECT_EQ(FilesInDir(), 1u);
        EXPECT_EQ(f->CompressionLevel(), mox::zlibNormal);
        EXPECT_EQ(ReadAll(*f), data);
    }
}

// A file moved away since it was opened, or whose directory was, is not rewritten: the name
// no longer shows it.
TEST_F(RewriteFaultTest, AFileMovedAwaySinceItWasOpenedIsNotRewritten) {
    const std::pair<const char*, const char*> moves[] = {{"sub/data.mox", "sub/moved.mox"}, {"sub", "moved"}};
    for (const auto& [from, to] : moves) {
        SCOPED_TRACE(std::string(from) + " moved");
        fs::create_directory(File("sub"));
        {
            TMOXFileStream f(moxtest::U(File("sub") / "data.mox"), mox::fmCreate, u"", mox::zlibNormal, 0);
            WriteAll(f, data);
        }
        TMOXFileStream f(moxtest::U(File("sub") / "data.mox"), mox::fmOpenReadWrite, u"", mox::zlibFastest, 0);
        fs::rename(File(from), File(to));
        const std::string message = MessageOf([&] { f.SetCompressionLevel(mox::bzipFastest); });
        EXPECT_NE(message.find("was moved or replaced since it was opened"), std::string::npos) << message;
        EXPECT_EQ(f.CompressionLevel(), mox::zlibNormal);
        EXPECT_EQ(ReadAll(f), data);
        fs::remove_all(File("sub"));
        fs::remove_all(File("moved"));
        EXPECT_EQ(FilesInDir(), 0u);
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

TEST_F(RewriteFaultTest, AFullDiskLeavesTheOriginal) {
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

}  // namespace
