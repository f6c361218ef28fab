// Calls into a stream A made while one of A's operations runs, from outside A's own progress
// handler: from the progress handler of a TMOXStream B that the operation reads or writes,
// from a stream of the program's own that it reads or writes, and, for a TMOXStream A, from
// the data stream A keeps its container in. Whoever makes it, a call that would change A is
// refused before anything changes, named as A's own handler would see it refused; a read or
// seek of A from B works and leaves the operation, A and B as they would be without it; a
// refusal let escape ends the operation as any exception of B does. From A's own data stream
// every call on A is refused, and the operation then completes as without the calls. One table
// drives every cell: A, the running operation, where the calls come from, the call, the call
// of B (or of the data stream) it is made at, and whether the refusal escapes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "streams/handler_test_util.h"

namespace {

using moxtest::Bytes;
using moxtest::TDataKind;
using namespace handlertest;

constexpr int32_t kBlock = 1024;
constexpr int64_t kStart = 700;      // A's position when the operation starts
constexpr int64_t kSourceAt = 100;   // a load's source is read from its start and put back here
constexpr int64_t kFrom = 500;       // where a partial copy starts reading its source
constexpr int64_t kPart = 2000;      // and how much it takes
constexpr int32_t kPeekCount = 16;

const Bytes kContent = moxtest::MakeData(9000, TDataKind::Text, 21);
const Bytes kSource = moxtest::MakeData(3000, TDataKind::Mixed, 22);  // B's content for a load or copy
const Bytes kOther = moxtest::MakeData(1500, TDataKind::Text, 23);    // what a call tries to bring
const Bytes kNoise = moxtest::MakeData(3 * kBlock, TDataKind::Noise, 24);

const TSubject kStream{"Stream", TKind::Stream, u""};
const TSubject kMemory{"Memory", TKind::Memory, u"pw"};
const TSubject kFile{"File", TKind::File, u"pw"};

// A stream of the program's own, in memory, that runs a hook whenever it is read or written.
class TCallingStream : public mox::TMemoryStream {
public:
    int32_t Read(void* buffer, int32_t count) override {
        if (Hook) Hook();
        return TMemoryStream::Read(buffer, count);
    }
    int32_t Write(const void* buffer, int32_t count) override {
        if (Hook) Hook();
        return TMemoryStream::Write(buffer, count);
    }
    std::function<void()> Hook;
};

// Where the calls into A come from.
enum class TFrom {
    Handler,     // the progress handler of B, a TMOXStream
    Stream,      // B, a stream of the program's own, from its Read or Write
    DataStream,  // A's data stream (A a TMOXStream), from its Read or Write; B, if any, is plain
};

const char* const kFromNames[] = {"FromHandler", "FromStream", "FromDataStream"};

// The stream the operation reads or writes.
struct TPeer {
    std::unique_ptr<mox::TMemoryStream> data;  // B's data stream when B is a TMOXStream
    std::unique_ptr<mox::TMOXStream> container;
    std::unique_ptr<TCallingStream> own;

