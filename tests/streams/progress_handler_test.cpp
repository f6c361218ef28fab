// Progress handlers that call the stream they report on. A handler may look at the stream and
// read it, but never change it nor steer the running operation: a changing call is refused
// before anything changes, named by the class that carries it for that object, a read or seek
// leaves the operation's own position alone (also when the handler then raises), and a
// refusal the handler lets escape ends the operation as any handler exception does. One table
// drives every cell: class (with and without a password), running operation, the call the
// handler makes, the report it makes it at, and whether the refusal escapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "streams/handler_test_util.h"

namespace {

using moxtest::Bytes;
using moxtest::TDataKind;
using namespace handlertest;

constexpr int32_t kBlock = 1024;
constexpr int64_t kStart = 700;    // the position every operation starts from
constexpr int64_t kPeekAt = 2000;  // where a handler's own read looks
constexpr int32_t kPeekCount = 100;

const Bytes kContent = moxtest::MakeData(9 * kBlock, TDataKind::Text, 1);
const Bytes kSource = moxtest::MakeData(3 * kBlock, TDataKind::Mixed, 2);  // what a load or copy brings
const Bytes kOther = moxtest::MakeData(1500, TDataKind::Text, 3);          // what a handler tries to bring
const Bytes kNoise = moxtest::MakeData(3 * kBlock, TDataKind::Noise, 4);   // grows the blocks it lands in
const Bytes kTail = moxtest::MakeData(2 * kBlock, TDataKind::Text, 5);

const TSubject kSubjects[] = {
    {"Stream", TKind::Stream, u""},
    {"StreamUnderPassword", TKind::Stream, u"pw"},
    {"Memory", TKind::Memory, u"pw"},
    {"File", TKind::File, u"pw"},
};

struct HandlerTest : SubjectTest {
    void SetUp() override {
        SubjectTest::SetUp();
        moxtest::WriteFileBytes(dir / "source.dat", kSource);
        moxtest::WriteFileBytes(dir / "other.dat", kOther);
    }

