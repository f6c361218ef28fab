// File names on this system are bytes. A caller names a file in UTF-16, but a symbolic link
// may lead to a name (or a directory) that is no valid UTF-8, such as "café" in Latin-1: the
// wrapper's rewrites and the huge-file outputs work through such a link, and every refusal
// deletes its temporary file.
#include <gtest/gtest.h>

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
using moxtest::U;
using moxtest::WriteAll;
using mox::TFileOp;
using mox::TMOXFileStream;

// Each case rebuilds the scratch directory through MakeLinked, so no run sees files or links that
// an earlier run left behind.
class ByteNamesTest : public moxtest::SmallBlocksTest {
protected:
    // Targets whose bytes are Latin-1: a file name, and a directory name.
    struct Target {
        const char* what;
        fs::path path;  // relative to the scratch directory
    };
    static std::vector<Target> Targets() {
        // The second target puts the non-UTF-8 bytes in a directory component, so the link leads
        // into a subdirectory, and Expected must also list that directory.
        return {{"Latin-1 file name", fs::path("caf\xE9.mox")}, {"Latin-1 directory", fs::path("d\xE9j\xE0") / "file.mox"}};
    }

    // Every stream and huge-file call under test names this link and never the byte name, because
    // only the link's name can be given through U.
    fs::path link() const { return File("data.mox"); }

    // A fresh container file at the target, reached through the link data.mox.
    void MakeLinked(const Target& t, const Bytes& content, mox::TMOXCompressionLevel level, const mox::UnicodeString& pw) {
        // Wiping the whole directory keeps Names() limited to what this run makes, and
        // create_directories then rebuilds it together with the target's parent.
        fs::remove_all(dir);
        fs::create_directories(dir / t.path.parent_path());
        {
            // Written through a name the caller can give, then moved to the byte name.
            TMOXFileStream f(U(File("plain.tmp")), mox::fmCreate, pw, level, 0);
            WriteAll(f, content);
        }
        // The rename comes after the block has destroyed f, so the container is complete on disk
        // before it moves to the byte name.
        fs::rename(File("plain.tmp"), dir / t.path);
        // The link holds the relative target, which resolves against the scratch directory where
        // the link itself lives.
        fs::create_symlink(t.path, link());
    }

    // Every name in the scratch directory and below, as bytes.
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        // The walk is recursive, so for the directory target it yields both the directory and the
        // file inside it.
        for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // For the file target this gives two names, data.mox and the target. For the directory target
    // it gives three, because the parent directory is added as well. Sorting matches the order
    // that Names() returns.
    std::vector<std::string> Expected(const Target& t, std::vector<std::string> more = {}) const {
        more.push_back("data.mox");
        more.push_back(t.path.string());
        if (t.path.has_parent_path()) more.push_back(t.path.parent_path().string());
        std::sort(more.begin(), more.end());
        return more;
    }

    Bytes ContentThroughLink(const mox::UnicodeString& pw) const {
        TMOXFileStream f(U(link()), mox::fmOpenRead | mox::fmShareDenyWrite, pw, mox::zlibFastest, 0);
        return ReadAll(f);
    }

    // data is what every container starts with; fresh is what loads, copies and huge-file outputs
    // bring in its place.
    const Bytes data = moxtest::SampleText(40000, 11);
    const Bytes fresh = moxtest::SampleText(30000, 12);
};

TEST_F(ByteNamesTest, RewritesAndHugeFileOutputsWorkThroughALinkToSuchAName) {
    struct Op {
        const char* what;
        std::function<void(TMOXFileStream&)> run;
        // Level and encryption changes keep data, while LoadFromStream and CopyFrom replace it
        // with fresh. CopyFrom first empties the stream with SetSize(0), so nothing of data is
        // left behind the copy.
        const Bytes* after;
    };
    mox::TMemoryStream source;
    WriteAll(source, fresh);
    const Op ops[] = {
        {"level", [](TMOXFileStream& f) { f.SetCompressionLevel(mox::bzipFastest); }, &data},
        {"decrypt", [](TMOXFileStream& f) { f.SetEncrypted(false); }, &data},
        {"plain", [](TMOXFileStream& f) { f.SetCompressionLevel(mox::moxNone); }, &data},
        {"LoadFromStream", [&](TMOXFileStream& f) { f.LoadFromStream(source); }, &fresh},
        {"CopyFrom", [&](TMOXFileStream& f) { f.SetSize(0); f.CopyFrom(source, 0); }, &fresh},
    };
    for (const Target& t : Targets()) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(t.what) + ": " + op.what);
            // Each operation starts from a new encrypted container, so no operation sees another's
            // result.
            MakeLinked(t, data, mox::zlibNormal, u"pw");
            {
                TMOXFileStream f(U(link()), mox::fmOpenReadWrite, u"pw", mox::zlibFastest, 0);
                EXPECT_EQ(MessageOf([&] { op.run(f); }), "");
                // The content is read back on the same open stream before it closes, and again
                // through a new open once it has closed.
                EXPECT_EQ(ReadAll(f), *op.after);
            }
            // The link is still a link after the close, so the rewrite replaced the target's bytes
            // and not the link.
            EXPECT_TRUE(fs::is_symlink(link()));
            EXPECT_EQ(ContentThroughLink(u"pw"), *op.after);
            // Matching Expected shows that no temporary file is left and no file was made beside
            // the link.
            EXPECT_EQ(Names(), Expected(t));
        }
        // Both huge-file functions, onto an older file and onto a new one.
        for (bool older : {true, false}) {
            SCOPED_TRACE(std::string(t.what) + (older ? ": huge-file output over a file" : ": new huge-file output"));
            MakeLinked(t, data, mox::zlibNormal, u"");
            // With the target removed, the link dangles, and compression must create the file at
            // the byte name through it.
            if (!older) fs::remove(dir / t.path);
            moxtest::WriteFileBytes(File("in.dat"), fresh);
            EXPECT_EQ(MessageOf([&] { mox::MOXCompressHugeFile(U(File("in.dat")), U(link()), "pw", mox::ppmFastest, nullptr); }), "");
            EXPECT_EQ(MessageOf([&] { mox::MOXDecompressHugeFile(U(link()), U(File("out.dat")), "pw", nullptr); }), "");
            EXPECT_EQ(moxtest::ReadFileBytes(File("out.dat")), fresh);
            // The copy lets decompression write through the link over the very file it was read
            // from.
            moxtest::WriteFileBytes(File("box.mhf"), moxtest::ReadFileBytes(dir / t.path));
            EXPECT_EQ(MessageOf([&] { mox::MOXDecompressHugeFile(U(File("box.mhf")), U(link()), "pw", nullptr); }), "");
            EXPECT_EQ(moxtest::ReadFileBytes(dir / t.path), fresh);
            EXPECT_EQ(Names(), Expected(t, {"box.mhf", "in.dat", "out.dat"}));
        }
    }
}

