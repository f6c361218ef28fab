// The checked file layer under the file rewrite: renames never replace unless asked, every
// call reports its failure, and the test hook fails exactly the call it names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "rtl/file_ops.h"

namespace {

namespace fs = std::filesystem;

struct FileOpsTest : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        char tmpl[] = "/tmp/mox-fileops-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        mox::SetFileOpHook(nullptr);
        fs::remove_all(dir);
    }
    mox::UnicodeString U(const std::string& name) { return mox::Utf8ToUnicode((dir / name).string()); }
    void Put(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
    std::string Get(const std::string& name) {
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(FileOpsTest, RenameRefusesAnExistingTargetUnlessAskedToReplace) {
    Put("a", "first");
    Put("b", "second");
    EXPECT_EQ(mox::FileOpRename(U("a"), U("b"), false), EEXIST);
    EXPECT_EQ(Get("a"), "first");
    EXPECT_EQ(Get("b"), "second");
    EXPECT_EQ(mox::FileOpRename(U("a"), U("b"), true), 0);
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(Get("b"), "first");
    EXPECT_EQ(mox::FileOpRename(U("b"), U("c"), false), 0);
    EXPECT_EQ(Get("c"), "first");
    EXPECT_EQ(mox::FileOpRename(U("missing"), U("d"), false), ENOENT);
}

TEST_F(FileOpsTest, ADanglingLinkCountsAsAnExistingName) {
    fs::create_symlink(dir / "nowhere", dir / "link");
    EXPECT_TRUE(mox::FileOpExists(U("link")));
    EXPECT_FALSE(mox::FileOpExists(U("nothing")));
    Put("a", "x");
    EXPECT_EQ(mox::FileOpRename(U("a"), U("link"), false), EEXIST);
}

TEST_F(FileOpsTest, WritesSyncsAndDeletesReportSuccess) {
    auto file = mox::FileOpOpen(U("f"), mox::fmCreate);
    EXPECT_EQ(file->Write("hello", 5), 5);
    EXPECT_EQ(file->Sync(), 0);
    EXPECT_EQ(mox::FileOpSyncDir(U("f")), 0);
    EXPECT_EQ(mox::FileOpCheckDirWritable(U("f")), 0);
    file.reset();
    EXPECT_EQ(Get("f"), "hello");
    EXPECT_EQ(mox::FileOpDelete(U("f")), 0);
    EXPECT_EQ(mox::FileOpDelete(U("f")), ENOENT);
    EXPECT_THROW(mox::FileOpOpen(U("f"), mox::fmOpenRead), mox::EFOpenError);
}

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
                    mox::FileOpOpen(U("a"), mox::fmOpenRead);
                } catch (const mox::EFOpenError& e) {
                    failed = std::string(e.what()).find("No space left") != std::string::npos;
                }
                break;
            case mox::TFileOp::Create:
                try {
                    mox::FileOpOpen(U("new"), mox::fmCreate);
                } catch (const mox::EFCreateError&) {
                    failed = true;
                }
                EXPECT_FALSE(fs::exists(dir / "new"));
                break;
            case mox::TFileOp::Write: {
                auto f = mox::FileOpOpen(U("a"), mox::fmOpenReadWrite);
                failed = f->Write("xyz", 3) == 0 && f->Write("", 0) == 0;
                break;
            }
            case mox::TFileOp::SyncFile:
                failed = mox::FileOpOpen(U("a"), mox::fmOpenRead)->Sync() == ENOSPC;
                break;
            case mox::TFileOp::SyncDir: failed = mox::FileOpSyncDir(U("a")) == ENOSPC; break;
            case mox::TFileOp::Rename:
                failed = mox::FileOpRename(U("a"), U("b"), false) == ENOSPC && !fs::exists(dir / "b");
                break;
            case mox::TFileOp::Delete: failed = mox::FileOpDelete(U("a")) == ENOSPC; break;
            case mox::TFileOp::CheckDir: failed = mox::FileOpCheckDirWritable(U("a")) == ENOSPC; break;
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(Get("a"), "data");
        EXPECT_EQ(seen.substr(0, dir.string().size()), dir.string());
    }
}

}  // namespace
