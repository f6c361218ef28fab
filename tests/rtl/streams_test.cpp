/*
 * Tests TMemoryStream read, write, seek and resize rules, copying between streams, and TFileStream
 * opening, sharing, error messages and 64-bit positions. It also tests file helpers such as
 * SameFile and RenameFile. File names include the process id and are removed at the end of each
 * test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mox/rtl.h"

namespace mox {
namespace {

// The process id keeps concurrent runs of this program from using the same file.
UnicodeString TempName(const char* tag) {
    std::string base = ::testing::TempDir() + "mox_rtl_" + tag + "_" + std::to_string(::getpid());
    return Utf8ToUnicode(base);
}

TEST(MemoryStream, ReadWriteSeekAndResize) {
    TMemoryStream m;
    m.WriteBuffer("hello world", 11);
    EXPECT_EQ(m.GetSize(), 11);
    EXPECT_EQ(m.GetPosition(), 11);
    m.SetPosition(6);
    char buf[16] = {};
    // Read returns only what is there: 5 of the 16 bytes requested from position 6. At the end it
    // returns 0 instead of throwing.
    EXPECT_EQ(m.Read(buf, 16), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(m.Read(buf, 1), 0);

    // Writing past the end leaves a zero-filled gap.
    m.Seek(4, soEnd);
    m.WriteBuffer("!", 1);
    ASSERT_EQ(m.GetSize(), 16);
    const auto* mem = static_cast<const uint8_t*>(m.Memory());
    for (int i = 11; i < 15; ++i) EXPECT_EQ(mem[i], 0);

    // Shrinking pulls the position back from 16 to the new size, 5.
    m.SetSize(5);
    EXPECT_EQ(m.GetPosition(), 5);
    EXPECT_EQ(std::string(static_cast<const char*>(m.Memory()), 5), "hello");
    m.SetPosition(0);
    // Unlike Read, ReadBuffer throws when fewer bytes than asked are available, here 5 of 6.
    EXPECT_THROW(m.ReadBuffer(buf, 6), EReadError);
    EXPECT_THROW(m.SetSize(-1), EStreamError);
}

TEST(MemoryStream, NegativePositionTransfersNothing) {
    TMemoryStream m;
    m.WriteBuffer("abc", 3);
    // Seek accepts a negative target. Reads and writes there move nothing, and WriteBuffer turns
    // that short write into EWriteError.
    m.Seek(-10, soBeginning);
    char c;
    EXPECT_EQ(m.Read(&c, 1), 0);
    EXPECT_EQ(m.Write("x", 1), 0);
    EXPECT_THROW(m.WriteBuffer("x", 1), EWriteError);
    // Positions at the edge of the range neither wrap nor allocate.
    m.Seek(INT64_MAX, soBeginning);
    EXPECT_EQ(m.Write("x", 1), 0);
    // One more byte past INT64_MAX would overflow, so Seek throws instead of wrapping.
    EXPECT_THROW(m.Seek(1, soCurrent), EStreamError);
}

TEST(Stream, CopyFromWholeAndPart) {
    TMemoryStream src, dst;
    std::vector<uint8_t> data(200000);
    // The product truncated to a byte gives a varying pattern, so shifted or misplaced bytes
    // change the memcmp result.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    src.WriteBuffer(data.data(), int32_t(data.size()));
    EXPECT_EQ(dst.CopyFrom(src, 0), int64_t(data.size()));  // 0 copies everything from the start
    ASSERT_EQ(dst.GetSize(), int64_t(data.size()));
    EXPECT_EQ(std::memcmp(dst.Memory(), data.data(), data.size()), 0);

    src.SetPosition(100);
    TMemoryStream part;
    // Copies from the current position 100, so the part holds data[100] to data[149].
    EXPECT_EQ(part.CopyFrom(src, 50), 50);
    EXPECT_EQ(std::memcmp(part.Memory(), data.data() + 100, 50), 0);
    src.SetPosition(data.size() - 10);
    // Only 10 bytes remain after position 199990, so asking for 11 throws EReadError.
    EXPECT_THROW(part.CopyFrom(src, 11), EReadError);
}

TEST(FileStream, CreateWriteReopenRead) {
    // The non-ASCII characters check that the name is converted correctly to a native path.
    UnicodeString name = TempName("rw") + u"_\u00E9\u20AC.bin";
    {
        TFileStream f(name, fmCreate);
        f.WriteBuffer("0123456789", 10);
        EXPECT_EQ(f.GetSize(), 10);
    }
    {
        TFileStream f(name, fmOpenReadWrite | fmShareExclusive);
        // From size 10 this seeks to 7, so the next three bytes read are "789".
        f.Seek(-3, soEnd);
        char buf[4] = {};
        f.ReadBuffer(buf, 3);
        EXPECT_STREQ(buf, "789");
        // Truncating to 4 while the position is 10 moves the position to 4.
        f.SetSize(4);
        EXPECT_EQ(f.GetPosition(), 4);
        EXPECT_EQ(f.GetSize(), 4);
    }
    EXPECT_TRUE(FileExists(name));
    EXPECT_TRUE(DeleteFile(name));
    EXPECT_FALSE(FileExists(name));
}

// Every refused open names the file and says why in words a user understands; the errno
// rides along. A directory is never opened as a file, whatever the access asked, and an
// open that another opener's sharing excludes says so.
TEST(FileStream, FailuresNameTheFileAndCarryTheSystemReason) {
    // The parent directory does not exist, so creating there fails with ENOENT as well.
    const UnicodeString missing = TempName("missing") + u"/nope";
    const UnicodeString folder = TempName("folder");
    const UnicodeString held = TempName("held");
    ASSERT_EQ(::mkdir(UnicodeToUtf8(folder).c_str(), 0755), 0);
    // This holder keeps the file open, so both later opens of it fail with EWOULDBLOCK, even a
    // denynone read.
    TFileStream holder(held, fmCreate);
    const std::string inUse = "The file is in use by another opener.";
    struct Case {
        const char* what;
        UnicodeString name;
        uint16_t mode;
        int err;
        std::string reason;
    };
    const Case cases[] = {
        {"missing, read", missing, fmOpenRead, ENOENT, std::strerror(ENOENT)},
        {"missing, create", missing, fmCreate, ENOENT, std::strerror(ENOENT)},
        {"directory, read", folder, fmOpenRead | fmShareDenyNone, EISDIR, std::strerror(EISDIR)},
        {"directory, read and write", folder, fmOpenReadWrite, EISDIR, std::strerror(EISDIR)},
        {"directory, create", folder, fmCreate, EISDIR, std::strerror(EISDIR)},
        {"held, read", held, fmOpenRead | fmShareDenyNone, EWOULDBLOCK, inUse},
        {"held, create", held, fmCreate, EWOULDBLOCK, inUse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only plain fmCreate counts as a create. It selects the message prefix and EFCreateError,
        // while every other mode expects EFOpenError.
        const bool create = c.mode == fmCreate;
        const std::string expected =
            std::string(create ? "Cannot create file \"" : "Cannot open file \"") + UnicodeToUtf8(c.name) + "\". " + c.reason;
        try {
            TFileStream f(c.name, c.mode);
            ADD_FAILURE() << "opened";
        } catch (const EFCreateError& e) {
            EXPECT_TRUE(create);
            EXPECT_EQ(e.Message(), expected);
            EXPECT_EQ(e.OSErrorCode(), c.err);
        } catch (const EFOpenError& e) {
            EXPECT_FALSE(create);
            EXPECT_EQ(e.Message(), expected);
            EXPECT_EQ(e.OSErrorCode(), c.err);
        }
    }
    ::rmdir(UnicodeToUtf8(folder).c_str());
    DeleteFile(held);
}

TEST(FileStream, SharingModesExcludeEachOther) {
    UnicodeString name = TempName("share");
    { TFileStream f(name, fmCreate); f.WriteBuffer("data", 4); }
    {
        TFileStream reader1(name, fmOpenRead | fmShareDenyWrite);
        TFileStream reader2(name, fmOpenRead | fmShareDenyWrite);  // readers may share
        // The read-write opener is refused because both readers deny writing.
        EXPECT_THROW(TFileStream(name, fmOpenReadWrite | fmShareDenyWrite), EFOpenError);
        // Creating over a held file fails without truncating it.
        EXPECT_THROW(TFileStream(name, fmCreate), EFCreateError);
        EXPECT_EQ(reader1.GetSize(), 4);
    }
    { TFileStream free(name, fmOpenReadWrite | fmShareExclusive); }
    DeleteFile(name);
}

TEST(FileStream, PositionsBeyondFourGiB) {
    UnicodeString name = TempName("big");
    // This offset is just past 4 GiB, so a 32-bit offset would wrap it to 12345.
    const int64_t far = (int64_t(1) << 32) + 12345;
    {
        TFileStream f(name, fmCreate);
        EXPECT_EQ(f.Seek(far, soBeginning), far);  // sparse: no disk is used for the hole
        f.WriteBuffer("xyz", 3);
        EXPECT_EQ(f.GetSize(), far + 3);
    }
    {
        TFileStream f(name, fmOpenRead);
        f.Seek(far, soBeginning);
        char buf[4] = {};
        f.ReadBuffer(buf, 3);
        EXPECT_STREQ(buf, "xyz");
    }
    DeleteFile(name);
}

TEST(Files, SameFileFollowsLinks) {
    UnicodeString a = TempName("same_a"), link = TempName("same_link"), other = TempName("same_b");
    { TFileStream f(a, fmCreate); }
    { TFileStream f(other, fmCreate); }
    // The link points at a's native path, so the comparison below must follow it.
    ASSERT_EQ(::symlink(FileNameToNative(a).c_str(), FileNameToNative(link).c_str()), 0);
    EXPECT_TRUE(SameFile(a, a));
    EXPECT_TRUE(SameFile(a, link));
    EXPECT_FALSE(SameFile(a, other));
    EXPECT_TRUE(RenameFile(other, other + u".bak"));
    EXPECT_TRUE(FileExists(other + u".bak"));
    for (auto& n : {a, link, other + u".bak"}) DeleteFile(n);
}

}  // namespace
}  // namespace mox