    mox::TStream& Get() { return container ? static_cast<mox::TStream&>(*container) : *own; }
};

// ---------------------------------------------------------------------------------------
// Running operations

enum class TPeerRole { None, Source, Destination };

struct TCrossTest;

struct TOperation {
    const char* name;
    TStore store;
    bool writes;  // stores into A
    TPeerRole peer;
    int64_t peerAt;  // B's position when the operation starts
    Bytes brought;   // what a load or copy brings
    std::function<Bytes(Stream&, mox::TStream*)> run;  // gives what the operation returns
};

Bytes WriteAt(Stream& s, int64_t at, const Bytes& data) {
    s.Seek(at, mox::soBeginning);
    return Count(s.Write(data.data(), int32_t(data.size())));
}

const TOperation kSave{"SaveToStream", TStore::Content, false, TPeerRole::Destination, 0, {},
                       [](Stream& a, mox::TStream* b) {
                           a.SaveToStream(*b);
                           return Bytes();
                       }};
const TOperation kLoad{"LoadFromStream", TStore::Load, true, TPeerRole::Source, kSourceAt, kSource,
                       [](Stream& a, mox::TStream* b) {
                           a.LoadFromStream(*b);
                           return Bytes();
                       }};
const TOperation kCopyAll{"CopyAll", TStore::Copy, true, TPeerRole::Source, 0, kSource,
                          [](Stream& a, mox::TStream* b) { return Count(a.CopyFrom(*b, 0)); }};
const TOperation kCopyPart{"CopyPart", TStore::Copy, true, TPeerRole::Source, kFrom, moxtest::Slice(kSource, kFrom, kPart),
                           [](Stream& a, mox::TStream* b) { return Count(a.CopyFrom(*b, kPart)); }};
const TOperation kRead{"Read", TStore::Content, false, TPeerRole::None, 0, {}, [](Stream& a, mox::TStream*) {
                           Bytes b(5000);
                           b.resize(size_t(a.Read(b.data(), int32_t(b.size()))));
                           return b;
                       }};
const TOperation kWriteInPlace{"WriteInPlace", TStore::Content, true, TPeerRole::None, 0, {},
                               [](Stream& a, mox::TStream*) { return WriteAt(a, kBlock, Bytes(1500, 0)); }};
const TOperation kWriteMovingBlocks{"WriteMovingBlocks", TStore::Content, true, TPeerRole::None, 0, {},
                                    [](Stream& a, mox::TStream*) { return WriteAt(a, kBlock, kNoise); }};
const TOperation kShrink{"SetSizeShrinking", TStore::Content, true, TPeerRole::None, 0, {},
                         [](Stream& a, mox::TStream*) {
                             a.SetSize(4000);
                             return Bytes();
                         }};

// ---------------------------------------------------------------------------------------
// Calls made into A

enum class TCallKind { Change, Look };

// What a read of A saw.
struct TPeek {
    int64_t size = -1;
    Bytes bytes;
};

struct TCall {
    const char* name;
    TCallKind kind;
    const char* method;  // the first call made on A, which a refusal names
    bool dataStream;     // made on CompressedDataStream(), a TMOXBaseStream
    bool memoryOnly;
    std::function<void(TCrossTest&, Stream&, TPeek&)> run;
};

std::unique_ptr<mox::TMemoryStream> Other() { return std::unique_ptr<mox::TMemoryStream>(moxtest::NewMemory(kOther)); }

// The size A has, where asking is allowed; SetSize to it must be refused all the same.
int64_t SizeOr(Stream& s, int64_t otherwise) {
    try {
        return s.GetSize();
    } catch (const mox::Exception&) {
        return otherwise;
    }
}

struct TCrossTest : SubjectTest {
    void SetUp() override {
        SubjectTest::SetUp();
        moxtest::WriteFileBytes(dir / "other.dat", kOther);
    }
};

const TCall kCalls[] = {
    {"Write", TCallKind::Change, "Write", false, false, [](TCrossTest&, Stream& s, TPeek&) { s.Write("XYZ", 3); }},
    {"SetSizeShrinking", TCallKind::Change, "SetSize", false, false,
     [](TCrossTest&, Stream& s, TPeek&) { s.SetSize(512); }},
    {"SetSizeGrowing", TCallKind::Change, "SetSize", false, false,
     [](TCrossTest&, Stream& s, TPeek&) { s.SetSize(12000); }},
    {"SetSizeSame", TCallKind::Change, "SetSize", false, false,
     [](TCrossTest&, Stream& s, TPeek&) { s.SetSize(SizeOr(s, int64_t(kContent.size()))); }},
    {"LoadFromStream", TCallKind::Change, "LoadFromStream", false, false,
     [](TCrossTest&, Stream& s, TPeek&) { s.LoadFromStream(*Other()); }},
    {"LoadFromFile", TCallKind::Change, "LoadFromFile", false, false,
     [](TCrossTest& t, Stream& s, TPeek&) { s.LoadFromFile(t.U("other.dat")); }},
    {"CopyFrom", TCallKind::Change, "CopyFrom", false, false,
     [](TCrossTest&, Stream& s, TPeek&) { s.CopyFrom(*Other(), 0); }},
    {"SetCompressionLevel", TCallKind::Change, "SetCompressionLevel", false, false,
     [](TCrossTest&, Stream& s, TPeek&) { s.SetCompressionLevel(mox::zlibMax); }},
    // Every subject without a password is unencrypted, every one with one encrypted.
    {"SetEncrypted", TCallKind::Change, "SetEncrypted", false, false,
     [](TCrossTest&, Stream& s, TPeek&) { s.SetEncrypted(s.Password().empty()); }},
    {"SetPassword", TCallKind::Change, "SetPassword", false, false,
     [](TCrossTest&, Stream& s, TPeek&) { s.SetPassword(u"other"); }},
    {"Clear", TCallKind::Change, "SetSize", false, true,
     [](TCrossTest&, Stream& s, TPeek&) { static_cast<mox::TMOXMemoryStream&>(s).Clear(); }},
    // At the data stream's own position: a seek there would move A's reads and writes.
    {"DataStreamWrite", TCallKind::Change, "Write", true, false,
     [](TCrossTest&, Stream& s, TPeek&) { s.CompressedDataStream()->Write("WXYZ", 4); }},
    {"DataStreamSetSize", TCallKind::Change, "SetSize", true, false,
     [](TCrossTest&, Stream& s, TPeek&) { s.CompressedDataStream()->SetSize(200); }},
    {"DataStreamLoadFromStream", TCallKind::Change, "LoadFromStream", true, false,
     [](TCrossTest&, Stream& s, TPeek&) { s.CompressedDataStream()->LoadFromStream(*Other()); }},
    {"DataStreamCopyFrom", TCallKind::Change, "CopyFrom", true, false,
     [](TCrossTest&, Stream& s, TPeek&) { s.CompressedDataStream()->CopyFrom(*Other(), 0); }},
    // Each moves the position and leaves it there.
    {"SeekAndRead", TCallKind::Look, "Seek", false, false,
     [](TCrossTest&, Stream& s, TPeek& peek) {
         s.Seek(0, mox::soBeginning);
         peek.bytes.resize(kPeekCount);
         peek.bytes.resize(size_t(s.Read(peek.bytes.data(), kPeekCount)));
     }},
    {"SeekToEnd", TCallKind::Look, "Seek", false, false,
     [](TCrossTest&, Stream& s, TPeek& peek) { peek.size = s.Seek(0, mox::soEnd); }},
    {"Read", TCallKind::Look, "Read", false, false,
     [](TCrossTest&, Stream& s, TPeek&) {
         Bytes b(kPeekCount);
         s.Read(b.data(), kPeekCount);
     }},
    // From A's own data stream the size is answered and the position (a seek) refused.
    {"Look", TCallKind::Look, "Seek", false, false,
     [](TCrossTest&, Stream& s, TPeek& peek) { peek.size = Look(s); }},
};

// ---------------------------------------------------------------------------------------
// The table

struct TCase {
    TSubject subject;
    TOperation operation;
    TFrom from;
};

void PrintTo(const TCase& c, std::ostream* os) {
    *os << c.subject.name << ", " << c.operation.name << ", " << kFromNames[int(c.from)];
}

// What the operation alone leaves, B included.
struct TOutcome : TAlone {
    Bytes peer, peerStored;
    int64_t peerPosition = 0;
};

class CrossObjectTable : public TCrossTest, public ::testing::WithParamInterface<TCase> {
protected:
    // A and B as every run of the cell starts them.
    struct TRun {
        TUnderTest a;
        TPeer b;
    };

