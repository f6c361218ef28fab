// A file stream's failures name their cause: the errno in OSErrorCode() and its text in the
// message; a pipe or a socket is refused at once; and a growing SetSize claims the room it
// promises, or fails and leaves the file as it was. Limits and full disks are made in a child process, so that the test runner keeps
// its own limits, signal dispositions and mounts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mox/rtl.h"
#include "rtl/bounded_child_test_util.h"
#include "rtl/temp_dir_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace mox;

// "<class> <errno> <message>" of what fn raised, or "none".
std::string Raised(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const EReadError& e) {
        return "EReadError " + std::to_string(e.OSErrorCode()) + " " + e.Message();
    } catch (const EWriteError& e) {
        return "EWriteError " + std::to_string(e.OSErrorCode()) + " " + e.Message();
    } catch (const EStreamError& e) {
        return "EStreamError " + std::to_string(e.OSErrorCode()) + " " + e.Message();
    }
    return "none";
}

std::string Expected(const char* cls, int err, const char* text) {
    return std::string(cls) + " " + std::to_string(err) + " " + text + std::strerror(err);
}

// Runs fn in a child and returns the text it hands back.
std::string InChild(const std::function<std::string()>& fn) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string text;
        try {
            text = fn();
        } catch (const std::exception& e) {
            text = std::string("unexpected: ") + e.what();
        }
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return text + " (child died)";
    return text;
}

using FileErrorsTest = rtltest::TempDirTest;

TEST_F(FileErrorsTest, RefusedTransfersRaiseWithTheSystemReason) {
    Put("f", "content");
    fs::create_directory(dir / "d");
    char buf[8];
    const struct {
        const char* name;
        std::function<void()> run;
        std::string expected;
    } cases[] = {
        {"read of a directory (a file stream refuses to open one)",
         [&] { THandleStream(::open((dir / "d").c_str(), O_RDONLY | O_CLOEXEC)).Read(buf, 4); },
         Expected("EReadError", EISDIR, "Stream read error: ")},
        {"read of a write-only file",
         [&] { TFileStream(U("f"), fmOpenWrite).ReadBuffer(buf, 4); },
         Expected("EReadError", EBADF, "Stream read error: ")},
        {"write to a read-only file",
         [&] { TFileStream(U("f"), fmOpenRead).WriteBuffer("xy", 2); },
         Expected("EWriteError", EBADF, "Stream write error: ")},
        {"growth of a read-only file",
         [&] { TFileStream(U("f"), fmOpenRead).SetSize(100); },
         Expected("EStreamError", EBADF, "Cannot change the stream size: ")},
        {"a read past the end is short, not refused",
         [&] { TFileStream(U("f"), fmOpenRead).ReadBuffer(buf, 8); },
         "EReadError 0 Stream read error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Raised(c.run), c.expected);
        EXPECT_EQ(Get("f"), "content");
    }
}

// A pipe or a socket cannot hold a stream, which seeks. Every mode refuses one at once (an
// open that waited for the other end would wait for ever here), names it with the same
// reason (a write-only open of a pipe nobody reads too, not "No such device or address"),
// and leaves it as it was: still there, nothing written into it. Each open runs in a child
// bounded by an alarm.
TEST_F(FileErrorsTest, APipeOrASocketIsRefusedAtOnceInEveryModeNamingTheFile) {
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir / "sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    const uint16_t modes[] = {fmOpenRead,
                              fmOpenRead | fmShareDenyNone,
                              fmOpenWrite | fmShareDenyNone,
                              fmOpenWrite | fmShareDenyWrite,
                              fmOpenReadWrite | fmShareDenyRead,
                              fmOpenReadWrite | fmShareExclusive,
                              fmCreate,
                              fmCreate | fmShareDenyNone};
    auto refusal = [&](const char* name, bool create) {
        return std::string(create ? "EFCreateError " : "EFOpenError ") + std::to_string(ESPIPE) +
               (create ? " Cannot create file \"" : " Cannot open file \"") + (dir / name).string() +
               "\". The file is a pipe or a socket; a stream must be able to seek in its file.";
    };
    auto bounded = [](const std::function<void()>& fn) {
        return rtltest::InBoundedChild([&] { return rtltest::RaisedBy(fn); });
    };
    TMemoryStream content;
    content.WriteBuffer("abc", 3);
    // Without a peer a write-only open of the pipe fails in the system; with a reader on it,
    // it succeeds there and must be refused by the library.
    for (const auto& [name, withReader] : {std::pair{"pipe", false}, std::pair{"pipe", true}, std::pair{"sock", false}}) {
        SCOPED_TRACE(std::string(name) + (withReader ? " with a reader" : ""));
        const std::string path = (dir / name).string();
        const int reader = withReader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        for (uint16_t mode : modes) {
            SCOPED_TRACE("mode " + std::to_string(mode));
            EXPECT_EQ(bounded([&] { TFileStream(U(name), mode); }), refusal(name, (mode & 0xFF00) == fmCreate));
        }
        EXPECT_EQ(bounded([&] { content.SaveToFile(U(name)); }), refusal(name, true));
        EXPECT_EQ(bounded([&] { TMemoryStream().LoadFromFile(U(name)); }), refusal(name, false));
        if (reader >= 0) {
            char c;
            EXPECT_LE(::read(reader, &c, 1), 0) << "written into the pipe";
            ::close(reader);
        }
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(name == std::string("pipe") ? S_ISFIFO(st.st_mode) : S_ISSOCK(st.st_mode));
    }
    ::close(sock);
}

