// A full disk, as a file-size limit (RLIMIT_FSIZE with SIGXFSZ ignored, so that a write past
// the limit fails with EFBIG instead of killing the process): an operation on a container file
// that runs into the limit must raise an error carrying EFBIG and leave the file as it was,
// or complete. With SIGXFSZ at its default the process dies there instead, and what it leaves
// is judged as after any crash. Each limit is tried in a forked child; the parent, free of the
// limit, then opens the file afresh.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <vector>

#include "crash/crash_util.h"

namespace moxtest {
namespace {

constexpr int32_t kBlock = 4096;
const mox::UnicodeString kPassword = u"disk";

struct TDiskCase {
    const char* Name;
    mox::TMOXCompressionLevel Level;
    bool Encrypted;
    size_t Size;  // content before the operation
    std::vector<TEdit> Edits;
    int NewLevel = -1;    // a level change instead of edits
    int NewEncrypt = -1;  // an encryption change (0 off, 1 on) instead of edits

    bool Rewrite() const { return NewLevel >= 0 || NewEncrypt >= 0; }

    void Run(mox::TMOXFileStream& s) const {
        if (NewLevel >= 0) s.SetCompressionLevel(mox::TMOXCompressionLevel(NewLevel));
        if (NewEncrypt >= 0) s.SetEncrypted(NewEncrypt != 0);
        for (const TEdit& e : Edits) e.Apply(s);
    }
    Bytes Model(const Bytes& before) const {
        Bytes c = before;
        for (const TEdit& e : Edits) e.Apply(c);
        return c;
    }
};

// Operations that need room past the end of the file: blocks that grow (noise over text moves
// the later blocks), appends that rewrite the last partial block, growth by SetSize, and
// whole rewrites into a new file.
std::vector<TDiskCase> DiskCases(mox::TMOXCompressionLevel level, size_t size) {
    const int64_t n = int64_t(size), b = kBlock;
    return {
        {"OverwriteGrowingBlocks", level, false, size, {{TEditKind::Write, 3 * b + 100, 3 * b, TDataKind::Noise, 11}}},
        {"OverwriteOneBlock", level, false, size, {{TEditKind::Write, 2 * b, b, TDataKind::Noise, 12}}},
        {"OverwriteEncrypted", level, true, size, {{TEditKind::Write, b / 2, 4 * b, TDataKind::Noise, 13}}},
        {"OverwriteAcrossEnd", level, false, size, {{TEditKind::Write, n - b / 2, 2 * b, TDataKind::Noise, 14}}},
        {"AppendPartial", level, false, size, {{TEditKind::Append, 0, b / 3, TDataKind::Noise, 15}}},
        {"AppendBlocks", level, false, size, {{TEditKind::Append, 0, 3 * b + 7, TDataKind::Noise, 16}}},
        {"WritePastEnd", level, false, size, {{TEditKind::Write, n + 3 * b, b, TDataKind::Noise, 17}}},
        {"GrowSetSize", level, false, size, {{TEditKind::SetSize, n + 5 * b + 9, 0}}},
        {"LevelChange", level, false, size, {}, level == mox::bzipFastest ? mox::zlibMax : mox::bzipFastest},
        {"LevelToNone", level, false, size, {}, mox::moxNone},
        {"EncryptionOn", level, false, size, {}, -1, 1},
        {"EncryptionOff", level, true, size, {}, -1, 0},
    };
}

struct TDiskParam {
    TDiskCase Case;
    int Limits;  // file-size limits tried, spread between the old and the new size
    // SIGXFSZ left as it is: the process dies at the call that crosses the limit, which is a
    // crash like any other (the old or new content, or a named refusal for an in-place store).
    bool Killed = false;
};

void PrintTo(const TDiskParam& p, std::ostream* os) {
    *os << p.Case.Name << " at " << LevelText(p.Case.Level) << (p.Killed ? ", killed by SIGXFSZ" : "");
}

std::string DiskName(const ::testing::TestParamInfo<TDiskParam>& info) {
    return std::string(info.param.Case.Name) + "_" + LevelText(info.param.Case.Level) + (info.param.Killed ? "_killed" : "");
}

class FullDiskBase : public ScratchDir {
protected:
    void Check(const TDiskParam& p) {
        const TDiskCase& c = p.Case;
        TBlockSizes sizes(kBlock);
        const mox::UnicodeString pw = c.Encrypted || c.NewEncrypt == 1 ? kPassword : mox::UnicodeString();
        const Bytes before = MakeData(c.Size, TDataKind::Mixed, 5);
        const Bytes after = c.Model(before);
        const fs::path work = dir / "work";
        fs::create_directories(work);
        const fs::path file = work / "data.mox";
        MakeContainerFile(file, c.Level, c.Encrypted ? kPassword : mox::UnicodeString(), before);
        const TFileSet original = FilesOf(work);

        // A run with no limit gives the stored bytes after the operation and checks its content.
        {
            mox::TMOXFileStream s(U(file), mox::fmOpenReadWrite, pw, mox::zlibFastest, 0);
            c.Run(s);
        }
        TExpectation e{"data.mox", pw, original.at("data.mox"), ReadFileBytes(file), before, after,
                       p.Killed && !c.Rewrite(), false};
        const TFreshOpen done = FreshOpen(file, pw);
        ASSERT_TRUE(done.Read && done.Content == after)
            << "without a limit: " << (done.Read ? DescribeContent(done.Content, before, after) : done.Error);

        // Limits from the header's end (a rewrite starts a new file) or the old size up to
        // the new size: every one must fail cleanly or succeed.
        const int64_t from = c.Rewrite() ? 128 : int64_t(e.BeforeFile.size());
        const int64_t to = std::max<int64_t>(from + 1, int64_t(e.AfterFile.size()));
        std::vector<std::string> failures;
        int raised = 0;
        for (int i = 0; i < p.Limits; ++i) {
            const int64_t limit = from + (to - from) * i / p.Limits;
            RestoreFiles(work, original);
            const TChildResult r = RunInChild([&]() -> std::string {
                if (!p.Killed) ::signal(SIGXFSZ, SIG_IGN);
                const rlimit lim{rlim_t(limit), rlim_t(limit)};
                if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
                try {
                    mox::TMOXFileStream s(U(file), mox::fmOpenReadWrite, pw, mox::zlibFastest, 0);
                    c.Run(s);
                } catch (const std::exception& ex) {
                    return "raised " + std::to_string(OSErrorOf(ex)) + " " + ex.what();
                }
                return "ok";
            });
            std::string why;
            const std::string at = "limit " + std::to_string(limit) + " (old file " +
                                   std::to_string(e.BeforeFile.size()) + ", new " + std::to_string(e.AfterFile.size()) + "): ";
            if (r.Text.rfind("raised ", 0) == 0) {
                ++raised;
                const int code = std::atoi(r.Text.c_str() + 7);
                if (code != EFBIG)
                    why = "the error carries OS code " + std::to_string(code) + " instead of EFBIG: \"" +
                          r.Text.substr(r.Text.find(' ', 7) + 1) + "\"";
            } else if (p.Killed && !r.Exited && r.Signal == SIGXFSZ) {
                ++raised;
            } else if (r.Text != "ok") {
                why = "the child " + r.Describe();
            }
            std::string file_why = JudgeFile(work, e);
            if (!file_why.empty()) why += (why.empty() ? "" : "; ") + file_why;
            // A crash may leave a temporary that says what it is; a raised failure leaves none.
            if (const std::string stray = StrayFiles(work, p.Killed ? "data.mox" : "", {&original}); !stray.empty())
                why += (why.empty() ? "" : "; ") + std::string("left behind: ") + stray;
            if (!why.empty()) failures.push_back(at + why);
        }
        if (raised == 0 && int64_t(e.AfterFile.size()) > from)
            failures.push_back("no limit made the operation fail: the test does not reach the disk's end");
        std::string text;
        for (const auto& f : failures) text += "  " + f + "\n";
        EXPECT_TRUE(failures.empty()) << c.Name << " at " << LevelText(c.Level) << ": " << failures.size() << " of "
                                      << p.Limits << " limits failed\n"
                                      << text;
    }
};

std::vector<TDiskParam> Params(const std::vector<mox::TMOXCompressionLevel>& levels, size_t size, int limits) {
    std::vector<TDiskParam> out;
    for (auto level : levels)
        for (auto& c : DiskCases(level, size))
            for (bool killed : {false, true}) out.push_back({c, limits, killed});
    return out;
}

class FullDisk : public FullDiskBase, public ::testing::WithParamInterface<TDiskParam> {};
TEST_P(FullDisk, FailsCleanlyWithEfbig) { Check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Limit, FullDisk, ::testing::ValuesIn(Params({mox::zlibFastest}, 10 * kBlock + 777, 6)),
                         DiskName);

class FullDiskLong : public FullDiskBase, public ::testing::WithParamInterface<TDiskParam> {};
TEST_P(FullDiskLong, FailsCleanlyWithEfbig) { Check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Limit, FullDiskLong, ::testing::ValuesIn(Params(CompressingLevels(), 40 * kBlock + 333, 24)),
                         DiskName);

}  // namespace
}  // namespace moxtest
