// Failures in the middle of every operation: the data stream fails (raises, or moves only
// part of the bytes) at each of its calls in turn, refuses to grow, or the progress handler
// raises at each of its reports. Afterwards a fresh open gives exactly the content before or
// after, or refuses the container as interrupted, and then a salvage gives exactly the
// content before or after (a load from a stream, which gives up the old content, the part
// copied); never a different or shorter content without an error. The object agrees with a
// fresh open. The small blocks show every path cheaply; the stores are also run at the block
// sizes programs use (64 KiB, 1 MiB).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "mox/streams.h"
#include "streams/fault_stream.h"
#include "streams/stream_test_util.h"

namespace {

using namespace moxtest;
using mox::TMemoryStream;
using mox::TMOXStream;

constexpr int32_t kBS = 500;

// One operation, and what it makes of the content.
struct TOperation {
    const char* Name;
    std::function<void(TMOXStream&)> Run;
    std::function<Bytes(const Bytes&)> After;
    int64_t Start = -1, End = -1;  // a write's position before and after it; -1 for others
    std::vector<Bytes> Between{};  // further contents a failure may leave (a committed gap fill)
    bool Loads = false;            // LoadFromStream: a failure leaves it emptied and partly refilled
    bool Moves = false;            // later blocks move: a failure may cost the whole chain
    // The blocks it changes: from First on, up to Last (-1: every later block, as blocks
    // move, are dropped or are rebuilt). A salvage after a failure gives back all the others.
    int64_t First = 0, Last = -1;
};

Bytes Overwrite(Bytes c, size_t at, const Bytes& piece) {
    if (c.size() < at + piece.size()) c.resize(at + piece.size(), 0);
    std::copy(piece.begin(), piece.end(), c.begin() + long(at));
    return c;
}

std::vector<TOperation> Operations() {
    static const Bytes zeros(600, 0);
    static const Bytes noise = MakeData(kBS, TDataKind::Noise, 77);
    static const Bytes text = MakeData(300, TDataKind::Text, 78);
    static const Bytes span = MakeData(1200, TDataKind::Mixed, 79);
    static const Bytes loaded = MakeData(1800, TDataKind::Text, 80);
    auto writeAt = [](int64_t at, const Bytes& piece) {
        return [at, &piece](TMOXStream& s) {
            s.Seek(at, mox::soBeginning);
            s.WriteBuffer(piece.data(), int32_t(piece.size()));
        };
    };
    auto overwrite = [](size_t at, const Bytes& piece) {
        return [at, &piece](const Bytes& c) { return Overwrite(c, at, piece); };
    };
    auto resize = [](int64_t n) { return [n](TMOXStream& s) { s.SetSize(n); }; };
    auto resized = [](size_t n) {
        return [n](Bytes c) {
            c.resize(n, 0);
            return c;
        };
    };
    const Bytes before = MakeData(3100, TDataKind::Mixed, 5);
    Bytes gapFilled = before;
    gapFilled.resize(3400, 0);
    return {
        {"rewrite smaller in place", writeAt(700, zeros), overwrite(700, zeros), 700, 1300, {}, false, false, 1, 2},
        {"block 0 grows, later blocks move", writeAt(0, noise), overwrite(0, noise), 0, kBS, {}, false, true, 0},
        {"write past the end", writeAt(3400, text), overwrite(3400, text), 3400, 3700, {gapFilled}, false, false, 6},
        {"append", writeAt(3100, span), overwrite(3100, span), 3100, 4300, {}, false, false, 6},
        {"write over four blocks", writeAt(250, span), overwrite(250, span), 250, 1450, {}, false, true, 0},
        {"shrink inside a block", resize(1234), resized(1234), -1, -1, {}, false, false, 2},
        {"shrink to a block boundary", resize(1500), resized(1500), -1, -1, {}, false, false, 3},
        {"grow", resize(4200), resized(4200), -1, -1, {}, false, false, 6},
        {"load from a stream",
         [](TMOXStream& s) {
             TMemoryStream src;
             SetContents(src, loaded);
             s.LoadFromStream(src);
         },
         [](const Bytes&) { return loaded; }, -1, -1, {}, true, false, 0},
    };
}

// Block i of c as a block of `length` bytes, when c holds that many there.
bool BlockMatches(const Bytes& c, int64_t i, const Bytes& got, int32_t block) {
    Bytes want = Slice(c, size_t(i * block), got.size());
    return want.size() == got.size() && want == got;
}

// What a container holds, read block by block: the bytes of each block that loads, or
// nothing for a block that is refused. Nullopt when the container does not open.
struct TBlockwise {
    int64_t Size = 0;
    int32_t Block = kBS;
    std::vector<std::optional<Bytes>> Blocks;
};

std::optional<TBlockwise> ReadBlockwise(mox::TStream& s, int32_t block = kBS) {
    TBlockwise b;
    b.Block = block;
    try {
        b.Size = s.GetSize();
    } catch (const mox::Exception&) {
        return std::nullopt;
    }
    for (int64_t at = 0; at < b.Size; at += block) {
        Bytes got(size_t(std::min<int64_t>(block, b.Size - at)));
        try {
            s.Seek(at, mox::soBeginning);
            s.ReadBuffer(got.data(), int32_t(got.size()));
            b.Blocks.emplace_back(std::move(got));
        } catch (const mox::Exception&) {
            b.Blocks.emplace_back(std::nullopt);
        }
    }
    return b;
}

std::optional<TBlockwise> Reopen(const Bytes& stored, const mox::UnicodeString& password, int32_t block = kBS) {
    try {
        TMemoryStream copy;
        SetContents(copy, stored);
        TMOXStream s(&copy, false, password, mox::zlibNormal, 0);
        return ReadBlockwise(s, block);
    } catch (const mox::Exception&) {
        return std::nullopt;
    }
}

const char* const kInterrupted = "TMOXStream.LoadHeaders - container was interrupted while being written.";

// The refusal of a fresh open, "" when it opens.
std::string OpenRefusal(const Bytes& stored, const mox::UnicodeString& password) {
    TMemoryStream copy;
    SetContents(copy, stored);
    return MessageOf([&] { TMOXStream s(&copy, false, password, mox::zlibNormal, 0); });
}

// Success when a salvage gives back every block of `before` that `op` does not change.
::testing::AssertionResult SalvageKeeps(const Bytes& stored, const mox::UnicodeString& password, const Bytes& before,
                                        const TOperation& op) {
    TMemoryStream source, out;
    SetContents(source, stored);
    if (mox::MOXDecompressStream(&source, &out, password, true))
        return ::testing::AssertionFailure() << "the salvage of an interrupted container says it is whole";
    const Bytes got = Contents(out);
    const int64_t blocks = (int64_t(before.size()) + kBS - 1) / kBS;
    for (int64_t i = 0; i < blocks; ++i) {
        if (i >= op.First && (op.Last < 0 || i <= op.Last)) continue;
        const Bytes want = Slice(before, size_t(i * kBS), size_t(std::min<int64_t>(kBS, int64_t(before.size()) - i * kBS)));
        if (got.size() < size_t(i * kBS) + want.size() || Slice(got, size_t(i * kBS), want.size()) != want)
            return ::testing::AssertionFailure() << "block " << i << " is not given back (salvaged " << got.size()
                                                 << " bytes)";
    }
    return ::testing::AssertionSuccess();
}

// Success when a salvage gives exactly the content before or after, and says that something
// was missing. With partCopied (a load, which gives up the old content), the part of after
// copied so far will do too.
::testing::AssertionResult SalvageGivesBeforeOrAfter(const Bytes& stored, const mox::UnicodeString& password,
                                                     const Bytes& before, const Bytes& after, bool partCopied = false) {
    TMemoryStream source, out;
    SetContents(source, stored);
    const bool whole = mox::MOXDecompressStream(&source, &out, password, true);
    const Bytes got = Contents(out);
    const bool part = partCopied && got.size() < after.size() && std::equal(got.begin(), got.end(), after.begin());
    if (got != before && got != after && !part) {
        const size_t common = std::min(got.size(), before.size());
        const size_t same = size_t(std::mismatch(got.begin(), got.begin() + long(common), before.begin()).first - got.begin());
        return ::testing::AssertionFailure() << "the salvage gives " << got.size() << " bytes (before " << before.size()
                                             << ", after " << after.size() << "), the first " << same
                                             << " as before";
    }
    if (whole) return ::testing::AssertionFailure() << "the salvage of an interrupted container says it is whole";
    return ::testing::AssertionSuccess();
}

bool Whole(const std::optional<TBlockwise>& b, Bytes& out) {
    out.clear();
    if (!b) return false;
    for (const auto& block : b->Blocks) {
        if (!block) return false;
        out.insert(out.end(), block->begin(), block->end());
    }
    return true;
}

// Every block that loads holds that block's bytes before or after the operation.
::testing::AssertionResult NoWrongData(const std::optional<TBlockwise>& b, const Bytes& before, const Bytes& after) {
    if (!b) return ::testing::AssertionSuccess();  // refused as a whole
    for (size_t i = 0; i < b->Blocks.size(); ++i) {
        const auto& block = b->Blocks[i];
        if (block && !BlockMatches(before, int64_t(i), *block, b->Block) &&
            !BlockMatches(after, int64_t(i), *block, b->Block))
            return ::testing::AssertionFailure() << "block " << i << " holds bytes of neither content";
    }
    return ::testing::AssertionSuccess();
}

// After a failure: the object and a fresh open agree (both refuse an interrupted container),
// and the object takes a new write.
void CheckObjectAfterFailure(TMOXStream& s, TFaultStream& data, const mox::UnicodeString& pw, const Bytes& before,
                             const Bytes& after, int32_t block) {
    std::optional<TBlockwise> viaObject = ReadBlockwise(s, block);
    std::optional<TBlockwise> reopened = Reopen(data.Content(), pw, block);
    EXPECT_TRUE(NoWrongData(viaObject, before, after));
    EXPECT_TRUE(NoWrongData(reopened, before, after));
    Bytes a, b;
    bool objectWhole = Whole(viaObject, a), reopenWhole = Whole(reopened, b);
    EXPECT_EQ(objectWhole, reopenWhole);
    if (objectWhole && reopenWhole) {
        EXPECT_EQ(a, b);
    }
    if (!reopenWhole) return;  // an interrupted container stays refused until salvaged
    // The object goes on: a write at 100 lands on what is really stored.
    Bytes piece = MakeData(40, TDataKind::Noise, 99);
    s.Seek(100, mox::soBeginning);
    s.WriteBuffer(piece.data(), 40);
    Bytes want = Overwrite(b, 100, piece);
    Bytes got;
    EXPECT_TRUE(Whole(Reopen(data.Content(), pw, block), got));
    EXPECT_EQ(got, want);
}

struct TCancelled : std::runtime_error {
    TCancelled() : std::runtime_error("cancelled by the handler") {}
};

struct TLevelCase {
    mox::TMOXCompressionLevel Level;
    const char16_t* Password;
};

void PrintTo(const TLevelCase& c, std::ostream* os) {
    *os << "level " << int(c.Level) << (c.Password[0] ? " with password" : "");
}

class StreamFault : public ::testing::TestWithParam<TLevelCase> {
protected:
    void SetUp() override {
        sizes_ = std::make_unique<TBlockSizes>(kBS);
        Before = MakeData(3100, TDataKind::Mixed, 5);  // the last block partial
        TMemoryStream data;
        TMOXStream s(&data, true, GetParam().Password, GetParam().Level, 8);
        s.WriteBuffer(Before.data(), int32_t(Before.size()));
        Stored = Contents(data);
    }
    void TearDown() override { sizes_.reset(); }