TEST_F(ByteNamesTest, EveryRefusalDeletesItsTemporaryFile) {
    for (const Target& t : Targets()) {
        const std::pair<TFileOp, const char*> failures[] = {
            {TFileOp::Write, "write"}, {TFileOp::SyncFile, "flush"}, {TFileOp::Rename, "rename"}};
        for (const auto& [failing, name] : failures) {
            SCOPED_TRACE(std::string(t.what) + ": a rewrite whose " + name + " fails");
            MakeLinked(t, data, mox::zlibNormal, u"");
            const Bytes stored = moxtest::ReadFileBytes(dir / t.path);
            {
                TMOXFileStream f(U(link()), mox::fmOpenReadWrite, u"", mox::zlibFastest, 0);
                // A structured binding cannot be captured in C++17, so failing is copied into the
                // lambda. g is declared after f, so at block end g is destroyed before f.
                moxtest::HookGuard g([&, failing = failing](TFileOp o, const std::string&) { return o == failing ? EIO : 0; });
                EXPECT_NE(MessageOf([&] { f.SetCompressionLevel(mox::bzipFastest); }), "");
            }
            // A refused rewrite must leave the target's stored bytes exactly as they were.
            EXPECT_EQ(moxtest::ReadFileBytes(dir / t.path), stored);
            EXPECT_EQ(Names(), Expected(t));
        }
        {
            SCOPED_TRACE(std::string(t.what) + ": a decompression with the wrong password");
            MakeLinked(t, data, mox::zlibNormal, u"");
            const Bytes stored = moxtest::ReadFileBytes(dir / t.path);
            moxtest::WriteFileBytes(File("in.dat"), fresh);
            mox::MOXCompressHugeFile(U(File("in.dat")), U(File("box.mhf")), "right", mox::zlibFastest, nullptr);
            // The expected message names the source box.mhf and not the destination reached
            // through the link.
            EXPECT_EQ(MessageOf([&] { mox::MOXDecompressHugeFile(U(File("box.mhf")), U(link()), "wrong", nullptr); }),
                      "Cannot decrypt file \"" + File("box.mhf").string() + "\". Invalid password.");
            EXPECT_EQ(moxtest::ReadFileBytes(dir / t.path), stored);
            EXPECT_EQ(Names(), Expected(t, {"box.mhf", "in.dat"}));
        }
        {
            SCOPED_TRACE(std::string(t.what) + ": a compression that fails over an older output");
            MakeLinked(t, data, mox::zlibNormal, u"");
            const Bytes stored = moxtest::ReadFileBytes(dir / t.path);
            moxtest::WriteFileBytes(File("in.dat"), fresh);
            int writes = 0;
            // The first write succeeds and the second returns ENOSPC (writes goes 1→0, 2→ENOSPC),
            // so output has begun before the failure.
            moxtest::HookGuard g([&](TFileOp o, const std::string&) { return o == TFileOp::Write && ++writes == 2 ? ENOSPC : 0; });
            EXPECT_NE(MessageOf([&] { mox::MOXCompressHugeFile(U(File("in.dat")), U(link()), "", mox::zlibFastest, nullptr); }), "");
            EXPECT_EQ(moxtest::ReadFileBytes(dir / t.path), stored);
            // Only in.dat is added, so neither a partial output nor a temporary file remains.
            EXPECT_EQ(Names(), Expected(t, {"in.dat"}));
        }
    }
}

}  // namespace
