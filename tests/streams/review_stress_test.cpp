// Review stress: calls of every kind made into a stream from every place where code outside
// the library runs in the middle of its operations (its progress handler, the stream a save,
// load or copy reads or writes, a TMOXStream's data stream), nested up to two deep, chosen at
// random. Changes must be refused and looks must leave the outcome as it is without them:
// the content, the stored bytes once closed, and no memory fault under the sanitizer.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mox/streams.h"
#include "streams/stream_test_util.h"

namespace {

using moxtest::Bytes;
using moxtest::TDataKind;

constexpr int32_t kBlock = 1024;

// A stream of the program's own: every Read, Write and Seek runs the hook first.
class TCalling : public mox::TMemoryStream {
public:
    int32_t Read(void* b, int32_t n) override {
        Call();
        return TMemoryStream::Read(b, n);
    }
    int32_t Write(const void* b, int32_t n) override {
        Call();
        return TMemoryStream::Write(b, n);
    }
    int64_t Seek(int64_t o, mox::TSeekOrigin w) override {
        Call();
        return TMemoryStream::Seek(o, w);
    }
    std::function<void()> Hook;

private:
    void Call() {
        if (Hook) Hook();
    }
};

enum class TKind { Stream, Memory, File };

struct TWorld {
    TKind kind;
    std::string fileName;
    TCalling data;  // a TMOXStream's data stream
    std::unique_ptr<mox::TMOXBaseCompressedStream> s;
    mox::TMOXBaseCompressedStream& S() { return *s; }
};

const Bytes kContent = moxtest::MakeData(5 * kBlock + 123, TDataKind::Mixed, 31);
const Bytes kOther = moxtest::MakeData(3 * kBlock + 7, TDataKind::Text, 32);

int gDataLooks = 0;  // 1: from everywhere, 2: not from the data stream  // reads and seeks through CompressedDataStream() among the looks

// Looks: positions may move, nothing else.
void Look(mox::TMOXBaseCompressedStream& s, moxtest::TRandom& r, bool fromData) {
    uint8_t b[64];
    switch (r.Below(9)) {
        case 0: s.Seek(r.Below(8000), mox::soBeginning); break;
        case 1: s.Read(b, int32_t(r.Below(64))); break;
        case 2: (void)s.GetSize(); break;
        case 3: (void)s.PackedSize(); (void)s.CompressionRate(); break;
        case 4: (void)s.Encrypted(); break;
        case 5: {
            mox::TMemoryStream sink;
            s.SaveToStream(sink);
            break;
        }
        case 6: s.Seek(0, mox::soEnd); break;
        case 7: {
            mox::TMOXBaseStream& d = *s.CompressedDataStream();
            (void)d.GetSize();
            if (gDataLooks == 1 || (gDataLooks == 2 && !fromData)) {
                d.Seek(r.Below(200), mox::soBeginning);
                d.Read(b, 16);
            }
            break;
        }
        default: s.Seek(-int64_t(r.Below(100)), mox::soCurrent); break;
    }
}

// Changes: each must be refused.
void Change(mox::TMOXBaseCompressedStream& s, moxtest::TRandom& r) {
    mox::TMemoryStream other;
    other.WriteBuffer(kOther.data(), int32_t(kOther.size()));
    switch (r.Below(8)) {
        case 0: s.Write("abc", 3); break;
        case 1: s.SetSize(r.Below(8000)); break;
        case 2: s.LoadFromStream(other); break;
        case 3: s.CopyFrom(other, 0); break;
        case 4: s.SetCompressionLevel(r.Below(2) ? mox::bzipNormal : mox::moxNone); break;
        case 5: s.SetEncrypted(r.Below(2) != 0); break;
        case 6: s.CompressedDataStream()->Write("abc", 3); break;
        default: s.SetPassword(u"other"); break;
    }
}

struct TRun {
    TWorld& w;
    moxtest::TRandom r;
    bool calls;
    int depth = 0;
    int changesLetThrough = 0;
    std::vector<std::string> letThrough;