    void CheckStillWorks(TMOXStream& s, TFaultStream& data, const Bytes& before, const Bytes& after) {
        CheckObjectAfterFailure(s, data, GetParam().Password, before, after, kBS);
    }

    // A failure at every data-stream call of every operation, in each of the given ways.
    void DataStreamFailures(const std::vector<TFaultAction>& actions);
    // The progress handler raising at every report of every operation.
    void HandlerFailures();

    Bytes Before, Stored;

private:
    std::unique_ptr<TBlockSizes> sizes_;
};

// The data stream fails at its n-th read, write or size change, for every n the operation
// reaches, in each of the ways a stream can fail.
void StreamFault::DataStreamFailures(const std::vector<TFaultAction>& actions) {
    const mox::UnicodeString pw = GetParam().Password;
    for (const TOperation& op : Operations()) {
        const Bytes after = op.After(Before);
        for (TFaultAction action : actions) {
            for (int64_t n = 1;; ++n) {
                SCOPED_TRACE(std::string(op.Name) + ", action " + std::to_string(int(action)) + ", call " +
                             std::to_string(n));
                TFaultStream data(Stored);
                TMOXStream s(&data, false, pw, mox::zlibNormal, 0);
                data.FailNth(kFaultIO, n, action);
                bool raised = false;
                try {
                    op.Run(s);
                } catch (const mox::Exception&) {
                    raised = true;
                }
                if (!data.Fired()) {
                    EXPECT_FALSE(raised);
                    Bytes got;
                    EXPECT_TRUE(Whole(Reopen(data.Content(), pw), got));
                    EXPECT_EQ(got, after);
                    ASSERT_GT(n, 1) << "the operation touched the data stream not at all";
                    break;
                }
                data.Disarm();
                // The content before or after, exactly, or a refusal that names the
                // interruption, whose salvage gives exactly one of them (a load, the part
                // copied: every block it was not changing).
                const Bytes stored = data.Content();
                const std::string refusal = OpenRefusal(stored, pw);
                if (refusal.empty()) {
                    Bytes got;
                    EXPECT_TRUE(Whole(Reopen(stored, pw), got));
                    EXPECT_TRUE(got == Before || got == after) << "a content of " << got.size() << " bytes";
                    if (got == Before && !op.Loads) {
                        EXPECT_EQ(ReadAll(s), Before);
                        if (op.Start >= 0) {
                            EXPECT_EQ(s.GetPosition(), op.Start);
                        }
                    }
                } else {
                    EXPECT_EQ(refusal, kInterrupted);
                    if (op.Loads) {
                        EXPECT_TRUE(SalvageKeeps(stored, pw, Before, op));
                    }
                    EXPECT_TRUE(SalvageGivesBeforeOrAfter(stored, pw, Before, after, op.Loads));
                }
                CheckStillWorks(s, data, Before, after);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

TEST_P(StreamFault, DataStreamFailsAtEveryCall) {
    // Every way of failing on the first engine; the costlier second one, partial moves only.
    if (GetParam().Level == mox::zlibFastest) {
        DataStreamFailures({TFaultAction::Raise, TFaultAction::Short, TFaultAction::Zero});
    } else {
        DataStreamFailures({TFaultAction::Short});
    }
}

// A handler that raises at each report in turn: the exception reaches the caller, and the
// stored content is exactly the one before or the one after, never a half-stored one.
void StreamFault::HandlerFailures() {
    const mox::UnicodeString pw = GetParam().Password;
    for (const TOperation& op : Operations()) {
        if (op.Loads) continue;  // checked below: a load is not all-or-nothing
        const Bytes after = op.After(Before);
        for (int report = 1;; ++report) {
            SCOPED_TRACE(std::string(op.Name) + ", report " + std::to_string(report));
            TFaultStream data(Stored);
            TMOXStream s(&data, false, pw, mox::zlibNormal, 0);
            int seen = 0;
            s.SetOnProgress([&](mox::TObject*, double) {
                if (++seen == report) throw TCancelled();
            });
            bool cancelled = false;
            try {
                op.Run(s);
            } catch (const TCancelled&) {
                cancelled = true;
            }
            s.SetOnProgress(nullptr);
            Bytes got;
            ASSERT_TRUE(Whole(Reopen(data.Content(), pw), got));
            if (!cancelled) {
                EXPECT_EQ(got, after);
                break;
            }
            bool between = std::find(op.Between.begin(), op.Between.end(), got) != op.Between.end();
            EXPECT_TRUE(got == Before || got == after || between) << "stored content is neither";
            EXPECT_EQ(ReadAll(s), got);
            // Undone: back at the start; stored: at the end of the write.
            if (op.Start >= 0 && got == Before) {
                EXPECT_EQ(s.GetPosition(), op.Start);
            }
            if (op.Start >= 0 && got == after) {
                EXPECT_EQ(s.GetPosition(), op.End);
            }
            EXPECT_EQ(s.GetSize(), int64_t(got.size()));
            CheckStillWorks(s, data, got, got);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// A data stream opened for reading only: every change is refused, and nothing changes.
TEST_P(StreamFault, ReadOnlyDataStream) {
    const mox::UnicodeString pw = GetParam().Password;
    for (const TOperation& op : Operations()) {
        SCOPED_TRACE(op.Name);
        TFaultStream data(Stored);
        data.SetReadOnly(true);
        TMOXStream s(&data, false, pw, mox::zlibNormal, 0);
        EXPECT_NE(MessageOf([&] { op.Run(s); }), "");
        EXPECT_EQ(data.Content(), Stored);
        EXPECT_EQ(ReadAll(s), Before);
        if (op.Start >= 0) {
            EXPECT_EQ(s.GetPosition(), op.Start);
        }
    }
}

TEST_P(StreamFault, ProgressHandlerRaisesAtEveryReport) { HandlerFailures(); }

// A data stream that cannot grow: an operation that needs room past its end is refused
// before anything changes, and one that needs none goes through.
TEST_P(StreamFault, DataStreamThatCannotGrow) {
    const mox::UnicodeString pw = GetParam().Password;
    for (const TOperation& op : Operations()) {
        SCOPED_TRACE(op.Name);
        TFaultStream data(Stored);
        data.RefuseGrowth();
        TMOXStream s(&data, false, pw, mox::zlibNormal, 0);
        const std::string message = MessageOf([&] { op.Run(s); });
        data.SetSizeLimit(-1);
        Bytes got;
        EXPECT_TRUE(Whole(Reopen(data.Content(), pw), got));
        if (message.empty()) {
            EXPECT_EQ(got, op.After(Before));
            continue;
        }
        EXPECT_FALSE(op.Loads);  // a load needs no more room than the content it replaces
        EXPECT_EQ(data.Content(), Stored);
        EXPECT_EQ(ReadAll(s), Before);
        CheckStillWorks(s, data, Before, Before);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, StreamFault,
                         ::testing::Values(TLevelCase{mox::zlibFastest, u"secret"}, TLevelCase{mox::ppmFastest, u""}),
                         [](const ::testing::TestParamInfo<TLevelCase>& i) {
                             return std::string(i.param.Level == mox::zlibFastest ? "zlib_Password" : "ppm_Plain");
                         });


// A disk that fills up in the middle of a random run: each operation either succeeds or
// fails; after a failure the object and a fresh open both hold the content before it, and
// the run goes on.
TEST_P(StreamFault, DiskFillsUpDuringARandomRun) {
    const mox::UnicodeString pw = GetParam().Password;
    TRandom r(4242 + GetParam().Level);
    TFaultStream data(Stored);
    auto s = std::make_unique<TMOXStream>(&data, false, pw, mox::zlibNormal, 0);
    Bytes model = Before;
    int failures = 0;
    for (int step = 0; step < (kSanitized ? 40 : 150); ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        data.SetSizeLimit(data.GetSize() + r.Below(2 * kBS));
        Bytes after;
        std::function<void()> op;
        if (r.Below(3) == 0) {
            int64_t to = r.Below(int64_t(model.size()) + 3 * kBS);
            op = [&s, to] { s->SetSize(to); };
            after = model;
            after.resize(size_t(to), 0);
        } else {
            int64_t at = r.Below(int64_t(model.size()) + kBS);
            Bytes piece = MakeData(size_t(1 + r.Below(2 * kBS)), TDataKind(r.Below(4)), r.Next());
            op = [&s, at, piece] {
                s->Seek(at, mox::soBeginning);
                s->WriteBuffer(piece.data(), int32_t(piece.size()));
            };
            after = Overwrite(model, size_t(at), piece);
        }
        if (MessageOf(op).empty()) {
            model = after;
            continue;
        }
        ++failures;
        data.SetSizeLimit(-1);
        std::optional<TBlockwise> viaObject = ReadBlockwise(*s);
        std::optional<TBlockwise> reopened = Reopen(data.Content(), pw);
        ASSERT_TRUE(NoWrongData(viaObject, model, after));
        ASSERT_TRUE(NoWrongData(reopened, model, after));
        // The room is claimed before anything is stored: a refused operation changes nothing.
        Bytes a, b;
        ASSERT_TRUE(Whole(viaObject, a));
        ASSERT_TRUE(Whole(reopened, b));
        ASSERT_EQ(a, b);
        ASSERT_EQ(b, model);
    }
    RecordProperty("failures", failures);
    EXPECT_GT(failures, 0);  // the limit did strike
    Bytes got;
    EXPECT_TRUE(Whole(Reopen(data.Content(), pw), got));
    EXPECT_EQ(got, model);
}

// A handler that raises while the content is saved: nothing changes, positions come back,
// and the stream reports again at its next operation.
TEST_P(StreamFault, ProgressHandlerRaisesDuringASave) {
    const mox::UnicodeString pw = GetParam().Password;
    for (int report = 1;; ++report) {
        SCOPED_TRACE("report " + std::to_string(report));
        TFaultStream data(Stored);
        TMOXStream s(&data, false, pw, mox::zlibNormal, 0);
        s.Seek(1234, mox::soBeginning);
        int seen = 0;
        s.SetOnProgress([&](mox::TObject*, double) {
            if (++seen == report) throw TCancelled();
        });
        TMemoryStream out;
        out.WriteBuffer("abc", 3);
        bool cancelled = false;
        try {
            s.SaveToStream(out, false);
        } catch (const TCancelled&) {
            cancelled = true;
        }
        EXPECT_EQ(s.GetPosition(), 1234);
        EXPECT_EQ(out.GetPosition(), 3);
        EXPECT_EQ(data.Content(), Stored);
        TProgressLog log;
        s.SetOnProgress(log.Event());
        s.WriteBuffer("xyz", 3);
        EXPECT_FALSE(log.Reports.empty());
        if (!cancelled) break;
    }
}


// A full disk while the data stream grows at its end: appends, a growth by SetSize, a last
// block rewritten larger. Every byte past the old end can be stored before any stored byte
// changes (and the header last), so each can fall back to the content before.
TEST(StreamFullDisk, GrowthAtTheEndKeepsTheOldContent) {
    TBlockSizes sizes(kBS);
    static const Bytes more = MakeData(600, TDataKind::Noise, 52);
    struct Case {
        const char* name;
        std::function<void(TMOXStream&)> run;
        bool pieces;  // stored block by block: may also end with some of the zeros in place
    } cases[] = {
        {"append", [](TMOXStream& s) { s.Seek(0, mox::soEnd); s.WriteBuffer(more.data(), 600); }, false},
        {"grow", [](TMOXStream& s) { s.SetSize(s.GetSize() + 900); }, true},
        {"last block larger", [](TMOXStream& s) { s.Seek(-100, mox::soEnd); s.WriteBuffer(more.data(), 100); }, false},
    };
    for (size_t oldSize : {1000u, 1200u}) {  // last block full; last block partial
        Bytes content = MakeData(oldSize, TDataKind::Text, 51);
        TMemoryStream made;
        {
            TMOXStream s(&made, true, u"", mox::zlibFastest, 0);
            s.WriteBuffer(content.data(), int32_t(content.size()));
        }
        const Bytes stored = Contents(made);
        for (const Case& c : cases) {
            for (int64_t room : {0, 30, 200}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(oldSize) + " bytes, room " + std::to_string(room));
                TFaultStream data(stored);
                TMOXStream s(&data, false, u"", mox::zlibFastest, 0);
                data.SetSizeLimit(int64_t(stored.size()) + room);
                bool raised = false;
                try {
                    c.run(s);
                } catch (const mox::EStreamError&) {
                    raised = true;
                }
                data.SetSizeLimit(-1);
                if (!raised) {  // it fitted after all (zeros pack small)
                    EXPECT_GT(room, 0);
                    continue;
                }
                Bytes got;
                EXPECT_TRUE(Whole(Reopen(data.Content(), u""), got));
                if (c.pieces && got.size() > content.size() && got.size() % kBS == 0) {
                    Bytes grown = content;
                    grown.resize(got.size(), 0);
                    EXPECT_EQ(got, grown);
                } else {
                    EXPECT_EQ(got, content);
                }
                Bytes viaObject;
                EXPECT_TRUE(Whole(ReadBlockwise(s), viaObject));
                EXPECT_EQ(viaObject, got);
            }
        }
    }
}

// Every level, with and without a password, every way of failing.
class StreamFaultLong : public StreamFault {};

TEST_P(StreamFaultLong, EveryCallAndEveryReport) {
    DataStreamFailures({TFaultAction::Raise, TFaultAction::Short, TFaultAction::Zero});
    HandlerFailures();
}

std::vector<TLevelCase> EveryLevel() {
    std::vector<TLevelCase> out;
    for (int level = 1; level <= 9; ++level)
        for (const char16_t* pw : {u"", u"secret"}) out.push_back({mox::TMOXCompressionLevel(level), pw});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Levels, StreamFaultLong, ::testing::ValuesIn(EveryLevel()),
                         [](const ::testing::TestParamInfo<TLevelCase>& i) {
                             return "Level" + std::to_string(int(i.param.Level)) + (i.param.Password[0] ? "_Password" : "_Plain");
                         });

// ---------------------------------------------------------------------------------------
// The in-place stores at the block sizes programs use, on contents of a dozen and a third
// 64 KiB blocks or four and a third 1 MiB ones: small and large overwrites re-packed smaller or moving every later
// block, appends into a partly filled last block (a log's record), a write past the end,
// growth, and shrinks inside a block, to a block boundary and to 0.

struct TStoreCase {
    int32_t Block;
    const char16_t* Password;
};

void PrintTo(const TStoreCase& c, std::ostream* os) { *os << c.Block << "-byte blocks" << (c.Password[0] ? " with password" : ""); }

struct TStore {
    std::string Name;
    size_t Content;  // bytes before
    std::function<void(TMOXStream&)> Run;
    std::function<Bytes(const Bytes&)> After;
    std::function<void(TMOXStream&)> Prepare{};  // run on the container before, without faults
};

// A log fills most of one block (1,000,000 bytes of 1 MiB) and takes records of 200,000.
int64_t LogContent(int32_t block) { return int64_t(block) * 1000000 / 1048576; }

std::vector<TStore> Stores(int32_t block) {
    // Blocks of 64 KiB move in groups of several: a dozen of them make more than one group.
    const int64_t b = block, n = (block < 1048576 ? 12 : 4) * b + b / 3, log = LogContent(block);
    auto write = [](const char* name, int64_t content, int64_t at, Bytes piece) {
        return TStore{name, size_t(content),
                      [at, piece](TMOXStream& s) {
                          s.Seek(at, mox::soBeginning);
                          s.WriteBuffer(piece.data(), int32_t(piece.size()));
                      },
                      [at, piece](const Bytes& c) { return Overwrite(c, size_t(at), piece); }};
    };
    auto resize = [](const char* name, int64_t content, int64_t to) {
        return TStore{name, size_t(content), [to](TMOXStream& s) { s.SetSize(to); }, [to](Bytes c) {
                          c.resize(size_t(to), 0);
                          return c;
                      }};
    };
    using K = TDataKind;
    // A block far down re-packed much smaller first: an early block growing by less than the
    // room it left moves the blocks between towards the end and those behind towards the start.
    TStore bothWays = write("blocks moving both ways", n, 1000, MakeData(4096, K::Noise, 71));
    bothWays.Prepare = [b, n](TMOXStream& s) {
        const Bytes text = MakeData(size_t(b), K::Text, 72);
        s.Seek((n / b - 2) * b, mox::soBeginning);
        s.WriteBuffer(text.data(), int32_t(text.size()));
    };
    return {bothWays,
            write("1 byte", n, b + 1234, MakeData(1, K::Text, 61)),
            write("9 bytes", n, n / 2 + 333, MakeData(9, K::Noise, 62)),
            write("4 KiB re-packed smaller", n, 2 * b + 100, MakeData(4096, K::Zeros, 63)),
            write("4 KiB moving the later blocks", n, b / 2, MakeData(4096, K::Noise, 64)),
            write("blocks re-packed smaller", n, b + b / 2, MakeData(size_t(2 * b), K::Text, 65)),
            write("blocks moving the later ones", n, b / 3, MakeData(size_t(2 * b + b / 4), K::Noise, 66)),
            write("across the end", n, n - b / 2, MakeData(size_t(b + 5), K::Mixed, 67)),
            write("append into the last block", n, n, MakeData(size_t(b / 3), K::Noise, 68)),
            write("a log's record", log, log, MakeData(size_t(b * 200000 / 1048576), K::Text, 69)),
            write("past the end", n, n + 2 * b + 5, MakeData(size_t(b / 2), K::Noise, 70)),
            resize("grow by blocks", n, n + 3 * b + 100),
            resize("shrink inside a block", n, n - 2 * b - 100),
            resize("shrink to a block boundary", n, 2 * b),
            resize("shrink to 0", n, 0)};
}

class StoreFault : public ::testing::TestWithParam<TStoreCase> {
protected:
    // The data stream fails at its n-th read, write or size change, for every n the store
    // reaches: the content before or after, or a refusal as interrupted whose salvage gives
    // exactly one of them; the object agrees with a fresh open.
    void FailEveryCall(const std::vector<TFaultAction>& actions) {
        const TStoreCase c = GetParam();
        TBlockSizes sizes(c.Block);
        std::map<size_t, std::pair<Bytes, Bytes>> made;  // content size -> content, stored
        for (const TStore& op : Stores(c.Block)) {
            auto [it, fresh] = made.try_emplace(op.Prepare ? SIZE_MAX : op.Content);
            if (fresh || op.Prepare) {
                Bytes& content = it->second.first;
                content = MakeData(op.Content, TDataKind::Mixed, 5);
                TMemoryStream data;
                TMOXStream s(&data, true, c.Password, mox::zlibNormal, 0);
                s.WriteBuffer(content.data(), int32_t(op.Content));
                if (op.Prepare) {
                    op.Prepare(s);
                    content = ReadAll(s);
                }
                it->second.second = Contents(data);
            }
            const Bytes& before = it->second.first;
            const Bytes after = op.After(before);
            for (TFaultAction action : actions) {
                for (int64_t n = 1;; ++n) {
                    SCOPED_TRACE(op.Name + ", action " + std::to_string(int(action)) + ", call " + std::to_string(n));
                    TFaultStream data(it->second.second);
                    TMOXStream s(&data, false, c.Password, mox::zlibNormal, 0);
                    data.FailNth(kFaultIO, n, action);
                    const std::string message = MessageOf([&] { op.Run(s); });
                    if (!data.Fired()) {
                        EXPECT_EQ(message, "");
                        Bytes got;
                        EXPECT_TRUE(Whole(Reopen(data.Content(), c.Password, c.Block), got));
                        EXPECT_TRUE(got == after);
                        break;
                    }
                    data.Disarm();
                    const Bytes stored = data.Content();
                    const std::string refusal = OpenRefusal(stored, c.Password);
                    if (refusal.empty()) {
                        Bytes got;
                        EXPECT_TRUE(Whole(Reopen(stored, c.Password, c.Block), got));
                        EXPECT_TRUE(got == before || got == after) << "a content of " << got.size() << " bytes";
                    } else {
                        EXPECT_EQ(refusal, kInterrupted);
                        EXPECT_TRUE(SalvageGivesBeforeOrAfter(stored, c.Password, before, after));
                    }
                    CheckObjectAfterFailure(s, data, c.Password, before, after, c.Block);
                    if (::testing::Test::HasFatalFailure()) return;
                }
            }
        }
    }
};

TEST_P(StoreFault, DataStreamFailsAtEveryCall) { FailEveryCall({TFaultAction::Short, TFaultAction::Raise}); }

INSTANTIATE_TEST_SUITE_P(Sizes, StoreFault,
                         ::testing::Values(TStoreCase{65280, u""}, TStoreCase{65280, u"secret"}),
                         [](const ::testing::TestParamInfo<TStoreCase>& i) {
                             return std::to_string(i.param.Block) + (i.param.Password[0] ? "_Password" : "_Plain");
                         });

class StoreFaultLong : public StoreFault {};

TEST_P(StoreFaultLong, DataStreamFailsAtEveryCall) {
    FailEveryCall({TFaultAction::Raise, TFaultAction::Short, TFaultAction::Zero});
}

INSTANTIATE_TEST_SUITE_P(Sizes, StoreFaultLong,
                         ::testing::Values(TStoreCase{65536, u""}, TStoreCase{65536, u"secret"},
                                           TStoreCase{1048576, u""}, TStoreCase{1048576, u"secret"}),
                         [](const ::testing::TestParamInfo<TStoreCase>& i) {
                             return std::to_string(i.param.Block) + (i.param.Password[0] ? "_Password" : "_Plain");
                         });

}  // namespace
