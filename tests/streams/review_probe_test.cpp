// Findings of a review of calls made into a stream from outside, of loads and copies of a
// stream from itself, and of creates and readers beside writers of a file: each test states
// what the library promises.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mox/containers.h"
#include "mox/streams.h"
#include "streams/stream_test_util.h"

namespace {

using moxtest::Bytes;
using moxtest::MessageOf;
using moxtest::TDataKind;

constexpr int32_t kBlock = 1024;

// A stream of the program's own whose Read runs a hook.
class THookedStream : public mox::TMemoryStream {
public:
    int32_t Read(void* buffer, int32_t count) override {
        if (Hook) Hook();
        return TMemoryStream::Read(buffer, count);
    }
    std::function<void()> Hook;
};

std::string Join(const std::vector<double>& r) {
    std::string s;
    for (double d : r) s += std::to_string(int(d)) + " ";
    return s;
}

struct TTempDir {
    std::string path;
    TTempDir() {
        char tmpl[] = "/tmp/mox-review-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TTempDir() { std::filesystem::remove_all(path); }
    std::string File(const char* name) const { return path + "/" + name; }
};

Bytes FileBytes(const std::string& name) {
    mox::TFileStream f(mox::Utf8ToUnicode(name), mox::fmOpenRead | mox::fmShareDenyNone);
    return moxtest::ReadAll(f);
}

void PutFile(const std::string& name, const Bytes& b) {
    mox::TFileStream f(mox::Utf8ToUnicode(name), mox::fmCreate);
    if (!b.empty()) f.WriteBuffer(b.data(), int32_t(b.size()));
}

// A reader beside a writer that shrinks the file: the blocks cut away read short (the
// reader's size still counts them), so ReadBuffer raises; it never reads other bytes.
TEST(ReviewProbe, AReaderBesideAShrinkingWriterReadsShort) {
    moxtest::TBlockSizes sizes(kBlock);
    TTempDir dir;
    const std::string name = dir.File("data.mox");
    const Bytes content = moxtest::MakeData(8 * kBlock, TDataKind::Text, 7);
    {
        mox::TMOXFileStream w(mox::Utf8ToUnicode(name), mox::fmCreate, u"", mox::zlibNormal, 0);
        w.WriteBuffer(content.data(), int32_t(content.size()));
    }
    mox::TMOXFileStream writer(mox::Utf8ToUnicode(name), mox::fmOpenReadWrite | mox::fmShareDenyNone, u"",
                               mox::zlibNormal, 0);
    mox::TMOXFileStream reader(mox::Utf8ToUnicode(name), mox::fmOpenRead | mox::fmShareDenyNone, u"",
                               mox::zlibNormal, 0);
    writer.SetSize(kBlock);
    Bytes got(4 * kBlock);
    reader.Seek(4 * kBlock, mox::soBeginning);
    EXPECT_EQ(reader.Read(got.data(), 4 * kBlock), 0);
    EXPECT_EQ(reader.GetSize(), int64_t(content.size()));
    reader.Seek(4 * kBlock, mox::soBeginning);
    EXPECT_EQ(MessageOf([&] { reader.ReadBuffer(got.data(), 4 * kBlock); }), "Stream read error");
}

// A file wrapper's create refuses a level byte of 10 or more before the file is opened, "so
// that an existing file keeps its bytes"; a create refused for its gap empties it all the same.
TEST(ReviewProbe, ARefusedFileCreateKeepsTheExistingFile) {
    TTempDir dir;
    const std::string name = dir.File("keep.dat");
    const Bytes old = moxtest::MakeData(3000, TDataKind::Text, 8);
    for (int32_t gap : {-1, INT32_MAX}) {
        SCOPED_TRACE(gap);
        PutFile(name, old);
        const std::string raised = MessageOf([&] {
            mox::TMOXFileStream f(mox::Utf8ToUnicode(name), mox::fmCreate, u"", mox::zlibNormal, gap);
        });
        EXPECT_EQ(raised, "TMOXStream.Create - invalid custom header size.");
        EXPECT_EQ(FileBytes(name), old);
    }
}

// Self-referencing whole-content calls under the sanitizer: whatever they store, no memory
// fault, and a file wrapper changes nothing when its copy fails.
TEST(ReviewProbe, WholeContentCallsOfAWrapperOnItself) {
    moxtest::TBlockSizes sizes(kBlock);
    TTempDir dir;
    const std::string name = dir.File("self.mox");
    const Bytes content = moxtest::MakeData(3 * kBlock + 100, TDataKind::Text, 9);
    {
        mox::TMOXFileStream w(mox::Utf8ToUnicode(name), mox::fmCreate, u"pw", mox::zlibNormal, 0);
        w.WriteBuffer(content.data(), int32_t(content.size()));
    }
    const Bytes stored = FileBytes(name);
    {
        mox::TMOXFileStream w(mox::Utf8ToUnicode(name), mox::fmOpenReadWrite, u"pw", mox::zlibNormal, 0);
        w.Seek(500, mox::soBeginning);
        EXPECT_EQ(MessageOf([&] { w.CopyFrom(w, 0); }), "TMOXBaseStream.CopyFrom - the source is the stream itself.");
        EXPECT_EQ(w.Seek(0, mox::soCurrent), 500);
        EXPECT_EQ(moxtest::ReadAll(w), content);
        w.Seek(0, mox::soBeginning);
        (void)MessageOf([&] { w.CopyFrom(w, 1000); });
        (void)MessageOf([&] { w.CopyFrom(*w.CompressedDataStream(), 0); });
    }
    mox::TMOXMemoryStream m(u"pw", mox::zlibNormal, 0);
    m.WriteBuffer(content.data(), int32_t(content.size()));
    (void)MessageOf([&] { m.LoadFromStream(m); });
    (void)MessageOf([&] { m.CopyFrom(m, 0); });
    (void)MessageOf([&] { m.CopyFrom(*m.CompressedDataStream(), 0); });
    (void)MessageOf([&] { m.SetCompressionLevel(mox::bzipNormal); });
}

// A refusal from a handler comes first: "TMOXAdvCompressedStream.LoadFromFile - the content
// cannot be replaced while another operation on it runs." (the header), before the file is
// opened; a plain file wrapper's LoadFromStream, before the source is read.
TEST(ReviewProbe, ALoadFromAHandlerIsRefusedBeforeItLooksAtItsSource) {
    moxtest::TBlockSizes sizes(kBlock);
    TTempDir dir;
    const Bytes content = moxtest::MakeData(3 * kBlock, TDataKind::Text, 10);
    const std::string plain = dir.File("plain.dat");
    PutFile(plain, content);
    // A source that begins like a container.
    mox::TMemoryStream container;
    {
        mox::TMOXStream c(&container, true, u"", mox::zlibNormal, 0);
        c.WriteBuffer(content.data(), int32_t(content.size()));
    }
    mox::TMOXFileStream w(mox::Utf8ToUnicode(plain), mox::fmOpenReadWrite, u"", mox::zlibNormal, 0);
    ASSERT_EQ(w.CompressionLevel(), mox::moxNone);
    std::string fromFile, fromStream;
    w.SetOnProgress([&](mox::TObject*, double) {
        if (fromFile.empty()) fromFile = MessageOf([&] { w.LoadFromFile(mox::Utf8ToUnicode(dir.File("missing"))); });
        if (fromStream.empty()) fromStream = MessageOf([&] { w.LoadFromStream(container); });
    });
    Bytes b(100);
    w.Read(b.data(), 100);
    EXPECT_EQ(fromFile, "TMOXFileStream.LoadFromFile - the content of \"" + dir.File("plain.dat") +
                            "\" cannot be replaced while another operation on it runs.");
    EXPECT_NE(fromStream.find("cannot be replaced while another operation on it runs"), std::string::npos) << fromStream;
}

// A data stream of the program's own whose Read and Write run a hook before they act.
class TCallingData : public mox::TMemoryStream {
public:
    int32_t Read(void* buffer, int32_t count) override {
        if (Hook && !FInside) {
            FInside = true;
            Hook();
            FInside = false;
        }
        return TMemoryStream::Read(buffer, count);
    }
    int32_t Write(const void* buffer, int32_t count) override {
        if (Hook && !FInside) {
            FInside = true;
            Hook();
            FInside = false;
        }
        return TMemoryStream::Write(buffer, count);
    }
    std::function<void()> Hook;

private:
    bool FInside = false;
};

// From inside a call of its data stream, a TMOXStream refuses a read or a seek of itself,
// since the operation is in the middle of using the data stream. The same look through
// CompressedDataStream() is let through, moves the data stream under the operation, and
// the container the operation stores is broken.
TEST(ReviewProbe, ALookThroughTheDataStreamWrapperFromTheDataStreamLeavesTheStoreWhole) {
    moxtest::TBlockSizes sizes(kBlock);
    const Bytes content = moxtest::MakeData(3 * kBlock + 10, TDataKind::Text, 11);
    const Bytes more = moxtest::MakeData(kBlock, TDataKind::Noise, 12);
    for (int look = 0; look < 2; ++look) {
        SCOPED_TRACE(look == 0 ? "Seek" : "Read");
        TCallingData data;
        {
            mox::TMOXStream a(&data, true, u"", mox::zlibNormal, 0);
            a.WriteBuffer(content.data(), int32_t(content.size()));
            std::vector<std::string> refusals;
            data.Hook = [&] {
                mox::TMOXBaseStream& stored = *a.CompressedDataStream();
                refusals.push_back(MessageOf([&] {
                    if (look == 0) {
                        stored.Seek(0, mox::soBeginning);
                    } else {
                        uint8_t b[16];
                        stored.Seek(0, mox::soBeginning);
                        stored.Read(b, sizeof b);
                    }
                }));
            };
            a.Seek(kBlock, mox::soBeginning);
            a.WriteBuffer(more.data(), int32_t(more.size()));
            data.Hook = nullptr;
        }
        Bytes want = content;
        std::copy(more.begin(), more.end(), want.begin() + kBlock);
        std::string opened;
        Bytes got;
        try {
            mox::TMOXStream again(&data, false, u"", mox::zlibNormal, 0);
            got = moxtest::ReadAll(again);
        } catch (const std::exception& e) {
            opened = e.what();
        }
        EXPECT_EQ(opened, "");
        EXPECT_TRUE(got == want) << "the stored content differs from what was written";
    }
}

// A seek of a wrapper from the source of its load lasts only until the load sets the position
// it ends with: "where it was before a load". At moxNone the wrappers look at the source's
// first bytes before they note that position, so a seek made from the source then stays.
class TSeekHookedStream : public mox::TMemoryStream {
public:
    int64_t Seek(int64_t o, mox::TSeekOrigin w) override {
        if (Hook) Hook();
        return TMemoryStream::Seek(o, w);
    }
    std::function<void()> Hook;
};

TEST(ReviewProbe, APlainWrapperLoadEndsWhereItStartedWhatTheSourceSeeks) {
    moxtest::TBlockSizes sizes(kBlock);
    TTempDir dir;
    const Bytes content = moxtest::MakeData(3 * kBlock, TDataKind::Text, 13);
    const Bytes source = moxtest::MakeData(2 * kBlock, TDataKind::Text, 14);
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "TMOXMemoryStream" : "TMOXFileStream");
        std::unique_ptr<mox::TMOXAdvCompressedStream> w;
        if (kind == 0) w = std::make_unique<mox::TMOXMemoryStream>(u"", mox::moxNone, 0);
        else w = std::make_unique<mox::TMOXFileStream>(mox::Utf8ToUnicode(dir.File("plain.dat")), mox::fmCreate, u"",
                                                       mox::moxNone, 0);
        w->WriteBuffer(content.data(), int32_t(content.size()));
        w->Seek(777, mox::soBeginning);
        TSeekHookedStream b;
        moxtest::SetContents(b, source);
        b.Hook = [&] { w->Seek(0, mox::soEnd); };
        w->LoadFromStream(b);
        b.Hook = nullptr;
        EXPECT_EQ(w->Seek(0, mox::soCurrent), 777);
        EXPECT_EQ(moxtest::ReadAll(*w), source);
    }
}