    TRun Start() {
        const TCase& c = GetParam();
        TRun r;
        r.a = c.from == TFrom::DataStream ? Make(c.subject, kContent, kStart, std::make_unique<TCallingStream>())
                                           : Make(c.subject, kContent, kStart);
        const TOperation& op = c.operation;
        if (op.peer == TPeerRole::None) return r;
        const bool source = op.peer == TPeerRole::Source;
        if (c.from == TFrom::Handler) {
            r.b.data = std::make_unique<mox::TMemoryStream>();
            if (source) moxtest::SetContents(*r.b.data, Container(u"", kSource));
            r.b.container = std::make_unique<mox::TMOXStream>(r.b.data.get(), !source, u"", mox::zlibFastest, 0);
        } else {
            r.b.own = std::make_unique<TCallingStream>();
            if (source) moxtest::SetContents(*r.b.own, kSource);
        }
        r.b.Get().Seek(op.peerAt, mox::soBeginning);
        return r;
    }

    void SetHook(TRun& r, const std::function<void()>& hook) {
        switch (GetParam().from) {
            case TFrom::Handler:
                r.b.container->SetOnProgress(hook ? mox::TMOXProgressEvent([hook](mox::TObject*, double) { hook(); })
                                                  : mox::TMOXProgressEvent());
                break;
            case TFrom::Stream: r.b.own->Hook = hook; break;
            default: static_cast<TCallingStream&>(*r.a.data).Hook = hook;
        }
    }

    // B, when the operation has one.
    static mox::TStream* Peer(TRun& r) { return r.b.container || r.b.own ? &r.b.Get() : nullptr; }

