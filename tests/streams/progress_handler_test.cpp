// Progress handlers that call the stream they report on. A handler may look at the stream and
// read it, but never change it nor steer the running operation: a changing call is refused
// before anything changes, a read or seek leaves the operation's own position alone, and a
// refusal the handler lets escape ends the operation as any handler exception does. One table
// drives every cell: class (with and without a password), running operation, the call the
// handler makes, the report it makes it at, and whether the refusal escapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtl/temp_dir_test_util.h"
#include "streams/model_check.h"
#include "streams/wrapper_test_util.h"

namespace {

using moxtest::Bytes;
using moxtest::TDataKind;
using Stream = mox::TMOXBaseCompressedStream;

constexpr int32_t kBlock = 1024;
constexpr int64_t kStart = 700;    // the position every operation starts from
constexpr int64_t kPeekAt = 2000;  // where a handler's own read looks
constexpr int32_t kPeekCount = 100;

const Bytes kContent = moxtest::MakeData(9 * kBlock, TDataKind::Text, 1);
const Bytes kSource = moxtest::MakeData(3 * kBlock, TDataKind::Mixed, 2);  // what a load or copy brings
const Bytes kOther = moxtest::MakeData(1500, TDataKind::Text, 3);          // what a handler tries to bring
const Bytes kNoise = moxtest::MakeData(3 * kBlock, TDataKind::Noise, 4);   // grows the blocks it lands in
const Bytes kTail = moxtest::MakeData(2 * kBlock, TDataKind::Text, 5);

enum class TKind { Stream, Memory, File };

struct TSubject {
    const char* name;
    TKind kind;
    const char16_t* password;  // ASCII, as the plain model keys its cipher with it
};

const TSubject kSubjects[] = {
    {"Stream", TKind::Stream, u""},
    {"StreamUnderPassword", TKind::Stream, u"pw"},
    {"Memory", TKind::Memory, u"pw"},
    {"File", TKind::File, u"pw"},
};

std::string Ascii(const mox::UnicodeString& s) { return std::string(s.begin(), s.end()); }

Bytes Count(int64_t n) {
    const std::string text = std::to_string(n);
    return Bytes(text.begin(), text.end());
}

// The object under test, with the data stream a TMOXStream borrows.
struct TUnderTest {
    std::unique_ptr<mox::TMemoryStream> data;
    std::unique_ptr<Stream> s;
};

struct HandlerTest : rtltest::TempDirTest {
    void SetUp() override {
        rtltest::TempDirTest::SetUp();
        moxtest::WriteFileBytes(dir / "source.dat", kSource);
        moxtest::WriteFileBytes(dir / "other.dat", kOther);
    }

    // A container holding kContent, made once per password: every cell starts from it.
    const Bytes& Container(const mox::UnicodeString& password) {
        Bytes& bytes = containers[password];
        if (bytes.empty()) {
            mox::TMemoryStream data;
            {
                mox::TMOXStream s(&data, true, password, mox::zlibFastest, 0);
                moxtest::WriteAll(s, kContent);
            }
            bytes = moxtest::Contents(data);
        }
        return bytes;
    }

    // A new object of the subject holding kContent, positioned at kStart.
    TUnderTest Make(const TSubject& subject) {
        TUnderTest o;
        if (subject.kind == TKind::Memory) {
            o.s = std::make_unique<mox::TMOXMemoryStream>(subject.password, mox::zlibFastest, 0);
            moxtest::WriteAll(*o.s, kContent);
        } else {
            const Bytes& made = Container(subject.password);
            if (subject.kind == TKind::Stream) {
                o.data = std::make_unique<mox::TMemoryStream>();
                moxtest::SetContents(*o.data, made);
                o.s = std::make_unique<mox::TMOXStream>(o.data.get(), false, subject.password, mox::zlibFastest, 0);
            } else {
                moxtest::WriteFileBytes(dir / "data.mox", made);
                o.s = std::make_unique<mox::TMOXFileStream>(U("data.mox"), mox::fmOpenReadWrite, subject.password,
                                                            mox::zlibFastest, 0);
            }
        }
        o.s->Seek(kStart, mox::soBeginning);
        return o;
    }

    std::map<mox::UnicodeString, Bytes> containers;