    void Maybe(const char* where) {
        if (!calls || depth >= 2 || r.Below(3) != 0) return;
        ++depth;
        const bool change = r.Below(3) == 0;
        try {
            if (change) Change(w.S(), r);
            else Look(w.S(), r, std::string(where) == "data stream");
            if (change) {
                ++changesLetThrough;
                letThrough.push_back(where);
            }
        } catch (...) {
        }
        --depth;
    }
};

Bytes Stored(TWorld& w) {
    if (w.kind == TKind::File) {
        w.s.reset();
        mox::TFileStream f(mox::Utf8ToUnicode(w.fileName), mox::fmOpenRead | mox::fmShareDenyNone);
        return moxtest::ReadAll(f);
    }
    if (w.kind == TKind::Stream) {
        w.s.reset();
        return moxtest::Contents(w.data);
    }
    mox::TMemoryStream t;
    w.S().CompressedDataStream()->SaveToStream(t);
    return moxtest::Contents(t);
}

// One operation, with or without the calls; gives the content read back, what the operation
// raised, and the stored bytes.
struct TOutcome {
    Bytes content, stored;
    int64_t position = 0;
    std::string raised;
    int changes = 0;
    std::vector<std::string> where;
};

TOutcome RunOne(TKind kind, mox::TMOXCompressionLevel level, int op, bool calls, uint64_t seed, const std::string& dir) {
    moxtest::TBlockSizes sizes(kBlock);
    TWorld w{kind, dir + "/s.mox", {}, {}};
    std::filesystem::remove(w.fileName);
    const char16_t* pw = u"pw";
    if (kind == TKind::Stream) w.s = std::make_unique<mox::TMOXStream>(&w.data, true, pw, level, 16);
    else if (kind == TKind::Memory) w.s = std::make_unique<mox::TMOXMemoryStream>(pw, level, 16);
    else w.s = std::make_unique<mox::TMOXFileStream>(mox::Utf8ToUnicode(w.fileName), mox::fmCreate, pw, level, 16);
    w.S().WriteBuffer(kContent.data(), int32_t(kContent.size()));
    w.S().Seek(777, mox::soBeginning);
    TRun run{w, moxtest::TRandom(seed), calls};
    w.S().SetOnProgress([&](mox::TObject*, double) { run.Maybe("handler"); });
    w.data.Hook = [&] { run.Maybe("data stream"); };
    TCalling peer;
    peer.WriteBuffer(kOther.data(), int32_t(kOther.size()));
    peer.Seek(50, mox::soBeginning);
    peer.Hook = [&] { run.Maybe("peer"); };
    TOutcome out;
    try {
        switch (op) {
            case 0: {
                Bytes b(3000);
                w.S().Read(b.data(), 3000);
                break;
            }
            case 1: w.S().WriteBuffer(kOther.data(), 2500); break;
            case 2: w.S().SetSize(2 * kBlock + 5); break;
            case 3: w.S().SaveToStream(peer); break;
            case 4: w.S().LoadFromStream(peer); break;
            case 5: w.S().CopyFrom(peer, 0); break;
            case 6: w.S().CopyFrom(peer, 1500); break;
            case 7: w.S().SetCompressionLevel(mox::bzipNormal); break;
            default: w.S().SetEncrypted(false); break;
        }
    } catch (const std::exception& e) {
        out.raised = e.what();
    }
    w.data.Hook = nullptr;
    peer.Hook = nullptr;
    w.S().SetOnProgress(nullptr);
    out.changes = run.changesLetThrough;
    out.where = run.letThrough;
    try {
        out.position = w.S().Seek(0, mox::soCurrent);
        out.content = moxtest::ReadAll(w.S());
    } catch (const std::exception& e) {
        out.raised += std::string(" / afterwards: ") + e.what();
    }
    out.stored = Stored(w);
    return out;
}

void Stress(int dataLooks) {
    gDataLooks = dataLooks;
    char tmpl[] = "/tmp/mox-stress-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const char* kinds[] = {"Stream", "Memory", "File"};
    const char* ops[] = {"Read", "Write", "SetSize", "Save", "Load", "CopyAll", "CopyPart", "SetLevel", "Decrypt"};
    int cases = 0, failures = 0;
    int perOp[2][3][9] = {};
    for (const mox::TMOXCompressionLevel level : {mox::zlibNormal, mox::moxNone})
    for (int k = 0; k < 3; ++k) {
        for (int op = 0; op < 9; ++op) {
            if (k == 0 && op >= 7) continue;  // a TMOXStream's setters store a byte only
            const TOutcome alone = RunOne(TKind(k), level, op, false, 0, dir);
            for (uint64_t seed = 1; seed <= 40; ++seed) {
                ++cases;
                const TOutcome got = RunOne(TKind(k), level, op, true, seed, dir);
                const bool same = got.raised == alone.raised && got.content == alone.content &&
                                  got.stored == alone.stored && got.changes == 0 &&
                                  got.position == alone.position;
                if (!same) ++perOp[level == mox::moxNone][k][op];
                if (!same && failures++ < 20)
                    ADD_FAILURE() << int(level) << " " << kinds[k] << " " << ops[op] << " seed " << seed << ": raised \"" << got.raised
                                  << "\" (alone \"" << alone.raised << "\"), content "
                                  << (got.content == alone.content ? "same" : "differs") << ", stored "
                                  << (got.stored == alone.stored ? "same" : "differs") << ", changes let through "
                                  << got.changes << ", position " << got.position << " (alone " << alone.position << ")"
                                  << (got.where.empty() ? "" : " from " + got.where[0]);
            }
        }
    }
    std::filesystem::remove_all(dir);
    for (int l = 0; l < 2; ++l)
        for (int k = 0; k < 3; ++k)
            for (int op = 0; op < 9; ++op)
                if (perOp[l][k][op])
                    ADD_FAILURE() << (l ? "moxNone " : "zlibNormal ") << kinds[k] << " " << ops[op] << ": " << perOp[l][k][op]
                                  << " of 40 seeds";
    EXPECT_EQ(failures, 0) << "of " << cases;
}

TEST(ReviewStress, CallsFromOutsideChangeNothingAndLooksChangeNoOutcome) { Stress(0); }

// The same, with reads and seeks through CompressedDataStream() among the looks.
TEST(ReviewStress, LooksThroughTheDataStreamWrapperChangeNoOutcome) { Stress(1); }

// The same, but not from inside a TMOXStream's own data stream: all pass.
TEST(ReviewStress, LooksThroughTheDataStreamWrapperFromElsewhereChangeNoOutcome) { Stress(2); }

}  // namespace