// A save made from the source of a running load (a look, which the rules allow) must leave
// the load's reports as they are without it. It clears the flag that keeps the load's own
// writes silent inside a piece, so the handler is called in the middle of the load with the
// reports of each Write (0 and 100) between the load's shares.
TEST(ReviewProbe, ASaveFromTheSourceOfALoadKeepsTheLoadsReportsInOrder) {
    moxtest::TBlockSizes sizes(kBlock);
    const Bytes content = moxtest::MakeData(4000, TDataKind::Text, 3);
    const Bytes source = moxtest::MakeData(3 * kBlock, TDataKind::Text, 4);
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "TMOXStream" : "TMOXMemoryStream");
        auto run = [&](bool look) {
            mox::TMemoryStream data;
            std::unique_ptr<mox::TMOXBaseStream> a;
            if (kind == 0) a = std::make_unique<mox::TMOXStream>(&data, true, u"", mox::zlibNormal, 0);
            else a = std::make_unique<mox::TMOXMemoryStream>(u"", mox::zlibNormal, 0);
            a->WriteBuffer(content.data(), int32_t(content.size()));
            moxtest::TProgressLog log;
            a->SetOnProgress(log.Event());
            THookedStream b;
            moxtest::SetContents(b, source);
            if (look)
                b.Hook = [&] {
                    mox::TMemoryStream sink;
                    a->SaveToStream(sink);
                };
            a->LoadFromStream(b);
            a->SetOnProgress(nullptr);
            EXPECT_EQ(moxtest::ReadAll(*a), source);
            return log.Reports;
        };
        const std::vector<double> alone = run(false), looked = run(true);
        EXPECT_EQ(Join(looked), Join(alone));
    }
}