// The refusal leaves another program's pipe unopened: a writer waiting in its own open is not
// let go into a reader that closes at once (it would die of SIGPIPE), but goes on waiting for
// the reader that really comes.
TEST_F(FileErrorsTest, ARefusedPipeIsNotOpenedUnderAWaitingWriter) {
    const std::string path = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::alarm(20);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ::_exit(fd >= 0 && ::write(fd, "x", 1) == 1 ? 0 : 1);
    }
    // Time for the writer to reach its open; one that comes later only makes the check void.
    ::usleep(200 * 1000);
    for (const uint16_t mode : {uint16_t(fmOpenRead | fmShareDenyNone), uint16_t(fmOpenReadWrite), uint16_t(fmCreate)})
        EXPECT_NE(rtltest::InBoundedChild([&] { return rtltest::RaisedBy([&] { TFileStream(U("pipe"), mode); }); }),
                  "none");
    // Not waiting: a writer that is gone has no end to wait for.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    char c = 0;
    EXPECT_EQ(::read(reader, &c, 1), 1);
    ::close(reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the writer " << (WIFSIGNALED(status) ? "died of signal " + std::to_string(WTERMSIG(status)) : "failed");
}

// A regular file that another program holds a lease on (a file server caching it) opens once
// the holder lets go, as an open always waited for it: the open that never waits on a pipe
// must not refuse it as in use.
int gLeased = -1;
void LetGo(int) { ::fcntl(gLeased, F_SETLEASE, F_UNLCK); }