    // A new object of the subject holding kContent, positioned at kStart.
    TUnderTest Make(const TSubject& subject) { return SubjectTest::Make(subject, kContent, kStart); }
};

// ---------------------------------------------------------------------------------------
// Running operations

// A growth reports nothing; a shrink may, and its cells run at whatever reports it makes.
enum class TReports { None, Some, Any };

struct TOperation {
    const char* name;
    TStore store;
    bool wrappersOnly;
    TReports reports;
    std::function<Bytes(HandlerTest&, Stream&)> run;  // gives what the operation returns or writes
};

Bytes WriteAt(Stream& s, int64_t at, const Bytes& data) {
    s.Seek(at, mox::soBeginning);
    return Count(s.Write(data.data(), int32_t(data.size())));
}

const TOperation kOperations[] = {
    {"Read", TStore::Content, false, TReports::Some,
     [](HandlerTest&, Stream& s) {
         Bytes b(5000);
         b.resize(size_t(s.Read(b.data(), int32_t(b.size()))));
         return b;
     }},
    {"WriteInPlace", TStore::Content, false, TReports::Some,
     [](HandlerTest&, Stream& s) { return WriteAt(s, kBlock, Bytes(1500, 0)); }},
    {"WriteMovingBlocks", TStore::Content, false, TReports::Some,
     [](HandlerTest&, Stream& s) { return WriteAt(s, kBlock, kNoise); }},
    {"Append", TStore::Content, false, TReports::Some,
     [](HandlerTest&, Stream& s) { return WriteAt(s, int64_t(kContent.size()), kTail); }},
    {"SetSizeGrowing", TStore::Content, false, TReports::None,
     [](HandlerTest&, Stream& s) {
         s.SetSize(12000);
         return Bytes();
     }},
    {"SetSizeShrinking", TStore::Content, false, TReports::Any,
     [](HandlerTest&, Stream& s) {
         s.SetSize(4000);
         return Bytes();
     }},
    {"SaveToStream", TStore::Content, false, TReports::Some,
     [](HandlerTest&, Stream& s) {
         mox::TMemoryStream out;
         s.SaveToStream(out);
         return moxtest::Contents(out);
     }},
    {"SaveToFile", TStore::Content, false, TReports::Some,
     [](HandlerTest& t, Stream& s) {
         s.SaveToFile(t.U("saved.dat"));
         return moxtest::ReadFileBytes(t.dir / "saved.dat");
     }},
    {"LoadFromStream", TStore::Load, false, TReports::Some,
     [](HandlerTest&, Stream& s) {
         std::unique_ptr<mox::TMemoryStream> source(moxtest::NewMemory(kSource));
         s.LoadFromStream(*source);
         return Bytes();
     }},
    {"LoadFromFile", TStore::Load, false, TReports::Some,
     [](HandlerTest& t, Stream& s) {
         s.LoadFromFile(t.U("source.dat"));
         return Bytes();
     }},
    {"CopyFrom", TStore::Copy, false, TReports::Some,
     [](HandlerTest&, Stream& s) {
         std::unique_ptr<mox::TMemoryStream> source(moxtest::NewMemory(kSource));
         return Count(s.CopyFrom(*source, 0));
     }},
    {"SetCompressionLevel", TStore::Content, true, TReports::Some,
     [](HandlerTest&, Stream& s) {
         s.SetCompressionLevel(mox::zlibNormal);
         return Bytes();
     }},
    {"SetEncrypted", TStore::Content, true, TReports::Some,
     [](HandlerTest&, Stream& s) {
         s.SetEncrypted(false);
         return Bytes();
     }},
};

// ---------------------------------------------------------------------------------------
// Calls a handler makes

enum class TCallKind { Change, Read, Look, Raise };

// What a handler's own read saw.
struct TPeek {
    int64_t size = -1;
    Bytes bytes;
};

// The test's own exception, raised from a handler.
struct TStop : std::runtime_error {
    TStop() : std::runtime_error("the handler stops the operation") {}
};

struct TCall {
    const char* name;
    TCallKind kind;
    const char* method;  // the call a refusal names
    bool dataStream;     // made on CompressedDataStream(), a TMOXBaseStream
    std::function<void(HandlerTest&, Stream&, TPeek&)> run;
};

const TCall kCalls[] = {
    {"Write", TCallKind::Change, "Write", false, [](HandlerTest&, Stream& s, TPeek&) { s.Write("XYZ", 3); }},
    {"SetSizeShrinking", TCallKind::Change, "SetSize", false, [](HandlerTest&, Stream& s, TPeek&) { s.SetSize(512); }},
    {"SetSizeGrowing", TCallKind::Change, "SetSize", false, [](HandlerTest&, Stream& s, TPeek&) { s.SetSize(12000); }},
    // Changes nothing even when let through, but is refused all the same.
    {"SetSizeSame", TCallKind::Change, "SetSize", false,
     [](HandlerTest&, Stream& s, TPeek&) { s.SetSize(s.GetSize()); }},
    {"LoadFromStream", TCallKind::Change, "LoadFromStream", false,
     [](HandlerTest&, Stream& s, TPeek&) {
         std::unique_ptr<mox::TMemoryStream> other(moxtest::NewMemory(kOther));
         s.LoadFromStream(*other);
     }},
    {"LoadFromFile", TCallKind::Change, "LoadFromFile", false,
     [](HandlerTest& t, Stream& s, TPeek&) { s.LoadFromFile(t.U("other.dat")); }},
    {"CopyFrom", TCallKind::Change, "CopyFrom", false,
     [](HandlerTest&, Stream& s, TPeek&) {
         std::unique_ptr<mox::TMemoryStream> other(moxtest::NewMemory(kOther));
         s.CopyFrom(*other, 0);
     }},
    {"SetCompressionLevel", TCallKind::Change, "SetCompressionLevel", false,
     [](HandlerTest&, Stream& s, TPeek&) { s.SetCompressionLevel(mox::zlibMax); }},
    {"SetEncrypted", TCallKind::Change, "SetEncrypted", false,
     [](HandlerTest&, Stream& s, TPeek&) { s.SetEncrypted(!s.Encrypted()); }},
    {"SetPassword", TCallKind::Change, "SetPassword", false,
     [](HandlerTest&, Stream& s, TPeek&) { s.SetPassword(u"other"); }},
    {"DataStreamWrite", TCallKind::Change, "Write", true,
     [](HandlerTest&, Stream& s, TPeek&) {
         mox::TMOXBaseStream& raw = *s.CompressedDataStream();
         raw.Seek(130, mox::soBeginning);
         raw.Write("WXYZ", 4);
     }},
    {"DataStreamSetSize", TCallKind::Change, "SetSize", true,
     [](HandlerTest&, Stream& s, TPeek&) { s.CompressedDataStream()->SetSize(200); }},
    // Moves the position and leaves it there.
    {"ReadAndSeek", TCallKind::Read, "", false,
     [](HandlerTest&, Stream& s, TPeek& peek) {
         peek.size = s.GetSize();
         s.Seek(kPeekAt, mox::soBeginning);
         peek.bytes.resize(kPeekCount);
         peek.bytes.resize(size_t(s.Read(peek.bytes.data(), kPeekCount)));
     }},
    {"Look", TCallKind::Look, "", false,
     [](HandlerTest&, Stream& s, TPeek& peek) {
         peek.size = Look(s);
         if (auto* c = dynamic_cast<mox::TMOXStream*>(&s)) {
             (void)c->Header();
             (void)c->CustomHeaderSize();
         } else {
             (void)dynamic_cast<mox::TMOXAdvCompressedStream&>(s).CustomHeaderSize();
         }
     }},
    // The position the handler leaves must not outlive it, however it ends: the operation
    // ends where a handler that stops it at the same report without seeking leaves it.
    {"SeekThenRaise", TCallKind::Raise, "", false,
     [](HandlerTest&, Stream& s, TPeek&) {
         s.Seek(0, mox::soBeginning);
         throw TStop();
     }},
};

// The position an object reports, or what asking for it raises.
std::string PositionOf(Stream& s) {
    try {
        return std::to_string(s.GetPosition());
    } catch (const std::exception& e) {
        return std::string("(raises \"") + e.what() + "\")";
    }
}

struct TCase {
    TSubject subject;
    TOperation operation;
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.subject.name << ", " << c.operation.name; }

class ProgressHandlerTable : public HandlerTest, public ::testing::WithParamInterface<TCase> {
protected:
    TAlone Alone() {
        const TCase& c = GetParam();
        TAlone a;
        {
            TUnderTest o = Make(c.subject);
            a.before = kContent;
            a.storedBefore = Stored(c.subject, o);
            a.result = c.operation.run(*this, *o.s);
            a.position = o.s->GetPosition();
            a.content = moxtest::ReadAll(*o.s);
            a.level = o.s->CompressionLevel();
            a.encrypted = o.s->Encrypted();
            a.password = o.s->Password();
            a.stored = Stored(c.subject, o);
            ExpectWhole(a.storedBefore, a.password, a.before);
            ExpectWhole(a.stored, a.password, a.content);
        }
        TUnderTest o = Make(c.subject);
        o.s->SetOnProgress([&](mox::TObject*, double) { ++a.calls; });
        EXPECT_EQ(c.operation.run(*this, *o.s), a.result);
        return a;
    }

