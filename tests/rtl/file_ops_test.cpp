// The checked file layer under the file rewrite: renames never replace unless asked, every
// call reports its failure, and the test hook fails exactly the call it names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rtl/file_ops.h"
#include "rtl/temp_dir_test_util.h"

namespace {

namespace fs = std::filesystem;

struct FileOpsTest : rtltest::TempDirTest {
    // The file layer takes native names.
    std::string N(const std::string& name) const { return (dir / name).string(); }
    // Both hooks are process-wide, so they are cleared before the base teardown; otherwise a hook
    // left by a failing test, with lambdas that refer to that test's dead locals, would still fire
    // in the next test.
    void TearDown() override {
        mox::SetFileOpHook(nullptr);
        mox::SetFileCallHook(nullptr);
        rtltest::TempDirTest::TearDown();
    }
};

// The file layer reports errors as errno values, with 0 for success. A non-replacing rename onto
// an existing name returns EEXIST and touches neither file. A replacing rename moves the source
// over the target. A missing source gives ENOENT.
TEST_F(FileOpsTest, RenameRefusesAnExistingTargetUnlessAskedToReplace) {
    Put("a", "first");
    Put("b", "second");
    EXPECT_EQ(mox::FileOpRename(N("a"), N("b"), false), EEXIST);
    EXPECT_EQ(Get("a"), "first");
    EXPECT_EQ(Get("b"), "second");
    EXPECT_EQ(mox::FileOpRename(N("a"), N("b"), true), 0);
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(Get("b"), "first");
    EXPECT_EQ(mox::FileOpRename(N("b"), N("c"), false), 0);
    EXPECT_EQ(Get("c"), "first");
    EXPECT_EQ(mox::FileOpRename(N("missing"), N("d"), false), ENOENT);
}

// The link's target does not exist, yet the name counts as taken, so a non-replacing rename onto
// it is refused rather than followed through the link.
TEST_F(FileOpsTest, ADanglingLinkCountsAsAnExistingName) {
    fs::create_symlink(dir / "nowhere", dir / "link");
    EXPECT_TRUE(mox::FileOpExists(N("link")));
    EXPECT_FALSE(mox::FileOpExists(N("nothing")));
    Put("a", "x");
    EXPECT_EQ(mox::FileOpRename(N("a"), N("link"), false), EEXIST);
}

TEST_F(FileOpsTest, WritesSyncsAndDeletesReportSuccess) {
    auto file = mox::FileOpOpen(N("f"), mox::fmCreate);
    EXPECT_EQ(file->Write("hello", 5), 5);
    EXPECT_EQ(file->Sync(), 0);
    EXPECT_EQ(mox::FileOpSyncDir(N("f")), 0);
    EXPECT_EQ(mox::FileOpCheckDirWritable(N("f")), 0);
    // The stream is closed before Get reads the file back.
    file.reset();
    EXPECT_EQ(Get("f"), "hello");
    EXPECT_EQ(mox::FileOpDelete(N("f")), 0);
    EXPECT_EQ(mox::FileOpDelete(N("f")), ENOENT);
    // Unlike the calls that return a code, an open of a name that is gone throws.
    EXPECT_THROW(mox::FileOpOpen(N("f"), mox::fmOpenRead), mox::EFOpenError);
}

// For each operation the hook fails only that one, with ENOSPC, and returns 0 for all others. The
// test checks four things: the call reports ENOSPC in its own way (an exception or a return code),
// the hook fired once, "a" is unchanged, and the name passed to the hook lies under the temporary
// directory.
TEST_F(FileOpsTest, TheHookFailsTheCallItNamesAndNothingElse) {
    Put("a", "data");
    struct Case {
        mox::TFileOp op;
        const char* what;
    };
    const Case cases[] = {{mox::TFileOp::Open, "open"},         {mox::TFileOp::Create, "create"},
                          {mox::TFileOp::Write, "write"},       {mox::TFileOp::SyncFile, "sync"},
                          {mox::TFileOp::SyncDir, "syncdir"},   {mox::TFileOp::Rename, "rename"},
                          {mox::TFileOp::Delete, "delete"},     {mox::TFileOp::CheckDir, "checkdir"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int calls = 0;
        std::string seen;
        // The lambda holds c, calls and seen by reference, so each iteration installs a fresh hook
        // over the last one.
        mox::SetFileOpHook([&](mox::TFileOp op, const std::string& name) {
            if (op != c.op) return 0;
            ++calls;
            seen = name;
            return ENOSPC;
        });
        bool failed = false;
        switch (c.op) {
            case mox::TFileOp::Open:
                try {
                    mox::FileOpOpen(N("a"), mox::fmOpenRead);
                } catch (const mox::EFOpenError& e) {
                    failed = std::string(e.what()).find("No space left") != std::string::npos;
                }
                break;
            case mox::TFileOp::Create:
                try {
                    mox::FileOpOpen(N("new"), mox::fmCreate);
                } catch (const mox::EFCreateError&) {
                    failed = true;
                }
                // A refused create leaves no file behind.
                EXPECT_FALSE(fs::exists(dir / "new"));
                break;
            case mox::TFileOp::Write: {
                auto f = mox::FileOpOpen(N("a"), mox::fmOpenReadWrite);
                try {
                    f->Write("xyz", 3);
                } catch (const mox::EWriteError& e) {
                    failed = e.OSErrorCode() == ENOSPC && e.Message() == "Stream write error: No space left on device";
                }
                // The hook still fails writes here, yet calls stays 1, so an empty write returns 0
                // without reaching the hook.
                EXPECT_EQ(f->Write("", 0), 0);
                break;
            }
            case mox::TFileOp::SyncFile:
                failed = mox::FileOpOpen(N("a"), mox::fmOpenRead)->Sync() == ENOSPC;
                break;
            case mox::TFileOp::SyncDir: failed = mox::FileOpSyncDir(N("a")) == ENOSPC; break;
            case mox::TFileOp::Rename:
                // The rename must fail without creating the target.
                failed = mox::FileOpRename(N("a"), N("b"), false) == ENOSPC && !fs::exists(dir / "b");
                break;
            case mox::TFileOp::Delete: failed = mox::FileOpDelete(N("a")) == ENOSPC; break;
            case mox::TFileOp::CheckDir: failed = mox::FileOpCheckDirWritable(N("a")) == ENOSPC; break;
            default: break;  // the rest are seen only by the call hook
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(Get("a"), "data");
        EXPECT_EQ(seen.substr(0, dir.string().size()), dir.string());
    }
}

// What the call hook saw, copied while the call was about to happen.
struct SeenCall {
    mox::TFileOp op;
    int handle;
    std::string data;
    int64_t count;
};
std::vector<SeenCall> gSeen;

// Bytes are copied during the call, since data points at caller memory only for that long. Writes
// copy what is written. Calls without a handle (create, delete) carry the path in data, with count
// as its length. Reads are not copied, because their buffer is not yet filled when the hook runs.
void Record(const mox::TFileCall& call) {
    std::string data;
    bool bytes = call.op == mox::TFileOp::Write || call.handle < 0;
    if (bytes && call.data) data.assign(static_cast<const char*>(call.data), size_t(call.count));
    gSeen.push_back({call.op, call.handle, data, call.count});
}

TEST_F(FileOpsTest, TheCallHookSeesEachFileCallWithItsBytesAndSizes) {
    const std::string path = (dir / "f").string();
    // SetFileCallHook returns the hook it replaces; nullptr means none was installed.
    ASSERT_EQ(mox::SetFileCallHook(Record), nullptr);
    int fd;
    {
        mox::TFileStream f(U("f"), mox::fmCreate);
        fd = f.Handle();
        f.WriteBuffer("hello world", 11);
        f.Seek(6, mox::soBeginning);
        char buf[5];
        f.ReadBuffer(buf, 5);
        f.SetSize(3);
    }
    EXPECT_EQ(mox::FileOpDelete(N("f")), 0);
    // Clearing the hook hands back Record, and the write to "g" after this point must leave gSeen
    // untouched.
    EXPECT_EQ(mox::SetFileCallHook(nullptr), Record);
    mox::TFileStream(U("g"), mox::fmCreate).WriteBuffer("unseen", 6);

    using Op = mox::TFileOp;
    // Trace of the stream above: fmCreate opens the file and truncates it to 0. Then come the
    // 11-byte write, a seek to 6 and the 5-byte read. SetSize(3) is followed by a seek to 3,
    // moving the position from 11 to the new end. Close happens at the end of the scope, then the
    // delete, whose path length is the count.
    const SeenCall expected[] = {
        {Op::Create, -1, path, int64_t(path.size())},
        {Op::SetSize, fd, "", 0},
        {Op::Write, fd, "hello world", 11},
        {Op::Seek, fd, "", 6},
        {Op::Read, fd, "", 5},
        {Op::SetSize, fd, "", 3},
        {Op::Seek, fd, "", 3},
        {Op::Close, fd, "", 0},
        {Op::Delete, -1, path, int64_t(path.size())},
    };
    // However many lock calls the sharing mode takes, they come before the truncation.
    auto firstLock = std::find_if(gSeen.begin(), gSeen.end(), [](const SeenCall& c) { return c.op == Op::Lock; });
    ASSERT_NE(firstLock, gSeen.end());
    // Index 1 puts the first lock right after the create and before the truncating SetSize. Locks
    // are then dropped, since their number varies with the mode.
    EXPECT_EQ(firstLock - gSeen.begin(), 1);
    EXPECT_EQ(firstLock->handle, fd);
    std::erase_if(gSeen, [](const SeenCall& c) { return c.op == Op::Lock; });
    ASSERT_EQ(gSeen.size(), std::size(expected));
    for (size_t i = 0; i < gSeen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gSeen[i].op, expected[i].op);
        EXPECT_EQ(gSeen[i].handle, expected[i].handle);
        EXPECT_EQ(gSeen[i].data, expected[i].data);
        EXPECT_EQ(gSeen[i].count, expected[i].count);
    }
}

}  // namespace