TEST_F(FileErrorsTest, AFileUnderALeaseOpensOnceItsHolderLetsGo) {
    Put("leased", std::string(100, 'x'));
    const std::string path = (dir / "leased").string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::alarm(20);
        ::signal(SIGIO, LetGo);
        gLeased = ::open(path.c_str(), O_RDONLY);
        const char ok = gLeased >= 0 && ::fcntl(gLeased, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::sleep(10);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    std::string raised = "(no lease here)";
    if (ok == 'y')
        raised = rtltest::InBoundedChild(
            [&] { return rtltest::RaisedBy([&] { TFileStream(U("leased"), fmOpenReadWrite | fmShareDenyNone); }); });
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    if (ok != 'y') GTEST_SKIP() << "leases cannot be taken here";
    EXPECT_EQ(raised, "none");
}

// Devices and files open as they did: the open that must not wait on a pipe leaves every
// descriptor it hands on blocking, so a read or write waits for the device as it should.
TEST_F(FileErrorsTest, DevicesAndFilesOpenAsBlockingDescriptors) {
    Put("f", "content");
    const struct {
        std::string name;
        uint16_t mode;
    } opens[] = {
        {(dir / "f").string(), fmOpenRead},
        {(dir / "f").string(), fmOpenWrite},
        {(dir / "new").string(), fmCreate},
        {"/dev/null", fmOpenReadWrite | fmShareDenyNone},
        {"/dev/zero", fmOpenRead | fmShareDenyNone},
    };
    for (const auto& o : opens) {
        SCOPED_TRACE(o.name + " mode " + std::to_string(o.mode));
        TFileStream s(Utf8ToUnicode(o.name), o.mode);
        const int flags = ::fcntl(s.Handle(), F_GETFL);
        ASSERT_GE(flags, 0);
        EXPECT_EQ(flags & O_NONBLOCK, 0);
    }
    TFileStream zero(u"/dev/zero", fmOpenRead | fmShareDenyNone);
    char buf[4] = {1, 1, 1, 1};
    zero.ReadBuffer(buf, 4);
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
    TFileStream null(u"/dev/null", fmOpenReadWrite | fmShareDenyNone);
    EXPECT_EQ(null.Write("xyz", 3), 3);
    EXPECT_EQ(null.Read(buf, 4), 0);
    EXPECT_EQ(Get("f"), "content");
}

TEST_F(FileErrorsTest, GrowthReservesZerosAndShrinksCut) {
    Put("f", "0123456789");
    TFileStream f(U("f"), fmOpenReadWrite);
    f.SetSize(100000);
    EXPECT_EQ(f.GetPosition(), 100000);
    EXPECT_EQ(f.GetSize(), 100000);
    EXPECT_GE(int64_t(fs::file_size(dir / "f")), 100000);
    std::vector<char> back(100000);
    f.SetPosition(0);
    f.ReadBuffer(back.data(), int32_t(back.size()));
    EXPECT_EQ(std::string(back.data(), 10), "0123456789");
    EXPECT_EQ(std::count(back.begin() + 10, back.end(), 0), 100000 - 10);
    f.SetSize(4);
    EXPECT_EQ(f.GetSize(), 4);
    EXPECT_EQ(Get("f"), "0123");
}

// With a file-size limit of 64 KiB (SIGXFSZ ignored): what each refused growth raises, and
// the file afterwards.
TEST_F(FileErrorsTest, AFileSizeLimitFailsTheCallThatCrossesItAndNamesEFBIG) {
    constexpr int64_t kLimit = 64 * 1024;
    const std::string original(1000, 'o');
    const std::vector<char> block(8192, 'n');
    const struct {
        const char* name;
        std::function<void(TFileStream&)> run;
        std::string expected;
        int64_t sizeAfter;  // the original's contents stay in front either way
    } cases[] = {
        {"growth past the limit",
         [&](TFileStream& f) { f.SetSize(kLimit + 1); },
         Expected("EStreamError", EFBIG, "Cannot change the stream size: "), 1000},
        {"growth far past the limit",
         [&](TFileStream& f) { f.SetSize(int64_t(1) << 40); },
         Expected("EStreamError", EFBIG, "Cannot change the stream size: "), 1000},
        {"a write at the limit",
         [&](TFileStream& f) {
             f.Seek(kLimit, soBeginning);
             f.WriteBuffer(block.data(), int32_t(block.size()));
         },
         Expected("EWriteError", EFBIG, "Stream write error: "), 1000},
        {"a write across the limit keeps what fitted",
         [&](TFileStream& f) {
             f.Seek(kLimit - 100, soBeginning);
             f.WriteBuffer(block.data(), int32_t(block.size()));
         },
         Expected("EWriteError", EFBIG, "Stream write error: "), kLimit},
        {"growth up to the limit is granted", [&](TFileStream& f) { f.SetSize(kLimit); }, "none", kLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put("f", original);
        std::string got = InChild([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {rlim_t(kLimit), rlim_t(kLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
            TFileStream f(U("f"), fmOpenReadWrite | fmShareExclusive);
            return Raised([&] { c.run(f); });
        });
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(int64_t(fs::file_size(dir / "f")), c.sizeAfter);
        EXPECT_EQ(Get("f").substr(0, original.size()), original);
    }
}

// A full disk: a small tmpfs mounted in the child's own mount namespace, where the system
// lets the test mount one.
TEST_F(FileErrorsTest, AFullDiskFailsTheCallThatNeedsRoomAndNamesENOSPC) {
    const std::string original = "kept as it was";
    std::string got = InChild([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare " + std::string(std::strerror(errno));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0)
            return "skip: mount " + std::string(std::strerror(errno));
        std::string report;
        {
            TFileStream f(U("f"), fmCreate);
            f.WriteBuffer(original.data(), int32_t(original.size()));
            TFileStream reserved(U("reserved"), fmCreate);
            reserved.SetSize(64 * 1024);
            // Fill the rest of the disk.
            TFileStream filler(U("filler"), fmCreate);
            std::vector<char> block(4096, 'x');
            report += Raised([&] {
                for (int i = 0; i < 1024; ++i) filler.WriteBuffer(block.data(), int32_t(block.size()));
            });
            report += "|" + Raised([&] { f.SetSize(2 * 1024 * 1024); });
            report += "|" + std::to_string(f.GetSize());
            // The room SetSize claimed is there to write into although the disk is full.
            std::vector<char> data(64 * 1024, 'r');
            reserved.SetPosition(0);
            report += "|" + Raised([&] { reserved.WriteBuffer(data.data(), int32_t(data.size())); });
        }
        std::ifstream in(dir / "f", std::ios::binary);
        const bool kept = std::string(std::istreambuf_iterator<char>(in), {}) == original;
        return report + "|" + (kept ? "content kept" : "content changed");
    });
    if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
    EXPECT_EQ(got, Expected("EWriteError", ENOSPC, "Stream write error: ") + "|" +
                       Expected("EStreamError", ENOSPC, "Cannot change the stream size: ") + "|" +
                       std::to_string(original.size()) + "|none|content kept");
}

}  // namespace