    // Where the operation leaves the object when a handler stops it at report `at`.
    std::string PositionAfterStop(int at) {
        TUnderTest o = Make(GetParam().subject);
        int reports = 0;
        o.s->SetOnProgress([&](mox::TObject*, double) {
            if (reports++ == at) throw TStop();
        });
        try {
            GetParam().operation.run(*this, *o.s);
        } catch (const std::exception&) {
        }
        return PositionOf(*o.s);
    }

    // One cell: the handler makes the call at report number `at` (counted from 0) and lets
    // what it raises escape or catches it.
    void Cell(const TAlone& alone, const TCall& call, int at, bool escape, TProblems& p) {
        const TCase& c = GetParam();
        const std::vector<Bytes> contents =
            Between(c.operation.store, kContent, alone.content, kSource, size_t(kStart), size_t(kBlock));
        const std::string stopped = call.kind == TCallKind::Raise ? PositionAfterStop(at) : "";
        TUnderTest o = Make(c.subject);
        Stream& s = *o.s;
        int reports = 0, depth = 0;
        bool nested = false;
        TCallMade made;
        TPeek peek;
        s.SetOnProgress([&](mox::TObject*, double) {
            if (depth > 0) {
                nested = true;
                return;
            }
            if (reports++ != at) return;
            const TDepth inside(depth);
            made.Make([&] { call.run(*this, s, peek); }, escape);
        });
        Bytes result;
        const std::string raised = moxtest::MessageOf([&] { result = c.operation.run(*this, s); });
        s.SetOnProgress(nullptr);
        const std::string& refusal = made.refusal;
        const std::string position = PositionOf(s);

        p.Expect(!nested, "a report from inside the handler's own call reached the handler");
        if (call.kind == TCallKind::Change) {
            const std::string expected = RefusingClass(c.subject.kind, call.method, call.dataStream) + "." + call.method;
            p.Expect(made.fromMox && IsBusyRefusal(refusal, expected),
                     "the call was not refused as " + expected + ": \"" + refusal + "\"");
        } else if (call.kind == TCallKind::Raise) {
            p.Expect(refusal == TStop().what(), "the handler did not stop: \"" + refusal + "\"");
            p.Expect(position == stopped, "position " + position + " after the handler's seek, " + stopped +
                                              " when it stops without seeking");
        } else {
            p.Expect(refusal.empty(), "the call failed: \"" + refusal + "\"");
            p.Expect(OneOf(contents, [&](const Bytes& b) { return int64_t(b.size()) == peek.size; }),
                     "the handler saw a size of " + std::to_string(peek.size));
        }
        if (call.kind == TCallKind::Read) {
            p.Expect(OneOf(contents,
                           [&](const Bytes& b) {
                               return int64_t(b.size()) == peek.size && moxtest::Slice(b, kPeekAt, kPeekCount) == peek.bytes;
                           }),
                     "the handler read " + std::to_string(peek.bytes.size()) + " bytes that the content never held");
        }

        if (c.subject.kind == TKind::File) ExpectNothingBeside(p, dir);
        const Bytes stored = Stored(c.subject, o);
        if (escape) {
            p.Expect(!refusal.empty() && raised == refusal, "the operation raised \"" + raised + "\", not the handler's");
            // A load or copy in place stays marked when it stops part way; everything else
            // leaves the content before or after. A replacement of the file that fails
            // leaves the file as it was.
            const bool replaces = c.operation.store != TStore::Content;
            const std::vector<Bytes> ends = c.subject.kind == TKind::File && replaces
                                                ? std::vector<Bytes>{kContent}
                                                : std::vector<Bytes>{kContent, alone.content};
            ExpectEnded(p, s, stored, alone, ends, contents, replaces && c.subject.kind != TKind::File);
            return;
        }
        p.Expect(raised.empty(), "the operation raised \"" + raised + "\"");
        p.Expect(reports == alone.calls, std::to_string(reports) + " reports, not " + std::to_string(alone.calls));
        p.Expect(result == alone.result, "the operation's result differs");
        ExpectAsAlone(p, s, stored, alone);
    }