    // B's stored bytes, and its content, read through B and, for a TMOXStream, by a new open
    // of its stored bytes.
    static Bytes PeerStored(TRun& r) { return moxtest::Contents(r.b.container ? *r.b.data : *r.b.own); }
    static Bytes PeerContent(TRun& r) {
        if (!r.b.container) return PeerStored(r);
        const Bytes read = moxtest::ReadAll(*r.b.container);
        const TReadBack back = ReadBack(PeerStored(r), u"");
        return back.refused.empty() && back.content == read ? read : Bytes{'?'};
    }

    TOutcome Alone() {
        const TCase& c = GetParam();
        TOutcome a;
        TRun r = Start();
        a.before = kContent;
        a.storedBefore = Stored(c.subject, r.a);
        SetHook(r, [&] { ++a.calls; });
        a.result = c.operation.run(*r.a.s, Peer(r));
        SetHook(r, nullptr);
        Stream& s = *r.a.s;
        a.position = s.GetPosition();
        a.content = moxtest::ReadAll(s);
        a.level = s.CompressionLevel();
        a.encrypted = s.Encrypted();
        a.password = s.Password();
        if (c.operation.peer != TPeerRole::None) {
            a.peer = PeerContent(r);
            a.peerStored = PeerStored(r);
            a.peerPosition = r.b.Get().GetPosition();
        }
        a.stored = Stored(c.subject, r.a);
        ExpectWhole(a.storedBefore, a.password, a.before);
        ExpectWhole(a.stored, a.password, a.content);
        return a;
    }

    // One cell: the call is made at call number `at` (counted from 0) of B's handler, of B or
    // of A's data stream, and its refusal escapes or is caught.
    void Cell(const TOutcome& alone, const TCall& call, int at, bool escape, TProblems& p) {
        const TCase& c = GetParam();
        const TOperation& op = c.operation;
        const bool inside = c.from == TFrom::DataStream;
        const std::vector<Bytes> contents =
            Between(op.store, kContent, alone.content, op.brought, size_t(kStart), size_t(kBlock));
        TRun r = Start();
        Stream& s = *r.a.s;
        int calls = 0, depth = 0;
        TCallMade made;
        TPeek peek;
        SetHook(r, [&] {
            if (depth > 0) return;
            if (calls++ != at) return;
            const TDepth in(depth);
            made.Make([&] { call.run(*this, s, peek); }, escape);
        });
        Bytes result;
        const std::string raised =
            moxtest::MessageOf([&] { result = op.run(s, Peer(r)); });
        SetHook(r, nullptr);
        const std::string& refusal = made.refusal;

        if (call.kind == TCallKind::Change) {
            const std::string expected = RefusingClass(c.subject.kind, call.method, call.dataStream) + "." + call.method;
            p.Expect(made.fromMox && IsBusyRefusal(refusal, expected),
                     "the call was not refused as " + expected + ": \"" + refusal + "\"");
        } else if (inside) {
            const std::string expected = std::string("TMOXStream.") + call.method + " - ";
            p.Expect(made.fromMox && refusal.rfind(expected, 0) == 0,
                     "the call was not refused as " + expected + "...: \"" + refusal + "\"");
        } else {
            p.Expect(refusal.empty(), "the call failed: \"" + refusal + "\"");
            if (peek.size >= 0)
                p.Expect(OneOf(contents, [&](const Bytes& b) { return int64_t(b.size()) == peek.size; }),
                         "the call saw a size of " + std::to_string(peek.size));
            if (std::string(call.name) == "SeekAndRead")
                p.Expect(OneOf(contents, [&](const Bytes& b) { return moxtest::Slice(b, 0, kPeekCount) == peek.bytes; }),
                         "the call read " + std::to_string(peek.bytes.size()) + " bytes that the content never began with");
        }

        if (c.subject.kind == TKind::File) ExpectNothingBeside(p, dir);
        const Bytes stored = Stored(c.subject, r.a);
        if (escape) {
            p.Expect(!refusal.empty() && raised == refusal, "the operation raised \"" + raised + "\", not the refusal");
            // Stopped by B, the operation leaves the content before (a load or copy in place, a
            // container refused as interrupted whose salvage is the part copied); stopped by
            // its data stream, A may hold the content before or after, as after any failing
            // data stream.
            const std::vector<Bytes> ends = inside ? std::vector<Bytes>{kContent, alone.content} : std::vector<Bytes>{kContent};
            ExpectEnded(p, s, stored, alone, ends, contents, op.writes && c.subject.kind != TKind::File);
            return;
        }
        p.Expect(raised.empty(), "the operation raised \"" + raised + "\"");
        p.Expect(calls == alone.calls, std::to_string(calls) + " calls, not " + std::to_string(alone.calls));
        p.Expect(result == alone.result, "the operation's result differs");
        ExpectAsAlone(p, s, stored, alone);
        if (op.peer != TPeerRole::None) {
            if (r.b.container) r.b.container->SetOnProgress(nullptr);
            const int64_t position = r.b.Get().GetPosition();
            p.Expect(position == alone.peerPosition,
                     "B's position " + std::to_string(position) + ", not " + std::to_string(alone.peerPosition));
            p.Expect(PeerStored(r) == alone.peerStored || PeerContent(r) == alone.peer, "B holds other content");
        }
    }

