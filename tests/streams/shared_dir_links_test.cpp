// Links another user controls. In a sticky, world-writable directory (the /tmp case) anyone
// may plant a symbolic link under a name a victim is about to write; the library follows
// such a link only when it belongs to the process's user or to the directory's owner,
// whatever the system's own setting, so a planted link never makes a compression, a
// decompression or a rewrite replace or create a file elsewhere. An older output is opened
// as it stands at its final name: a link put there meanwhile, or anything but a regular
// file, is refused before anything is written. A replacement's new file lies in a directory
// of the process's own, out of the old file's owner's reach until it takes the name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "streams/wrapper_test_util.h"

namespace {

namespace fs = std::filesystem;
using moxtest::Bytes;
using moxtest::MessageOf;
using moxtest::ReadAll;
using moxtest::ReadFileBytes;
using moxtest::U;
using moxtest::WriteFileBytes;
using mox::TMOXFileStream;

// A user id no account has: the other user.
uid_t UnusedUid() {
    for (uid_t u = 54321; u < 64000; ++u)
        if (::getpwuid(u) == nullptr) return u;
    return 0;
}

class SharedDirLinksTest : public moxtest::SmallBlocksTest {
protected:
    void SetUp() override {
        moxtest::SmallBlocksTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
        other = UnusedUid();
        ASSERT_NE(other, 0u);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        fs::create_directory(File("home"));
        ASSERT_EQ(::chmod(File("home").c_str(), 0700), 0);
        WriteFileBytes(File("in.dat"), data);
        mox::MOXCompressHugeFile(U(File("in.dat")), U(File("box.mhf")), "", mox::zlibFastest, nullptr);
    }

    // A directory of the given mode (sticky and world-writable for /tmp), owner and group.
    fs::path SharedDir(const std::string& name, mode_t mode, uid_t owner, gid_t group) {
        const fs::path d = File(name);
        fs::create_directory(d);
        EXPECT_EQ(::chown(d.c_str(), owner, group), 0);
        EXPECT_EQ(::chmod(d.c_str(), mode), 0);
        return d;
    }
    // A symbolic link at link to target, made by a process of user owner.
    void Plant(const fs::path& link, const fs::path& target, uid_t owner) {
        const int code = moxtest::ExitCodeAs(owner, owner, [&] { return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno; });
        ASSERT_EQ(code, 0) << "planting " << link << " as " << owner;
        struct stat st {};
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, owner);
    }

    uid_t other = 0;
    const Bytes data = moxtest::SampleText(30000, 21);
};