    moxtest::TBlockSizes sizes{kBlock};
};

TEST_P(ProgressHandlerTable, HandlersLookAndReadButChangeNothing) {
    const TCase& c = GetParam();
    const TAlone alone = Alone();
    if (c.operation.reports == TReports::None) {
        EXPECT_EQ(alone.calls, 0);
        return;
    }
    if (c.operation.reports == TReports::Some) ASSERT_GE(alone.calls, 2);
    for (const TCall& call : kCalls) {
        // The first report, the second (the first inside the operation's loop: the blocks
        // or pieces are planned but not all done) and the last but one.
        std::vector<int> when;
        for (const int at : {0, 1, alone.calls - 2})
            if (at >= 0 && at < alone.calls && std::find(when.begin(), when.end(), at) == when.end()) when.push_back(at);
        for (const int at : when) {
            for (const bool escape : {false, true}) {
                // Changes are caught and let escape; looks are caught; a stop escapes.
                if (call.kind != TCallKind::Change && escape != (call.kind == TCallKind::Raise)) continue;
                TProblems p;
                Cell(alone, call, at, escape, p);
                for (const std::string& item : p.items)
                    ADD_FAILURE() << c.subject.name << ", " << c.operation.name << ", " << call.name << " at report "
                                  << at << (escape ? ", escaping" : ", caught") << ": " << item;
            }
        }
    }
}

std::vector<TCase> Cases() {
    std::vector<TCase> out;
    for (const TSubject& subject : kSubjects)
        for (const TOperation& operation : kOperations)
            if (!operation.wrappersOnly || subject.kind != TKind::Stream) out.push_back({subject, operation});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cells, ProgressHandlerTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TCase>& info) {
                             return std::string(info.param.subject.name) + "_" + info.param.operation.name;
                         });

// A handler that puts another in its place while it runs must still find its own closure
// when it goes on, and the operation must end as it would without either.
TEST_F(HandlerTest, AHandlerMayReplaceItself) {
    moxtest::TBlockSizes sizes(kBlock);
    for (const TSubject& subject : kSubjects) {
        for (const char* name : {"Read", "WriteMovingBlocks", "SaveToStream", "CopyFrom", "SetCompressionLevel"}) {
            const TOperation& op =
                *std::find_if(std::begin(kOperations), std::end(kOperations),
                              [&](const TOperation& o) { return std::string(o.name) == name; });
            if (op.wrappersOnly && subject.kind == TKind::Stream) continue;
            SCOPED_TRACE(std::string(subject.name) + ", " + name);
            Bytes result, content;
            {
                TUnderTest o = Make(subject);
                result = op.run(*this, *o.s);
                content = moxtest::ReadAll(*o.s);
            }
            TUnderTest o = Make(subject);
            int first = 0, second = 0;
            // Long enough to live on the heap: a closure freed under its own call shows.
            const std::string tag(100, 'h');
            std::string seen;
            o.s->SetOnProgress([&, tag](mox::TObject*, double) {
                o.s->SetOnProgress([&](mox::TObject*, double) { ++second; });
                ++first;
                seen = tag;
            });
            EXPECT_EQ(op.run(*this, *o.s), result);
            EXPECT_EQ(seen, tag);
            EXPECT_GE(first, 1);
            EXPECT_EQ(moxtest::ReadAll(*o.s), content);
            // The handler in place now is the second one.
            const int before = first;
            second = 0;
            uint8_t byte;
            o.s->Seek(0, mox::soBeginning);
            o.s->Read(&byte, 1);
            EXPECT_EQ(first, before);
            EXPECT_GT(second, 0);
        }
    }
}

}  // namespace