    moxtest::TBlockSizes sizes{kBlock};
};

// Runs `body` in a child process that hands back, record by record, the name of each cell as
// it starts and each problem it finds: a call let through may corrupt the memory of the
// operation it lands in, and a child that dies of it (or runs past the alarm) ends only its
// own row, named by the cell it was in.
std::vector<std::string> InChild(const std::function<void(const std::function<void(char, const std::string&)>&)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {"pipe failed"};
    const pid_t pid = ::fork();
    if (pid < 0) return {"fork failed"};
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(300);
        const auto send = [&](char kind, const std::string& text) {
            const std::string record = kind + text + '\0';
            for (size_t done = 0; done < record.size();) {
                const ssize_t n = ::write(fds[1], record.data() + done, record.size() - done);
                if (n <= 0) ::_exit(2);
                done += size_t(n);
            }
        };
        try {
            body(send);
        } catch (const std::exception& e) {
            send('P', std::string("raised out of the cell: ") + e.what());
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::vector<std::string> problems;
    std::string cell = "(before the first cell)";
    for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
        if (text[at] == 'C') cell = text.substr(at + 1, end - at - 1);
        else problems.push_back(text.substr(at + 1, end - at - 1));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        problems.push_back(cell + ": the process died (" +
                           (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                : "exit code " + std::to_string(WEXITSTATUS(status))) +
                           ")");
    return problems;
}

TEST_P(CrossObjectTable, CallsFromOtherStreamsChangeNothing) {
    const TCase& c = GetParam();
    const TOutcome alone = Alone();
    ASSERT_GE(alone.calls, 2);
    // The first call, one in the middle and the last.
    std::vector<int> when;
    for (const int at : {0, alone.calls / 2, alone.calls - 1})
        if (std::find(when.begin(), when.end(), at) == when.end()) when.push_back(at);
    const std::vector<std::string> problems = InChild([&](const std::function<void(char, const std::string&)>& send) {
        for (const TCall& call : kCalls) {
            if (call.memoryOnly && c.subject.kind != TKind::Memory) continue;
            for (const int at : when) {
                for (const bool escape : {false, true}) {
                    if (escape && call.kind != TCallKind::Change) continue;
                    const std::string cell = std::string(c.subject.name) + ", " + c.operation.name + ", " +
                                             kFromNames[int(c.from)] + ", " + call.name + " at call " +
                                             std::to_string(at) + " of " + std::to_string(alone.calls) +
                                             (escape ? ", escaping" : ", caught");
                    send('C', cell);
                    TProblems p;
                    Cell(alone, call, at, escape, p);
                    for (const std::string& item : p.items) send('P', cell + ": " + item);
                }
            }
        }
    });
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
}

std::vector<TCase> Cases() {
    std::vector<TCase> out;
    for (const TSubject& subject : {kStream, kMemory, kFile})
        for (const TOperation& operation : {kSave, kLoad, kCopyAll, kCopyPart})
            for (const TFrom from : {TFrom::Handler, TFrom::Stream}) out.push_back({subject, operation, from});
    for (const TOperation& operation : {kWriteInPlace, kWriteMovingBlocks, kRead, kShrink, kSave, kLoad})
        out.push_back({kStream, operation, TFrom::DataStream});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cells, CrossObjectTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TCase>& info) {
                             return std::string(info.param.subject.name) + "_" + info.param.operation.name + "_" +
                                    kFromNames[int(info.param.from)];
                         });

}  // namespace