// The three ways a planted link was turned against its victim, each through a link in a
// sticky, world-writable directory that another user owns: refused, naming the link, and
// nothing is created or changed where it leads.
TEST_F(SharedDirLinksTest, ALinkAnotherUserPlantedInASharedDirectoryIsNotFollowed) {
    const fs::path tmp = SharedDir("tmp", 01777, 0, 0);
    const Bytes precious = {'m', 'i', 'n', 'e'};
    struct Case {
        const char* what;
        fs::path link, target;  // the link planted, and where it leads
        fs::path name;          // the name the victim gives
        std::function<void(const fs::path&)> run;
    };
    auto compress = [&](const fs::path& to) { mox::MOXCompressHugeFile(U(File("in.dat")), U(to), "", mox::zlibFastest, nullptr); };
    auto decompress = [&](const fs::path& to) { mox::MOXDecompressHugeFile(U(File("box.mhf")), U(to), "", nullptr); };
    const Case cases[] = {
        {"compression over a file", tmp / "out.mhf", File("home") / "precious", tmp / "out.mhf", compress},
        {"decompression over a file", tmp / "out.dat", File("home") / "precious", tmp / "out.dat", decompress},
        {"dangling link", tmp / "out.mhf", File("home") / "profile", tmp / "out.mhf", compress},
        {"link to a directory on the way", tmp / "sub", File("home"), tmp / "sub" / "precious", decompress},
        {"link behind a link of the victim's", tmp / "out.dat", File("home") / "precious", File("mine.dat"), decompress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(File("home"));
        fs::create_directory(File("home"));
        WriteFileBytes(File("home") / "precious", precious);
        std::vector<fs::path> planted;
        for (const auto& e : fs::directory_iterator(tmp)) planted.push_back(e.path());
        for (const fs::path& p : planted) fs::remove(p);
        fs::remove(File("mine.dat"));
        Plant(c.link, c.target, other);
        if (c.name == File("mine.dat")) fs::create_symlink(c.link, c.name);
        const std::string message = MessageOf([&] { c.run(c.name); });
        EXPECT_NE(message.find("\"" + c.link.string() + "\""), std::string::npos) << message;
        EXPECT_NE(message.find("belongs to another user"), std::string::npos) << message;
        EXPECT_EQ(ReadFileBytes(File("home") / "precious"), precious);
        EXPECT_FALSE(fs::exists(File("home") / "profile"));
        EXPECT_EQ(std::distance(fs::directory_iterator(File("home")), fs::directory_iterator()), 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 1) << "no new file left";
    }
}

// The rule of the system's own protection, nothing stricter: a link of the process's user, a
// link of the directory's owner, and links in a directory that is not both sticky and
// world-writable are followed.
TEST_F(SharedDirLinksTest, LinksTheRuleTrustsAreFollowed) {
    struct Case {
        const char* what;
        mode_t mode;
        bool dirOwnedByOther;
        bool linkOfOther;
    };
    const Case cases[] = {
        {"the process's own link", 01777, false, false},
        {"the directory owner's link", 01777, true, true},
        {"not sticky", 0777, false, true},
        {"writable by a group only", 01770, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path shared = SharedDir("shared", c.mode, c.dirOwnedByOther ? other : 0, other);
        WriteFileBytes(File("home") / "target", {'o', 'l', 'd'});
        Plant(shared / "out.mhf", File("home") / "target", c.linkOfOther ? other : 0);
        EXPECT_EQ(MessageOf([&] { mox::MOXCompressHugeFile(U(File("in.dat")), U(shared / "out.mhf"), "", mox::zlibFastest, nullptr); }), "");
        EXPECT_EQ(ReadFileBytes(File("home") / "target"), ReadFileBytes(File("box.mhf")));
        EXPECT_TRUE(fs::is_symlink(shared / "out.mhf"));
        fs::remove_all(shared);
    }
}

// A file wrapper's rewrite resolves its name again when it runs: a name that leads through a
// planted link is refused before anything is written, whether or not the system let the
// wrapper open through it.
TEST_F(SharedDirLinksTest, AWrapperRewriteDoesNotFollowAPlantedLink) {
    const fs::path tmp = SharedDir("tmp", 01777, 0, 0);
    {
        TMOXFileStream f(U(File("home") / "data.mox"), mox::fmCreate, u"", mox::zlibNormal, 0);
        moxtest::WriteAll(f, data);
    }
    const Bytes stored = ReadFileBytes(File("home") / "data.mox");
    Plant(tmp / "data.mox", File("home") / "data.mox", other);
    std::unique_ptr<TMOXFileStream> f;
    const std::string opened = MessageOf([&] {
        f = std::make_unique<TMOXFileStream>(U(tmp / "data.mox"), mox::fmOpenReadWrite, u"", mox::zlibFastest, 0);
    });
    if (f) {
        const std::string message = MessageOf([&] { f->SetCompressionLevel(mox::bzipFastest); });
        EXPECT_EQ(message.rfind("TMOXFileStream.SetCompressionLevel - the symbolic link \"" + (tmp / "data.mox").string() + "\"", 0), 0u)
            << message;
        EXPECT_NE(message.find("belongs to another user"), std::string::npos) << message;
        EXPECT_EQ(f->CompressionLevel(), mox::zlibNormal);
        EXPECT_EQ(ReadAll(*f), data);
        f.reset();
    } else {
        std::cout << "the system refused the open itself: " << opened << "\n";
    }
    EXPECT_EQ(ReadFileBytes(File("home") / "data.mox"), stored);
    EXPECT_EQ(std::distance(fs::directory_iterator(File("home")), fs::directory_iterator()), 1);
}

// A directory on the way that is missing when the name is resolved cannot hold the output;
// a link another user plants under its name before the output is opened must not make
// the output land where that link leads.
TEST_F(SharedDirLinksTest, ALinkPlantedOnTheWayAfterTheNameWasResolvedIsNotFollowed) {
    const fs::path tmp = SharedDir("tmp", 01777, 0, 0);
    const Bytes precious = {'m', 'i', 'n', 'e'};
    static fs::path gLink, gTarget;
    static uid_t gOther;
    static bool gPlanted;
    gLink = tmp / "sub";
    gTarget = File("home");
    gOther = other;
    struct Case {
        const char* what;
        fs::path name;
        std::function<void()> run;
    };
    const fs::path over = tmp / "sub" / "precious", fresh = tmp / "sub" / "profile";
    const Case cases[] = {
        {"compression over a file", over,
         [&] { mox::MOXCompressHugeFile(U(File("in.dat")), U(over), "", mox::zlibFastest, nullptr); }},
        {"decompression to a new name", fresh, [&] { mox::MOXDecompressHugeFile(U(File("box.mhf")), U(fresh), "", nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(File("home") / "precious", precious);
        fs::remove(gLink);
        gPlanted = false;
        // The first call the output makes under its name comes after the name was resolved.
        mox::SetFileCallHook([](const mox::TFileCall& call) {
            if (gPlanted || call.handle >= 0) return;
            const std::string name(static_cast<const char*>(call.data), size_t(call.count));
            if (name.rfind(gLink.string() + "/", 0) != 0) return;
            gPlanted = ::symlink(gTarget.c_str(), gLink.c_str()) == 0 && ::lchown(gLink.c_str(), gOther, gOther) == 0;
        });
        const std::string message = MessageOf(c.run);
        mox::SetFileCallHook(nullptr);
        EXPECT_NE(message, "");
        EXPECT_EQ(ReadFileBytes(File("home") / "precious"), precious);
        EXPECT_FALSE(fs::exists(File("home") / "profile"));
        EXPECT_EQ(std::distance(fs::directory_iterator(File("home")), fs::directory_iterator()), 1);
    }
}

// An older output is opened without following a link at its final name, without waiting on a
// device or a pipe and without taking a terminal, and must be a regular file.
TEST_F(SharedDirLinksTest, AnOlderOutputIsOpenedAsItStands) {
    // A link that appears at the final name after the name was resolved: the open sees it.
    const Bytes precious = {'m', 'i', 'n', 'e'};
    WriteFileBytes(File("home") / "precious", precious);
    WriteFileBytes(File("out.dat"), {'o', 'l', 'd'});
    static fs::path gOut, gVictim;
    gOut = File("out.dat");
    gVictim = File("home") / "precious";
    mox::SetFileCallHook([](const mox::TFileCall& c) {
        if (c.op == mox::TFileOp::Open && c.handle < 0 &&
            std::string(static_cast<const char*>(c.data), size_t(c.count)) == gOut.string() && !fs::is_symlink(gOut)) {
            fs::remove(gOut);
            fs::create_symlink(gVictim, gOut);
        }
    });
    const std::string message = MessageOf([&] { mox::MOXDecompressHugeFile(U(File("box.mhf")), U(File("out.dat")), "", nullptr); });
    mox::SetFileCallHook(nullptr);
    EXPECT_EQ(message, "Cannot create file \"" + File("out.dat").string() + "\"");
    EXPECT_EQ(ReadFileBytes(File("home") / "precious"), precious);

    // A pipe: refused at once rather than waited on or written into.
    fs::remove(File("out.dat"));
    ASSERT_EQ(::mkfifo(File("out.dat").c_str(), 0600), 0);
    EXPECT_EQ(MessageOf([&] { mox::MOXDecompressHugeFile(U(File("box.mhf")), U(File("out.dat")), "", nullptr); }),
              "Cannot create file \"" + File("out.dat").string() + "\"");
    EXPECT_TRUE(fs::is_fifo(File("out.dat")));
}

// What the file-call hook saw of one replacement, and what the old file's owner managed
// against its names while it ran.
struct TWatch {
    std::string Shared;   // the sticky directory, with a slash
    std::string Victim;   // where a swapped-in link would lead
    uid_t Other = 0;
    std::string NewFile;  // the new file as it was created
    std::vector<std::pair<mox::TFileOp, std::string>> ByName;  // calls by name after that
    int Tries = 0, TriesAtRename = 0;
    int Breaches = 0;  // the bits of every attempt that worked
    bool Renamed = false;
};
TWatch gWatch;

// As the other user: every way to take the new file's names over. Bit set for each that works.
int TakeOver(const TWatch& w) {
    const std::string file = w.NewFile, own = file.substr(0, file.rfind('/'));
    const std::string moved = w.Shared + "moved", theirs = w.Shared + "theirs", link = w.Shared + "their-link";
    int worked = 0;
    auto attempt = [&](int bit, bool ok) {
        if (ok) worked |= bit;
    };
    attempt(1, ::rename(own.c_str(), moved.c_str()) == 0);
    attempt(2, ::rmdir(own.c_str()) == 0);
    attempt(4, ::rename(file.c_str(), moved.c_str()) == 0);
    attempt(8, ::unlink(file.c_str()) == 0);
    attempt(16, ::symlink(w.Victim.c_str(), (own + "/planted").c_str()) == 0);
    if (::symlink(w.Victim.c_str(), link.c_str()) == 0) {
        attempt(32, ::rename(link.c_str(), file.c_str()) == 0);
        ::unlink(link.c_str());
    }
    if (::mkdir(theirs.c_str(), 0777) == 0) {
        attempt(64, ::rename(theirs.c_str(), own.c_str()) == 0);
        ::rmdir(theirs.c_str());
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    attempt(128, fd >= 0);
    if (fd >= 0) ::close(fd);
    return worked;
}

void WatchReplacement(const mox::TFileCall& c) {
    TWatch& w = gWatch;
    if (w.Renamed) return;
    const std::string name = c.handle < 0 && c.data ? std::string(static_cast<const char*>(c.data), size_t(c.count)) : "";
    if (w.NewFile.empty()) {
        if (c.op == mox::TFileOp::Create && name.rfind(w.Shared + ".", 0) == 0) w.NewFile = name;
        return;
    }
    if (c.handle < 0) w.ByName.push_back({c.op, name});
    const bool rename = c.op == mox::TFileOp::Rename;
    // Right after the file is made, while it is written, flushed, and just before the rename.
    const bool moment = rename || c.op == mox::TFileOp::Chown || c.op == mox::TFileOp::Chmod ||
                        c.op == mox::TFileOp::SyncFile || (c.op == mox::TFileOp::Write && w.Tries == 0);
    if (moment) {
        ++w.Tries;
        w.TriesAtRename += rename;
        const int code = moxtest::ExitCodeAs(w.Other, w.Other, [&] { return TakeOver(w); });
        w.Breaches |= code < 0 || code >= 100 ? 256 : code;
    }
    if (rename) w.Renamed = true;
}

// The old file's owner, in a sticky world-writable directory, cannot rename, delete or
// replace the names of the new file that replaces it, nor swap one for a link, at any moment
// between its creation and the rename, and the library never opens the new file by name
// again; the completed file is the owner's, with its group and mode.
TEST_F(SharedDirLinksTest, AReplacementsNewFileIsOutOfTheOldOwnersReach) {
    const fs::path tmp = SharedDir("tmp", 01777, 0, 0);
    const fs::path target = tmp / "data.mox";
    const Bytes older = {'o', 'l', 'd'};
    WriteFileBytes(File("home") / "precious", older);
    struct Case {
        const char* what;
        std::function<void()> make;  // the old file
        std::function<void()> run;
        std::function<void()> check;  // the content afterwards
    };
    auto container = [&] {
        TMOXFileStream f(U(target), mox::fmCreate, u"", mox::zlibNormal, 0);
        moxtest::WriteAll(f, data);
    };
    auto content = [&] {
        TMOXFileStream f(U(target), mox::fmOpenRead, u"", mox::zlibFastest, 0);
        EXPECT_EQ(ReadAll(f), data);
    };
    const Case cases[] = {
        {"a level change", container,
         [&] {
             TMOXFileStream f(U(target), mox::fmOpenReadWrite, u"", mox::zlibFastest, 0);
             f.SetCompressionLevel(mox::bzipFastest);
             EXPECT_EQ(ReadAll(f), data);
         },
         content},
        {"a load", [&] { WriteFileBytes(target, older); },
         [&] {
             TMOXFileStream f(U(target), mox::fmOpenReadWrite, u"", mox::zlibFastest, 0);
             f.LoadFromFile(U(File("in.dat")));
         },
         content},
        {"a decompression over it", [&] { WriteFileBytes(target, older); },
         [&] { mox::MOXDecompressHugeFile(U(File("box.mhf")), U(target), "", nullptr); },
         [&] { EXPECT_EQ(ReadFileBytes(target), data); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(target);
        c.make();
        ASSERT_EQ(::chown(target.c_str(), other, other), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        gWatch = TWatch{tmp.string() + "/", (File("home") / "precious").string(), other};
        mox::SetFileCallHook(WatchReplacement);
        const std::string message = MessageOf(c.run);
        mox::SetFileCallHook(nullptr);
        EXPECT_EQ(message, "");

        // Made in a directory of its own beside the target, under the target's name.
        const fs::path made = gWatch.NewFile;
        EXPECT_EQ(made.filename(), "data.mox");
        EXPECT_EQ(made.parent_path().parent_path(), tmp);
        EXPECT_EQ(made.parent_path().filename().string().rfind(".data.mox.mox-", 0), 0u) << made;
        // Never named again once made, nor anything inside its directory; the directory only
        // to remove it.
        for (const auto& [op, name] : gWatch.ByName) {
            EXPECT_NE(name.rfind(made.parent_path().string() + "/", 0), 0u) << "call " << int(op) << " by name " << name;
            if (name == made.parent_path().string()) EXPECT_EQ(op, mox::TFileOp::RemoveDir);
        }
        EXPECT_GE(gWatch.Tries, 4);
        EXPECT_EQ(gWatch.TriesAtRename, 1);
        EXPECT_EQ(gWatch.Breaches, 0) << "what the old file's owner managed (bits of TakeOver)";

        struct stat after {};
        ASSERT_EQ(::lstat(target.c_str(), &after), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, other);
        EXPECT_EQ(after.st_gid, gid_t(other));
        EXPECT_EQ(after.st_mode, before.st_mode);
        c.check();
        EXPECT_EQ(ReadFileBytes(File("home") / "precious"), older);
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 1) << "nothing left beside it";
    }
}

}  // namespace