    Bytes Stored(const TSubject& subject, TUnderTest& o) const {
        switch (subject.kind) {
            case TKind::Stream: return moxtest::Contents(*o.data);
            case TKind::Memory: return moxtest::ReadAll(*o.s->CompressedDataStream());
            default: return moxtest::ReadFileBytes(dir / "data.mox");
        }
    }
};

// ---------------------------------------------------------------------------------------
// Running operations

// What an operation cut short may leave besides the content before or after: a load or copy
// in place leaves the content with the pieces of kSource it stored.
enum class TStore { Content, Load, Copy };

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

// Every content the object may hold while, or after, the operation runs.
std::vector<Bytes> Between(TStore store, const Bytes& after) {
    std::vector<Bytes> out = {kContent, after};
    if (store == TStore::Content) return out;
    for (size_t k = 0;; k = std::min(k + size_t(kBlock), kSource.size())) {
        Bytes b = store == TStore::Load ? Bytes() : kContent;
        const size_t at = store == TStore::Load ? 0 : size_t(kStart);
        b.resize(std::max(b.size(), at + k));
        std::copy(kSource.begin(), kSource.begin() + long(k), b.begin() + long(at));
        out.push_back(std::move(b));
        if (k == kSource.size()) return out;
    }
}

bool OneOf(const std::vector<Bytes>& candidates, const std::function<bool(const Bytes&)>& matches) {
    return std::any_of(candidates.begin(), candidates.end(), matches);
}

// ---------------------------------------------------------------------------------------
// Calls a handler makes

enum class TCallKind { Change, Read, Look };

// What a handler's own read saw.
struct TPeek {
    int64_t size = -1;
    Bytes bytes;
};

struct TCall {
    const char* name;
    TCallKind kind;
    const char* method;  // the call a refusal names
    bool dataStream;     // made on CompressedDataStream(), a TMOXBaseStream
    bool wrappersOnly;
    std::function<void(HandlerTest&, Stream&, TPeek&)> run;
};

const TCall kCalls[] = {
    {"Write", TCallKind::Change, "Write", false, false,
     [](HandlerTest&, Stream& s, TPeek&) { s.Write("XYZ", 3); }},
    {"SetSizeShrinking", TCallKind::Change, "SetSize", false, false,
     [](HandlerTest&, Stream& s, TPeek&) { s.SetSize(512); }},
    {"SetSizeGrowing", TCallKind::Change, "SetSize", false, false,
     [](HandlerTest&, Stream& s, TPeek&) { s.SetSize(12000); }},
    {"LoadFromStream", TCallKind::Change, "LoadFromStream", false, false,
     [](HandlerTest&, Stream& s, TPeek&) {
         std::unique_ptr<mox::TMemoryStream> other(moxtest::NewMemory(kOther));
         s.LoadFromStream(*other);
     }},
    {"LoadFromFile", TCallKind::Change, "LoadFromFile", false, false,
     [](HandlerTest& t, Stream& s, TPeek&) { s.LoadFromFile(t.U("other.dat")); }},
    {"CopyFrom", TCallKind::Change, "CopyFrom", false, false,
     [](HandlerTest&, Stream& s, TPeek&) {
         std::unique_ptr<mox::TMemoryStream> other(moxtest::NewMemory(kOther));
         s.CopyFrom(*other, 0);
     }},
    {"SetCompressionLevel", TCallKind::Change, "SetCompressionLevel", false, true,
     [](HandlerTest&, Stream& s, TPeek&) { s.SetCompressionLevel(mox::zlibMax); }},
    {"SetEncrypted", TCallKind::Change, "SetEncrypted", false, true,
     [](HandlerTest&, Stream& s, TPeek&) { s.SetEncrypted(!s.Encrypted()); }},
    {"SetPassword", TCallKind::Change, "SetPassword", false, false,
     [](HandlerTest&, Stream& s, TPeek&) { s.SetPassword(u"other"); }},
    {"DataStreamWrite", TCallKind::Change, "Write", true, false,
     [](HandlerTest&, Stream& s, TPeek&) {
         mox::TMOXBaseStream& raw = *s.CompressedDataStream();
         raw.Seek(130, mox::soBeginning);
         raw.Write("WXYZ", 4);
     }},
    {"DataStreamSetSize", TCallKind::Change, "SetSize", true, false,
     [](HandlerTest&, Stream& s, TPeek&) { s.CompressedDataStream()->SetSize(200); }},
    // Moves the position and leaves it there.
    {"ReadAndSeek", TCallKind::Read, "", false, false,
     [](HandlerTest&, Stream& s, TPeek& peek) {
         peek.size = s.GetSize();
         s.Seek(kPeekAt, mox::soBeginning);
         peek.bytes.resize(kPeekCount);
         peek.bytes.resize(size_t(s.Read(peek.bytes.data(), kPeekCount)));
     }},
    {"Look", TCallKind::Look, "", false, false,
     [](HandlerTest&, Stream& s, TPeek& peek) {
         peek.size = s.GetSize();
         (void)s.GetPosition();
         (void)s.PackedSize();
         (void)s.CompressionRate();
         (void)s.Encrypted();
         if (auto* c = dynamic_cast<mox::TMOXStream*>(&s)) {
             (void)c->Header();
             (void)c->CustomHeaderSize();
         } else {
             (void)dynamic_cast<mox::TMOXAdvCompressedStream&>(s).CustomHeaderSize();
         }
     }},
};

// The classes a refusal may name for a call on the subject: the object's own, up to the root.
std::vector<std::string> Classes(const TSubject& subject, const TCall& call) {
    if (call.dataStream) return {"TMOXBaseStream"};
    std::vector<std::string> out = {subject.kind == TKind::Stream   ? "TMOXStream"
                                    : subject.kind == TKind::Memory ? "TMOXMemoryStream"
                                                                    : "TMOXFileStream"};
    if (subject.kind != TKind::Stream) out.push_back("TMOXAdvCompressedStream");
    out.insert(out.end(), {"TMOXBaseCompressedStream", "TMOXBaseStream"});
    return out;
}

bool RefusalOf(const TSubject& subject, const TCall& call, const std::string& message) {
    const bool busy = message.find("operation") != std::string::npos || message.find("being replaced") != std::string::npos;
    for (const std::string& c : Classes(subject, call))
        if (message.rfind(c + "." + call.method + " - ", 0) == 0) return busy;
    return false;
}

// ---------------------------------------------------------------------------------------
// Reading back

// What a new open of the stored bytes reads, or the message it is refused with.
struct TReadBack {
    std::string refused;
    Bytes content;
};

TReadBack ReadBack(const Bytes& stored, const mox::UnicodeString& password) {
    mox::TMemoryStream data;
    moxtest::SetContents(data, stored);
    TReadBack r;
    try {
        mox::TMOXStream s(&data, false, password, mox::zlibFastest, 0);
        r.content = moxtest::ReadAll(s);
    } catch (const std::exception& e) {
        r.refused = e.what();
    }
    return r;
}

Bytes Salvage(const Bytes& stored, const mox::UnicodeString& password) {
    mox::TMemoryStream in, out;
    moxtest::SetContents(in, stored);
    try {
        mox::MOXDecompressStream(&in, &out, password, true);
    } catch (const std::exception&) {
    }
    return moxtest::Contents(out);
}

const char* const kInterrupted = "TMOXStream.LoadHeaders - container was interrupted while being written.";

// What the operation alone does.
struct TAlone {
    Bytes result, content;
    int64_t position = 0;
    int reports = 0;
    mox::TMOXCompressionLevel level = mox::moxNone;
    bool encrypted = false;
    mox::UnicodeString password;
};

// Collects what is wrong with one cell, reported once under its name.
struct TProblems {
    std::vector<std::string> items;
    void Expect(bool ok, const std::string& what) {
        if (!ok) items.push_back(what);
    }
};

// Counts a call for as long as it runs.
struct TDepth {
    int& depth;
    explicit TDepth(int& d) : depth(d) { ++depth; }
    ~TDepth() { --depth; }
};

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
            a.result = c.operation.run(*this, *o.s);
            a.position = o.s->GetPosition();
            a.content = moxtest::ReadAll(*o.s);
            a.level = o.s->CompressionLevel();
            a.encrypted = o.s->Encrypted();
            a.password = o.s->Password();
            const Bytes stored = Stored(c.subject, o);
            EXPECT_EQ(ReadBack(stored, a.password).content, a.content);
            EXPECT_TRUE(moxtest::ModelReads(stored, a.password, a.content));
        }
        TUnderTest o = Make(c.subject);
        o.s->SetOnProgress([&](mox::TObject*, double) { ++a.reports; });
        EXPECT_EQ(c.operation.run(*this, *o.s), a.result);
        return a;
    }

    // One cell: the handler makes the call at report number `at` (counted from 0) and lets a
    // refusal escape or catches it.
    void Cell(const TAlone& alone, const TCall& call, int at, bool escape, TProblems& p) {
        const TCase& c = GetParam();
        const std::vector<Bytes> contents = Between(c.operation.store, alone.content);
        TUnderTest o = Make(c.subject);
        Stream& s = *o.s;
        int reports = 0, depth = 0;
        bool nested = false;
        std::string refusal = "(not called)";
        TPeek peek;
        s.SetOnProgress([&](mox::TObject*, double) {
            if (depth > 0) {
                nested = true;
                return;
            }
            if (reports++ != at) return;
            const TDepth inside(depth);
            refusal.clear();
            try {
                call.run(*this, s, peek);
            } catch (const mox::Exception& e) {
                refusal = e.what();
                if (escape) throw;
            } catch (const std::exception& e) {
                refusal = std::string("(not a mox::Exception) ") + e.what();
                if (escape) throw;
            }
        });
        std::string raised;
        Bytes result;
        try {
            result = c.operation.run(*this, s);
        } catch (const std::exception& e) {
            raised = e.what();
        }
        s.SetOnProgress(nullptr);

        p.Expect(!nested, "a report from inside the handler's own call reached the handler");
        if (call.kind == TCallKind::Change) {
            p.Expect(RefusalOf(c.subject, call, refusal), "the call was not refused as it should be: \"" + refusal + "\"");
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

        if (c.subject.kind == TKind::File) {
            for (const auto& entry : std::filesystem::directory_iterator(dir))
                p.Expect(entry.path().filename().string().rfind(".data.mox", 0) != 0,
                         "left beside the file: " + entry.path().filename().string());
        }
        const Bytes stored = Stored(c.subject, o);
        const TReadBack back = ReadBack(stored, alone.password);
        const plainmodel::ReadResult model = plainmodel::ReadContainer(stored, Ascii(alone.password));
        if (escape) {
            p.Expect(!refusal.empty() && raised == refusal, "the operation raised \"" + raised + "\", not the refusal");
            // A load or copy in place stays marked when it stops part way; everything else
            // leaves the content before or after.
            const bool inPlaceStore = c.operation.store != TStore::Content && c.subject.kind != TKind::File;
            // A replacement of the file that fails leaves the file as it was.
            const std::vector<Bytes> ends = c.subject.kind == TKind::File && c.operation.store != TStore::Content
                                                ? std::vector<Bytes>{kContent}
                                                : std::vector<Bytes>{kContent, alone.content};
            if (back.refused.empty()) {
                p.Expect(OneOf(ends, [&](const Bytes& b) { return b == back.content; }),
                         "a new open reads neither the content before nor after");
                p.Expect(model.outcome == plainmodel::Outcome::Content && model.content == back.content,
                         std::string("the model reads ") + plainmodel::OutcomeName(model.outcome) + " (" + model.why + ")");
            } else {
                p.Expect(inPlaceStore && back.refused == kInterrupted, "a new open refuses: \"" + back.refused + "\"");
                p.Expect(model.outcome == plainmodel::Outcome::Interrupted,
                         std::string("the model reads ") + plainmodel::OutcomeName(model.outcome));
                const Bytes part = Salvage(stored, alone.password);
                p.Expect(OneOf(contents, [&](const Bytes& b) { return b == part; }), "the salvage is not the part stored");
            }
            const std::string own = moxtest::MessageOf([&] {
                const Bytes b = moxtest::ReadAll(s);
                if (!OneOf(ends, [&](const Bytes& e) { return e == b; })) throw std::runtime_error("other content");
            });
            p.Expect(own.empty() || (inPlaceStore && own == kInterrupted), "the object reads: \"" + own + "\"");
            return;
        }
        p.Expect(raised.empty(), "the operation raised \"" + raised + "\"");
        p.Expect(reports == alone.reports,
                 std::to_string(reports) + " reports, not " + std::to_string(alone.reports));
        p.Expect(result == alone.result, "the operation's result differs");
        const std::string own = moxtest::MessageOf([&] {
            const int64_t position = s.GetPosition();
            p.Expect(position == alone.position,
                     "position " + std::to_string(position) + ", not " + std::to_string(alone.position));
            p.Expect(s.CompressionLevel() == alone.level && s.Encrypted() == alone.encrypted &&
                         s.Password() == alone.password,
                     "level, encryption or password changed");
            p.Expect(moxtest::ReadAll(s) == alone.content, "the object reads other content");
        });
        p.Expect(own.empty(), "the object raises \"" + own + "\"");
        p.Expect(back.refused.empty() && back.content == alone.content,
                 "a new open reads other content" + (back.refused.empty() ? "" : ": \"" + back.refused + "\""));
        const ::testing::AssertionResult modelReads = moxtest::ModelReads(stored, alone.password, alone.content);
        p.Expect(bool(modelReads), modelReads.message());
    }

    moxtest::TBlockSizes sizes{kBlock};
};

TEST_P(ProgressHandlerTable, HandlersLookAndReadButChangeNothing) {
    const TCase& c = GetParam();
    const TAlone alone = Alone();
    if (c.operation.reports == TReports::None) {
        EXPECT_EQ(alone.reports, 0);
        return;
    }
    if (c.operation.reports == TReports::Some) ASSERT_GE(alone.reports, 2);
    for (const TCall& call : kCalls) {
        if (call.wrappersOnly && c.subject.kind == TKind::Stream) continue;
        // The first report, the second (the first inside the operation's loop: the blocks
        // or pieces are planned but not all done) and the last but one.
        std::vector<int> when;
        for (const int at : {0, 1, alone.reports - 2})
            if (at >= 0 && at < alone.reports && std::find(when.begin(), when.end(), at) == when.end()) when.push_back(at);
        for (const int at : when) {
            for (const bool escape : {false, true}) {
                if (escape && call.kind != TCallKind::Change) continue;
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