// CopyFrom(itself) would read what it has just written, or past the end: refused before
// anything is written, at any position, leaving a container that opens as it was.
TEST(ReviewProbe, ACopyOfAStreamFromItselfIsRefusedBeforeItWrites) {
    moxtest::TBlockSizes sizes(kBlock);
    const Bytes content = moxtest::MakeData(3 * kBlock, TDataKind::Text, 5);
    for (int kind = 0; kind < 2; ++kind) {
        for (const int64_t at : {int64_t(0), int64_t(kBlock + 5), int64_t(content.size())}) {
            SCOPED_TRACE(std::string(kind == 0 ? "TMOXStream" : "TMOXMemoryStream") + " at " + std::to_string(at));
            mox::TMemoryStream data;
            std::unique_ptr<mox::TMOXBaseStream> a;
            if (kind == 0) a = std::make_unique<mox::TMOXStream>(&data, true, u"", mox::zlibNormal, 0);
            else a = std::make_unique<mox::TMOXMemoryStream>(u"", mox::zlibNormal, 0);
            a->WriteBuffer(content.data(), int32_t(content.size()));
            a->Seek(at, mox::soBeginning);
            EXPECT_EQ(MessageOf([&] { a->CopyFrom(*a, 0); }), "TMOXBaseStream.CopyFrom - the source is the stream itself.");
            EXPECT_EQ(a->Seek(0, mox::soCurrent), at);
            EXPECT_EQ(moxtest::ReadAll(*a), content);
            if (kind == 0) {
                mox::TMOXStream again(&data, false, u"", mox::zlibNormal, 0);
                EXPECT_EQ(moxtest::ReadAll(again), content);
            }
        }
    }
}

// A load of a container from its own data stream: bounded (a child, with an alarm and a
// memory limit), it must end, whatever it stores.
TEST(ReviewProbe, ALoadFromItsOwnDataStreamEnds) {
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "TMOXStream" : "TMOXMemoryStream");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(20);
            moxtest::TBlockSizes sizes(kBlock);
            const Bytes content = moxtest::MakeData(3 * kBlock, TDataKind::Noise, 6);
            mox::TMemoryStream data;
            std::unique_ptr<mox::TMOXBaseCompressedStream> a;
            if (kind == 0) a = std::make_unique<mox::TMOXStream>(&data, true, u"", mox::zlibNormal, 0);
            else a = std::make_unique<mox::TMOXMemoryStream>(u"", mox::zlibNormal, 0);
            a->WriteBuffer(content.data(), int32_t(content.size()));
            try {
                a->LoadFromStream(*a->CompressedDataStream());
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "failed");
    }
}

}  // namespace
